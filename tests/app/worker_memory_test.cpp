// What the render worker leaves resident once it rests. Each phase runs as its own process (this
// program again, with the phase's filter), so only its own jobs count and the allocator is tuned
// as the workbench tunes it at start-up.
#include <gtest/gtest.h>
#include <tbb/scalable_allocator.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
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
constexpr const char* BUSY_CLEAN_KEY = "pool_clean_after_work=";
constexpr const char* RESTED_CLEAN_KEY = "pool_clean_after_rest=";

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

// Counts the worker's releases of freed memory, and holds the worker at a point of a job that
// the test names, so that the test can look at the process there.
struct ReleaseLog {
    std::mutex m;
    std::condition_variable cv;
    int releases = 0;
    std::deque<std::string> holds;  // where the worker stops next, in turn
    bool held = false;

    RenderStages stages() {
        RenderStages s = default_render_stages();
        s.on_release = [this] {
            std::lock_guard lock(m);
            ++releases;
            cv.notify_all();
        };
        s.on_conversion = [this] { reach("conversion"); };
        s.on_image_stage = [this](RenderStages::ImageStage stage) {
            if (stage == RenderStages::ImageStage::Effects) reach("effects");
        };
        return s;
    }
    int count() {
        std::lock_guard lock(m);
        return releases;
    }
    bool wait_for_count(int n, std::chrono::seconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return releases >= n; });
    }
    void hold(std::string point) {
        std::lock_guard lock(m);
        holds.push_back(std::move(point));
    }
    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return held; });
    }
    void go() {
        std::lock_guard lock(m);
        held = false;
        cv.notify_all();
    }

private:
    // On the worker thread.
    void reach(const std::string& point) {
        std::unique_lock lock(m);
        if (holds.empty() || holds.front() != point) return;
        holds.pop_front();
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !held; });
    }
};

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

// What a clean of oneTBB's caches finds, and prints: with `rested`, once the worker has rested
// after a job and given its memory back (read as the next job starts, before it touches the
// pool: the worker gives the memory back before it takes a request); else while the first job
// runs, once its effects have run on the pool. A clean empties the caches, so each reading has a
// process of its own.
void pool_allocator_phase(bool rested) {
    tune_process_allocator();
    ReleaseLog log;
    TempDir dir;
    TazuApp app({}, temp_paths(dir), log.stages());
    install_noise_photo(app, 600);
    tune_effects(app);
    if (rested) {
        app.queue_render_job("Tuned");
        expect_complete(app);
        ASSERT_TRUE(log.wait_for_count(1, 60s));
        app.current_settings.pre_render_effects.watercolor = 0.6f;
    }
    log.hold(rested ? "effects" : "conversion");
    app.queue_render_job("Held");
    ASSERT_TRUE(log.wait_held(300s));
    std::printf("%s%d\n", rested ? RESTED_CLEAN_KEY : BUSY_CLEAN_KEY, clean_pool_allocator());
    std::fflush(stdout);
    log.go();
    expect_complete(app);
}

TEST(WorkerMemoryPhase, DISABLED_PoolAllocatorAtWork) { pool_allocator_phase(false); }
TEST(WorkerMemoryPhase, DISABLED_PoolAllocatorAtRest) { pool_allocator_phase(true); }

// The output of one phase, run as a process of its own.
std::string phase_output(const std::string& phase) {
    const ChildResult r = run_child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=WorkerMemoryPhase.DISABLED_" + phase},
                                    600s);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << phase << ": status " << r.exit_status << " signal " << r.signal
                                                << " timed out " << r.timed_out << "\n" << r.out << r.err;
    return r.out;
}

// The number the phase printed after `key`.
std::optional<long long> printed(const std::string& out, const char* key) {
    const std::size_t at = out.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::strtoll(out.c_str() + at + std::strlen(key), nullptr, 10);
}

std::size_t resident_of_phase(const std::string& phase) {
    const std::string out = phase_output(phase);
    const std::optional<long long> resident = printed(out, RESIDENT_KEY);
    if (!resident) ADD_FAILURE() << phase << " printed no resident size:\n" << out;
    return resident ? std::size_t(*resident) : 0;
}

// Jobs that follow each other closely (a slider drag) reuse what the last one freed; the memory
// goes back once after the worker rests, and not as the worker stops.
TEST(WorkerMemory, ReleasesOnceTheWorkerRestsNotWhileJobsKeepComing) {
    ReleaseLog log;
    TempDir dir;
    {
        TazuApp app({}, temp_paths(dir), log.stages());
        install_source(app, 64, 48);
        for (int i = 0; i < 6; ++i) {
            app.current_settings.columns = 20 + i;
            app.queue_render_job("Tuning");
            expect_complete(app);
        }
        EXPECT_EQ(log.count(), 0);
        EXPECT_TRUE(log.wait_for_count(1, 60s));
        // A rest without a job gives nothing more back.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(log.count(), 1);
        app.queue_render_job("Last");
        expect_complete(app);
    }
    EXPECT_EQ(log.count(), 1);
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

// The pool keeps its own storage in oneTBB's allocator, whose caches keep what the pool frees;
// the worker's rest empties them too. Their own clean-up tells whether it found memory to give back.
TEST(WorkerMemory, RestingWorkerEmptiesThePoolAllocatorsCaches) {
    const std::string at_work = phase_output("PoolAllocatorAtWork");
    EXPECT_EQ(printed(at_work, BUSY_CLEAN_KEY), TBBMALLOC_OK)
        << "oneTBB's caches held nothing while a job ran (-1: the pool did not load that allocator), so the "
           "reading at rest shows nothing:\n" << at_work;
    const std::string at_rest = phase_output("PoolAllocatorAtRest");
    EXPECT_EQ(printed(at_rest, RESTED_CLEAN_KEY), TBBMALLOC_NO_EFFECT)
        << "oneTBB's caches still held memory after the worker's rest:\n" << at_rest;
}

}  // namespace
}  // namespace tazu
