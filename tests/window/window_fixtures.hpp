// What the window tests share: the program in a folder of its own, a guard that kills it,
// a UI-state file to start with, and the program started on a server with its main window up.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_fixtures.hpp"
#include "x_session.hpp"

// The titles of the program's windows.
inline constexpr const char* MAIN = "tazuKelvaron";
inline constexpr const char* SETTINGS = "Settings";
inline constexpr const char* HELP = "Help - Keyboard Shortcuts";

// In the sanitizer build, leaks inside the system's GL, X and font libraries are
// not ours; the same list is handed to the program when the tests start it.
#define TAZU_LSAN_SUPPRESSIONS TAZU_SOURCE_DIR "/tests/window/lsan.supp"

namespace tazu::test {

// The program copied into a folder of its own: it keeps its files beside the executable.
struct ProgramCopy {
    TempDir dir;
    std::filesystem::path exe = dir / "tazukelvaron";
    ProgramCopy() {
        const std::lock_guard lock(files_written_lock());
        std::filesystem::copy_file(TAZU_PROGRAM, exe);
    }
    pid_t start(const std::map<std::string, std::optional<std::string>>& env) const {
        auto changes = env;
        changes["LSAN_OPTIONS"] = "suppressions=" TAZU_LSAN_SUPPRESSIONS;
#if defined(__SANITIZE_ADDRESS__)
        // Mesa's driver stays loaded to the end (tests/helpers/keep_gl_driver.cpp); the
        // preloaded library comes before the sanitizer's runtime.
        changes["LD_PRELOAD"] = TAZU_KEEP_GL_DRIVER;
        changes["ASAN_OPTIONS"] = "verify_asan_link_order=0";
#endif
        return spawn_process({exe.string()}, environment_with(changes), dir / "stdout.txt", dir / "stderr.txt");
    }
    std::string err() const { return read_file(dir / "stderr.txt"); }
    std::filesystem::path ui_state() const { return dir / "settings" / "ui_state.json"; }
};

// Kills the child if a check fails before it ended.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard() { kill_process(pid); }
};

// A UI-state file's text.
inline std::string ui_state_json(bool settings_open, bool help_open, float zoom = 1.0f, int tab = 0,
                                 const std::string& settings_pos = "null") {
    return "{\"version\": 2, \"interface_zoom_factor\": " + std::to_string(zoom) +
           ", \"floating_panel_font_size\": 14.0, \"settings_window_pos\": " + settings_pos +
           ", \"settings_window_open\": " + (settings_open ? "true" : "false") +
           ", \"selected_settings_tab\": " + std::to_string(tab) +
           ", \"help_window_pos\": null, \"help_window_open\": " + (help_open ? "true" : "false") + "}";
}

// About (700 x 700, centred over the main window at 100 %) is shown in the main window's
// picture: its title bar, in the toolkit's active title colour.
constexpr Rect ABOUT_TITLE_BAR{460, 142, 1100, 156};
inline bool about_title_bar_shown(const RgbaImage& main_window) {
    return share_near(main_window, ABOUT_TITLE_BAR, 41, 74, 122, 6) > 0.9;
}

// The real program on an X server (its own, unless the test shares one between several),
// under openbox when asked, started with this UI-state file (none: a first start). `main` is its
// main window once mapped, 0 when none came; the guard kills the program unless it ended.
struct RunningProgram {
    enum class Manager { None, Openbox };
    std::optional<XServer> own_server;
    const XServer& x;
    std::optional<WindowManager> wm;
    ProgramCopy program;
    pid_t pid = -1;
    ChildGuard guard{-1};
    std::optional<XClient> client;
    unsigned long main = 0;

    explicit RunningProgram(const std::optional<std::string>& ui_state = std::nullopt,
                            Manager manager = Manager::None)
        : own_server(std::in_place), x(*own_server) {
        start(ui_state, manager);
    }
    RunningProgram(const XServer& shared, const std::optional<std::string>& ui_state) : x(shared) {
        start(ui_state, Manager::None);
    }
    // The server, the window manager when asked, the program and its main window are all up.
    bool ok() const {
        return x.running() && (!wm || wm->running()) && pid > 0 && client && client->connected() && main != 0;
    }
    // What the server, the window manager and the program said, for a failed check.
    std::string failure() const { return x.failure() + (wm ? wm->failure() : "") + program.err(); }
    // The exit status once the program ended, none when it did not end within the limit.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const std::optional<int> status = wait_process(pid, limit);
        if (status) guard.pid = -1;
        return status;
    }
    // Closed as by the window manager's close button, then waited for.
    std::optional<int> close_and_wait() {
        client->request_close(main);
        return wait_for_exit();
    }

private:
    void start(const std::optional<std::string>& ui_state, Manager manager) {
        if (!x.running()) return;
        if (manager == Manager::Openbox && !wm.emplace(x.display()).running()) return;
        if (ui_state) write_file(program.ui_state(), *ui_state);
        pid = program.start({{"DISPLAY", x.display()}});
        guard.pid = pid;
        if (pid <= 0 || !client.emplace(x.display()).connected()) return;
        // Under a window manager the window tree holds its frames: the client list names the program's.
        main = wm ? client->wait_for_managed(MAIN, std::chrono::seconds(30))
                  : client->wait_for_window(MAIN, std::chrono::seconds(30));
    }
};

}  // namespace tazu::test
