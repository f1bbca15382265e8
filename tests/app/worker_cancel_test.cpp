// A job cancelled in its longest effect stage, on a photo-sized source, once the pool has taken a
// piece of that stage: the worker lets it go at once, whether the app closes or a newer job takes
// its place.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/render_worker.hpp"
#include "app_fixtures.hpp"
#include "effects/effects_stage.hpp"
#include "effects/source_steps.hpp"
#include "first_piece.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using Clock = std::chrono::steady_clock;
using Stage = RenderStages::ImageStage;

#if defined(__SANITIZE_ADDRESS__)
// Several times slower under the sanitizer: a smaller photo, and no bound on how long the end
// takes (the stages still have to stop, and nothing of them may show).
constexpr bool kTimed = false;
constexpr std::size_t W = 2000, H = 1500;
#else
constexpr bool kTimed = true;
// The size of the photo the fault was seen on: the effects stage takes seconds on any machine.
constexpr std::size_t W = 8000, H = 6000;
#endif
// Generous beside the few milliseconds a stopped pass takes, so a loaded two-core machine passes;
// a stage that runs its course takes seconds.
constexpr auto kPrompt = std::chrono::milliseconds(500);

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Gradients and a fine pattern (the filters' cost hardly depends on what they see).
const SharedBytes& photo() {
    static const SharedBytes px = [] {
        auto v = std::make_shared<std::vector<uint8_t>>(W * H * 4);
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                uint8_t* p = v->data() + (y * W + x) * 4;
                p[0] = uint8_t(x * 255 / W), p[1] = uint8_t(y * 255 / H), p[2] = uint8_t((x ^ y) & 0xff), p[3] = 255;
            }
        return v;
    }();
    return px;
}

// Whether a pool thread has taken a piece of the effects stage, and whether any later part of
// the job has begun.
struct JobLog {
    std::mutex m;
    std::condition_variable cv;
    bool effects_running = false;
    bool past_effects = false;
};

RenderStages logged(std::shared_ptr<JobLog> log) {
    RenderStages s = default_render_stages();
    // The built-in stage, in an arena of its own whose first piece taken by the pool is noted.
    s.effects = [log](std::size_t w, std::size_t h, std::span<uint8_t> rgba, const PreRenderEffectsSettings& e,
                      const CancelFlag* cancel) {
        FirstPieceArena arena([&log] {
            std::lock_guard lock(log->m);
            log->effects_running = true;
            log->cv.notify_all();
        });
        arena.execute([&] { apply_pre_render_effects(w, h, rgba, e, cancel); });
    };
    s.on_image_stage = [log](Stage st) {
        if (st == Stage::Effects) return;
        std::lock_guard lock(log->m);
        log->past_effects = true;
    };
    s.on_conversion = [log] {
        std::lock_guard lock(log->m);
        log->past_effects = true;
    };
    return s;
}

// The app holds the photo with the slow effects on, and the pool has taken a piece of its job's
// effects stage: the job is then in that stage, however fast the machine.
struct LongJob {
    TempDir dir;
    std::shared_ptr<JobLog> log = std::make_shared<JobLog>();
    std::unique_ptr<TazuApp> app;
    bool in_stage = false;

    LongJob() {
        app = std::make_unique<TazuApp>(GuiPorts{}, temp_paths(dir), logged(log));
        app->source_rgba = photo();
        app->source_size = std::make_pair(W, H);
        app->current_settings.pre_render_effects.kuwahara_radius = 8;
        app->current_settings.pre_render_effects.watercolor = 1.0f;
        app->queue_render_job("Long");
        std::unique_lock lock(log->m);
        const auto running = [&] { return log->effects_running; };
        EXPECT_TRUE(log->cv.wait_for(lock, std::chrono::seconds(60), running));
        in_stage = log->effects_running && !log->past_effects;
    }
};

// Closing the app raises the flag and joins the worker: it ends as soon as the stage stops.
TEST(WorkerCancel, ClosingDuringTheEffectsStageEndsTheWorkerAtOnce) {
    LongJob job;
    ASSERT_TRUE(job.in_stage);
    const Clock::time_point closing = Clock::now();
    job.app.reset();
    const Clock::duration took = Clock::now() - closing;
    if (kTimed) {
        EXPECT_LT(took, kPrompt) << "closing during the effects stage took " << ms(took) << " ms";
    }
}

// A newer job raises the flag: the worker takes it up at once, and nothing of the old job shows.
TEST(WorkerCancel, NewerJobStartsAtOnceAndTheCancelledOneLeavesNothing) {
    LongJob job;
    ASSERT_TRUE(job.in_stage);
    TazuApp& app = *job.app;
    app.current_settings.pre_render_effects = PreRenderEffectsSettings{};
    app.queue_render_job("Next");
    const Clock::time_point queued = Clock::now();
    std::optional<Clock::duration> took;
    std::vector<std::string> seen;
    while (app.render_busy && Clock::now() < queued + std::chrono::seconds(120)) {
        app.drain_render_events();
        if (seen.empty() || seen.back() != app.status_text) seen.push_back(app.status_text);
        if (!took && app.status_text.rfind("Next: applying", 0) == 0) took = Clock::now() - queued;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(app.render_busy);
    ASSERT_TRUE(took.has_value());
    if (kTimed) {
        EXPECT_LT(*took, kPrompt) << "the newer job began " << ms(*took) << " ms after it was queued";
    }
    for (const std::string& t : seen) EXPECT_NE(t.rfind("Long", 0), 0u) << t;
    EXPECT_EQ(app.status_text.rfind("Next complete: ", 0), 0u) << app.status_text;
    // The preview was made from the source with the steps alone: nothing of the old job's effects.
    ASSERT_TRUE(app.processed_rgba);
    EXPECT_TRUE(*app.processed_rgba == source_steps_on_copy(W, H, *photo(), app.current_settings.geometric_scan));
}

}  // namespace
}  // namespace tazu
