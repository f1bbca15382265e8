/*
 * Checks the pre-render effects stage and its kernels: the stage through the shared run helper,
 * and Kuwahara and median against direct reference implementations. Other tests cover the tone and
 * look path, which may skip the float round trip, and neutral settings, clamped radii and modes,
 * single-pixel arithmetic and one-pass versus whole-list processing of local effects. They also
 * cover thread-count independence, grain determinism, malformed buffers, non-finite settings and
 * the cancel flag. The reference functions read every window sample directly, so a faster
 * implementation can be compared with them byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>

#include <tbb/global_control.h>

#include "effects/effects_stage.hpp"
#include "effects/pixels.hpp"
#include "settings/num.hpp"
#include "effects_stage_util.hpp"

namespace tazu {
namespace {

using namespace stage_test;
using Set = std::function<void(PreRenderEffectsSettings&)>;

// Same forwarding helper as in the colour test: the generic lambda lets the call take the stage's
// optional cancel-flag argument.
Bytes run(Bytes img, std::size_t w, std::size_t h, const Set& set) {
    return run_stage<PreRenderEffectsSettings>([](auto&&... a) { apply_pre_render_effects(a...); }, std::move(img), w, h, set);
}

// Direct four-window Kuwahara, summing every window pixel by pixel.
Bytes naive_kuwahara(const Bytes& src, int w, int h, int r) {
    Bytes out(src.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The four quadrant windows, top-left, top-right, bottom-left and bottom-right, each
            // span r + 1 columns and r + 1 rows and share the centre pixel.
            const int xs[4][2] = {{x - r, x}, {x, x + r}, {x - r, x}, {x, x + r}};
            const int ys[4][2] = {{y - r, y}, {y - r, y}, {y, y + r}, {y, y + r}};
            double best = 0;
            double best_mean[3] = {};
            for (int k = 0; k < 4; ++k) {
                double sum[3] = {}, sq[3] = {};
                double count = 0;
                for (int yy = ys[k][0]; yy <= ys[k][1]; ++yy)
                    for (int xx = xs[k][0]; xx <= xs[k][1]; ++xx) {
                        // Samples outside the image are skipped rather than clamped; count never
                        // reaches zero because the centre pixel always lies inside.
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        for (int c = 0; c < 3; ++c) {
                            const double v = src[(yy * w + xx) * 4 + c];
                            sum[c] += v;
                            sq[c] += v * v;
                        }
                        count += 1;
                    }
                double var = 0, mean[3];
                for (int c = 0; c < 3; ++c) {
                    mean[c] = sum[c] / count;
                    // The variance is summed over the three colour channels as the mean of squares
                    // minus the squared mean.
                    var += sq[c] / count - mean[c] * mean[c];
                }
                // Strict less-than keeps the earliest of tied windows, so the top-left window wins
                // any tie.
                if (k == 0 || var < best) {
                    best = var;
                    for (int c = 0; c < 3; ++c) best_mean[c] = mean[c];
                }
            }
            for (int c = 0; c < 3; ++c)
                out[(y * w + x) * 4 + c] = static_cast<uint8_t>(std::clamp(std::round(best_mean[c]), 0.0, 255.0));
            out[(y * w + x) * 4 + 3] = src[(y * w + x) * 4 + 3];
        }
    return out;
}

// Every effect and tone/look key switched on one at a time.
const std::vector<std::pair<const char*, Set>>& single_effects() {
    // Built once on first use; each entry turns on one effect with a value large enough to change
    // a random 23x17 image.
    static const std::vector<std::pair<const char*, Set>> all = {
        {"box_blur", [](auto& s) { s.box_blur = 0.5f; }},
        {"gaussian_blur", [](auto& s) { s.gaussian_blur = 0.5f; }},
        {"median", [](auto& s) { s.median_blur_radius = 2; }},
        {"bilateral", [](auto& s) { s.bilateral_strength = 0.5f; }},
        {"motion", [](auto& s) { s.motion_blur = 0.5f; s.motion_blur_angle_deg = 30; }},
        {"sharpen", [](auto& s) { s.sharpen = 0.5f; }},
        {"unsharp", [](auto& s) { s.unsharp_amount = 0.5f; }},
        {"edge", [](auto& s) { s.edge_detect_mode = EdgeMode::Sobel; s.edge_detect_strength = 0.7f; }},
        {"emboss", [](auto& s) { s.emboss = 0.5f; }},
        {"toon", [](auto& s) { s.toon_levels = 4; s.toon_edge_strength = 0.5f; }},
        {"watercolor", [](auto& s) { s.watercolor = 0.5f; }},
        {"pixelate", [](auto& s) { s.pixelate_size = 3; }},
        {"stipple", [](auto& s) { s.stipple = 0.5f; }},
        {"halftone", [](auto& s) { s.halftone = 0.5f; }},
        {"noise", [](auto& s) { s.noise = 0.5f; }},
        {"grain", [](auto& s) { s.film_grain = 0.5f; }},
        {"glitch", [](auto& s) { s.glitch = 0.5f; }},
        {"vignette", [](auto& s) { s.vignette = 0.5f; }},
        {"bloom", [](auto& s) { s.bloom = 0.5f; }},
        {"recovery", [](auto& s) { s.shadow_recovery = 0.5f; s.highlight_recovery = 0.5f; }},
        {"morphology", [](auto& s) { s.morphology = MorphologyMode::Closing; s.morphology_radius = 2; }},
        {"kuwahara", [](auto& s) { s.kuwahara_radius = 3; }},
        {"look", [](auto& s) { s.color_look = ColorLookPreset::Golden; s.color_look_strength = 0.6f; }},
        {"tone", [](auto& s) { s.tone_auto_stretch = true; s.tone_gamma = 1.4f; }},
    };
    return all;
}

TEST(EffectsStage, DefaultSettingsLeaveEveryByte) {
    const Bytes img = random_rgba(41, 19, 6);
    EXPECT_EQ(run(img, 41, 19, [](auto&) {}), img);
    // Neutral tone values and a look without strength do not start the stage either.
    EXPECT_EQ(run(img, 41, 19, [](auto& s) {
                  // Gamma within 0.00005 of 1 and exposure within 0.00005 of 0 count as neutral,
                  // as do a look with no strength, dilation of radius 0, one toon level and
                  // one-pixel pixelation.
                  s.tone_gamma = 1.00005f;
                  s.tone_exposure = 0.00005f;
                  s.color_look = ColorLookPreset::Cali;
                  s.morphology = MorphologyMode::Dilation;
                  s.morphology_radius = 0;
                  s.toon_levels = 1;
                  s.pixelate_size = 1;
              }),
              img);
}

// With only tone and look settings on, the stage skips the float round trip; that is exact
// because every byte comes back as itself.
TEST(EffectsStage, TheFloatRoundTripGivesEveryByteBack) {
    Bytes all;
    // 256 pixels give every byte value once in each channel; blue takes v ^ 0x5a so that its order
    // differs from red's.
    for (int v = 0; v < 256; ++v) all.insert(all.end(), {uint8_t(v), uint8_t(255 - v), uint8_t(v ^ 0x5a), uint8_t(v)});
    Bytes back = all;
    write_pixels_to_rgba(back, rgba_to_pixels(all, 256));
    EXPECT_EQ(back, all);
    // A tone step alone gives the same bytes as with a pixel effect that changes nothing
    // but forces the round trip (a vignette too faint to move any byte).
    PreRenderEffectsSettings tone_only;
    tone_only.tone_gamma = 1.3f;
    PreRenderEffectsSettings with_trip = tone_only;
    // A vignette of 1e-9 moves no byte but forces the float round trip, so any difference would
    // come from the tone path alone.
    with_trip.vignette = 1e-9f;
    const Bytes img = random_rgba(40, 30, 3);
    Bytes a = img, b = img;
    apply_pre_render_effects(40, 30, a, tone_only);
    apply_pre_render_effects(40, 30, b, with_trip);
    EXPECT_EQ(a, b);
    // Gamma 1.3 must actually change the image, so the equality above does not pass trivially.
    EXPECT_NE(a, img);
}

// Recovery, vignette, stipple, noise and grain alone run in one pass over the rows; a glitch
// too faint to move anything forces the whole-list form, which must give the same bytes.
TEST(EffectsStage, LocalEffectsInOnePassMatchTheListForm) {
    const Bytes img = random_rgba(97, 61, 8);
    std::vector<std::function<void(PreRenderEffectsSettings&)>> sets = {
        [](auto& e) { e.vignette = 0.6f; },
        [](auto& e) { e.shadow_recovery = 0.4f, e.highlight_recovery = 0.7f, e.vignette = 1.0f; },
        [](auto& e) { e.stipple = 0.5f, e.noise = 0.3f; },
        [](auto& e) { e.vignette = 0.3f, e.stipple = 0.2f, e.noise = 0.2f, e.film_grain = 0.6f, e.shadow_recovery = 0.1f; },
        [](auto& e) { e.film_grain = 2.0f, e.tone_gamma = 1.4f; },
    };
    for (std::size_t k = 0; k < sets.size(); ++k)
        for (auto [w, h] : {std::pair{97, 61}, {96, 61}, {97, 60}, {1, 1}}) {
            PreRenderEffectsSettings one_pass;
            sets[k](one_pass);
            PreRenderEffectsSettings list_form = one_pass;
            // A glitch of 1e-9 moves nothing but forces the whole-list form for comparison.
            list_form.glitch = 1e-9f;
            // Each size takes a prefix of the 97x61 image; w * h * 4 never exceeds its length.
            const Bytes part(img.begin(), img.begin() + std::ptrdiff_t(w * h * 4));
            Bytes a = part, b = part;
            apply_pre_render_effects(w, h, a, one_pass);
            apply_pre_render_effects(w, h, b, list_form);
            EXPECT_EQ(a, b) << "set " << k << " " << w << "x" << h;
            if (w > 1) {  // a 1 x 1 vignette changes nothing
                EXPECT_NE(a, part) << "set " << k << " " << w << "x" << h;
            }
        }
}

TEST(EffectsStage, EverySingleEffectKeepsAlphaAndSize) {
    const Bytes img = random_rgba(23, 17, 7);
    for (const auto& [name, set] : single_effects()) {
        if (std::string(name) == "look") continue;  // a look below full strength keeps alpha; tested apart
        const Bytes out = run(img, 23, 17, set);
        ASSERT_EQ(out.size(), img.size()) << name;
        // Every listed effect must visibly change the image, so an effect that silently does
        // nothing fails here.
        EXPECT_NE(out, img) << name;
        for (std::size_t i = 3; i < img.size(); i += 4) ASSERT_EQ(out[i], img[i]) << name;
    }
}

TEST(EffectsStage, FlatAndSinglePixelCases) {
    struct Case {
        const char* name;
        Set set;
        Bytes in;
        int w, h;
        Bytes out;
    };
    // Black with alpha 1 next to white with alpha 2, so every alpha byte can be checked pixel by
    // pixel.
    Bytes two = pixel(0, 0, 0, 1);
    two.insert(two.end(), {255, 255, 255, 2});
    Bytes glitch_in = grey(1, 2, 200);
    // Pixelate 2 averages (0 + 255) / 2 = 127.5, which rounds to 128 in both pixels while each
    // keeps its own alpha; size 200 is clamped to 64, which still covers the whole 2x1 image, so
    // the result is the same. The glitch darkens only the second row, 200 to 199. A full-strength
    // look takes grey 100 to 82 and sets alpha to 255. Flat inputs stay flat under every blur at
    // any radius.
    const Case cases[] = {
        {"vignette on 1x1 (d = 0)", [](auto& s) { s.vignette = 1.0f; }, pixel(90, 80, 70, 5), 1, 1, pixel(90, 80, 70, 5)},
        {"pixelate 2 averages a 2x1 block", [](auto& s) { s.pixelate_size = 2; }, two, 2, 1,
         Bytes{128, 128, 128, 1, 128, 128, 128, 2}},
        {"pixelate 200 acts as 64", [](auto& s) { s.pixelate_size = 200; }, two, 2, 1,
         Bytes{128, 128, 128, 1, 128, 128, 128, 2}},
        {"glitch under 0.036: only odd rows darken", [](auto& s) { s.glitch = 0.03f; }, glitch_in, 1, 2,
         Bytes{200, 200, 200, 255, 199, 199, 199, 255}},
        {"stipple full on black stays black", [](auto& s) { s.stipple = 1.0f; }, grey(4, 4, 0), 4, 4, grey(4, 4, 0)},
        {"stipple full on white stays white", [](auto& s) { s.stipple = 1.0f; }, grey(4, 4, 255), 4, 4, grey(4, 4, 255)},
        {"kuwahara flat image unchanged", [](auto& s) { s.kuwahara_radius = 255; }, flat(5, 4, 10, 20, 30, 40), 5, 4, flat(5, 4, 10, 20, 30, 40)},
        {"median flat image unchanged", [](auto& s) { s.median_blur_radius = 255; }, grey(3, 3, 77), 3, 3, grey(3, 3, 77)},
        {"box blur flat unchanged", [](auto& s) { s.box_blur = 1.0f; }, grey(6, 2, 33), 6, 2, grey(6, 2, 33)},
        {"motion flat unchanged", [](auto& s) { s.motion_blur = 1.0f; }, grey(6, 2, 33), 6, 2, grey(6, 2, 33)},
        {"full look replaces alpha", [](auto& s) { s.color_look = ColorLookPreset::Dramatic; s.color_look_strength = 1.0f; },
         pixel(100, 100, 100, 77), 1, 1, pixel(82, 82, 82, 255)},
        // Shadow recovery 1 on black: (1 - 0)^1.35 * 0.55 = 0.55 -> 140.
        {"shadow recovery on black", [](auto& s) { s.shadow_recovery = 1.0f; }, pixel(0, 0, 0, 3), 1, 1, pixel(140, 140, 140, 3)},
        // Halftone on white: the dot radius is 0, so only the exact centre is inked; a 1x1
        // block's centre is its pixel centre (d = 0 <= 0): 1 * 0.15 + 0.15 * 0.85 = 0.2775.
        {"halftone inclusive dot on 1x1", [](auto& s) { s.halftone = 1.0f; }, grey(1, 1, 255), 1, 1, grey(1, 1, 71)},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.in, c.w, c.h, c.set), c.out) << c.name;
}

TEST(EffectsStage, MedianRemovesASpeck) {
    Bytes img = grey(3, 3, 10);
    // Byte 16 is the red of pixel 4, the centre of the 3x3 image; the radius-1 median of eight 10s
    // and one 250 is 10.
    img[4 * 4] = img[4 * 4 + 1] = img[4 * 4 + 2] = 250;
    EXPECT_EQ(run(img, 3, 3, [](auto& s) { s.median_blur_radius = 1; }), grey(3, 3, 10));
}

// Median by sorting every clamped sample, on the float list.
PixelList naive_median(const PixelList& px, int w, int h, int r) {
    PixelList out(px.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                std::vector<float> v;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) v.push_back(px[pixel_index(w, h, x + dx, y + dy)][c]);
                std::sort(v.begin(), v.end());
                // The sample count is odd, so the middle element after sorting is the exact
                // median.
                out[y * w + x][c] = v[v.size() / 2];
            }
    return out;
}

TEST(EffectsStage, MedianMatchesSortedSamples) {
    const int w = 23, h = 9;
    const Bytes img = random_rgba(w, h, 31);
    for (int r : {1, 2, 4}) {
        // Straight from the bytes.
        Bytes expect = img;
        write_pixels_to_rgba(expect, naive_median(rgba_to_pixels(img, w * h), w, h, r));
        EXPECT_EQ(run(img, w, h, [r](auto& s) { s.median_blur_radius = uint8_t(r); }), expect) << r;
        // After a blur, on arbitrary floats.
        const PixelList blurred = blur_pixels_box(rgba_to_pixels(img, w * h), w, h, 1);
        expect = img;
        write_pixels_to_rgba(expect, naive_median(blurred, w, h, r));
        EXPECT_EQ(run(img, w, h, [r](auto& s) { s.box_blur = 0.1f; s.median_blur_radius = uint8_t(r); }), expect) << r;
    }
}

TEST(EffectsStage, ClampedRadiiAndModes) {
    const Bytes img = random_rgba(13, 11, 3);
    auto with = [&](const Set& set) { return run(img, 13, 11, set); };
    // Erosion of radius 9 must equal radius 4, and a median radius of 200 must equal 4, so both
    // radii are clamped at 4.
    EXPECT_EQ(with([](auto& s) { s.morphology = MorphologyMode::Erosion; s.morphology_radius = 9; }),
              with([](auto& s) { s.morphology = MorphologyMode::Erosion; s.morphology_radius = 4; }));
    // Opening and closing must give different images, so the two modes are not treated as one.
    EXPECT_NE(with([](auto& s) { s.morphology = MorphologyMode::Opening; s.morphology_radius = 1; }),
              with([](auto& s) { s.morphology = MorphologyMode::Closing; s.morphology_radius = 1; }));
    EXPECT_EQ(with([](auto& s) { s.median_blur_radius = 200; }), with([](auto& s) { s.median_blur_radius = 4; }));
    // Toon posterises to two levels whenever the level count is below 2.
    EXPECT_EQ(with([](auto& s) { s.toon_levels = 0; s.toon_edge_strength = 0.4f; }),
              with([](auto& s) { s.toon_levels = 2; s.toon_edge_strength = 0.4f; }));
    // Sharpen amounts above 1 act as 1.
    EXPECT_EQ(with([](auto& s) { s.sharpen = 5.0f; }), with([](auto& s) { s.sharpen = 1.0f; }));
}

TEST(EffectsStage, KuwaharaMatchesDirectWindowsForAnyRadius) {
    const Bytes img = random_rgba(19, 14, 12);
    // Radii 20 and 255 exceed both sides of the 19x14 image, so every window reaches past the
    // edges.
    for (int r : {1, 2, 3, 7, 20, 255}) {
        const Bytes fast = kuwahara_rgba(19, 14, img, r);
        EXPECT_EQ(fast, naive_kuwahara(img, 19, 14, r)) << r;
    }
    // Larger than a band, with bands meeting in the middle of the image.
    const Bytes tall = random_rgba(7, 300, 4);
    // The 300-row image is larger than one band, so bands meet inside the image, where windows of
    // radius 2 and 40 cross the band edges.
    EXPECT_EQ(kuwahara_rgba(7, 300, tall, 2), naive_kuwahara(tall, 7, 300, 2));
    EXPECT_EQ(kuwahara_rgba(7, 300, tall, 40), naive_kuwahara(tall, 7, 300, 40));
}

TEST(EffectsStage, KuwaharaKeepsTheTopLeftPixel) {
    const Bytes img = random_rgba(9, 9, 21);
    for (uint8_t r : {1, 4, 9}) {
        // At (0, 0) the top-left window holds only the pixel itself, so its variance of 0 is the
        // minimum and ties keep it; the pixel, alpha included, passes through exactly.
        const Bytes out = run(img, 9, 9, [r](auto& s) { s.kuwahara_radius = r; });
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes(img.begin(), img.begin() + 4));
    }
}

TEST(EffectsStage, SameResultForAnyThreadCount) {
    const Bytes img = random_rgba(64, 600, 13);
    auto all = [](PreRenderEffectsSettings& s) { s.kuwahara_radius = 5; s.film_grain = 0.3f; };
    Bytes one;
    {
        // Limits TBB to one worker until the closing brace, so the second run below uses the
        // default parallelism on the same 600-row image.
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
        one = run(img, 64, 600, all);
    }
    EXPECT_EQ(run(img, 64, 600, all), one);
}

TEST(EffectsStage, GrainIsDeterministicAndGrey) {
    const Bytes img = grey(16, 16, 128);
    const Bytes a = run(img, 16, 16, [](auto& s) { s.film_grain = 1.0f; });
    // Two runs with the same settings must give identical bytes, so the grain is not drawn from a
    // changing random source.
    EXPECT_EQ(a, run(img, 16, 16, [](auto& s) { s.film_grain = 1.0f; }));
    EXPECT_NE(a, img);
    for (std::size_t i = 0; i < a.size(); i += 4) {
        // Film grain adds the same amount to all three channels, so grey stays grey.
        ASSERT_EQ(a[i], a[i + 1]);
        ASSERT_EQ(a[i], a[i + 2]);
    }
    // The first pixel moves by (2n - 1) * 0.12 of the hash at (0, 0, seed 17).
    const float n = pseudo_noise_2d(0, 0, 17);
    // Reproduces the first pixel: 128 / 255 offset by (2n - 1) * 0.12, clamped to 0..1 and encoded
    // back to a byte.
    EXPECT_EQ(a[0], unit_to_byte(clamp01(128.0f / 255.0f + (2.0f * n - 1.0f) * 0.12f)));
    // Per-channel noise differs between channels.
    const Bytes b = run(img, 16, 16, [](auto& s) { s.noise = 1.0f; });
    bool differs = false;
    // Per-channel noise must make red differ from green in at least one pixel.
    for (std::size_t i = 0; i < b.size(); i += 4) differs |= b[i] != b[i + 1];
    EXPECT_TRUE(differs);
}

TEST(EffectsStage, BadInputNeverCrashes) {
    Bytes shortbuf = random_rgba(4, 4, 1);
    shortbuf.pop_back();
    EXPECT_EQ(run(shortbuf, 4, 4, [](auto& s) { s.box_blur = 1.0f; }), shortbuf);
    // SIZE_MAX / 2 times 3 overflows size_t, and the short buffer must still come back unchanged.
    EXPECT_EQ(run(shortbuf, SIZE_MAX / 2, 3, [](auto& s) { s.box_blur = 1.0f; }), shortbuf);
    // An empty buffer with zero width and height comes back empty.
    EXPECT_EQ(run(Bytes{}, 0, 0, [](auto& s) { s.box_blur = 1.0f; }), Bytes{});

    auto everything = [](float v) {
        return [v](PreRenderEffectsSettings& s) {
            s.box_blur = s.gaussian_blur = s.bilateral_strength = s.motion_blur = v;
            s.motion_blur_angle_deg = v;
            s.sharpen = s.unsharp_amount = s.edge_detect_strength = s.emboss = v;
            s.edge_detect_mode = EdgeMode::Laplacian;
            s.toon_edge_strength = s.watercolor = s.stipple = s.halftone = s.noise = v;
            s.film_grain = s.glitch = s.vignette = s.bloom = s.shadow_recovery = v;
            s.highlight_recovery = s.color_look_strength = s.tone_exposure = s.tone_contrast = v;
            s.tone_gamma = s.tone_stretch_low = s.tone_stretch_high = v;
            s.tone_auto_clip_low = s.tone_auto_clip_high = v;
            s.tone_auto_stretch = true;
            s.color_look = ColorLookPreset::Lofi;
            // 255 is the largest value these byte-sized fields can hold, so every radius and level
            // count sits at its maximum.
            s.median_blur_radius = s.toon_levels = s.pixelate_size = 255;
            s.morphology_radius = s.kuwahara_radius = 255;
            s.morphology = MorphologyMode::Opening;
        };
    };
    for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {1, 3}, {5, 4}})
        for (float v : {kNan, kInf, -kInf, 1e30f, -1e30f}) {
            const Bytes out = run(random_rgba(w, h, 2), w, h, everything(v));
            // Only the length is checked; any byte values are accepted as long as the call
            // returns.
            EXPECT_EQ(out.size(), static_cast<std::size_t>(w * h * 4));
        }
    // NaN acts as the default everywhere, so an all-NaN record is neutral.
    const Bytes img = random_rgba(5, 4, 3);
    // A subset of the float fields set to NaN must leave the image byte for byte as it was.
    EXPECT_EQ(run(img, 5, 4, [](auto& s) {
                  s.box_blur = s.tone_gamma = s.tone_stretch_high = s.color_look_strength = kNan;
                  s.vignette = s.glitch = kNan;
              }),
              img);
}

TEST(EffectsStage, RaisedCancelFlagLeavesTheBuffer) {
    const Bytes img = random_rgba(30, 30, 2);
    Bytes work = img;
    PreRenderEffectsSettings s;
    s.kuwahara_radius = 4;
    s.median_blur_radius = 2;
    // The flag is raised before the call, so neither Kuwahara nor the median may write to the
    // buffer.
    CancelFlag flag{true};
    apply_pre_render_effects(30, 30, work, s, &flag);
    EXPECT_EQ(work, img);
}

}  // namespace
}  // namespace tazu
