// The bounded palette search against the plain scan, on colours chosen to hurt it.
#include "engine/color.hpp"
#include "engine/palette_search.hpp"
#include "color_math_scope.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "settings/num.hpp"

using namespace tazu;
using tazu::testing_support::ColorMath;

namespace {

// A 32-bit linear congruential generator, so the samples repeat on every run.
struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
    // The low byte is shifted off, leaving a 24-bit packed colour taken from the better-mixed high
    // bits.
    PackedColor colour() { return next() >> 8; }
};

// Converts a packed colour to 0..1 channels, the input form of nearest_palette_index.
Rgbf unit(PackedColor c) { return Rgbf{red_of(c) / 255.0f, green_of(c) / 255.0f, blue_of(c) / 255.0f}; }
PackedColor packed(const PaletteEntry& e) { return pack_rgb(e.r, e.g, e.b); }

// Random colours, every palette colour, midpoints of palette pairs (near-ties), all greys and
// the colours on the edges of the RGB cube (the highest chromas).
std::vector<PackedColor> hard_samples(const std::vector<PaletteEntry>& pal, std::size_t randoms, std::size_t pairs) {
    // The order is fixed (randoms, palette colours, midpoints, greys, cube edges), so a failing
    // sample can be found again.
    std::vector<PackedColor> out;
    Lcg rng{2024};
    for (std::size_t i = 0; i < randoms; ++i) out.push_back(rng.colour());
    for (const PaletteEntry& e : pal) out.push_back(packed(e));
    // `up` chooses whether an odd sum rounds down or up, so both neighbours of an exact midpoint
    // get tested.
    auto mid = [](uint8_t a, uint8_t b, int up) { return uint8_t((a + b + up) / 2); };
    for (std::size_t i = 0; i < pairs; ++i) {
        // Two random entries per midpoint; the modulo needs a non-empty palette.
        const PaletteEntry& p = pal[rng.next() % pal.size()];
        const PaletteEntry& q = pal[rng.next() % pal.size()];
        const int up = int(rng.next() & 1);
        out.push_back(pack_rgb(mid(p.r, q.r, up), mid(p.g, q.g, up), mid(p.b, q.b, up)));
    }
    for (int v = 0; v < 256; ++v) out.push_back(pack_rgb(uint8_t(v), uint8_t(v), uint8_t(v)));
    // Every third step along the six cube edges that join red, yellow, green, cyan, blue and
    // magenta.
    for (int v = 0; v < 256; v += 3) {
        const uint8_t x = uint8_t(v);
        for (PackedColor c : {pack_rgb(255, x, 0), pack_rgb(x, 255, 0), pack_rgb(0, 255, x), pack_rgb(0, x, 255),
                              pack_rgb(x, 0, 255), pack_rgb(255, 0, x)})
            out.push_back(c);
    }
    return out;
}

// The 256-colour palette reversed, with duplicates (so ties are exact) and index fields that
// differ from the positions: the walk's order is unrelated to the list order.
std::vector<PaletteEntry> scrambled_palette() {
    std::vector<PaletteEntry> pal = palette_for_profile(2);
    std::reverse(pal.begin(), pal.end());
    // A copy of entry 7 is appended and a copy of entry 200 is inserted at position 3, giving 258
    // entries with two exact duplicates.
    pal.push_back(pal[7]);
    pal.insert(pal.begin() + 3, pal[200]);
    // Since 37 and 1000 share no factor, the 258 positions get distinct index fields: position 0
    // gets 11 and position 1 gets 48.
    for (std::size_t i = 0; i < pal.size(); ++i) pal[i].index = (i * 37 + 11) % 1000;
    return pal;
}

void expect_plain_answers(ColorMetric metric, const std::vector<PaletteEntry>& pal,
                          const std::vector<PackedColor>& samples) {
    // The prepared palette is built once and used for both passes, so the second pass runs with
    // whatever state the first left.
    const PreparedPalette prep(pal, metric);
    std::vector<std::size_t> plain;
    // The plain scan's answers are worked out once as the reference.
    for (PackedColor c : samples) plain.push_back(nearest_palette_index(unit(c), pal, metric));
    for (int pass = 0; pass < 2; ++pass)  // the second pass starts from the seeds the first left
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(prep.nearest_packed(samples[i]), plain[i]) << std::hex << samples[i] << std::dec << " pass " << pass;
}

}  // namespace

TEST(BoundedPaletteSearch, MatchesThePlainScanOnHardColours) {
    // The 16-colour palette, the 256-colour palette and the scrambled one with duplicates and
    // permuted index fields.
    const std::vector<std::vector<PaletteEntry>> palettes{vga16_palette(), palette_for_profile(2),
                                                          scrambled_palette()};
    for (bool corrected : {true, false}) {
        // The colour-math switch is set for this iteration and restored when `mode` goes out of
        // scope.
        ColorMath mode(corrected);
        for (const auto& pal : palettes) {
            const auto samples = hard_samples(pal, 1500, 1500);
            // Four metrics are tested through the bounded search path.
            for (ColorMetric m : {ColorMetric::Ciede2000, ColorMetric::AnsiDos, ColorMetric::Cie94, ColorMetric::AnsiReal}) {
                SCOPED_TRACE(testing::Message() << "metric " << int(m) << " palette " << pal.size()
                                                << " corrected " << corrected);
                expect_plain_answers(m, pal, samples);
            }
        }
        // The other spellings of the same metrics take the same paths: fewer colours suffice.
        const auto few = hard_samples(palette_for_profile(2), 300, 300);
        expect_plain_answers(ColorMetric::Ciede2000Ae, palette_for_profile(2), few);
        expect_plain_answers(ColorMetric::Cie94Ae, palette_for_profile(2), few);
    }
}

TEST(BoundedPaletteSearch, TiesGoToTheEarliestEntry) {
    // Copies of two greys at scattered positions; samples beyond them make the walk meet the
    // copies from the last position down.
    std::vector<PaletteEntry> pal(8);
    // Even positions are grey 10 and odd positions grey 250, with index fields 50..57.
    for (std::size_t i = 0; i < pal.size(); ++i) {
        pal[i].index = 50 + i;
        pal[i].r = pal[i].g = pal[i].b = uint8_t(i % 2 ? 250 : 10);
    }
    // Position 2 becomes a distinct purple, so grey 10 is left at positions 0, 4 and 6.
    pal[2].r = 120, pal[2].g = 60, pal[2].b = 200;
    for (ColorMetric m : {ColorMetric::Ciede2000, ColorMetric::AnsiDos, ColorMetric::Cie94}) {
        const PreparedPalette prep(pal, m);
        for (int pass = 0; pass < 2; ++pass) {
            // White is nearest to grey 250, whose earliest copy is position 1, index 51. Grey 15
            // goes to grey 10 at position 0, index 50. The exact purple gives 52.
            EXPECT_EQ(prep.nearest_packed(pack_rgb(255, 255, 255)), 51u);
            EXPECT_EQ(prep.nearest_packed(pack_rgb(15, 15, 15)), 50u);
            EXPECT_EQ(prep.nearest_packed(pack_rgb(120, 60, 200)), 52u);
        }
    }
}

TEST(BoundedPaletteSearch, BoundsStayBelowTheDistanceWithRoomToSpare) {
    // The search skips an entry when a bound exceeds pruning_threshold(best); check that even
    // a threshold ten times tighter is never beaten by the bounds of an entry's own distance.
    auto tight = [](float d) { return (d + 0.001f) / 0.999f; };
    Lcg rng{99};
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        std::vector<PackedColor> colours;
        for (int i = 0; i < 1500; ++i) colours.push_back(rng.colour());
        for (const PaletteEntry& e : palette_for_profile(2)) colours.push_back(packed(e));
        for (int v = 0; v < 256; v += 5) colours.push_back(pack_rgb(uint8_t(v), uint8_t(v), uint8_t(v)));
        std::vector<MetricFeatures> f;
        // Features are worked out once per colour and reused for every pair.
        for (PackedColor c : colours) f.push_back(metric_features(c, ColorMetric::Ciede2000));
        for (std::size_t i = 0; i < f.size(); ++i)
            for (std::size_t j = 0; j < f.size(); j += 1 + rng.next() % 7) {
                const MetricFeatures &s = f[i], &c = f[j];
                const float d = metric_distance(s, c, ColorMetric::Ciede2000);
                const float L1 = s.space[0], a1 = s.space[1], b1 = s.space[2];
                const float L2 = c.space[0], a2 = c.space[1], b2 = c.space[2];
                // The first bound adds the lightness term to a chroma bound built from both
                // colours' a, b and chroma.
                const float bound = ciede2000_lightness_sq(L1, L2) +
                                    ciede2000_chroma_bound(a1, b1, s.chroma, a2, b2, c.chroma);
                // A cheaper screen: squared differences divided by squared ceilings of the SL and
                // SC weights, with the a-b term scaled by a factor chosen by whether both colours
                // count as warm.
                const float screen =
                    (L1 - L2) * (L1 - L2) / std::pow(ciede2000_sl_ceiling(L1, L2), 2.0f) +
                    ciede2000_plane_factor(ciede2000_warm(a1, b1) && ciede2000_warm(a2, b2)) *
                        ((a1 - a2) * (a1 - a2) + (b1 - b2) * (b1 - b2)) /
                        std::pow(ciede2000_sc_ceiling(s.chroma, c.chroma), 2.0f);
                ASSERT_LE(bound, tight(d)) << std::hex << colours[i] << " " << colours[j];
                ASSERT_LE(screen, tight(d)) << std::hex << colours[i] << " " << colours[j];
                // The screen must also sit below the first bound, so screening first never skips
                // an entry the bound would have kept.
                ASSERT_LE(screen, tight(bound)) << std::hex << colours[i] << " " << colours[j];
            }
    }
}

TEST(BlockedPaletteSearch, MatchesThePlainScanInsideWholeBlocks) {
    // Every colour of a few hundred blocks (their corners are where bounds are tightest), random
    // colours, greys and the colours whose luma sits at the thresholds of DarkBrightSuppress.
    Lcg rng{31337};
    std::vector<PackedColor> samples;
    for (int b = 0; b < 40; ++b) {
        // Masking each channel with 0xF8 aligns the corner to a multiple of 8 per channel.
        const PackedColor corner = rng.colour() & 0xF8F8F8u;
        // All 8 × 8 × 8 = 512 colours from the corner are added, 40 blocks in all.
        for (PackedColor dz = 0; dz < 8; ++dz)
            for (PackedColor dy = 0; dy < 8; ++dy)
                for (PackedColor dx = 0; dx < 8; ++dx) samples.push_back(corner + dx + (dy << 8) + (dz << 16));
    }
    for (int i = 0; i < 3000; ++i) samples.push_back(rng.colour());
    for (int v = 0; v < 256; ++v) samples.push_back(pack_rgb(uint8_t(v), uint8_t(v), uint8_t(v)));
    // Greyish colours with red and green at 20..39, and light ones with red and blue at 235..254,
    // with the remaining channel varied in steps of 17.
    for (int v = 20; v < 40; ++v)
        for (int w = 0; w < 256; w += 17) {
            samples.push_back(pack_rgb(uint8_t(v), uint8_t(v), uint8_t(w)));
            samples.push_back(pack_rgb(uint8_t(215 + v), uint8_t(w), uint8_t(215 + v)));
        }
    const std::vector<std::vector<PaletteEntry>> palettes{vga16_palette(), palette_for_profile(2),
                                                          scrambled_palette()};
    for (ColorMetric m : {ColorMetric::None, ColorMetric::Rgb, ColorMetric::Manhattan, ColorMetric::WeightedRgb,
                          ColorMetric::Redmean, ColorMetric::Luma, ColorMetric::DarkBrightSuppress,
                          ColorMetric::RgbEuclidean}) {
        for (const auto& pal : palettes) {
            SCOPED_TRACE(testing::Message() << "metric " << int(m) << " palette " << pal.size());
            const PreparedPalette prep(pal, m);
            // Each of these metrics must take the blocked path.
            EXPECT_TRUE(prep.blocked());
            for (PackedColor c : samples)
                ASSERT_EQ(prep.nearest_packed(c), nearest_palette_index(unit(c), pal, m)) << std::hex << c;
        }
    }
}

TEST(BlockedPaletteSearch, BlocksWorkedOutByManyThreadsAtOnceGiveThePlainAnswers) {
    const auto pal = palette_for_profile(2);
    const PreparedPalette prep(pal, ColorMetric::Redmean);
    Lcg rng{5};
    std::vector<PackedColor> samples;
    // Few blocks, asked for by every thread from the start.
    for (int i = 0; i < 20000; ++i) samples.push_back(rng.colour() & 0x3F3F3Fu);
    std::vector<std::size_t> plain(samples.size()), pooled(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        plain[i] = nearest_palette_index(unit(samples[i]), pal, ColorMetric::Redmean);
    // Each index is written by exactly one task, so the results vector needs no locking.
    tbb::parallel_for(std::size_t{0}, samples.size(), [&](std::size_t i) { pooled[i] = prep.nearest_packed(samples[i]); });
    EXPECT_EQ(plain, pooled);
}

TEST(PackedColours, ChannelBytesRoundAsTheClampedHalfAwayRule) {
    // The reference: NaN (the only value not equal to itself) gives 0; anything else is clamped to
    // 0..1 and passed to unit_to_byte.
    auto reference = [](float v) -> uint8_t {
        if (!(v == v)) return 0;
        return unit_to_byte(std::clamp(v, 0.0f, 1.0f));
    };
    std::vector<float> values{0.0f, -0.0f, 1.0f, -1.0f, 2.0f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
    // Around every half step of the byte scale, where rounding decides.
    for (int k = 0; k <= 255; ++k) {
        // Starting 64 floats below each half step and collecting 128 consecutive floats upward
        // covers both sides of the point where rounding flips.
        float v = (float(k) + 0.5f) / 255.0f;
        for (int i = 0; i < 64; ++i) v = std::nextafter(v, 0.0f);
        for (int i = 0; i < 128; ++i, v = std::nextafter(v, 2.0f)) values.push_back(v);
        // The exact byte values k / 255 are added as well.
        values.push_back(float(k) / 255.0f);
    }
    Lcg rng{77};
    for (int i = 0; i < 200000; ++i) {
        // Random bit patterns reinterpreted as floats reach NaNs, infinities, denormals and huge
        // values.
        const uint32_t bits = rng.next();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
        // Plus uniform values in −0.1..1.1: 24 random bits scaled to 0..1, times 1.2, minus 0.1.
        values.push_back(float(rng.next() >> 8) / float(1 << 24) * 1.2f - 0.1f);
    }
    for (float v : values) ASSERT_EQ(unit_channel_byte(v), reference(v)) << v;
}

TEST(PackedColours, PackingTheThreeChannelsAtOnceGivesTheirBytes) {
    Lcg rng{123};
    std::vector<float> values{0.0f, -0.0f, 1.0f, 1.5f, -3.0f, std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (int k = 0; k <= 255; ++k) {
        float v = (float(k) + 0.5f) / 255.0f;
        for (int i = 0; i < 8; ++i) v = std::nextafter(v, 0.0f);
        for (int i = 0; i < 16; ++i, v = std::nextafter(v, 2.0f)) values.push_back(v);
    }
    for (int i = 0; i < 100000; ++i) {
        const uint32_t bits = rng.next();
        float v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(i % 2 ? v : float(rng.next() >> 8) / float(1 << 24) * 1.2f - 0.1f);
    }
    // Each run of three consecutive values is one colour, so every value is tried in each channel
    // position.
    for (std::size_t i = 0; i + 2 < values.size(); ++i) {
        const Rgbf c{values[i], values[i + 1], values[i + 2]};
        ASSERT_EQ(pack_unit_rgb(c),
                  pack_rgb(unit_channel_byte(c[0]), unit_channel_byte(c[1]), unit_channel_byte(c[2])))
            << c[0] << ' ' << c[1] << ' ' << c[2];
    }
}
