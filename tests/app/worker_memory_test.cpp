// What the render worker leaves resident once it rests. Each phase runs as its own process (this
// program again, with the phase's filter), so only its own jobs count and the allocator is tuned
// as the workbench tunes it at start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "app/allocator.hpp"
#include "app_fixtures.hpp"
#include "child_process.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using namespace std::chrono_literals;

constexpr std::size_t MiB = std::size_t(1) << 20;
constexpr std::size_t LARGE_SIDE = 5644;
constexpr const char* RESIDENT_KEY = "resident_after_rest=";

std::size_t resident_bytes() {
    std::size_t kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb * 1024;
}

// Noise, so that no stage finds the photo trivial.
void install_noise_photo(TazuApp& app, std::size_t side) {
    auto px = std::make_shared<std::vector<uint8_t>>(side * side * 4);
    std::mt19937_64 rng(side);
    for (std::size_t i = 0; i + 8 <= px->size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(px->data() + i, &v, 8);
    }
    for (std::size_t i = 3; i < px->size(); i += 4) (*px)[i] = 255;
    app.source_rgba = std::move(px);
    app.source_size = std::make_pair(side, side);
}

void expect_complete(TazuApp& app) {
    pump_until_idle(app, 300s);
    ASSERT_FALSE(app.render_busy);
    ASSERT_NE(app.status_text.find(" complete: "), std::string::npos) << app.status_text;
}

// Effects that take image-sized buffers of their own.
void tune_effects(TazuApp& app) {
    app.current_settings.pre_render_effects.kuwahara_radius = 3;
    app.current_settings.pre_render_effects.watercolor = 0.5f;
}

// The retina photo (1411 x 1411) as the user loads it with the effects on, after two jobs on a
// large photo (the first without the effects) when `large` is set; then the worker rests, and
// the resident size is printed.
void run_phase(bool large) {
    tune_process_allocator();
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    if (large) {
        install_noise_photo(app, LARGE_SIDE);
        app.queue_render_job("Large photo");
        expect_complete(app);
        tune_effects(app);
        app.queue_render_job("Large photo tuned");
        expect_complete(app);
    }
    tune_effects(app);
    app.load_source_path(SKIMAGE / "retina.jpg", "Loaded");
    expect_complete(app);
    std::this_thread::sleep_for(3s);
    std::printf("%s%zu\n", RESIDENT_KEY, resident_bytes());
    std::fflush(stdout);
    // The worker goes on after its rest.
    app.current_settings.columns = 100;
    app.queue_render_job("After the rest");
    expect_complete(app);
}

TEST(WorkerMemoryPhase, DISABLED_SmallPhotoAlone) { run_phase(false); }
TEST(WorkerMemoryPhase, DISABLED_SmallPhotoAfterLargeOnes) { run_phase(true); }

std::size_t resident_of_phase(const std::string& phase) {
    const ChildResult r = run_child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=WorkerMemoryPhase.DISABLED_" + phase},
                                    600s);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << phase << ": status " << r.exit_status << " signal " << r.signal
                                                << " timed out " << r.timed_out << "\n" << r.out << r.err;
    const std::size_t at = r.out.find(RESIDENT_KEY);
    if (at == std::string::npos) {
        ADD_FAILURE() << phase << " printed no resident size:\n" << r.out;
        return 0;
    }
    return std::strtoull(r.out.c_str() + at + std::strlen(RESIDENT_KEY), nullptr, 10);
}

// Counts the worker's releases of freed memory.
struct ReleaseLog {
    std::mutex m;
    std::condition_variable cv;
    int releases = 0;

    int count() {
        std::lock_guard lock(m);
        return releases;
    }
    bool wait_for_count(int n, std::chrono::seconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return releases >= n; });
    }
};

// Jobs that follow each other closely (a slider drag) reuse what the last one freed; the memory
// goes back once after the worker rests, and not as the worker stops.
TEST(WorkerMemory, ReleasesOnceTheWorkerRestsNotWhileJobsKeepComing) {
    auto log = std::make_shared<ReleaseLog>();
    RenderStages stages = default_render_stages();
    stages.on_release = [log] {
        std::lock_guard lock(log->m);
        ++log->releases;
        log->cv.notify_all();
    };
    TempDir dir;
    {
        TazuApp app({}, temp_paths(dir), std::move(stages));
        install_source(app, 64, 48);
        for (int i = 0; i < 6; ++i) {
            app.current_settings.columns = 20 + i;
            app.queue_render_job("Tuning");
            expect_complete(app);
        }
        EXPECT_EQ(log->count(), 0);
        EXPECT_TRUE(log->wait_for_count(1, 60s));
        // A rest without a job gives nothing more back.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(log->count(), 1);
        app.queue_render_job("Last");
        expect_complete(app);
    }
    EXPECT_EQ(log->count(), 1);
}

// Freed image buffers are kept for the next job, but not once the worker rests: a large photo's
// jobs leave no more behind than the small photo that followed them would have by itself.
TEST(WorkerMemory, RestingWorkerGivesBackALargePhotosMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's own allocator holds freed memory: resident sizes say little here";
#endif
    const std::size_t alone = resident_of_phase("SmallPhotoAlone");
    const std::size_t after_large = resident_of_phase("SmallPhotoAfterLargeOnes");
    ASSERT_GT(alone, 0u);
    ASSERT_GT(after_large, 0u);
    EXPECT_LE(after_large, alone + 200 * MiB) << "small photo alone " << alone / MiB << " MiB, after the large photo "
                                              << after_large / MiB << " MiB";
}

}  // namespace
}  // namespace tazu
