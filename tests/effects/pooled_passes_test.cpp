// The pooled blurs, edge maps and source steps against their plain one-pixel-at-a-time
// forms, bit for bit, on photos and random maps, with one thread and with eight.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <tbb/global_control.h>

#include "app/image_loading.hpp"
#include "effects/color_stage.hpp"
#include "effects/effects_stage.hpp"
#include "settings/presets.hpp"
#include "effects/pixels.hpp"
#include "effects/source_steps.hpp"
#include "reference_colour.hpp"
#include "reference_steps.hpp"

namespace tazu {
namespace {

// One decoded test image: its name, dimensions as int32 and its RGBA bytes.
struct Photo {
    std::string name;
    int32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

// Decodes the sample images from the fixed scikit-image data directory once, on first call, and
// keeps them for the whole run; files that fail to decode are skipped, so the list can be empty.
const std::vector<Photo>& photos() {
    static const std::vector<Photo> list = [] {
        std::vector<Photo> out;
        for (const char* name : {"astronaut.png", "coffee.png", "camera.png", "retina.jpg"}) {
            DecodeResult d = decode_image_file(std::string("/usr/lib/python3/dist-packages/skimage/data/") + name);
            if (!d.image) continue;
            out.push_back({name, int32_t(d.image->width), int32_t(d.image->height), std::move(d.image->rgba)});
        }
        return out;
    }();
    return list;
}

// Compares lengths and raw bytes, so signed zeros and NaN payloads must match too, which == on
// floats would not require.
bool same_bits(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Runs f once under one thread and once under eight.
template <typename F>
void with_one_and_eight_threads(F f) {
    for (int threads : {1, 8}) {
        // The limit holds while gc lives, that is for this iteration only; the next iteration
        // installs its own.
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
        // f receives the thread count for its failure messages and, in some tests, to tell the
        // first run from the second.
        f(threads);
    }
}

TEST(PooledPasses, BoxBlurMatchesThePlainRunningSums) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // rng is shared by reference, so each run draws fresh maps; each run is checked against the
    // reference computed on its own data.
    with_one_and_eight_threads([&](int threads) {
        // Narrow, wide (several column strips), tall and one-pixel images; radii past the size.
        for (auto [w, h] : {std::pair{1, 1}, {1, 9}, {9, 1}, {5, 3}, {300, 7}, {130, 70}, {37, 211}}) {
            FloatMap m(std::size_t(w) * h);
            for (float& v : m) v = u(rng);
            PixelList px(m.size());
            // Green can reach 1.5 and blue dip to -0.25, so the pixel blur is compared on channels
            // outside 0..1.
            for (Rgbf& p : px) p = {u(rng), u(rng) * 1.5f, u(rng) - 0.25f};
            // Radius 1000 exceeds every side here.
            for (int r : {1, 2, 3, 6, 7, 40, 1000}) {
                EXPECT_TRUE(same_bits(box_blur(m, w, h, r), reference::box_blur(m, w, h, r)))
                    << w << "x" << h << " r" << r << " threads " << threads;
                const PixelList got = blur_pixels_box(px, w, h, r), want = reference::blur_pixels_box(px, w, h, r);
                EXPECT_TRUE(got == want) << w << "x" << h << " r" << r << " threads " << threads;
            }
        }
    });
}

// The row-wise diamond pass against the pixel-by-pixel one, values of both zero signs and
// outside 0..1 included (the order of max steps decides which zero is kept).
TEST(PooledPasses, MorphologyMatchesThePlainPass) {
    std::mt19937 rng(17);
    // Values from -0.5 to 1.5 put the max and min steps outside the display range.
    std::uniform_real_distribution<float> u(-0.5f, 1.5f);
    with_one_and_eight_threads([&](int threads) {
        for (auto [w, h] : {std::pair{1, 1}, {2, 9}, {13, 3}, {5, 5}, {67, 41}}) {
            PixelList px(std::size_t(w) * h);
            for (Rgbf& p : px)
                for (float& c : p) c = rng() % 5 == 0 ? (rng() % 2 ? 0.0f : -0.0f) : u(rng);
            for (int b : {0, 1, 2, 4, 7})
                for (bool dilate : {true, false}) {
                    // Every radius from 0 to 7 in the list runs as both dilation and erosion.
                    const PixelList got = morphology_pass(px, w, h, b, dilate);
                    const PixelList want = reference::morphology(px, w, h, b, dilate);
                    ASSERT_EQ(got.size(), want.size());
                    // memcmp over whole Rgbf elements rather than ==, since == treats the two
                    // zeros as equal.
                    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Rgbf)), 0)
                        << w << "x" << h << " radius " << b << (dilate ? " dilate" : " erode") << " threads " << threads;
                }
        }
    });
}

// Tall maps pass through the blur's row rings in chunks: heights either side of the point
// where the ring stops holding the whole image, and far past it; narrow maps take the
// one-ring form, wider ones the strip form on several threads.
TEST(PooledPasses, BoxBlurOfTallMapsMatchesAcrossRowChunks) {
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    with_one_and_eight_threads([&](int threads) {
        for (int r : {1, 2, 7, 30}) {
            // For r = 7 this gives 80, so heights 79, 80, 81 and 89 straddle it, while 1500 and
            // 2300 run through many chunks.
            const int edge = 64 + 2 * r + 2;
            for (int h : {edge - 1, edge, edge + 1, edge + 9, 1500, 2300}) {
                // The narrow width is 3 for heights 1500 and 2300 and 13 for the rest; 70 is the
                // wide case.
                for (const int w : {h > 1000 ? 3 : 13, 70}) {
                    FloatMap m(std::size_t(w) * h);
                    for (float& v : m) v = u(rng);
                    EXPECT_TRUE(same_bits(box_blur(m, w, h, r), reference::box_blur(m, w, h, r)))
                        << w << "x" << h << " r" << r << " threads " << threads;
                }
            }
        }
    });
}

// Images large enough for the pool: cut into strips of columns, chunk by chunk, each strip
// reading its neighbours' edges (the widest radius the strips take, 32, and one past it,
// which takes the ring of whole rows). One-pixel lines, widths that leave strips of unequal
// width, heights that leave a short last chunk or just fill the ring, under thread counts
// that split the work unevenly.
TEST(PooledPasses, PooledBlursAndEdgeMapsMatchOnOddSizes) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Sizes include single rows and columns of 70001, a three-wide column of 30000 rows, and
    // widths such as 4099 and 2053.
    for (auto [w, h] : {std::pair{1, 1}, {1, 70001}, {70001, 1}, {3, 30000}, {257, 255}, {4100, 530},
                        {4099, 265}, {2053, 509}}) {
        const std::size_t n = std::size_t(w) * h;
        FloatMap m(n);
        for (float& v : m) v = u(rng);
        PixelList px(n);
        for (Rgbf& p : px) p = {u(rng), u(rng), u(rng)};
        std::vector<uint8_t> rgba(n * 4);
        // Smooth shapes with some noise, so the edge chain meets real edges and flat parts.
        for (std::size_t i = 0; i < n; ++i) {
            const int32_t x = int32_t(i % std::size_t(w)), y = int32_t(i / std::size_t(w));
            // Blocks of 37 by 23 pixels cycle through base levels 0, 90 and 180; adding up to 19
            // of noise keeps every byte at most 199.
            const uint8_t base = ((x / 37 + y / 23) % 3) * 90;
            for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = uint8_t(base + rng() % 20);
            rgba[i * 4 + 3] = 255;
        }
        std::vector<int> radii = {1, 7, 32, 33};
        // Radius 300 is tried only below 200000 pixels, which here means the first five sizes.
        if (n < 200000) radii.push_back(300);
        std::vector<FloatMap> blurs;
        std::vector<PixelList> pixel_blurs;
        for (int r : radii) {
            // References are computed once per size, before the thread loop, and every thread
            // count must reproduce them.
            blurs.push_back(reference::box_blur(m, w, h, r));
            pixel_blurs.push_back(reference::blur_pixels_box(px, w, h, r));
        }
        const FloatMap edges = reference::edge_map(w, h, rgba, EdgeMode::XDoG);
        for (int threads : {1, 2, 3, 8}) {
            // Each count gets its own limit for one pass over every radius and the edge map.
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
            for (std::size_t k = 0; k < radii.size(); ++k) {
                EXPECT_TRUE(same_bits(box_blur(m, w, h, radii[k]), blurs[k]))
                    << w << "x" << h << " r" << radii[k] << " threads " << threads;
                EXPECT_TRUE(blur_pixels_box(px, w, h, radii[k]) == pixel_blurs[k])
                    << w << "x" << h << " r" << radii[k] << " threads " << threads;
            }
            EXPECT_TRUE(same_bits(edge_map_rgba(w, h, rgba, EdgeMode::XDoG), edges))
                << w << "x" << h << " threads " << threads;
        }
    }
}

TEST(PooledPasses, EdgeMapsMatchThePlainFormOnPhotos) {
    // The photo tests need at least one decodable sample.
    ASSERT_FALSE(photos().empty());
    for (const Photo& p : photos()) {
        for (EdgeMode mode : {EdgeMode::XDoG, EdgeMode::Sobel, EdgeMode::Laplacian}) {
            // The reference is computed once per photo and mode and shared by both thread counts.
            const FloatMap want = reference::edge_map(p.w, p.h, p.rgba, mode);
            with_one_and_eight_threads([&](int threads) {
                EXPECT_TRUE(same_bits(edge_map_rgba(p.w, p.h, p.rgba, mode), want))
                    << p.name << " mode " << int(mode) << " threads " << threads;
            });
        }
    }
}

TEST(PooledPasses, EdgeMapOfAShortBufferReadsMissingPixelsAsBlack) {
    const Photo& p = photos().front();
    const std::size_t keep = std::size_t(p.w) * (p.h / 2) * 4 + 40;  // half the rows and ten pixels
    const std::vector<uint8_t> cut(p.rgba.begin(), p.rgba.begin() + std::ptrdiff_t(keep));
    std::vector<uint8_t> padded = cut;
    // Zero padding gives the reference the same image with black, zero-alpha pixels in place of
    // the missing ones.
    padded.resize(p.rgba.size(), 0);
    for (EdgeMode mode : {EdgeMode::XDoG, EdgeMode::Sobel, EdgeMode::Laplacian})
        EXPECT_TRUE(same_bits(edge_map_rgba(p.w, p.h, cut, mode), reference::edge_map(p.w, p.h, padded, mode)));
}

TEST(PooledPasses, EmphasisAndNormaliseMatchOnARandomMap) {
    std::mt19937 rng(3);
    // Values from -0.2 to 3.0 give the normaliser negatives and a maximum above 1.
    std::uniform_real_distribution<float> u(-0.2f, 3.0f);
    const int32_t w = 211, h = 97;
    FloatMap m(std::size_t(w) * h);
    for (float& v : m) v = u(rng);
    with_one_and_eight_threads([&](int) {
        // Emphasis is compared bit for bit; normalisation then runs in place on two separate
        // copies.
        EXPECT_TRUE(same_bits(outline_emphasis(m, w, h), reference::emphasis(m, w, h)));
        FloatMap got = m, want = m;
        normalize_map(got);
        reference::normalize(want);
        EXPECT_TRUE(same_bits(got, want));
    });
}

// The strong-pixel test reads its neighbours through clamped positions, so at the borders
// a pixel may count itself: one-pixel lines, tiny images and blocky noise whose strong
// pixels touch every border, under each mode and several thread counts.
TEST(PooledPasses, OutlineMatchesThePlainFormOnSmallAndOddImages) {
    std::mt19937 rng(31);
    for (auto [w, h] : {std::pair{1, 1}, {1, 2}, {2, 1}, {1, 40}, {40, 1}, {2, 2}, {3, 5}, {9, 4}, {17, 33},
                        {64, 9}, {301, 257}}) {
        for (int block : {1, 3}) {
            std::vector<uint8_t> img(std::size_t(w) * h * 4);
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    // Each block of block-by-block pixels takes one value hashed from its block
                    // coordinates, XORed with up to 6 of per-pixel noise; the colour bytes come
                    // from its low 24 bits.
                    const uint32_t v = (uint32_t(x / block) * 2654435761u) ^ (uint32_t(y / block) * 40503u) ^ rng() % 7;
                    uint8_t* p = img.data() + (std::size_t(y) * w + x) * 4;
                    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = 200;
                }
            for (EdgeMode mode : {EdgeMode::XDoG, EdgeMode::Sobel, EdgeMode::Laplacian}) {
                std::vector<uint8_t> want = img;
                // The reference is built once per mode at strength 1.5, and each thread count
                // starts from a fresh copy of img.
                reference::edge_outline(w, h, want, mode, 1.5f);
                for (int threads : {1, 2, 3, 8}) {
                    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
                    std::vector<uint8_t> got = img;
                    apply_edge_outline(w, h, got, mode, 1.5f);
                    EXPECT_TRUE(got == want) << w << "x" << h << " block " << block << " mode " << int(mode)
                                             << " threads " << threads;
                }
            }
        }
    }
}

TEST(PooledPasses, SourceStepsMatchThePlainFormOnPhotos) {
    ASSERT_FALSE(photos().empty());
    for (const Photo& p : photos()) {
        for (EdgeMode mode : {EdgeMode::XDoG, EdgeMode::Sobel, EdgeMode::Laplacian}) {
            // One low and one high strength per mode.
            for (float strength : {0.35f, 2.0f}) {
                std::vector<uint8_t> want = p.rgba;
                // The step works in place, so the reference and each run start from their own copy
                // of the photo.
                reference::edge_outline(p.w, p.h, want, mode, strength);
                with_one_and_eight_threads([&](int threads) {
                    std::vector<uint8_t> got = p.rgba;
                    apply_edge_outline(p.w, p.h, got, mode, strength);
                    EXPECT_TRUE(got == want) << p.name << " mode " << int(mode) << " strength " << strength
                                             << " threads " << threads;
                });
            }
        }
        std::vector<uint8_t> enhanced = p.rgba, scene = p.rgba;
        const float g = 0.6f;
        // The expected enhance adds 2g times the difference of the two values the helper passes:
        // with g = 0.6, l = 0.5 and b = 0.4 that is 0.5 + 1.2*0.1 = 0.62, clamped to 0..1.
        reference::luma_gain(p.w, p.h, enhanced, 2, [g](float l, float b) { return clamp01(l + 2.0f * g * (l - b)); });
        // Scene mixes 70 percent of the first value with 30 percent of the second.
        reference::luma_gain(p.w, p.h, scene, 3, [](float l, float b) { return 0.7f * l + 0.3f * b; });
        with_one_and_eight_threads([&](int threads) {
            std::vector<uint8_t> got = p.rgba;
            apply_edge_enhance(p.w, p.h, got, g);
            EXPECT_TRUE(got == enhanced) << p.name << " threads " << threads;
            // got is reset because apply_edge_enhance changed it in place.
            got = p.rgba;
            apply_artistic_mode(p.w, p.h, got, ArtisticMode::Scene, false);
            EXPECT_TRUE(got == scene) << p.name << " threads " << threads;
        });
    }
}

// The error diffusion runs as a wavefront of row runs; every push must land in the order
// of the one-scan form, on photos and on widths around the run length.
TEST(PooledPasses, FloydSteinbergMatchesTheOneScanForm) {
    // Photos are copied so the random inputs can be appended.
    std::vector<Photo> inputs = photos();
    std::mt19937 rng(41);
    for (int32_t w : {1, 2, 127, 128, 129, 257, 300}) {
        // Width 300 runs 211 rows; the other widths run 9.
        const int32_t h = w == 300 ? 211 : 9;
        Photo p{"random " + std::to_string(w), w, h, std::vector<uint8_t>(std::size_t(w) * h * 4)};
        // Every byte is random, alpha included.
        for (auto& b : p.rgba) b = uint8_t(rng());
        inputs.push_back(std::move(p));
    }
    for (const Photo& p : inputs) {
        std::vector<uint8_t> want = p.rgba;
        // The one-scan form runs once per input; each of 1, 3 and 8 threads must match it.
        reference::floyd_steinberg(p.w, p.h, want);
        for (int threads : {1, 3, 8}) {
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
            std::vector<uint8_t> got = p.rgba;
            apply_floyd_steinberg_dither(p.w, p.h, got);
            EXPECT_TRUE(got == want) << p.name << " threads " << threads;
        }
    }
}

TEST(PooledPasses, PerChannelLooksMatchAtAnyThreadCount) {
    // Only the first photo is used.
    const Photo& p = photos().front();
    for (ArtisticMode mode : {ArtisticMode::LogoText, ArtisticMode::LineArt}) {
        std::vector<uint8_t> one;
        with_one_and_eight_threads([&](int threads) {
            std::vector<uint8_t> got = p.rgba;
            apply_artistic_mode(p.w, p.h, got, mode, false);
            // One thread runs first, so one is set before the eight-thread result is compared with
            // it.
            if (threads == 1) one = got;
            else EXPECT_TRUE(got == one);
        });
        // Each byte by the look's own formula.
        for (std::size_t i = 0; i < p.rgba.size(); ++i) {
            const float v = p.rgba[i];
            // Alpha bytes pass through. LogoText rounds each colour byte to the nearest multiple
            // of 85, e.g. 128/85 = 1.51 rounds to 2, giving 170. LineArt stretches contrast by 1.3
            // about mid grey in 0..1, clamps and scales back to a byte.
            const uint8_t want = i % 4 == 3 ? p.rgba[i]
                                 : mode == ArtisticMode::LogoText
                                     ? to_byte(std::round(v / 85.0f) * 85.0f)
                                     : sat_cast<uint8_t>(clampf(clamp01((v / 255.0f - 0.5f) * 1.3f + 0.5f) * 255.0f, 0.0f, 255.0f));
            ASSERT_EQ(one[i], want) << i;
        }
    }
}

TEST(PooledPasses, ColourStageIsTheSameAtAnyThreadCount) {
    // Four records, each turning on a different group of colour settings.
    std::vector<PreRenderColorSettings> sets(4);
    sets[0].brightness = 0.08f, sets[0].contrast = 1.1f, sets[0].saturation = 1.15f, sets[0].vibrance = 0.25f;
    sets[0].clarity = 0.3f, sets[0].clahe_strength = 0.3f, sets[0].shadows_amount = 0.2f, sets[0].soft_clip = 0.2f;
    sets[1].histogram_equalization = true, sets[1].edge_saturation_damp = 0.6f, sets[1].hue_rotate_deg = 40.0f;
    sets[1].invert = true, sets[1].solarize_threshold = 0.4f;
    sets[2].color_space = PreRenderColorSpace::Lab, sets[2].color_mask_enabled = true;
    sets[2].color_replace_enabled = true, sets[2].sepia = 0.4f, sets[2].posterize_levels = 5;
    sets[3].shadow_recovery = 0.5f, sets[3].highlight_recovery = 0.4f, sets[3].white_balance_temperature = 0.3f;
    sets[3].gamma = 1.7f, sets[3].grayscale_tint_strength = 0.5f, sets[3].colorize_strength = 0.3f;
    sets[3].midtones_amount = -0.5f;
    for (const Photo& p : photos()) {
        for (std::size_t k = 0; k < sets.size(); ++k) {
            std::vector<uint8_t> one;
            with_one_and_eight_threads([&](int threads) {
                std::vector<uint8_t> got = p.rgba;
                apply_pre_render_color_space(p.w, p.h, got, sets[k]);
                // Moving is fine since the eight-thread run only reads one.
                if (threads == 1) one = std::move(got);
                else EXPECT_TRUE(got == one) << p.name << " set " << k;
            });
            // Each record must change every photo, so agreement between thread counts is not just
            // two untouched copies.
            EXPECT_FALSE(one == p.rgba) << p.name << " set " << k;
        }
    }
}

// The fused four-lane passes against the plain chain, one step a pass: each section's
// sliders alone, every view, and chains whose whole-image steps split the per-pixel steps
// into several passes.
TEST(PooledPasses, ColourStageMatchesThePlainChain) {
    // Each entry names a setter applied to a default record, most of them moving one section's
    // sliders.
    std::vector<std::pair<const char*, std::function<void(PreRenderColorSettings&)>>> sets = {
        {"saturation", [](auto& s) { s.saturation = 1.5f; }},
        {"hue and value", [](auto& s) { s.hue_rotate_deg = -170.0f, s.value = 1.8f; }},
        {"gains and routing", [](auto& s) { s.red_gain = 1.3f, s.blue_gain = 3.0f, s.out_g_source = ChannelSource::Red, s.zero_blue = true; }},
        {"levels, contrast, brightness, gamma", [](auto& s) { s.black_level = 0.1f, s.white_level = 0.8f, s.contrast = 1.3f, s.brightness = -0.4f, s.gamma = 1.7f; }},
        {"white balance", [](auto& s) { s.white_balance_temperature = 0.3f, s.white_balance_tint = -0.5f; }},
        {"vibrance", [](auto& s) { s.vibrance = 0.5f; }},
        {"looks", [](auto& s) { s.invert = true, s.sepia = 0.4f, s.grayscale_tint_strength = 0.3f, s.colorize_strength = 0.5f, s.posterize_levels = 6, s.solarize_threshold = 0.6f; }},
        {"mask and replace", [](auto& s) { s.color_mask_enabled = true, s.color_mask_width_deg = 60.0f, s.color_replace_enabled = true, s.color_replace_from_hue_deg = 30.0f; }},
        {"split toning", [](auto& s) { s.shadows_amount = 0.4f, s.midtones_amount = -0.6f, s.highlights_amount = 1.0f; }},
        {"soft clip", [](auto& s) { s.soft_clip = 0.7f; }},
        {"recovery", [](auto& s) { s.shadow_recovery = 0.5f, s.highlight_recovery = 0.3f; }},
        {"equalise then hue", [](auto& s) { s.histogram_equalization = true, s.hue_rotate_deg = 30.0f; }},
        {"clahe, clarity and edge damp between per-pixel steps", [](auto& s) {
             s.contrast = 1.2f, s.clahe_strength = 0.4f, s.shadow_recovery = 0.2f, s.clarity = 0.5f, s.saturation = 1.3f,
             s.vibrance = 0.2f, s.edge_saturation_damp = 0.5f, s.sepia = 0.2f, s.soft_clip = 0.3f;
         }},
        {"quantise after the looks", [](auto& s) { s.sepia = 0.3f, s.quantize_colors = 8; }},
    };
    for (PreRenderColorSpace view : {PreRenderColorSpace::Grayscale, PreRenderColorSpace::BlackWhite, PreRenderColorSpace::Hsv,
                                     PreRenderColorSpace::Lab, PreRenderColorSpace::YCrCb, PreRenderColorSpace::Xyz})
        sets.push_back({"a view with a gamma", [view](auto& s) { s.color_space = view, s.gamma = 0.7f, s.saturation = 1.2f; }});
    for (const Photo& p : photos()) {
        // Photos above 600000 pixels are skipped.
        if (std::size_t(p.w) * p.h > 600000) continue;
        for (const auto& [name, set] : sets) {
            PreRenderColorSettings s;
            set(s);
            std::vector<uint8_t> want = p.rgba;
            // The plain chain runs once per photo and record; both thread counts must match it
            // byte for byte.
            reference::colour_chain(p.w, p.h, want, s);
            with_one_and_eight_threads([&](int threads) {
                std::vector<uint8_t> got = p.rgba;
                apply_pre_render_color_space(p.w, p.h, got, s);
                EXPECT_TRUE(got == want) << p.name << ": " << name << ", view " << int(s.color_space) << ", threads " << threads;
            });
        }
    }
}

// The colour stage skips a neutral record; running its chain on one must agree byte for byte.
TEST(PooledPasses, NeutralColourRecordSkipsExactly) {
    // Every byte value in every channel (the neutral chain treats channels alike and apart).
    std::vector<uint8_t> all;
    // 256 pixels: red and alpha take v, green 255 - v, and blue v*7 cut to a byte, which still
    // reaches each value once since 7 is odd.
    for (int v = 0; v < 256; ++v) all.insert(all.end(), {uint8_t(v), uint8_t(255 - v), uint8_t(v * 7), uint8_t(v)});
    PreRenderColorSettings neutral;
    PreRenderColorSettings signed_zeros;  // equal to the default under ==
    // Flips each float field equal to zero to -0.0f, which == still reads as equal but whose bits
    // differ.
    signed_zeros.visit_fields([](auto, auto& f) {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, float>)
            if (f == 0.0f) f = -0.0f;
    });
    PreRenderColorSettings nan_fields;
    // NaN contrast and sepia must also count as inactive.
    nan_fields.contrast = std::numeric_limits<float>::quiet_NaN();
    nan_fields.sepia = std::numeric_limits<float>::quiet_NaN();
    PreRenderColorSettings auto_normalise;
    // Normalise-on-load with a strength is still not counted as an active colour change.
    auto_normalise.auto_normalize_on_load = true;
    auto_normalise.auto_normalize_strength = 0.2f;
    for (const PreRenderColorSettings& s : {neutral, signed_zeros, nan_fields, auto_normalise}) {
        // Each record must read as inactive, and running its chain must leave the test row and
        // every photo unchanged.
        EXPECT_FALSE(pre_render_colors_active(s));
        std::vector<uint8_t> ran = all;
        apply_pre_render_color_chain(256, 1, ran, s);
        EXPECT_TRUE(ran == all);
        for (const Photo& p : photos()) {
            std::vector<uint8_t> photo = p.rgba;
            apply_pre_render_color_chain(p.w, p.h, photo, s);
            EXPECT_TRUE(photo == p.rgba) << p.name;
        }
    }
    // Any real change runs the chain.
    PreRenderColorSettings changed;
    // A contrast a hair off 1.0 already counts as active.
    changed.contrast = 1.0001f;
    EXPECT_TRUE(pre_render_colors_active(changed));
    // Back to the default record before the next single change.
    changed = {};
    changed.invert = true;
    EXPECT_TRUE(pre_render_colors_active(changed));
    std::vector<uint8_t> inverted = all;
    apply_pre_render_color_space(256, 1, inverted, changed);
    // The first pixel's red is 0, so inverting gives 255.
    EXPECT_EQ(inverted[0], 255);
}

// Every effect's rows or pixels go to the pool: the presets and each remaining effect on its own
// give the same bytes on one thread and on eight.
TEST(PooledPasses, EffectsStageIsTheSameAtAnyThreadCount) {
    std::vector<PreRenderEffectsSettings> sets;
    // One record per preset, ahead of the single-effect records.
    for (const auto& preset : PRE_RENDER_EFFECTS_PRESETS)
        sets.push_back(pre_render_effects_settings_from_preset(preset.id));
    // Builds a default record, applies the setter and appends it.
    auto one = [&](auto set) {
        PreRenderEffectsSettings e;
        set(e);
        sets.push_back(e);
    };
    one([](auto& e) { e.median_blur_radius = 2; });
    one([](auto& e) { e.motion_blur = 0.5f, e.motion_blur_angle_deg = 30.0f; });
    one([](auto& e) { e.bilateral_strength = 0.6f; });
    one([](auto& e) { e.pixelate_size = 7, e.vignette = 0.7f, e.bloom = 0.5f; });
    one([](auto& e) { e.sharpen = 0.5f, e.unsharp_amount = 0.4f, e.emboss = 0.6f; });
    one([](auto& e) { e.edge_detect_mode = EdgeMode::Sobel, e.edge_detect_strength = 0.7f; });
    one([](auto& e) { e.edge_detect_mode = EdgeMode::Laplacian, e.edge_detect_strength = 0.5f, e.stipple = 0.4f; });
    one([](auto& e) { e.noise = 0.4f, e.film_grain = 0.3f, e.glitch = 0.6f; });
    one([](auto& e) { e.morphology = MorphologyMode::Opening, e.morphology_radius = 2; });
    one([](auto& e) { e.morphology = MorphologyMode::Closing, e.morphology_radius = 3, e.kuwahara_radius = 2; });
    one([](auto& e) {
        e.tone_exposure = 0.3f, e.tone_contrast = 0.2f, e.tone_gamma = 1.3f, e.tone_auto_stretch = true;
    });
    one([](auto& e) { e.tone_stretch_low = 0.1f, e.tone_stretch_high = 0.8f, e.color_look = ColorLookPreset::Lofi,
                      e.color_look_strength = 0.6f; });
    one([](auto& e) { e.color_look = ColorLookPreset::Firenze, e.color_look_strength = 1.0f; });
    // Only the first photo is used.
    const Photo& p = photos().front();
    for (std::size_t k = 0; k < sets.size(); ++k) {
        std::vector<uint8_t> first;
        with_one_and_eight_threads([&](int threads) {
            std::vector<uint8_t> got = p.rgba;
            apply_pre_render_effects(p.w, p.h, got, sets[k]);
            // first holds the one-thread bytes, set before the eight-thread run compares with
            // them.
            if (threads == 1) first = std::move(got);
            else EXPECT_TRUE(got == first) << p.name << " set " << k;
        });
        // Every record except index 0, the first preset, must change the photo.
        if (k > 0) {
            EXPECT_FALSE(first == p.rgba) << p.name << " set " << k;
        }
    }
}

}  // namespace
}  // namespace tazu
