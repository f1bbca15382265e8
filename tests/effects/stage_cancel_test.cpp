// The job's flag raised from inside a slow stage, as a pool thread joins it to take a piece of its
// work, on a photo-sized image: the stage returns within a few rows' work, and nothing of it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

#include "effects/color_stage.hpp"
#include "effects/effects_stage.hpp"
#include "effects/source_steps.hpp"
#include "effects_stage_util.hpp"
#include "first_piece.hpp"

namespace tazu {
namespace {

using namespace tazu::stage_test;
using test::FirstPieceArena;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// Slower by far under the sanitizer: a smaller image, and no bound.
constexpr bool kTimed = false;
constexpr std::size_t W = 2000, H = 1500;
#else
constexpr bool kTimed = true;
// A photo's size: each stage below takes most of a second or more on it.
constexpr std::size_t W = 6000, H = 4000;
#endif
// Generous beside the milliseconds a stopped pass takes, so a loaded two-core machine passes.
constexpr auto kPrompt = std::chrono::milliseconds(500);

// Gradients, hard-edged blocks and fine texture.
const Bytes& photo() {
    static const Bytes px = [] {
        Bytes v(W * H * 4);
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                uint8_t* p = v.data() + (y * W + x) * 4;
                const bool block = (x / 301 + y / 203) % 3 == 0;
                p[0] = uint8_t(block ? 220 : x * 255 / W);
                p[1] = uint8_t(block ? 40 : y * 255 / H);
                p[2] = uint8_t(((x / 9 + y / 7) % 2) * 150 + (x * 7 + y * 13) % 61);
                p[3] = uint8_t(255 - x % 7);
            }
        return v;
    }();
    return px;
}

struct Case {
    const char* name;
    std::function<Bytes(Bytes&, const CancelFlag*)> run;  // the stage on the buffer; what it gives back
};

Case effects(const char* name, const std::function<void(PreRenderEffectsSettings&)>& set) {
    PreRenderEffectsSettings s;
    set(s);
    return {name, [s](Bytes& b, const CancelFlag* c) {
                apply_pre_render_effects(W, H, b, s, c);
                return Bytes{};
            }};
}

TEST(StageCancel, SlowStagesStopSoonAfterTheFlag) {
    PreRenderColorSettings colors;
    colors.clahe_strength = 0.5f;
    colors.clarity = 0.6f;
    colors.edge_saturation_damp = 0.5f;
    GeometricScanSettings steps;
    steps.edge_mode = EdgeMode::Sobel;
    steps.edge_enhance = 0.8f;
    steps.artistic_mode = ArtisticMode::Photo;
    steps.use_artistic_dithering = true;
    const Case cases[] = {
        effects("kuwahara and watercolour", [](auto& s) { s.kuwahara_radius = 8, s.watercolor = 1.0f; }),
        effects("watercolour", [](auto& s) { s.watercolor = 1.0f; }),
        effects("median of bytes", [](auto& s) { s.median_blur_radius = 4; }),
        effects("median after a blur", [](auto& s) { s.box_blur = 0.2f, s.median_blur_radius = 4; }),
        effects("motion blur", [](auto& s) { s.motion_blur = 1.0f, s.motion_blur_angle_deg = 30.0f; }),
        effects("bloom and unsharp mask", [](auto& s) { s.bloom = 1.0f, s.unsharp_amount = 1.0f; }),
        effects("Sobel edges and emboss", [](auto& s) {
            s.edge_detect_mode = EdgeMode::Sobel, s.edge_detect_strength = 1.0f, s.emboss = 0.5f;
        }),
        effects("toon", [](auto& s) { s.toon_levels = 4, s.toon_edge_strength = 1.0f; }),
        effects("closing", [](auto& s) { s.morphology = MorphologyMode::Closing, s.morphology_radius = 4; }),
        {"colour stage",
         [colors](Bytes& b, const CancelFlag* c) {
             apply_pre_render_color_space(W, H, b, colors, c);
             return Bytes{};
         }},
        // On a copy of the buffer, which they cannot change: cancelled in the outline's edge map,
        // their first pass, they give nothing back.
        {"source steps", [steps](Bytes& b, const CancelFlag* c) { return source_steps_on_copy(W, H, b, steps, c); }},
    };
    const Bytes& img = photo();
    Bytes work(img.size());  // one buffer for all: a fresh one is faulted in on this thread at length
    for (const Case& c : cases) {
        std::copy(img.begin(), img.end(), work.begin());
        CancelFlag flag{false};
        std::atomic<Clock::rep> raised{0};  // since the clock's epoch, 0 until raised
        FirstPieceArena arena([&] {
            raised = Clock::now().time_since_epoch().count();
            flag = true;
        });
        Bytes given;
        arena.execute([&] { given = c.run(work, &flag); });
        const Clock::rep returned = Clock::now().time_since_epoch().count(), at = raised.load();
        if (at == 0 || at > returned) {
            ADD_FAILURE() << c.name << ": the pool took no piece of it while it ran";
            continue;
        }
        const Clock::duration since(returned - at);
        if (kTimed) {
            EXPECT_LT(since, kPrompt) << c.name << ": "
                                      << std::chrono::duration_cast<std::chrono::milliseconds>(since).count()
                                      << " ms after the flag";
        }
        EXPECT_TRUE(work == img) << c.name << " changed the buffer";
        EXPECT_TRUE(given.empty()) << c.name << " gave back an image";
    }
}

}  // namespace
}  // namespace tazu
