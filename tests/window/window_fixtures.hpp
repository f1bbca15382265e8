// What the window tests share: the program in a folder of its own, a guard that kills it,
// the GL drivers kept loaded for the sanitizer build, and a UI-state file to start with.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/app_fixtures.hpp"
#include "x_session.hpp"

// In the sanitizer build, leaks inside the system's GL, X and font libraries are
// not ours; the same list is handed to the program when the tests start it.
#define TAZU_LSAN_SUPPRESSIONS TAZU_SOURCE_DIR "/tests/window/lsan.supp"

namespace tazu::test {

// The GL libraries that the window system loads and unloads again; kept loaded so a
// leak report inside them names them (and the suppressions match) instead of an unknown module.
inline const char* const GL_DRIVERS =
    "/usr/lib/x86_64-linux-gnu/libGLX_mesa.so.0:/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

inline void keep_gl_drivers_loaded() {
    std::string list = GL_DRIVERS;
    for (std::size_t at = 0; at <= list.size();) {
        const std::size_t end = std::min(list.find(':', at), list.size());
        dlopen(list.substr(at, end - at).c_str(), RTLD_NOW | RTLD_NODELETE);
        at = end + 1;
    }
}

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
        // Preloaded libraries are never unloaded, so their leaks stay attributable.
        changes["LD_PRELOAD"] = GL_DRIVERS;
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

}  // namespace tazu::test
