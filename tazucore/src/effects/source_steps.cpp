#include "effects/source_steps.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <emmintrin.h>

#include "effects/hsv_lanes.hpp"
#include "effects/lanes.hpp"
#include "effects/map_passes.hpp"
#include "effects/ordered_sum.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// Integer part of a channel already clamped to 0..255 (truncation, not rounding).
uint8_t trunc_byte(float v) noexcept { return sat_cast<uint8_t>(clampf(v, 0.0f, 255.0f)); }

// Multiplies every pixel's channels by target/L, where target = tone(L, blurred L), four
// pixels at a time; tone takes and gives four lanes.
template <typename Tone>
void luma_gain_pass(int32_t w, int32_t h, std::span<uint8_t> rgba, int32_t radius, Tone tone,
                    const CancelFlag* cancel) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    // The luma of a pixel is worked out again where it is needed rather than kept in a map.
    MapBuffer B(n);
    luma_blur_into(rgba, B.span(), w, h, radius, cancel);
    // Channels times gain, truncated (not rounded) into 0..255.
    auto scale = [](Lanes4 channel, Lanes4 gain) { return trunc_to_int4(clamp4(channel * gain, 0.0f, 255.0f)); };
    // Pixels i0 .. i0 + count - 1 (count at most kRun).
    constexpr std::size_t kRun = 1024;
    auto run = [&](std::size_t i0, std::size_t count) {
        alignas(16) float L[kRun];
        luma_of_bytes(rgba.data() + i0 * 4, count, L);
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const Lanes4 l = load4(L + k);
            const Lanes4 gain = l > splat4(0.001f) ? tone(l, load4(B.data() + i0 + k)) / l : splat4(1.0f);
            Ints4 px;
            std::memcpy(&px, rgba.data() + (i0 + k) * 4, sizeof px);
            const Ints4 r = scale(to_float4(px & 0xff), gain), g = scale(to_float4((px >> 8) & 0xff), gain),
                        b = scale(to_float4((px >> 16) & 0xff), gain);
            px = (px & int32_t(0xff000000)) | r | (g << 8) | (b << 16);
            std::memcpy(rgba.data() + (i0 + k) * 4, &px, sizeof px);
        }
        for (; k < count; ++k) {
            const Lanes4 l = splat4(L[k]);
            const float gain = (l > splat4(0.001f) ? tone(l, splat4(B[i0 + k])) / l : splat4(1.0f))[0];
            uint8_t* p = rgba.data() + (i0 + k) * 4;
            for (int c = 0; c < 3; ++c) p[c] = trunc_byte(static_cast<float>(p[c]) * gain);
        }
    };
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; i += kRun) run(i, std::min(kRun, i1 - i));
    }, cancel);
}

// Every channel of the first n pixels through f, which depends on the byte alone: a table.
template <typename F>
void map_channels(std::span<uint8_t> rgba, std::size_t n, F f, const CancelFlag* cancel) {
    std::array<uint8_t, 256> table;
    for (int v = 0; v < 256; ++v) table[v] = f(static_cast<uint8_t>(v));
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i)
            for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = table[rgba[i * 4 + c]];
    }, cancel);
}

}  // namespace

namespace {

// The outline worked out from the image: the kept strong pixels of each row (K > 0 at x),
// all it needs of the edge map to darken the image. Rows are listed in blocks of kRows, a
// block's rows one after another in one list, so that the lists are filled by the pool's
// threads without an allocation for each row. Each thread keeps a plan between calls and
// reuses its lists' room: memory freed and taken again by the pool's threads on every
// render costs more than the work.
struct OutlinePlan {
    struct Kept {
        int32_t x;
        float k;
    };
    static constexpr int32_t kRows = 16;
    int32_t w = 0, h = 0;
    float e = 0.0f;
    bool active = false;
    std::vector<std::vector<Kept>> blocks;  // per block of kRows rows
    std::vector<uint32_t> row_end;          // per row: where its entries end in its block's list

    std::span<const Kept> row(int32_t y) const noexcept {
        const std::vector<Kept>& list = blocks[static_cast<std::size_t>(y / kRows)];
        const uint32_t begin = y % kRows == 0 ? 0 : row_end[static_cast<std::size_t>(y) - 1];
        return {list.data() + begin, row_end[static_cast<std::size_t>(y)] - begin};
    }

    // The plan this thread kept (an empty one when it has none, as when a call runs inside
    // another), and back: a plan is owned by its caller while in use.
    static OutlinePlan& kept() {
        thread_local OutlinePlan plan;
        return plan;
    }
    static OutlinePlan take() { return std::exchange(kept(), OutlinePlan{}); }
    static void keep(OutlinePlan&& plan) { kept() = std::move(plan); }
};

// Fills `plan` (its lists' room reused); a cancelled plan is left inactive.
void plan_edge_outline(std::size_t width, std::size_t height, std::span<const uint8_t> rgba, EdgeMode mode,
                       float strength, OutlinePlan& plan, const CancelFlag* cancel) {
    plan.active = false;
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    const float e = clampf(strength, 0.0f, 2.0f);
    if (mode == EdgeMode::None || !(e > 0.0f)) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    EdgeStrength edges = edge_strength(w, h, rgba, mode, cancel);
    if (is_cancelled(cancel)) return;
    MapBuffer& E = edges.unscaled;
    scale_map(E.span(), edges.scale);

    // The float sums of a left-to-right pass (their value depends on that order), on the pool.
    const auto [sum, sum_sq] =
        ordered_sums<2>(E.span(), [](auto v) { return std::array<decltype(v), 2>{v, v * v}; });
    const float m = sum / static_cast<float>(n);
    const float var = sum_sq / static_cast<float>(n) - m * m;
    const float sd = std::sqrt(std::max(var, 0.0f));
    const float t = clampf(m + 1.55f * sd, 0.4f, 0.96f);

    // Strong edges are the values above t: their strength (E - t)/(1 - t) is at least one
    // float step above 0 there, and its 1.22th power stays above 0. Kept (K, listed per row)
    // are the strong ones with at least two strong neighbours (clamped positions).
    const float above = std::max(1.0f - t, 0.001f);
    plan.w = w;
    plan.h = h;
    plan.e = e;
    plan.active = true;
    const int32_t block_count = (h + OutlinePlan::kRows - 1) / OutlinePlan::kRows;
    plan.blocks.resize(static_cast<std::size_t>(block_count));
    plan.row_end.resize(static_cast<std::size_t>(h));
    // Per row, whether each value is above t, with the end flags repeated one place past
    // either end: the neighbours' clamped reads become plain ones.
    const auto strong_flags = [&](int32_t y, uint8_t* flags) {
        const float* row = E.data() + static_cast<std::size_t>(y) * w;
        int32_t x = 0;
        const __m128 limit = _mm_set1_ps(t);
        for (; x + 16 <= w; x += 16) {
            const __m128i a = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(row + x), limit));
            const __m128i b = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(row + x + 4), limit));
            const __m128i c = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(row + x + 8), limit));
            const __m128i d = _mm_castps_si128(_mm_cmpgt_ps(_mm_loadu_ps(row + x + 12), limit));
            const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(flags + 1 + x), _mm_and_si128(bytes, _mm_set1_epi8(1)));
        }
        for (; x < w; ++x) flags[1 + x] = row[x] > t;
        flags[0] = flags[1];
        flags[w + 1] = flags[w];
    };
    parallel_pieces<int32_t>(block_count, 1, cancel, [&](int32_t b0, int32_t b1) {
        // Three rows of flags, with room to read eight at a time past the end.
        const std::size_t wide = static_cast<std::size_t>(w) + 2 + 8;
        thread_local std::vector<uint8_t> store;
        store.assign(3 * wide, 0);
        for (int32_t b = b0; b < b1; ++b) {
            std::vector<OutlinePlan::Kept>& list = plan.blocks[static_cast<std::size_t>(b)];
            list.clear();
            const int32_t y0 = b * OutlinePlan::kRows, y1 = std::min(h, y0 + OutlinePlan::kRows);
            uint8_t* rows[3] = {store.data(), store.data() + wide, store.data() + 2 * wide};
            strong_flags(std::max(y0 - 1, 0), rows[0]);
            strong_flags(y0, rows[1]);
            for (int32_t y = y0; y < y1; ++y) {
                strong_flags(std::min(y + 1, h - 1), rows[2]);
                const uint8_t *up = rows[0], *mid = rows[1], *down = rows[2];
                const float* row = E.data() + static_cast<std::size_t>(y) * w;
                for (int32_t x = 0; x < w; ++x) {
                    if (x + 8 <= w) {
                        uint64_t eight;
                        std::memcpy(&eight, mid + 1 + x, sizeof eight);
                        if (eight == 0) {
                            x += 7;
                            continue;
                        }
                    }
                    if (!mid[1 + x]) continue;
                    const int strong = up[x] + up[x + 1] + up[x + 2] + mid[x] + mid[x + 2] + down[x] +
                                       down[x + 1] + down[x + 2];
                    if (strong >= 2) list.push_back({x, std::pow(clamp01((row[x] - t) / above), 1.22f)});
                }
                plan.row_end[static_cast<std::size_t>(y)] = static_cast<uint32_t>(list.size());
                std::rotate(rows, rows + 1, rows + 3);
            }
        }
    });
    if (is_cancelled(cancel)) plan.active = false;
}

// Each kept pixel spreads K*f over its 3x3 block, positions clamped into the image, and
// D keeps the largest. A spread that clamping moves onto the border lands where the
// same pixel's nearer offset, with a larger f, lands too, so only offsets inside the
// image count; each row gathers what its own and its two neighbouring rows spread.
// The outlined image goes to `rgba`; when `from` is another buffer of the same size, its rows
// are copied into `rgba` on the way, and the bytes past the image after them.
void apply_outline_plan(const OutlinePlan& plan, std::span<uint8_t> rgba, std::span<const uint8_t> from = {},
                        const CancelFlag* cancel = nullptr) {
    if (!plan.active) return;
    const int32_t w = plan.w, h = plan.h;
    const float e = plan.e;
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    const bool copy = !from.empty() && from.data() != rgba.data();
    if (copy) {
        const std::size_t image = row_bytes * static_cast<std::size_t>(h);
        std::memcpy(rgba.data() + image, from.data() + image, rgba.size() - image);
    }
    parallel_rows(h, [&](int32_t y0, int32_t y1) {
        if (copy)
            std::memcpy(rgba.data() + static_cast<std::size_t>(y0) * row_bytes,
                        from.data() + static_cast<std::size_t>(y0) * row_bytes,
                        static_cast<std::size_t>(y1 - y0) * row_bytes);
        // D of one row, zero but where a spread lands; `touched` lists those places. Kept
        // by each thread from call to call.
        thread_local std::vector<float> D;
        thread_local std::vector<int32_t> touched;
        D.assign(static_cast<std::size_t>(w), 0.0f);
        touched.clear();
        for (int32_t y = y0; y < y1; ++y) {
            const int32_t ya = std::max(y - 1, 0), yb = std::min(y + 1, h - 1);
            for (int32_t sy = ya; sy <= yb; ++sy) {
                const bool same_row = sy == y;
                for (const OutlinePlan::Kept& s : plan.row(sy))
                    for (int32_t tx = std::max(s.x - 1, 0); tx <= std::min(s.x + 1, w - 1); ++tx) {
                        const int taxi = (tx != s.x) + !same_row;
                        const float f = taxi == 0 ? 1.0f : (taxi == 1 ? 0.74f : 0.48f);
                        if (D[tx] == 0.0f) touched.push_back(tx);
                        D[tx] = std::max(D[tx], s.k * f);
                    }
            }
            // Elsewhere D is 0 and so is a: those pixels stay.
            for (int32_t x : touched) {
                const float a = clamp01(D[x] * 0.88f * e);
                D[x] = 0.0f;
                if (!(a > 0.0f)) continue;
                const float keep = 1.0f - std::pow(a, 0.95f);
                uint8_t* p = rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
                for (int c = 0; c < 3; ++c) p[c] = to_byte(static_cast<float>(p[c]) * keep);
            }
            touched.clear();
        }
    }, cancel);
}

}  // namespace

void apply_edge_outline(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        EdgeMode mode, float strength, const CancelFlag* cancel) {
    OutlinePlan plan = OutlinePlan::take();
    plan_edge_outline(width, height, rgba, mode, strength, plan, cancel);
    apply_outline_plan(plan, rgba, {}, cancel);
    OutlinePlan::keep(std::move(plan));
}

void apply_edge_enhance(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        float amount, const CancelFlag* cancel) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    if (!(amount > 0.0f)) return;
    // Bounded so that 2*g*(L-B) stays finite: an infinite amount would give inf*0 = NaN on
    // flat areas.
    const float g = std::min(amount, std::numeric_limits<float>::max() / 4.0f);
    const float twice = 2.0f * g;
    luma_gain_pass(w, h, rgba, 2, [twice](Lanes4 l, Lanes4 b) { return clamp01_4(l + splat4(twice) * (l - b)); },
                   cancel);
}

void apply_artistic_mode(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         ArtisticMode mode, bool use_dithering, const CancelFlag* cancel) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    switch (mode) {
        case ArtisticMode::LogoText:
            map_channels(
                rgba, n, [](uint8_t v) { return to_byte(round_half_away(static_cast<float>(v) / 85.0f) * 85.0f); },
                cancel);
            break;
        case ArtisticMode::Photo:
            if (use_dithering) apply_floyd_steinberg_dither(width, height, rgba, cancel);
            break;
        case ArtisticMode::Scene:
            luma_gain_pass(
                w, h, rgba, 3, [](Lanes4 l, Lanes4 b) { return splat4(0.7f) * l + splat4(0.3f) * b; }, cancel);
            break;
        case ArtisticMode::LineArt:
            map_channels(
                rgba, n,
                [](uint8_t v) {
                    return trunc_byte(clamp01((static_cast<float>(v) / 255.0f - 0.5f) * 1.3f + 0.5f) * 255.0f);
                },
                cancel);
            break;
        default:
            break;
    }
}

namespace {

// Pixels [x0, x1) of row y: each quantised in place, its error pushed right and to the
// row below, every push clamped at once; the three channels as lanes of one value.
void dither_run(Rgbf* buf, int32_t w, int32_t h, int32_t y, int32_t x0, int32_t x1) noexcept {
    struct Push {
        int32_t dx, dy;
        float weight;
    };
    static constexpr Push pushes[4] = {
        {1, 0, 0.4375f}, {-1, 1, 0.1875f}, {0, 1, 0.3125f}, {1, 1, 0.0625f}};
    auto load = [](const Rgbf& p) { return Lanes4{p[0], p[1], p[2], 0.0f}; };
    auto store = [](Rgbf& p, Lanes4 v) { p = {v[0], v[1], v[2]}; };
    for (int32_t x = x0; x < x1; ++x) {
        Rgbf& px = buf[static_cast<std::size_t>(y) * w + x];
        const Lanes4 old = load(px);
        const Lanes4 nw = round_half_away4(old / splat4(255.0f) * splat4(7.0f)) / splat4(7.0f) * splat4(255.0f);
        store(px, nw);
        const Lanes4 err = old - nw;
        for (const Push& p : pushes) {
            const int32_t nx = x + p.dx, ny = y + p.dy;
            if (nx < 0 || nx >= w || ny >= h) continue;
            Rgbf& q = buf[static_cast<std::size_t>(ny) * w + nx];
            store(q, clamp4(load(q) + err * splat4(p.weight), 0.0f, 255.0f));
        }
    }
}

}  // namespace

void apply_floyd_steinberg_dither(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                                  const CancelFlag* cancel) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const auto buf = std::make_unique_for_overwrite<Rgbf[]>(n);
    advise_huge_pages(buf.get(), n * sizeof(Rgbf));
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i)
            for (int c = 0; c < 3; ++c) buf[i][c] = static_cast<float>(rgba[i * 4 + c]);
    }, cancel);

    // Row by row from the top, left to right. Pixel x of row y may go once row y - 1 has
    // passed pixel x + 2: then every push into the cells it reads and writes has been made,
    // in the order of the plain scan, and no later pixel of row y - 1 pushes into them. So
    // rows go side by side, each a little behind the one above, taken in order by the
    // threads; each row tells how far it has got every few pixels. Once the job is cancelled,
    // the rows not yet begun are passed over, each saying it is done, so no row waits on.
    constexpr int32_t kStep = 32;
    if (single_pool_thread() || w < 4 * kStep) {
        for (int32_t y = 0; y < h && !is_cancelled(cancel); ++y) dither_run(buf.get(), w, h, y, 0, w);
    } else {
        const auto done = std::make_unique<std::atomic<int32_t>[]>(static_cast<std::size_t>(h));
        take_in_order(h, [&](int64_t row) {
            const int32_t y = static_cast<int32_t>(row);
            if (is_cancelled(cancel)) {
                done[y].store(w, std::memory_order_release);
                return;
            }
            for (int32_t x = 0; x < w; x += kStep) {
                const int32_t end = std::min(w, x + kStep);
                if (y > 0) wait_until([&] { return done[y - 1].load(std::memory_order_acquire) >= std::min(w, end + 2); });
                dither_run(buf.get(), w, h, y, x, end);
                done[y].store(end, std::memory_order_release);
            }
        });
    }
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i)
            for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = trunc_byte(buf[i][c]);
    }, cancel);
}

SourceStepSettings source_step_settings(const GeometricScanSettings& s) noexcept {
    return {s.edge_mode, s.edge_outline_strength, s.edge_enhance, s.artistic_mode, s.use_artistic_dithering};
}

bool source_steps_active(const SourceStepSettings& s) noexcept {
    const bool outline = s.edge_mode != EdgeMode::None && clampf(s.edge_outline_strength, 0.0f, 2.0f) > 0.0f;
    const bool artistic = s.artistic_mode == ArtisticMode::LogoText || s.artistic_mode == ArtisticMode::Scene ||
                          s.artistic_mode == ArtisticMode::LineArt ||
                          (s.artistic_mode == ArtisticMode::Photo && s.use_artistic_dithering);
    return outline || s.edge_enhance > 0.0f || artistic;
}

std::vector<uint8_t> source_steps_on_copy(std::size_t width, std::size_t height, std::span<const uint8_t> in,
                                          const GeometricScanSettings& s, const CancelFlag* cancel) {
    // The edge map is gone before the copy is made: the two are never held together. The
    // outline copies the rows as it darkens them, on the pool.
    OutlinePlan plan = OutlinePlan::take();
    plan_edge_outline(width, height, in, s.edge_mode, s.edge_outline_strength, plan, cancel);
    if (is_cancelled(cancel)) {
        OutlinePlan::keep(std::move(plan));
        return {};
    }
    std::vector<uint8_t> out = plan.active ? bytes_for_writing(in.size()) : copy_for_writing(in);
    apply_outline_plan(plan, out, in, cancel);
    OutlinePlan::keep(std::move(plan));
    apply_edge_enhance(width, height, out, s, cancel);
    apply_artistic_mode(width, height, out, s, cancel);
    return out;
}

void apply_edge_outline(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        const GeometricScanSettings& s, const CancelFlag* cancel) {
    apply_edge_outline(width, height, rgba, s.edge_mode, s.edge_outline_strength, cancel);
}
void apply_edge_enhance(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        const GeometricScanSettings& s, const CancelFlag* cancel) {
    apply_edge_enhance(width, height, rgba, s.edge_enhance, cancel);
}
void apply_artistic_mode(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         const GeometricScanSettings& s, const CancelFlag* cancel) {
    apply_artistic_mode(width, height, rgba, s.artistic_mode, s.use_artistic_dithering, cancel);
}
}  // namespace tazu
