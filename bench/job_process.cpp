// One whole render job as its own process, so that it can be timed from outside against
// another converter's whole process: load and decode a photo, run the worker's job (colour
// stage, effects, source steps, conversion, raster) on the real worker thread, and export
// the grid in the profile's format to standard output (or a file).
//
//   bench_job_process PHOTO [--columns N] [--mode 1..6] [--profile 0..5] [--threads N]
//                           [--output PATH] [--report]
//
// --report writes the phase times (set-up is the app's start, close its shutdown with the
// worker's join), peak resident memory and page faults to standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tbb/global_control.h>

#include "app/allocator.hpp"
#include "app/app_state.hpp"
#include "app/export_ansi.hpp"
#include "app/export_bin_xbin.hpp"
#include "settings/profiles.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Resident memory now, in bytes.
double resident_bytes() {
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "%s\nusage: bench_job_process PHOTO [--columns N] [--mode 1..6] [--profile 0..5] "
                 "[--threads N] [--output PATH] [--report]\n",
                 why);
    std::exit(2);
}

unsigned long parse_number(const char* s, unsigned long lo, unsigned long hi, const char* what) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) usage(what);
    return v;
}

// The bytes the Save menu would write for the profile's kind: ANSI text (16 colours up to
// 80 columns, else the 256-colour form), BIN or XBIN.
std::vector<uint8_t> export_bytes(const tazu::PreviewGrid& grid, const tazu::OutputProfile& profile) {
    if (profile.kind == 1) return tazu::encode_bin(grid);
    if (profile.kind == 2 || grid.uses_xbin_font) {
        auto x = tazu::encode_xbin(grid, profile.color_depth);
        if (auto* bytes = std::get_if<std::vector<uint8_t>>(&x)) return std::move(*bytes);
        std::fprintf(stderr, "XBIN export failed: %s\n", std::get<std::string>(x).c_str());
        std::exit(1);
    }
    std::optional<std::string> text;
    if (profile.color_depth != 2) text = tazu::encode_ansi16(grid);
    if (!text) text = tazu::encode_ansi256(grid);
    return std::vector<uint8_t>(text->begin(), text->end());
}

}  // namespace

int main(int argc, char** argv) {
    const Clock::time_point start = Clock::now();
    tazu::tune_process_allocator();
    if (argc < 2) usage("no photo given");
    std::filesystem::path photo;
    uint64_t columns = 80;
    unsigned long mode = 1, profile_index = 0, threads = 0;
    std::optional<std::filesystem::path> output;
    bool report = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (a == "--columns") columns = parse_number(value(), 1, 500, "columns must be 1..500");
        else if (a == "--mode") mode = parse_number(value(), 1, 6, "mode must be 1..6");
        else if (a == "--profile") profile_index = parse_number(value(), 0, 5, "profile must be 0..5");
        else if (a == "--threads") threads = parse_number(value(), 1, 1024, "threads must be 1..1024");
        else if (a == "--output") output = value();
        else if (a == "--report") report = true;
        else if (!a.empty() && a[0] == '-') usage("unknown option");
        else photo = a;
    }
    if (photo.empty()) usage("no photo given");

    std::optional<tbb::global_control> limit;
    if (threads != 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);

    const auto base = std::filesystem::temp_directory_path() / ("tazu_job_process_" + std::to_string(::getpid()));
    int status = 0;
    double setup_ms = 0, load_ms = 0, job_ms = 0, export_ms = 0;
    Clock::time_point closing;
    std::size_t cells_w = 0, cells_h = 0, export_size = 0, source_pixels = 0;
    double rss_at_start = 0;
    {
        // The worker wakes the waiting thread through the same port that wakes the interface's
        // frame loop: the job is awaited without polling.
        std::counting_semaphore<> woken(0);
        tazu::GuiPorts ports;
        ports.wake_gui = [&woken] { woken.release(); };
        tazu::TazuApp app(std::move(ports), tazu::AppPaths{base, base / "legacy"});
        app.current_settings.columns = columns;
        app.current_settings.mode = static_cast<tazu::AnsiConversionMode>(mode - 1);
        app.set_output_profile_internal(profile_index);
        app.sync_output_profile_for_mode();

        rss_at_start = resident_bytes();
        const Clock::time_point t0 = Clock::now();
        setup_ms = std::chrono::duration<double, std::milli>(t0 - start).count();
        app.load_source_path(photo, "Loaded");
        load_ms = ms_since(t0);
        if (!app.render_busy) {
            std::fprintf(stderr, "%s\n", app.status_text.c_str());
            return 1;
        }
        const Clock::time_point t1 = Clock::now();
        while (app.render_busy) {
            app.drain_render_events();
            if (app.render_busy) woken.acquire();
        }
        job_ms = ms_since(t1);
        if (app.status_text.find(" complete: ") == std::string::npos) {
            std::fprintf(stderr, "%s\n", app.status_text.c_str());
            return 1;
        }
        if (app.source_size) source_pixels = app.source_size->first * app.source_size->second;
        cells_w = app.preview_grid.columns;
        cells_h = app.preview_grid.rows;

        const Clock::time_point t2 = Clock::now();
        const std::vector<uint8_t> bytes = export_bytes(app.preview_grid, tazu::output_profile(app.selected_profile));
        export_size = bytes.size();
        FILE* out = output ? std::fopen(output->c_str(), "wb") : stdout;
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) status = 1;
        if (output && out != nullptr) std::fclose(out);
        else std::fflush(stdout);
        export_ms = ms_since(t2);
        closing = Clock::now();
    }
    const double close_ms = ms_since(closing);
    if (report) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::fprintf(stderr,
                     "cells %zux%zu  set-up %.1f ms  load+decode %.1f ms  job %.1f ms  export %.1f ms (%zu bytes)  "
                     "close %.1f ms  whole %.1f ms  "
                     "peak RSS %.1f MiB (%.1f bytes per source pixel; %.1f above the %.1f MiB before loading)  "
                     "minor faults %ld  major faults %ld\n",
                     cells_w, cells_h, setup_ms, load_ms, job_ms, export_ms, export_size, close_ms, ms_since(start),
                     static_cast<double>(ru.ru_maxrss) / 1024.0,
                     static_cast<double>(ru.ru_maxrss) * 1024.0 / static_cast<double>(std::max<std::size_t>(source_pixels, 1)),
                     (static_cast<double>(ru.ru_maxrss) * 1024.0 - rss_at_start) /
                         static_cast<double>(std::max<std::size_t>(source_pixels, 1)),
                     rss_at_start / 1048576.0, ru.ru_minflt, ru.ru_majflt);
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return status;
}
