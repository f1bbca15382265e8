/*
 * Reduces an image to a small palette with one of four methods chosen by apply_quantization:
 * k-means on a sample of pixels, box splitting over cumulative Oklab moments, median cut refined
 * by weighted k-means, or mean-field annealing that minimises filtered error. The box-splitting,
 * cluster-refine and spatial paths first check whether the image holds no more distinct colours
 * than requested, and if so use those colours unchanged. Box splitting and cluster refinement
 * build a palette and pass the byte image to the dither helpers for indices, while the spatial
 * method returns its own palette and indices. Float pixels are converted to bytes on the way in
 * and overwritten in place with their palette colours.
 */
#include "effects/quantize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

#include "effects/dither.hpp"
#include "effects/pixels.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// 24-bit key, r | g<<8 | b<<16, shared by the distinct-colour bitset, the histogram sort and run
// detection.
uint32_t pack(const Rgb8& c) noexcept {
    return uint32_t(c[0]) | (uint32_t(c[1]) << 8) | (uint32_t(c[2]) << 16);
}
Rgb8 unpack(uint32_t v) noexcept {
    return {uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF), uint8_t((v >> 16) & 0xFF)};
}
Rgb8 to_rgb8(const Rgbf& c) noexcept {
    return {unit_to_byte(clamp01(c[0])), unit_to_byte(clamp01(c[1])), unit_to_byte(clamp01(c[2]))};
}
Rgbf from_rgb8(const Rgb8& c) noexcept { return {c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f}; }

// The distinct colours in order of first appearance, or nothing once there are more than
// `limit`. An image with no more colours than the palette holds is its own palette.
std::vector<Rgb8> distinct_up_to(std::span<const Rgb8> pixels, std::size_t limit) {
    // One bit per possible 24-bit colour: 2^24/64 = 262144 words. key>>6 selects the word and the
    // low 6 bits select the bit.
    std::vector<uint64_t> seen((std::size_t(1) << 24) / 64, 0);
    std::vector<Rgb8> out;
    for (const Rgb8& c : pixels) {
        const uint32_t key = pack(c);
        uint64_t& word = seen[key >> 6];
        const uint64_t bit = uint64_t(1) << (key & 63);
        if (word & bit) continue;
        word |= bit;
        // Fires on the first new colour after `limit`, so callers read an empty result as "too
        // many". Empty input, and a limit of 0 with any pixel, also give an empty result.
        if (out.size() == limit) return {};
        out.push_back(c);
    }
    return out;
}

struct ColorCount {
    uint32_t color;
    uint64_t count;
};

// Distinct colours with their counts, sorted by packed value.
std::vector<ColorCount> histogram(std::span<const Rgb8> pixels) {
    std::vector<uint32_t> packed(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) packed[i] = pack(pixels[i]);
    // Sorting puts equal colours next to each other, so one pass can count runs.
    std::sort(packed.begin(), packed.end());
    std::vector<ColorCount> out;
    // The reserve is capped at 2^20 entries; larger histograms just grow.
    out.reserve(std::min<std::size_t>(packed.size(), std::size_t(1) << 20));
    for (uint32_t c : packed) {
        if (!out.empty() && out.back().color == c) ++out.back().count;
        else out.push_back({c, 1});
    }
    return out;
}

// ---- Own k-means ----

std::vector<Rgbf> kmeans_centres(std::span<const Rgbf> px, std::size_t k) {
    const std::size_t n = px.size();
    // Example: 10000 pixels give a step of 2 and 5000 samples. Any image keeps at most about 8192
    // samples.
    const std::size_t step = std::max<std::size_t>(n / 4096, 1);
    std::vector<Rgbf> samples;
    for (std::size_t i = 0; i < n; i += step) samples.push_back(px[i]);
    const std::size_t m = samples.size();
    std::vector<Rgbf> centres(k);
    // Seeds are spread evenly through the sample order (sample m*i/k). The pixel span must not be
    // empty, or m - 1 wraps.
    for (std::size_t i = 0; i < k; ++i) centres[i] = samples[std::min(m * i / k, m - 1)];
    std::vector<std::size_t> assign(m);
    // A fixed six rounds with no convergence test keeps the cost bounded and the result
    // deterministic.
    for (int round = 0; round < 6; ++round) {
        // Double sums: a centre of identical samples lands exactly on their colour.
        std::vector<std::array<double, 3>> sums(k, {0.0, 0.0, 0.0});
        std::vector<std::size_t> counts(k, 0);
        for (std::size_t s = 0; s < m; ++s) {
            const std::size_t c = nearest_center_index(samples[s], centres);
            for (int ch = 0; ch < 3; ++ch) sums[c][ch] += samples[s][ch];
            ++counts[c];
        }
        // A centre that won no samples keeps its previous value.
        for (std::size_t c = 0; c < k; ++c)
            if (counts[c] > 0)
                for (int ch = 0; ch < 3; ++ch)
                    centres[c][ch] = static_cast<float>(sums[c][ch] / static_cast<double>(counts[c]));
    }
    return centres;
}

void legacy_kmeans(std::span<Rgbf> px, std::size_t k) {
    const std::vector<Rgbf> centres = kmeans_centres(px, k);
    // Each pixel snaps to its nearest centre with no dithering.
    for (Rgbf& p : px) p = centres[nearest_center_index(p, centres)];
}

// ---- Oklab, the published transform (Ottosson 2020), independent of the colour-math switch ----

struct Lab {
    float L, a, b;
};

const std::array<float, 256>& srgb_to_linear_table() {
    // Built once, on first use, as a function-local static; later calls only index it.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) t[i] = srgb_decode(static_cast<float>(i) / 255.0f);
        return t;
    }();
    return table;
}

// Linearises each channel through the table, takes cube roots of three linear mixes, then mixes
// those into L, a and b.
Lab rgb8_to_oklab(const Rgb8& c) {
    const auto& lin = srgb_to_linear_table();
    const float r = lin[c[0]], g = lin[c[1]], b = lin[c[2]];
    const float l = std::cbrt(0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b);
    const float m = std::cbrt(0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b);
    const float s = std::cbrt(0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b);
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
            1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

uint8_t srgb_encode_byte(float x) {
    // Piecewise sRGB encoding. max() keeps pow away from negative inputs, which appear when an
    // Oklab mean falls outside the gamut.
    const float v = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(std::max(x, 0.0f), 1.0f / 2.4f) - 0.055f;
    return unit_to_byte(clamp01(v));
}

Rgb8 oklab_to_rgb8(double L, double a, double b) {
    // Inverse path: undo the L/a/b mix, cube, return to linear RGB, and encode; out-of-gamut
    // channels clamp in srgb_encode_byte.
    const float l_ = float(L + 0.3963377774 * a + 0.2158037573 * b);
    const float m_ = float(L - 0.1055613458 * a - 0.0638541728 * b);
    const float s_ = float(L - 0.0894841775 * a - 1.2914855480 * b);
    const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    return {srgb_encode_byte(4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s),
            srgb_encode_byte(-1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s),
            srgb_encode_byte(-0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s)};
}

// ---- Wu's quantiser (X. Wu, "Efficient statistical computations for optimal color
// quantization", Graphics Gems II, 1991), on Oklab with 32 bins per axis ----

constexpr int kBins = 32;
// Index 0 on each axis is a zero border, so bins sit at 1..32 and a cumulative lookup at a lower
// bound of 0 reads zero.
constexpr int kSide = kBins + 1;
// Oklab extents of the sRGB gamut, slightly padded.
constexpr float kLo[3] = {0.0f, -0.24f, -0.32f};
constexpr float kHi[3] = {1.0f, 0.28f, 0.20f};

struct WuBox {
    int r0, r1, g0, g1, b0, b1;  // lower bounds exclusive, upper inclusive
};

// Five arrays of 33^3 doubles: weight, sums of L, a and b, and the sum of squared norms. Calls
// must run add for every colour, then accumulate once, then palette; palette reads cumulative sums
// only.
class WuMoments {
public:
    // m0..sq are copied from wt, so wt must stay declared first among the members.
    WuMoments() : wt(kSide * kSide * kSide, 0.0), m0(wt), m1(wt), m2(wt), sq(wt) {}

    void add(const Lab& c, double count) {
        const float v[3] = {c.L, c.a, c.b};
        int bin[3];
        for (int d = 0; d < 3; ++d)
            bin[d] = std::clamp(sat_cast<int>((v[d] - kLo[d]) / (kHi[d] - kLo[d]) * kBins), 0,
                                kBins - 1) + 1;
        const std::size_t i = at(bin[0], bin[1], bin[2]);
        wt[i] += count;
        m0[i] += count * c.L;
        m1[i] += count * c.a;
        m2[i] += count * c.b;
        sq[i] += count * (double(c.L) * c.L + double(c.a) * c.a + double(c.b) * c.b);
    }

    // Turns the histogram into cumulative moments.
    void accumulate() {
        // In-place 3D prefix sum. `line` runs along b and `area` along g, and the previous r plane
        // is added, so afterwards each entry holds the total over all bins at or below (r, g, b).
        for (std::vector<double>* t : {&wt, &m0, &m1, &m2, &sq}) {
            std::vector<double>& m = *t;
            for (int r = 1; r < kSide; ++r) {
                std::vector<double> area(kSide, 0.0);
                for (int g = 1; g < kSide; ++g) {
                    double line = 0.0;
                    for (int b = 1; b < kSide; ++b) {
                        line += m[at(r, g, b)];
                        area[b] += line;
                        m[at(r, g, b)] = m[at(r - 1, g, b)] + area[b];
                    }
                }
            }
        }
    }

    std::vector<Rgb8> palette(std::size_t k) const {
        // vv holds each box's variance; a box that can no longer be split is marked 0 so it is not
        // chosen again.
        std::vector<WuBox> boxes(k);
        std::vector<double> vv(k, 0.0);
        boxes[0] = {0, kBins, 0, kBins, 0, kBins};
        std::size_t count = k, next = 0;
        for (std::size_t i = 1; i < k; ++i) {
            if (cut(boxes[next], boxes[i])) {
                // A single-bin box cannot be split further, so its variance is taken as 0.
                vv[next] = volume_cells(boxes[next]) > 1 ? variance(boxes[next]) : 0.0;
                vv[i] = volume_cells(boxes[i]) > 1 ? variance(boxes[i]) : 0.0;
            } else {
                vv[next] = 0.0;
                // A failed cut retries the same slot i with the next-best box.
                --i;
            }
            next = 0;
            double best = vv[0];
            for (std::size_t j = 1; j <= i; ++j)
                if (vv[j] > best) best = vv[j], next = j;
            // No box has positive variance left, so stop with i + 1 boxes. Example: a failed first
            // cut leaves i = 0, giving one box.
            if (best <= 0.0) {
                count = i + 1;
                break;
            }
        }
        std::vector<Rgb8> out;
        for (std::size_t i = 0; i < count; ++i) {
            const double w = vol(boxes[i], wt);
            // Empty boxes are dropped, so the result may hold fewer than k colours; each kept
            // colour is its box's mean in Oklab.
            if (w <= 0.0) continue;
            out.push_back(oklab_to_rgb8(vol(boxes[i], m0) / w, vol(boxes[i], m1) / w,
                                        vol(boxes[i], m2) / w));
        }
        return out;
    }

private:
    static std::size_t at(int r, int g, int b) { return (std::size_t(r) * kSide + g) * kSide + b; }
    static int volume_cells(const WuBox& c) {
        return (c.r1 - c.r0) * (c.g1 - c.g0) * (c.b1 - c.b0);
    }
    // Inclusion-exclusion over the eight corners gives the sum inside (r0,r1]×(g0,g1]×(b0,b1].
    static double vol(const WuBox& c, const std::vector<double>& m) {
        return m[at(c.r1, c.g1, c.b1)] - m[at(c.r1, c.g1, c.b0)] - m[at(c.r1, c.g0, c.b1)] +
               m[at(c.r1, c.g0, c.b0)] - m[at(c.r0, c.g1, c.b1)] + m[at(c.r0, c.g1, c.b0)] +
               m[at(c.r0, c.g0, c.b1)] - m[at(c.r0, c.g0, c.b0)];
    }
    // The corner terms of vol that depend only on the lower bound along dir; adding top() at pos
    // gives the sum of the box cut at pos.
    static double bottom(const WuBox& c, int dir, const std::vector<double>& m) {
        switch (dir) {
            case 0:
                return -m[at(c.r0, c.g1, c.b1)] + m[at(c.r0, c.g1, c.b0)] +
                       m[at(c.r0, c.g0, c.b1)] - m[at(c.r0, c.g0, c.b0)];
            case 1:
                return -m[at(c.r1, c.g0, c.b1)] + m[at(c.r1, c.g0, c.b0)] +
                       m[at(c.r0, c.g0, c.b1)] - m[at(c.r0, c.g0, c.b0)];
            default:
                return -m[at(c.r1, c.g1, c.b0)] + m[at(c.r1, c.g0, c.b0)] +
                       m[at(c.r0, c.g1, c.b0)] - m[at(c.r0, c.g0, c.b0)];
        }
    }
    static double top(const WuBox& c, int dir, int pos, const std::vector<double>& m) {
        switch (dir) {
            case 0:
                return m[at(pos, c.g1, c.b1)] - m[at(pos, c.g1, c.b0)] - m[at(pos, c.g0, c.b1)] +
                       m[at(pos, c.g0, c.b0)];
            case 1:
                return m[at(c.r1, pos, c.b1)] - m[at(c.r1, pos, c.b0)] - m[at(c.r0, pos, c.b1)] +
                       m[at(c.r0, pos, c.b0)];
            default:
                return m[at(c.r1, c.g1, pos)] - m[at(c.r1, c.g0, pos)] - m[at(c.r0, c.g1, pos)] +
                       m[at(c.r0, c.g0, pos)];
        }
    }
    double variance(const WuBox& c) const {
        const double d0 = vol(c, m0), d1 = vol(c, m1), d2 = vol(c, m2);
        // Weighted sum of squared deviations from the box mean: Σ|x|^2 - |Σx|^2/w.
        return vol(c, sq) - (d0 * d0 + d1 * d1 + d2 * d2) / vol(c, wt);
    }
    // For each cut in [first, last), it scores |S_low|^2/w_low + |S_high|^2/w_high; maximising
    // this minimises the variance left in the two halves. Cuts that leave either half empty are
    // skipped. cut_at stays -1 when no cut scores above 0.
    double maximize(const WuBox& c, int dir, int first, int last, int& cut_at,
                    const double whole[4]) const {
        const double base[4] = {bottom(c, dir, m0), bottom(c, dir, m1), bottom(c, dir, m2),
                                bottom(c, dir, wt)};
        double best = 0.0;
        cut_at = -1;
        for (int i = first; i < last; ++i) {
            double h0 = base[0] + top(c, dir, i, m0), h1 = base[1] + top(c, dir, i, m1);
            double h2 = base[2] + top(c, dir, i, m2), hw = base[3] + top(c, dir, i, wt);
            if (hw == 0.0) continue;
            double t = (h0 * h0 + h1 * h1 + h2 * h2) / hw;
            h0 = whole[0] - h0, h1 = whole[1] - h1, h2 = whole[2] - h2, hw = whole[3] - hw;
            if (hw == 0.0) continue;
            t += (h0 * h0 + h1 * h1 + h2 * h2) / hw;
            if (t > best) best = t, cut_at = i;
        }
        return best;
    }
    // Splits `a` along the axis with the highest score, with ties going to L and then to a. `a`
    // keeps the lower part up to the cut and `b` takes the rest. It returns false only when all
    // three scores are 0.
    bool cut(WuBox& a, WuBox& b) const {
        const double whole[4] = {vol(a, m0), vol(a, m1), vol(a, m2), vol(a, wt)};
        int cr, cg, cb;
        const double mr = maximize(a, 0, a.r0 + 1, a.r1, cr, whole);
        const double mg = maximize(a, 1, a.g0 + 1, a.g1, cg, whole);
        const double mb = maximize(a, 2, a.b0 + 1, a.b1, cb, whole);
        int dir;
        if (mr >= mg && mr >= mb) {
            dir = 0;
            if (cr < 0) return false;
        } else {
            dir = mg >= mr && mg >= mb ? 1 : 2;
        }
        b = a;
        if (dir == 0) b.r0 = a.r1 = cr;
        else if (dir == 1) b.g0 = a.g1 = cg;
        else b.b0 = a.b1 = cb;
        return true;
    }

    std::vector<double> wt, m0, m1, m2, sq;
};

// ---- Cluster refinement: histogram, median cut, weighted k-means ----

// Working space of the refinement: channels raised to gamma 1.145 and weighted
// (red 1.0, green 1.2, blue 0.8) so distances follow perceived differences.
constexpr float kRefineGamma = 1.145f;
constexpr float kRefineScale[3] = {1.0f, 1.2f, 0.8f};

// Each channel is raised to kRefineGamma and then scaled; from_refine_space divides first and
// applies the inverse power, with max() guarding negatives.
Rgbf to_refine_space(const Rgb8& c) {
    Rgbf q;
    for (int ch = 0; ch < 3; ++ch)
        q[ch] = kRefineScale[ch] * std::pow(static_cast<float>(c[ch]) / 255.0f, kRefineGamma);
    return q;
}
Rgb8 from_refine_space(const Rgbf& q) {
    Rgb8 c;
    for (int ch = 0; ch < 3; ++ch)
        c[ch] = unit_to_byte(clamp01(std::pow(std::max(q[ch] / kRefineScale[ch], 0.0f),
                                              1.0f / kRefineGamma)));
    return c;
}
float sq_dist(const Rgbf& a, const Rgbf& b) {
    const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return d0 * d0 + d1 * d1 + d2 * d2;
}

struct WeightedColor {
    Rgbf q;
    double w;
};

// Median cut: repeatedly splits the box with the largest weighted spread along its
// widest axis at the weighted median.
std::vector<Rgbf> median_cut(std::vector<WeightedColor> colors, std::size_t k) {
    // Boxes are index ranges into `colors`, which is reordered in place as boxes are split.
    struct Box {
        std::size_t begin, end;
    };
    std::vector<Box> boxes = {{0, colors.size()}};
    // Score for choosing a box: its largest channel range times its total weight; `axis` receives
    // that channel.
    auto extent = [&](const Box& b, int& axis) {
        float best = -1.0f;
        axis = 0;
        for (int ch = 0; ch < 3; ++ch) {
            float lo = std::numeric_limits<float>::max(), hi = -lo;
            for (std::size_t i = b.begin; i < b.end; ++i)
                lo = std::min(lo, colors[i].q[ch]), hi = std::max(hi, colors[i].q[ch]);
            if (hi - lo > best) best = hi - lo, axis = ch;
        }
        double w = 0.0;
        for (std::size_t i = b.begin; i < b.end; ++i) w += colors[i].w;
        return static_cast<double>(best) * w;
    };
    while (boxes.size() < k) {
        std::size_t pick = boxes.size();
        double best = 0.0;
        int axis = 0;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            // A box with a single colour cannot be split.
            if (boxes[i].end - boxes[i].begin < 2) continue;
            int a;
            const double e = extent(boxes[i], a);
            if (e > best) best = e, pick = i, axis = a;
        }
        // Stops early when every box is a single colour or has zero range, so fewer than k centres
        // can come back.
        if (pick == boxes.size()) break;
        Box b = boxes[pick];
        std::stable_sort(colors.begin() + b.begin, colors.begin() + b.end,
                         [axis](const WeightedColor& x, const WeightedColor& y) {
                             return x.q[axis] < y.q[axis];
                         });
        double total = 0.0, run = 0.0;
        for (std::size_t i = b.begin; i < b.end; ++i) total += colors[i].w;
        std::size_t split = b.begin + 1;
        // The split comes right after the colour where the running weight reaches half. It never
        // passes end - 1, so both halves are non-empty. Example: weights 1, 1, 5 split as {1, 1} |
        // {5}.
        for (std::size_t i = b.begin; i + 1 < b.end; ++i) {
            run += colors[i].w;
            split = i + 1;
            if (run >= total / 2) break;
        }
        boxes[pick] = {b.begin, split};
        boxes.push_back({split, b.end});
    }
    std::vector<Rgbf> centres;
    for (const Box& b : boxes) {
        std::array<double, 3> s = {0, 0, 0};
        double w = 0.0;
        for (std::size_t i = b.begin; i < b.end; ++i) {
            for (int ch = 0; ch < 3; ++ch) s[ch] += colors[i].q[ch] * colors[i].w;
            w += colors[i].w;
        }
        // Each centre is the weighted mean of its box.
        centres.push_back({float(s[0] / w), float(s[1] / w), float(s[2] / w)});
    }
    return centres;
}

// ---- Spatial colour quantisation ----

// Mean-field annealing state (Puzicha, Held, Ketterer, Buhmann, Fellner, "On spatial
// quantization of color images", IEEE TIP 2000): the cost is the squared error of the
// filtered image, sum_x |(w * (I - P))(x)|^2, which couples pixels up to two apart
// through b, the autocorrelation of the 3x3 filter w.
struct SpatialState {
    std::size_t w, h, k;
    std::vector<Rgbf> a;        // -2 (b * image)
    std::vector<Rgbf> mean;     // expected colour per pixel
    std::vector<uint16_t> cur;  // most likely colour per pixel
    // Coupling weights indexed [dy+2][dx+2]; b[2][2] is the self term.
    float b[5][5];
    std::vector<Rgbf> palette;
    std::vector<float> norm;  // b00 |p|^2 per colour

    // Mean-field update of one row at temperature t (t <= 0: hard choice).
    void sweep_row(std::size_t y, float t) {
        std::vector<float> e(k), wv(k);
        for (std::size_t x = 0; x < w; ++x) {
            const std::size_t i = y * w + x;
            // Starts from this pixel's data term and adds twice the coupling to each neighbour's
            // expected colour. e[v] is then the cost of choosing palette colour v here, with the
            // self term coming from norm.
            Rgbf c = a[i];
            for (int dy = -2; dy <= 2; ++dy) {
                const std::ptrdiff_t ny = std::ptrdiff_t(y) + dy;
                if (ny < 0 || ny >= std::ptrdiff_t(h)) continue;
                for (int dx = -2; dx <= 2; ++dx) {
                    const std::ptrdiff_t nx = std::ptrdiff_t(x) + dx;
                    if ((dx == 0 && dy == 0) || nx < 0 || nx >= std::ptrdiff_t(w)) continue;
                    const float bb = 2.0f * b[dy + 2][dx + 2];
                    const Rgbf& m = mean[std::size_t(ny) * w + std::size_t(nx)];
                    for (int ch = 0; ch < 3; ++ch) c[ch] += bb * m[ch];
                }
            }
            float emin = std::numeric_limits<float>::infinity();
            std::size_t arg = 0;
            for (std::size_t v = 0; v < k; ++v) {
                const Rgbf& p = palette[v];
                e[v] = p[0] * c[0] + p[1] * c[1] + p[2] * c[2] + norm[v];
                if (e[v] < emin) emin = e[v], arg = v;
            }
            // The lowest cost wins, with the lower index winning equal costs.
            cur[i] = static_cast<uint16_t>(arg);
            // The negated test also treats a NaN temperature as a hard choice.
            if (!(t > 0.0f)) {
                mean[i] = palette[arg];
                continue;
            }
            float z = 0.0f;
            for (std::size_t v = 0; v < k; ++v) {
                const float q = (e[v] - emin) / t;
                // exp(-40) is negligible, so such weights are dropped. The winning colour has q =
                // 0, which keeps z at least 1.
                wv[v] = q > 40.0f ? 0.0f : std::exp(-q);
                z += wv[v];
            }
            Rgbf m = {0, 0, 0};
            for (std::size_t v = 0; v < k; ++v)
                if (wv[v] != 0.0f)
                    for (int ch = 0; ch < 3; ++ch) m[ch] += wv[v] / z * palette[v][ch];
            // The expected colour is the Boltzmann-weighted average of the palette.
            mean[i] = m;
        }
    }

    // k must already equal the new palette's size, since norm is sized from k.
    void set_palette(std::vector<Rgbf> p) {
        palette = std::move(p);
        norm.resize(k);
        for (std::size_t v = 0; v < k; ++v)
            norm[v] = b[2][2] * (palette[v][0] * palette[v][0] + palette[v][1] * palette[v][1] +
                                 palette[v][2] * palette[v][2]);
    }

    // Palette step: with the most likely colours fixed, the cost is quadratic in the
    // palette; solve S p = R (S_vu = sum of b between pixels of colours v and u,
    // R_v = sum of b * I over pixels of colour v), with a small ridge towards the
    // current palette so unused or degenerate colours stay put.
    void palette_step() {
        // Sums over a fixed number of row blocks, added in block order: the same result
        // for any thread count.
        constexpr std::size_t kBlocks = 32;
        std::vector<std::vector<double>> bs(kBlocks), br(kBlocks);
        // Each block writes only its own bs/br entries, so the blocks need no locking.
        tbb::parallel_for(std::size_t(0), kBlocks, [&](std::size_t blk) {
            std::vector<double>& Sb = bs[blk];
            std::vector<double>& Rb = br[blk];
            Sb.assign(k * k, 0.0);
            Rb.assign(k * 3, 0.0);
            for (std::size_t y = h * blk / kBlocks; y < h * (blk + 1) / kBlocks; ++y)
                for (std::size_t x = 0; x < w; ++x) {
                    const std::size_t i = y * w + x, v = cur[i];
                    for (int ch = 0; ch < 3; ++ch) Rb[v * 3 + ch] += -0.5 * a[i][ch];
                    for (int dy = -2; dy <= 2; ++dy) {
                        const std::ptrdiff_t ny = std::ptrdiff_t(y) + dy;
                        if (ny < 0 || ny >= std::ptrdiff_t(h)) continue;
                        for (int dx = -2; dx <= 2; ++dx) {
                            const std::ptrdiff_t nx = std::ptrdiff_t(x) + dx;
                            if (nx < 0 || nx >= std::ptrdiff_t(w)) continue;
                            // Unlike sweep_row, the self pair (dx = dy = 0) is included here.
                            Sb[v * k + cur[std::size_t(ny) * w + std::size_t(nx)]] +=
                                b[dy + 2][dx + 2];
                        }
                    }
                }
        });
        std::vector<double> S(k * k, 0.0), R(k * 3, 0.0);
        for (std::size_t blk = 0; blk < kBlocks; ++blk) {
            for (std::size_t j = 0; j < S.size(); ++j) S[j] += bs[blk][j];
            for (std::size_t j = 0; j < R.size(); ++j) R[j] += br[blk][j];
        }
        double trace = 0.0;
        for (std::size_t v = 0; v < k; ++v) trace += S[v * k + v];
        // Example: trace 5000 with k = 16 gives 5000/16*1e-3≈0.31; the ridge is never below 1e-3.
        const double ridge = std::max(trace / double(k), 1.0) * 1e-3;
        for (std::size_t v = 0; v < k; ++v) {
            S[v * k + v] += ridge;
            for (int ch = 0; ch < 3; ++ch) R[v * 3 + ch] += ridge * palette[v][ch];
        }
        // Gaussian elimination with partial pivoting (S is symmetric positive definite
        // up to rounding, the ridge keeps it regular).
        for (std::size_t col = 0; col < k; ++col) {
            std::size_t piv = col;
            for (std::size_t r = col + 1; r < k; ++r)
                if (std::fabs(S[r * k + col]) > std::fabs(S[piv * k + col])) piv = r;
            // A near-zero pivot abandons the step and leaves the palette unchanged.
            if (!(std::fabs(S[piv * k + col]) > 1e-12)) return;
            if (piv != col) {
                for (std::size_t c = 0; c < k; ++c) std::swap(S[col * k + c], S[piv * k + c]);
                for (int ch = 0; ch < 3; ++ch) std::swap(R[col * 3 + ch], R[piv * 3 + ch]);
            }
            for (std::size_t r = col + 1; r < k; ++r) {
                const double f = S[r * k + col] / S[col * k + col];
                if (f == 0.0) continue;
                for (std::size_t c = col; c < k; ++c) S[r * k + c] -= f * S[col * k + c];
                for (int ch = 0; ch < 3; ++ch) R[r * 3 + ch] -= f * R[col * 3 + ch];
            }
        }
        std::vector<Rgbf> next = palette;
        // Back substitution from the last row upward.
        for (std::size_t v = k; v-- > 0;) {
            for (int ch = 0; ch < 3; ++ch) {
                double acc = R[v * 3 + ch];
                for (std::size_t c = v + 1; c < k; ++c) acc -= S[v * k + c] * next[c][ch];
                const double val = acc / S[v * k + v];
                // Non-finite results keep the old channel, and the others are clamped to [0, 1].
                next[v][ch] = std::isfinite(val) ? clamp01(float(val)) : palette[v][ch];
            }
        }
        set_palette(std::move(next));
    }

    // One sweep over the image in three row phases: rows of one phase are three or more
    // apart, beyond the reach of the 5x5 coupling, so they update in parallel and the
    // result does not depend on the thread count.
    bool sweep(float t, const CancelFlag* cancel) {
        for (std::size_t phase = 0; phase < 3; ++phase) {
            if (is_cancelled(cancel)) return false;
            // Phase p updates rows p, p+3, and so on. Example: h = 7 gives 3, 2 and 2 rows,
            // covering all seven.
            const std::size_t rows = (h + 2 - phase) / 3;
            tbb::parallel_for(std::size_t(0), rows, [&](std::size_t r) {
                if (!is_cancelled(cancel)) sweep_row(phase + 3 * r, t);
            });
        }
        // False if cancellation was seen at any point, in which case some rows may be left
        // unswept.
        return !is_cancelled(cancel);
    }
};

void quantize_wu(std::span<Rgbf> px, std::size_t W, std::size_t H, std::size_t k,
                 QuantizationDither dither) {
    const std::size_t n = px.size();
    // Leaves pixels untouched when there are none or more than 2^32 - 1.
    if (n == 0 || n > 4294967295ull) return;
    std::vector<Rgb8> img(W * H, Rgb8{0, 0, 0});
    for (std::size_t i = 0; i < n; ++i) img[i] = to_rgb8(px[i]);
    const std::vector<Rgb8> palette = wu_quantize(img, k);
    // An empty palette means nothing was computed, and the pixels stay as they were.
    if (palette.empty()) return;
    const std::vector<Rgb8> out = dither_to_palette(img, W, H, palette, dither);
    for (std::size_t i = 0; i < n; ++i) px[i] = from_rgb8(out[i]);
}

void quantize_cluster_refine(std::span<Rgbf> px, std::size_t W, std::size_t k,
                             QuantizationDither dither) {
    std::vector<Rgb8> img(px.size());
    for (std::size_t i = 0; i < px.size(); ++i) img[i] = to_rgb8(px[i]);
    const IndexedImage q = cluster_refine_quantize(img, W, k, dither);
    if (q.palette.empty()) return;
    // Each pixel becomes its palette colour; the bound on indices guards a shorter index list.
    for (std::size_t i = 0; i < px.size() && i < q.indices.size(); ++i)
        px[i] = from_rgb8(q.palette[q.indices[i]]);
}

void quantize_spatial(std::span<Rgbf> px, std::size_t W, std::size_t H, std::size_t k,
                      QuantizationDither dither, const CancelFlag* cancel) {
    std::vector<Rgbf> img(W * H, Rgbf{0, 0, 0});
    for (std::size_t i = 0; i < px.size() && i < img.size(); ++i)
        img[i] = {clamp01(px[i][0]), clamp01(px[i][1]), clamp01(px[i][2])};
    // With no dither chosen, a near-single-tap filter: the user still gets the palette,
    // without the spread of error that the computed level would bring.
    const float level =
        dither == QuantizationDither::None
            ? SPATIAL_UNDITHERED_LEVEL
            : 0.09f * std::log(static_cast<float>(W * H)) - 0.04f * std::log(static_cast<float>(k)) +
                  0.001f;
    const SpatialResult r = spatial_quantize(img, W, H, k, level, cancel);
    // On any error, including cancellation, the pixels are left unchanged.
    if (!r.error.empty()) return;
    std::vector<Rgb8> pal8(r.palette.size());
    for (std::size_t i = 0; i < pal8.size(); ++i) pal8[i] = to_rgb8(r.palette[i]);
    const std::size_t m = std::min(px.size(), W * H);
    for (std::size_t i = 0; i < m; ++i) {
        const uint16_t idx = r.indices[i];
        // An index outside the palette writes black.
        px[i] = idx < pal8.size() ? from_rgb8(pal8[idx]) : Rgbf{0, 0, 0};
    }
}

}  // namespace

// The first centre wins equal distances; an empty list returns 0.
std::size_t nearest_center_index(const Rgbf& pixel, std::span<const Rgbf> centres) noexcept {
    std::size_t best = 0;
    float best_d = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < centres.size(); ++i) {
        const float d = rgb_distance(pixel, centres[i]);
        if (d < best_d) best_d = d, best = i;
    }
    return best;
}

std::vector<Rgb8> wu_quantize(std::span<const Rgb8> pixels, std::size_t k) {
    if (pixels.empty() || k == 0) return {};
    std::vector<Rgb8> few = distinct_up_to(pixels, k);
    if (!few.empty()) return few;
    WuMoments moments;
    // Beyond this size, a sorted histogram converts each distinct colour to Oklab once; below it,
    // runs of equal neighbours are cached.
    if (pixels.size() > 4194303) {
        for (const ColorCount& c : histogram(pixels))
            moments.add(rgb8_to_oklab(unpack(c.color)), static_cast<double>(c.count));
    } else {
        // Neighbouring pixels repeat colours: convert each run once.
        uint32_t last = 0xFFFFFFFFu;
        Lab lab{};
        for (const Rgb8& c : pixels) {
            // pack() never sets the top byte, so the first pixel never matches the initial `last`
            // and is always converted.
            if (pack(c) != last) last = pack(c), lab = rgb8_to_oklab(c);
            moments.add(lab, 1.0);
        }
    }
    moments.accumulate();
    return moments.palette(k);
}

IndexedImage cluster_refine_quantize(std::span<const Rgb8> pixels, std::size_t width,
                                     std::size_t k, QuantizationDither dither) {
    IndexedImage out;
    if (pixels.empty() || k == 0 || width == 0) return out;
    // H rounds up, so a partial last row is padded later.
    const std::size_t W = width, H = (pixels.size() + W - 1) / W;
    std::vector<Rgb8> palette = distinct_up_to(pixels, k);
    if (palette.empty()) {
        const std::vector<ColorCount> hist = histogram(pixels);
        std::vector<WeightedColor> colors;
        colors.reserve(hist.size());
        for (const ColorCount& c : hist)
            colors.push_back({to_refine_space(unpack(c.color)), static_cast<double>(c.count)});
        // The weighted k-means below starts from the median-cut centres.
        std::vector<Rgbf> centres = median_cut(colors, k);
        // Eight fixed rounds over distinct colours weighted by count. The first equally near
        // centre wins, and a centre with no weight stays where it is.
        for (int round = 0; round < 8; ++round) {
            std::vector<std::array<double, 4>> sums(centres.size(), {0, 0, 0, 0});
            for (const WeightedColor& c : colors) {
                std::size_t best = 0;
                float bd = std::numeric_limits<float>::infinity();
                for (std::size_t j = 0; j < centres.size(); ++j) {
                    const float d = sq_dist(c.q, centres[j]);
                    if (d < bd) bd = d, best = j;
                }
                for (int ch = 0; ch < 3; ++ch) sums[best][ch] += c.q[ch] * c.w;
                sums[best][3] += c.w;
            }
            for (std::size_t j = 0; j < centres.size(); ++j)
                if (sums[j][3] > 0)
                    for (int ch = 0; ch < 3; ++ch)
                        centres[j][ch] = float(sums[j][ch] / sums[j][3]);
        }
        for (const Rgbf& c : centres) palette.push_back(from_refine_space(c));
    }
    // Palette sorted by luma (then packed value), so indices follow brightness.
    std::stable_sort(palette.begin(), palette.end(), [](const Rgb8& a, const Rgb8& b) {
        const float la = luma(pack_rgb(a[0], a[1], a[2])), lb = luma(pack_rgb(b[0], b[1], b[2]));
        return la != lb ? la < lb : pack(a) < pack(b);
    });
    // Equal colours sort next to each other, so unique() removes every duplicate, for instance two
    // centres that round to one byte colour.
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());

    // Only these two dither modes pass through; any other choice means none.
    const QuantizationDither mode = dither == QuantizationDither::Ordered2x2 ||
                                            dither == QuantizationDither::FloydSteinberg
                                        ? dither
                                        : QuantizationDither::None;
    // Padded with black to whole rows; the resize below trims the indices back to the pixel count.
    std::vector<Rgb8> img(W * H, Rgb8{0, 0, 0});
    std::copy(pixels.begin(), pixels.end(), img.begin());
    std::vector<uint16_t> idx = dither_indices(img, W, H, palette, mode, 0.8f);
    idx.resize(pixels.size());
    out.palette = std::move(palette);
    out.indices = std::move(idx);
    return out;
}

SpatialResult spatial_quantize(std::span<const Rgbf> image, std::size_t width,
                               std::size_t height, std::size_t k, float dithering_level,
                               const CancelFlag* cancel) {
    SpatialResult res;
    // The negated test also rejects NaN.
    if (!(dithering_level > 0.0f)) {
        res.error = "Dithering level must be greater than 0.";
        return res;
    }
    // Dividing rather than multiplying avoids overflow; k above 256 is rejected.
    if (width == 0 || height == 0 || image.size() / width < height || k == 0 || k > 256) {
        res.error = "Invalid image or palette size.";
        return res;
    }
    const std::size_t n = width * height;
    std::vector<Rgb8> img8(n);
    for (std::size_t i = 0; i < n; ++i) img8[i] = to_rgb8(image[i]);
    if (std::vector<Rgb8> few = distinct_up_to(img8, k); !few.empty()) {
        // Exact palette: zero filtered error, the optimum of the annealing.
        for (const Rgb8& c : few) res.palette.push_back(from_rgb8(c));
        res.indices = dither_indices(img8, width, height, few, QuantizationDither::None);
        return res;
    }

    SpatialState st;
    st.w = width, st.h = height, st.k = k;
    // 3x3 Gaussian filter with the dithering level as its spread, normalised; b is its
    // autocorrelation, the coupling between pixels up to two apart.
    float f[3][3], fsum = 0.0f;
    // Capped so that d*d stays finite. Example: d = 1 gives weights 1 at the centre, 0.607 at the
    // edges and 0.368 at the corners, summing to 4.90 before normalising; a small d concentrates
    // almost all the weight on the centre tap.
    const float d = std::min(dithering_level, 1e6f);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            fsum += f[y][x] = std::exp(-float((x - 1) * (x - 1) + (y - 1) * (y - 1)) / (2 * d * d));
    for (auto& row : f)
        for (float& v : row) v /= fsum;
    // b is the autocorrelation of f, so b is symmetric and b[2][2] is the sum of f squared.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            float s = 0.0f;
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 3; ++x) {
                    const int y2 = y + dy, x2 = x + dx;
                    if (y2 >= 0 && y2 < 3 && x2 >= 0 && x2 < 3) s += f[y][x] * f[y2][x2];
                }
            st.b[dy + 2][dx + 2] = s;
        }
    st.a.assign(n, Rgbf{0, 0, 0});
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            Rgbf acc = {0, 0, 0};
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    const std::ptrdiff_t ny = std::ptrdiff_t(y) + dy, nx = std::ptrdiff_t(x) + dx;
                    if (ny < 0 || nx < 0 || ny >= std::ptrdiff_t(height) || nx >= std::ptrdiff_t(width))
                        continue;
                    const Rgbf& p = image[std::size_t(ny) * width + std::size_t(nx)];
                    for (int ch = 0; ch < 3; ++ch) acc[ch] += st.b[dy + 2][dx + 2] * p[ch];
                }
            st.a[y * width + x] = {-2 * acc[0], -2 * acc[1], -2 * acc[2]};
        }

    // Start: the own k-means on the image gives a deterministic initial palette.
    std::vector<Rgbf> init;
    for (const Rgbf& c : kmeans_centres(image.first(n), k))
        if (std::find(init.begin(), init.end(), c) == init.end()) init.push_back(c);
    st.k = init.size();
    st.set_palette(std::move(init));
    // Expected colours start at the image itself, and most-likely indices start at 0.
    st.mean.assign(image.begin(), image.begin() + std::ptrdiff_t(n));
    st.cur.assign(n, 0);

    // Annealing from 1.0 down to 0.001: three levels (decades) of three temperatures each
    // plus the final one, one sweep and one palette step per temperature, then a last
    // hard sweep for the indices.
    constexpr int kSteps = 3 * 3 + 1;
    for (int step = 0; step <= kSteps; ++step) {
        // t = 0.001^(step/9): steps 0, 3, 6 and 9 give 1, 0.1, 0.01 and 0.001, and step 10 gives 0
        // for the hard sweep.
        const float t = step < kSteps ? std::pow(0.001f, float(step) / float(kSteps - 1)) : 0.0f;
        if (!st.sweep(t, cancel)) {
            res.error = "Cancelled.";
            return res;
        }
        // The final hard sweep fixes the indices against the current palette with no further
        // palette step.
        if (step < kSteps) st.palette_step();
    }
    res.palette = st.palette;
    res.indices = std::move(st.cur);
    return res;
}

void apply_quantization(std::span<Rgbf> pixels, std::size_t width, std::size_t height,
                        uint8_t colors, QuantizationMethod method, QuantizationDither dither,
                        const CancelFlag* cancel) {
    // Fewer than two colours, or no more pixels than k, leaves the image as it is. Every method
    // except Wu is capped at 64 colours.
    if (colors < 2) return;
    const std::size_t n = pixels.size();
    const std::size_t k = method == QuantizationMethod::Wu ? colors : std::min<std::size_t>(colors, 64);
    if (n <= k) return;
    // The image shape, or a single row when the sizes do not describe the pixels.
    std::size_t W = n;
    // The check before multiplying prevents overflow. Example: width 100 and height 50 with 5000
    // pixels give W = 100; any mismatch gives one row of n pixels.
    if (width != 0 && height <= std::numeric_limits<std::size_t>::max() / width &&
        width * height == n)
        W = width;
    const std::size_t H = (n + W - 1) / W;
    if (is_cancelled(cancel)) return;
    switch (method) {
        case QuantizationMethod::LegacyKMeans: legacy_kmeans(pixels, k); break;
        case QuantizationMethod::ClusterRefine: quantize_cluster_refine(pixels, W, k, dither); break;
        case QuantizationMethod::Wu: quantize_wu(pixels, W, H, k, dither); break;
        case QuantizationMethod::Spatial: quantize_spatial(pixels, W, H, k, dither, cancel); break;
        // An unrecognised method changes nothing.
        default: break;
    }
}

void quantize_working_copy(std::span<Rgbf> pixels, std::size_t width, std::size_t height,
                           const PreRenderColorSettings& s, const CancelFlag* cancel) {
    apply_quantization(pixels, width, height, s.quantize_colors, s.quantize_method,
                       s.quantize_dither, cancel);
}

}  // namespace tazu
