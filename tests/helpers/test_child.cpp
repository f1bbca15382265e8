// A program the tests start as a child process, for what only a whole process shows: how it
// ends (exit status, fault reports) and what it leaves behind. One mode per run:
//   panic-signal     a fatal signal on a thread that has a script engine, with the fault report on
//   panic-throw      std::terminate with an exception current, with the fault report on
//   mode5-exit       a Mode 5 job rendered to the end, then a return from main
//   exit-converting  a return from main while a large conversion runs
//   exit-script      a return from main while a source filter runs without end
//   engine-on-demand a job without scripts, then one with a source filter; prints whether the
//                    script engine's library was mapped at the start, after the first job and
//                    after the second ("mapped=0 0 1" when it is loaded only for the script)
//   engine-module    a Mode 5 job whose filter paints the image red; prints the script engine
//                    module's mapped path and whether the filter ran ("module=<path> ran=1")
//   presets-full-disk <base>
//                    stores the preset "Fresh" of an app whose folders are under <base>, with
//                    every file write past 256 bytes failing as on a full disk; prints the status
//   memory <where> <kind>
//                    a script that allocates without end (kind: typed-arrays, strings, arrays,
//                    wasm) in a source filter, a cell sampler or the entry-point check (given a
//                    time limit far beyond the budget's reach), under a small memory budget
//                    (96 MiB) and an address-space limit; then a new script and a render. Prints
//                    "before=<bytes> peak=<bytes> after=<bytes>" (resident sizes).
//                    <where> "timed-check": an entry-point check whose top level keeps 160 MiB
//                    (under a 512 MiB budget) and never returns, stopped by a 1 s time limit.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not installed with this compiler).
extern "C" void __sanitizer_purge_allocator();
#endif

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
#include "engine/driver.hpp"
#include "engine/script_hooks.hpp"
#include "plugins/js_engine.hpp"
#include "plugins/runtime.hpp"
#include "settings/palette.hpp"
#include "plugins/source_plugins.hpp"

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

// Whether the script engine's library is mapped into this process.
bool engine_mapped() {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return false;
    char line[4096];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::strstr(line, "libmozjs") != nullptr;
    std::fclose(f);
    return found;
}

int engine_on_demand() {
    const bool at_start = engine_mapped();
    TempFolder dir;
    TazuApp app({}, AppPaths{dir.path / "app", dir.path / "legacy"});
    install_source(app, 96, 64);
    app.queue_render_job("Plain");
    if (!pump(app, [](const TazuApp& a) { return !a.render_busy; }) || !status_has(app, "Plain complete: ")) return 3;
    const bool after_plain = engine_mapped();
    app.current_settings.mode = AnsiConversionMode::PluginRender;
    app.current_settings.source_plugin_script = INVERT_FILTER;
    app.current_settings.source_plugin_name = "invert";
    app.queue_render_job("Scripted");
    if (!pump(app, [](const TazuApp& a) { return !a.render_busy; }) || !status_has(app, "Scripted complete: ")) return 4;
    std::printf("mapped=%d %d %d\n", at_start, after_plain, engine_mapped());
    return 0;
}

// The mapped file whose name holds `part`, or an empty text.
std::string mapped_file(const char* part) {
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (f == nullptr) return {};
    char line[4096];
    std::string found;
    while (found.empty() && std::fgets(line, sizeof line, f) != nullptr)
        if (const char* slash = std::strchr(line, '/'); slash != nullptr && std::strstr(slash, part) != nullptr) {
            found = slash;
            while (!found.empty() && found.back() == '\n') found.pop_back();
        }
    std::fclose(f);
    return found;
}

// The grid of a job over a 96 x 64 source; with a filter, one that paints every pixel red.
PreviewGrid job_grid(const std::filesystem::path& folder, bool filter, bool red_source) {
    TazuApp app({}, AppPaths{folder / "app", folder / "legacy"});
    install_source(app, 96, 64);
    if (red_source) {
        auto red = std::make_shared<std::vector<uint8_t>>(*app.source_rgba);
        for (std::size_t i = 0; i < red->size(); i += 4) (*red)[i] = 255, (*red)[i + 1] = (*red)[i + 2] = 0;
        app.source_rgba = std::move(red);
    }
    if (filter) {
        app.current_settings.mode = AnsiConversionMode::PluginRender;
        app.current_settings.source_plugin_name = "red";
        app.current_settings.source_plugin_script = R"(
function main() {
    for (let y = 0; y < height; y++)
        for (let x = 0; x < width; x++) set_pixel(x, y, 255, 0, 0, 255);
})";
    }
    app.queue_render_job("Engine");
    if (!pump(app, [](const TazuApp& a) { return !a.render_busy; })) return {};
    return app.preview_grid;
}

int engine_module() {
    TempFolder dir;
    const PreviewGrid filtered = job_grid(dir.path / "a", true, false);
    const PreviewGrid red = job_grid(dir.path / "b", false, true);
    const bool ran = filtered.columns != 0 && filtered.columns == red.columns && filtered.rows == red.rows &&
                     filtered.cells == red.cells;
    std::printf("module=%s ran=%d\n", mapped_file("libtazujs").c_str(), ran);
    return 0;
}

int store_preset_on_full_disk(const std::string& base) {
    TazuApp app({}, AppPaths{base, base + "/legacy"});
    // A write past the limit then fails with EFBIG instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256, 256};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 7;
    app.effect_preset_name = "Fresh";
    app.store_effect_preset();
    std::printf("%s\n", app.status_text.c_str());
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

// Resident and virtual sizes of the process, in bytes.
std::pair<std::size_t, std::size_t> process_sizes() {
    unsigned long vm = 0, rss = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu %lu", &vm, &rss) != 2) vm = rss = 0;
        std::fclose(f);
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
    return {rss * page, vm * page};
}

std::size_t peak_resident() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

// Each keeps everything it allocates reachable, in blocks of about 16 MiB that it writes.
std::string hungry_body(const std::string& kind) {
    if (kind == "typed-arrays") return "const keep = []; for (;;) keep.push(new Uint8Array(16 << 20).fill(1));";
    if (kind == "strings")
        return "const keep = []; for (let i = 0;; i++) keep.push(String(i).padEnd(16 << 20, 'y'));";
    if (kind == "arrays") return "const keep = []; for (let i = 0;; i++) keep.push(new Array(2 << 20).fill(i + 0.5));";
    if (kind == "wasm")
        return "const keep = []; for (;;) { const m = new WebAssembly.Memory({initial: 256}); "
               "new Uint8Array(m.buffer).fill(1); keep.push(m); }";
    return "";
}

int hungry_script(const std::string& where, const std::string& kind) {
    std::string body = hungry_body(kind);
    if (body.empty()) return 2;
    const bool timed = where == "timed-check";
    if (timed)
        body = "const keep = []; for (let i = 0; i < 10; i++) keep.push(new Uint8Array(16 << 20).fill(1)); "
               "for (;;) {}";
    js::set_script_memory_budget((timed ? std::size_t{512} : std::size_t{96}) << 20);
    js::prepare_thread();
    const auto [before, vm] = process_sizes();
#if !defined(__SANITIZE_ADDRESS__)
    // Room for the budget and a little more, far less than the loop wants: the engine itself
    // meets the limit if the budget does not stop the script first.
    rlimit limit{vm + (std::size_t{1} << 30), vm + (std::size_t{1} << 30)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 7;
#endif

    std::vector<uint8_t> px(8 * 8 * 4, 100);
    if (where == "filter") {
        ConversionSettings s;
        s.source_plugin_script = "function main() { " + body + " }";
        s.source_plugin_name = "hungry";
        if (apply_source_plugin_rgba(0, s, 8, 8, px) != px) return 8;
    } else if (where == "sampler") {
        ConversionSettings s;
        s.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
        s.sampler_plugin_script = "function sample_cell(c) { " + body + " }";
        auto sampler = maybe_create_scripted_cell_sampler(s, 8, 8, px, vga16_palette());
        if (!sampler) return 8;
        PluginCellInvocation cell;
        cell.cols = cell.rows = cell.sample_w = cell.sample_h = 1;
        cell.x1 = cell.y1 = 8;
        if (sampler->sample(cell) || !sampler->script_failed()) return 8;
    } else if (where == "check" || timed) {
        // Only the budget stops the endless loops: the time limit is past the test's own.
        const auto limit = timed ? std::chrono::seconds(1) : std::chrono::seconds(3600);
        auto err = validate_plugin_entrypoint(body + " function main() {}", "main", "missing", limit);
        if (!err) return 8;
        std::fprintf(stderr, "%s\n", err->c_str());
    } else {
        return 2;
    }
    const std::size_t peak = peak_resident();
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();  // the sanitizer's quarantine holds freed blocks otherwise
#endif
    const std::size_t after = process_sizes().first;

    // The program goes on: a new script context, a script that works, and a render.
    ConversionSettings next;
    next.mode = AnsiConversionMode::PluginRender;
    next.source_plugin_script = "function main() { set_pixel(0, 0, 1, 2, 3, 255); }";
    next.source_plugin_name = "after";
    if (apply_source_plugin_rgba(0, next, 8, 8, px)[0] != 1) return 9;
    next.columns = 4;
    auto grid = render_preview_from_rgba(OUTPUT_PROFILES[0], next, 8, 8, px);
    if (!grid || grid->columns != 4) return 10;

    std::printf("before=%zu peak=%zu after=%zu\n", before, peak, after);
    return 0;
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
    int status = 2;
    if (mode == "memory" && argc >= 4) status = hungry_script(argv[2], argv[3]);
    if (mode == "mode5-exit") status = render_mode5_then_exit();
    if (mode == "exit-converting") status = exit_during_job(false);
    if (mode == "exit-script") status = exit_during_job(true);
    if (mode == "engine-on-demand") status = engine_on_demand();
    if (mode == "engine-module") status = engine_module();
    if (mode == "presets-full-disk" && argc >= 3) status = store_preset_on_full_disk(argv[2]);
    // The app and its worker are gone: the engine can be shut down before main returns.
    shutdown_script_host();
    return status;
}
