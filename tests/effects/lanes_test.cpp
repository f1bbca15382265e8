// The four-lane forms of the colour conversions against the scalar functions they stand
// in for, bit for bit, on every kind of input: byte colours, values outside 0..1,
// signed zeros, infinities, NaN and hues far outside one turn.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "effects/hsv_lanes.hpp"
#include "effects/pixels.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Same bits, or both NaN (the payload of a NaN is not part of any result).
bool same(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Awkward single values: zeros of both signs, the smallest and largest floats, values
// just either side of the branch points of the conversions.
std::vector<float> awkward_values() {
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-6f, 1e-5f, 1.0000001e-5f, 9.999999e-6f,
                            std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                            1.0f - 1e-7f, 1.0f + 1e-7f, 2.0f, 6.0f, -1e-9f, 0.99999994f, 255.0f, 1e30f, -1e30f,
                            8388608.0f, -8388607.5f, 3e9f, kInf, -kInf, kNan};
    for (int k = 0; k <= 12; ++k) v.push_back(static_cast<float>(k) / 6.0f);
    return v;
}

// Inputs in groups of four for the lane forms: byte colours on a grid, awkward triples,
// and random values spread far outside 0..1.
std::vector<Rgbf> sample_colours() {
    std::vector<Rgbf> out;
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 7)
            for (int b = 0; b < 256; b += 3) out.push_back({r / 255.0f, g / 255.0f, b / 255.0f});
    const std::vector<float> odd = awkward_values();
    for (float a : odd)
        for (float b : odd) out.push_back({a, b, 0.5f}), out.push_back({0.25f, a, b}), out.push_back({b, 0.75f, a});
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> wide(-3.0f, 4.0f);
    for (int k = 0; k < 20000; ++k) out.push_back({wide(rng), wide(rng), wide(rng)});
    while (out.size() % 4) out.push_back({0.0f, 0.0f, 0.0f});
    return out;
}

Lanes4 lane(const std::vector<Rgbf>& v, std::size_t i, int c) {
    return Lanes4{v[i][c], v[i + 1][c], v[i + 2][c], v[i + 3][c]};
}

TEST(Lanes, RgbToHsvMatchesTheScalarForm) {
    const std::vector<Rgbf> in = sample_colours();
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const Hsv4 got = rgb_to_hsv4(lane(in, i, 0), lane(in, i, 1), lane(in, i, 2));
        for (int k = 0; k < 4; ++k) {
            const Vec3f want = rgb_to_hsv(in[i + k]);
            ASSERT_TRUE(same(got.h[k], want[0]) && same(got.s[k], want[1]) && same(got.v[k], want[2]))
                << in[i + k][0] << " " << in[i + k][1] << " " << in[i + k][2];
        }
    }
}

TEST(Lanes, HsvToRgbMatchesTheScalarFormForAnyHue) {
    std::vector<Rgbf> in = sample_colours();
    // Hues far outside one turn, tiny negative hues that wrap to exactly 1, and the
    // non-finite ones that take the last sextant.
    for (float h : {-1e-9f, -2.0f, -0.0f, 7.25f, -13.5f, 1e9f, -1e9f, 8388609.0f, kInf, -kInf, kNan})
        for (float s : {0.0f, 1e-5f, 2e-5f, 0.6f, 1.0f, 1.5f})
            for (float v : {0.0f, 0.3f, 1.0f}) in.push_back({h, s, v});
    while (in.size() % 4) in.push_back({0.0f, 0.0f, 0.0f});
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const Rgb4 got = hsv_to_rgb4(lane(in, i, 0), lane(in, i, 1), lane(in, i, 2));
        for (int k = 0; k < 4; ++k) {
            const Rgbf& p = in[i + k];
            const Rgbf want = hsv_to_rgb(p[0], p[1], p[2]);
            ASSERT_TRUE(same(got.r[k], want[0]) && same(got.g[k], want[1]) && same(got.b[k], want[2]))
                << p[0] << " " << p[1] << " " << p[2];
        }
    }
}

TEST(Lanes, SmallHelpersMatchTheirScalarForms) {
    const std::vector<float> odd = awkward_values();
    std::vector<float> in = odd;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
    for (int k = 0; k < 20000; ++k) in.push_back(wide(rng));
    for (int k = 0; k <= 2 * 255; ++k) in.push_back(static_cast<float>(k) / 510.0f);  // halves of a byte step
    while (in.size() % 4) in.push_back(0.0f);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const Lanes4 v = load4(in.data() + i);
        const Lanes4 f = fmod1_4(v), r = round_half_away4(v), l = pixel_luma4(v, v * splat4(0.5f), splat4(0.25f));
        const Ints4 b = unit_to_byte4(v);
        for (int k = 0; k < 4; ++k) {
            const float x = in[i + k];
            ASSERT_TRUE(same(f[k], std::fmod(x, 1.0f))) << x;
            ASSERT_TRUE(same(r[k], round_half_away(x))) << x;
            ASSERT_TRUE(same(l[k], pixel_luma(Rgbf{x, x * 0.5f, 0.25f}))) << x;
            ASSERT_EQ(b[k], unit_to_byte(clamp01(x))) << x;
        }
    }
}

}  // namespace
}  // namespace tazu
