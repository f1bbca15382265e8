// A TazuApp over a temporary folder, with stages a test can hold.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.hpp"

namespace tazu::test {

inline const std::filesystem::path SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data";
inline const std::filesystem::path ASTRONAUT = SKIMAGE / "astronaut.png";

// A scratch folder made fresh for each instance and removed with everything in it when the
// instance ends. The name joins the process id, a per-process counter and a random number, so
// instances in one process and tests running in parallel processes never share a folder.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        static std::atomic<int> counter{0};
        path = std::filesystem::temp_directory_path() /
               ("tazu_app_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
                std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path operator/(const std::string& s) const { return path / s; }
};

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // Parent folders are created first, so a test can write to a path deep inside a folder that
    // does not exist yet.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}
inline std::string read_file(const std::filesystem::path& p) {
    // A missing or unreadable file gives an empty string, not an error.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the first job that enters the colour stage until released; counts entries.
struct StageGate {
    std::mutex m;
    std::condition_variable cv;
    bool holding = true;
    int color_entries = 0;
    int convert_calls = 0;
    bool saw_cancel_while_held = false;

    // Only the first entry blocks, until release(); every later entry is counted and returns at
    // once. The notify before the wait wakes wait_entries for each entry. Once released, the first
    // job records whether its cancel flag was already set.
    void enter_color(const CancelFlag* cancel) {
        std::unique_lock lock(m);
        const bool first = color_entries++ == 0;
        cv.notify_all();
        if (!first) return;
        cv.wait(lock, [&] { return !holding; });
        saw_cancel_while_held = is_cancelled(cancel);
    }
    void wait_entries(int n) {
        std::unique_lock lock(m);
        // Fails the test after 20 seconds instead of hanging when fewer than n jobs arrive.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return color_entries >= n; }));
    }
    void release() {
        std::lock_guard lock(m);
        holding = false;
        cv.notify_all();
    }
};

inline RenderStages gated_stages(std::shared_ptr<StageGate> gate) {
    RenderStages s = default_render_stages();
    // The real colour stage is replaced, not wrapped, so held jobs change no pixels. The lambdas
    // hold a shared_ptr, so the gate outlives any worker job still running it.
    s.color = [gate](std::size_t, std::size_t, std::span<uint8_t>, const PreRenderColorSettings&,
                     const CancelFlag* cancel) { gate->enter_color(cancel); };
    auto real_convert = s.convert;
    s.convert = [gate, real_convert](const OutputProfile& p, const ConversionSettings& c, std::size_t w,
                                     std::size_t h, std::span<const uint8_t> px, SharedFontBank f,
                                     const CancelFlag* cancel) {
        {
            // The count is taken under the gate's mutex because convert runs on worker threads.
            std::lock_guard lock(gate->m);
            ++gate->convert_calls;
        }
        return real_convert(p, c, w, h, px, std::move(f), cancel);
    };
    return s;
}

// Holds every job that reaches the colour stage while `hold` is set, then runs the real stage.
struct HoldGate {
    std::mutex m;
    std::condition_variable cv;
    // False by default, so jobs pass straight through until set(true).
    bool hold = false;
    void enter() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !hold; });
    }
    void set(bool h) {
        std::lock_guard lock(m);
        hold = h;
        cv.notify_all();
    }
};

inline RenderStages held_stages(std::shared_ptr<HoldGate> gate) {
    RenderStages s = default_render_stages();
    auto color = s.color;
    s.color = [gate, color](std::size_t w, std::size_t h, std::span<uint8_t> px, const PreRenderColorSettings& c,
                            const CancelFlag* cancel) {
        gate->enter();
        color(w, h, px, c, cancel);
    };
    return s;
}

struct UploadLog {
    std::vector<std::string> names;
};

inline GuiPorts recording_ports(std::shared_ptr<UploadLog> log) {
    GuiPorts ports;
    // Records each texture name in call order and uploads nothing.
    ports.upload_texture = [log](const std::string& name, std::size_t, std::size_t, std::span<const uint8_t>,
                                 TextureFilter) -> std::shared_ptr<void> {
        log->names.push_back(name);
        return nullptr;
    };
    return ports;
}

inline AppPaths temp_paths(const TempDir& dir) { return AppPaths{dir / "app", dir / "legacy"}; }

// A small solid image installed as the source without going through a file.
inline void install_source(TazuApp& app, std::size_t w, std::size_t h, uint8_t value = 128) {
    // w*h*4 bytes all equal to `value`, alpha included; for example 2 by 3 with the default gives
    // 24 bytes of 128.
    auto px = std::make_shared<const std::vector<uint8_t>>(w * h * 4, value);
    app.source_rgba = px;
    app.source_size = std::make_pair(w, h);
}

// Drains once per "frame" until no job is in flight; returns every status text seen.
inline std::vector<std::string> pump_until_idle(TazuApp& app, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<std::string> seen{app.status_text};
    const auto end = std::chrono::steady_clock::now() + limit;
    // Stops when the app reports no job in flight or when `limit` passes; a timeout does not fail
    // the test by itself. Only changes are recorded, so a status repeated across frames appears
    // once.
    while (app.render_busy && std::chrono::steady_clock::now() < end) {
        app.drain_render_events();
        if (seen.back() != app.status_text) seen.push_back(app.status_text);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return seen;
}

}  // namespace tazu::test
