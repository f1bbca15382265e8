// A program the tests start as a child process, for what only a whole process shows: how it
// ends (exit status, fault reports) and what it leaves behind. One mode per run:
//   panic-signal     a fatal signal on a thread that has a script engine, with the fault report on
//   panic-throw      std::terminate with an exception current, with the fault report on
//   mode5-exit       a Mode 5 job rendered to the end, then a return from main
//   exit-converting  a return from main while a large conversion runs
//   exit-script      a return from main while a source filter runs without end
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/allocator.hpp"
#include "app/app_state.hpp"
#include "app/render_worker.hpp"
#include "plugins/runtime.hpp"

namespace {

using namespace tazu;
using Clock = std::chrono::steady_clock;

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tazu_child_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

void install_source(TazuApp& app, std::size_t w, std::size_t h) {
    auto px = std::make_shared<std::vector<uint8_t>>(w * h * 4);
    for (std::size_t i = 0; i < px->size(); ++i) (*px)[i] = static_cast<uint8_t>(i * 31 + i / 4096);
    app.source_rgba = std::move(px);
    app.source_size = std::make_pair(w, h);
}

// Drains events until the job is applied or `until` holds for the status text.
template <typename Pred>
bool pump(TazuApp& app, Pred until, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        app.drain_render_events();
        if (until(app)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool status_has(const TazuApp& app, const char* text) { return app.status_text.find(text) != std::string::npos; }

constexpr const char* INVERT_FILTER = R"(
function main() {
    for (let y = 0; y < height; y++)
        for (let x = 0; x < width; x++) {
            const p = get_pixel(x, y);
            set_pixel(x, y, 255 - p[0], p[1], p[2], 255);
        }
}
)";

int render_mode5_then_exit() {
    TempFolder dir;
    TazuApp app({}, AppPaths{dir.path / "app", dir.path / "legacy"});
    install_source(app, 96, 64);
    app.current_settings.mode = AnsiConversionMode::PluginRender;
    app.current_settings.source_plugin_script = INVERT_FILTER;
    app.current_settings.source_plugin_name = "invert";
    app.queue_render_job("Exit test");
    if (!pump(app, [](const TazuApp& a) { return !a.render_busy; })) return 3;
    if (!status_has(app, "Exit test complete: ")) {
        std::printf("unexpected status: %s\n", app.status_text.c_str());
        return 4;
    }
    return 0;
}

// Returns from main while the worker is inside the conversion (or the script).
int exit_during_job(bool script) {
    TempFolder dir;
    TazuApp app({}, AppPaths{dir.path / "app", dir.path / "legacy"});
    if (script) {
        install_source(app, 64, 48);
        app.current_settings.mode = AnsiConversionMode::PluginRender;
        app.current_settings.source_plugin_script = "function main() { for (;;) {} }";
    } else {
        install_source(app, 1200, 900);
        app.current_settings.columns = 500;
        app.current_settings.geometric_scan.color_metric = ColorMetric::Ciede2000;
    }
    app.queue_render_job("Leaving");
    if (!pump(app, [](const TazuApp& a) { return status_has(a, "building ANSI preview"); })) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(script ? 30 : 5));
    return 0;
}

// Makes this thread's script engine (which installs its own fault handlers), then faults.
void start_engine_after_hook() {
    install_worker_panic_hook();
    if (auto err = validate_plugin_entrypoint("function main() {}", "main", "missing")) {
        std::printf("validation failed: %s\n", err->c_str());
        std::exit(5);
    }
}

// What an exception escaping a thread's function does: terminate with the exception current.
[[noreturn]] void terminate_with_exception() {
    try {
        throw std::runtime_error("fault");
    } catch (...) {
        std::terminate();
    }
}

}  // namespace

int main(int argc, char** argv) {
    tazu::tune_process_allocator();
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "panic-signal") {
        start_engine_after_hook();
        ::raise(SIGSEGV);
        return 6;
    }
    if (mode == "panic-throw") {
        start_engine_after_hook();
        terminate_with_exception();
        return 6;
    }
    if (mode == "mode5-exit") return render_mode5_then_exit();
    if (mode == "exit-converting") return exit_during_job(false);
    if (mode == "exit-script") return exit_during_job(true);
    return 2;
}
