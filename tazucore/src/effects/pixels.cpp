#include "effects/pixels.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "effects/lanes.hpp"
#include "effects/map_passes.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// Number of values a w x h map must hold, 0 for non-positive sizes.
std::size_t area(int32_t width, int32_t height) noexcept {
    if (width < 1 || height < 1) return 0;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

int64_t clamp_pos(int64_t v, int64_t len) noexcept {
    return v < 0 ? 0 : (v > len - 1 ? len - 1 : v);
}

// Sum of the 2r+1 clamped samples centred on position 0 of a line of len values.
// Sample by sample while the window is no longer than the line; beyond that the
// repeated edge samples are multiplied so the cost stays O(len) for any radius.
template <typename Get>
float initial_window(Get get, int64_t len, int64_t r) {
    float sum = 0.0f;
    if (r < len) {
        for (int64_t k = -r; k <= r; ++k) sum += get(clamp_pos(k, len));
        return sum;
    }
    sum = get(0) * static_cast<float>(r + 1);
    for (int64_t k = 1; k < len; ++k) sum += get(k);
    sum += get(len - 1) * static_cast<float>(r - (len - 1));
    return sum;
}

// v[k] = v[k] / div for k < n.
inline void divide_lanes(float* v, int64_t n, float div) noexcept {
    const Lanes4 d = {div, div, div, div};
    int64_t k = 0;
    for (; k + 4 <= n; k += 4) store4(v + k, load4(v + k) / d);
    for (; k < n; ++k) v[k] = v[k] / div;
}

// dst[k] = scale(src[k]) for k < n, four at a time (src may be dst).
void apply_view(const MapScale& scale, const float* src, float* dst, int64_t n) noexcept {
    int64_t k = 0;
    if (scale.active()) {
        for (; k + 4 <= n; k += 4) store4(dst + k, clamp01_4(load4(src + k) / splat4(scale.peak)));
    }
    for (; k < n; ++k) dst[k] = scale(src[k]);
}

// (r/255, g/255, b/255) of `count` RGBA pixels into a pixel list, four pixels (twelve
// channels) at a time.
void bytes_to_pixels(const uint8_t* rgba, std::size_t count, Rgbf* pixels) noexcept {
    float* out = pixels->data();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* p = rgba + i * 4;
        const Ints4 a = {p[0], p[1], p[2], p[4]}, b = {p[5], p[6], p[8], p[9]}, c = {p[10], p[12], p[13], p[14]};
        float* o = out + i * 3;
        store4(o, to_float4(a) / splat4(255.0f));
        store4(o + 4, to_float4(b) / splat4(255.0f));
        store4(o + 8, to_float4(c) / splat4(255.0f));
    }
    for (; i < count; ++i) {
        const uint8_t* p = rgba + i * 4;
        pixels[i] = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    }
}

// The colour bytes of `count` RGBA pixels from a pixel list (unit_to_byte of each
// clamped channel); alpha stays.
void pixels_to_bytes(const Rgbf* pixels, std::size_t count, uint8_t* rgba) noexcept {
    const float* in = pixels->data();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const float* v = in + i * 3;
        const Ints4 a = unit_to_byte4(load4(v)), b = unit_to_byte4(load4(v + 4)), c = unit_to_byte4(load4(v + 8));
        uint8_t* p = rgba + i * 4;
        p[0] = uint8_t(a[0]), p[1] = uint8_t(a[1]), p[2] = uint8_t(a[2]);
        p[4] = uint8_t(a[3]), p[5] = uint8_t(b[0]), p[6] = uint8_t(b[1]);
        p[8] = uint8_t(b[2]), p[9] = uint8_t(b[3]), p[10] = uint8_t(c[0]);
        p[12] = uint8_t(c[1]), p[13] = uint8_t(c[2]), p[14] = uint8_t(c[3]);
    }
    for (; i < count; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = unit_to_byte(clamp01(pixels[i][c]));
}

// Where the row pass of a blur reads its rows: rows(y, count, scratch) gives `count`
// consecutive rows starting at y, either in place or built in `scratch` (8 rows' room).
struct PlainRows {
    static constexpr bool needs_scratch = false;
    const float* src;
    int64_t stride;
    const float* rows(int64_t y, int64_t, float*) const noexcept { return src + y * stride; }
    // Elements [e0, e1) of row y into out.
    void part(int64_t y, int64_t e0, int64_t e1, float* out) const noexcept {
        std::memcpy(out, src + y * stride + e0, static_cast<std::size_t>(e1 - e0) * sizeof(float));
    }
};

// A map read through its normalisation.
struct ScaledRows {
    static constexpr bool needs_scratch = true;
    const float* src;
    int64_t stride;
    MapScale scale;
    // Elements [e0, e1) from the start of row y, running on into the rows after it.
    void part(int64_t y, int64_t e0, int64_t e1, float* out) const noexcept {
        apply_view(scale, src + y * stride + e0, out, e1 - e0);
    }
    const float* rows(int64_t y, int64_t count, float* scratch) const noexcept {
        part(y, 0, count * stride, scratch);
        return scratch;
    }
};

// The luma map of an RGBA buffer (pixels past the buffer read as 0).
struct LumaRows {
    static constexpr bool needs_scratch = true;
    const uint8_t* rgba;
    std::size_t pixels;
    int64_t w;
    void part(int64_t y, int64_t e0, int64_t e1, float* out) const noexcept {
        const std::size_t first = static_cast<std::size_t>(y * w + e0);
        const std::size_t want = static_cast<std::size_t>(e1 - e0);
        const std::size_t have = first < pixels ? std::min(want, pixels - first) : 0;
        luma_of_bytes(rgba + first * 4, have, out);
        std::fill(out + have, out + want, 0.0f);
    }
    const float* rows(int64_t y, int64_t count, float* scratch) const noexcept {
        part(y, 0, count * w, scratch);
        return scratch;
    }
};

// What the column pass stores: emit(mean, at) for the value of element `at`, four lanes
// or one at a time.
struct StoreMean {
    Lanes4 operator()(Lanes4 mean, int64_t) const noexcept { return mean; }
    float operator()(float mean, int64_t) const noexcept { return mean; }
};

// The mean clamped to 0..1, as the pixel blurs store it.
struct StoreClamped {
    Lanes4 operator()(Lanes4 mean, int64_t) const noexcept { return clamp01_4(mean); }
    float operator()(float mean, int64_t) const noexcept { return clamp01(mean); }
};

// clamp01(|g2 - 0.95 g7| * 4) of the blurs with radii 2 and 7.
struct XdogDifference {
    Lanes4 operator()(Lanes4 g2, Lanes4 g7, int64_t) const noexcept {
        return clamp01_4(abs4(g2 - splat4(0.95f) * g7) * splat4(4.0f));
    }
    float operator()(float g2, float g7, int64_t) const noexcept { return clamp01(std::fabs(g2 - 0.95f * g7) * 4.0f); }
};

// max(a - 0.78 b, 0) with the blur being b and a read at the same place.
struct DetailAboveMean {
    const float* a;
    Lanes4 operator()(Lanes4 mean, int64_t at) const noexcept { return max0_4(load4(a + at) - splat4(0.78f) * mean); }
    float operator()(float mean, int64_t at) const noexcept { return std::max(a[at] - 0.78f * mean, 0.0f); }
};

inline float peak_of(Lanes4 v, float m) noexcept {
    for (int k = 0; k < 4; ++k)
        if (v[k] > m) m = v[k];
    return m;
}

// Running sums along one row of w pixels, C interleaved channels, each channel its own
// sum: add the entering sample, subtract the leaving one.
template <int C>
void row_sums(const float* src, float* __restrict dst, int64_t w, int64_t r) {
    for (int c = 0; c < C; ++c) {
        float sum = initial_window([&](int64_t i) { return src[i * C + c]; }, w, r);
        for (int64_t x = 0; x < w; ++x) {
            const int64_t enter = (x + r + 1 < w ? x + r + 1 : w - 1) * C + c;
            const int64_t leave = (x - r > 0 ? x - r : 0) * C + c;
            dst[x * C + c] = sum;
            sum += src[enter] - src[leave];
        }
    }
}

// t[k * 8 + g] = rows[g][k] for the eight rows g and k < n.
void interleave8_rows(const float* const* rows, int64_t n, float* t) noexcept {
    int64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4)
        for (int half = 0; half < 2; ++half) {
            const float* const* s = rows + 4 * half;
            __m128 r0 = _mm_loadu_ps(s[0] + k), r1 = _mm_loadu_ps(s[1] + k), r2 = _mm_loadu_ps(s[2] + k),
                   r3 = _mm_loadu_ps(s[3] + k);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float* d = t + k * 8 + 4 * half;
            _mm_storeu_ps(d, r0);
            _mm_storeu_ps(d + 8, r1);
            _mm_storeu_ps(d + 16, r2);
            _mm_storeu_ps(d + 24, r3);
        }
#endif
    for (; k < n; ++k)
        for (int g = 0; g < 8; ++g) t[k * 8 + g] = rows[g][k];
}

// The inverse: rows[g][k] = t[k * 8 + g].
void deinterleave8_rows(const float* t, int64_t n, float* const* rows) noexcept {
    int64_t k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= n; k += 4)
        for (int half = 0; half < 2; ++half) {
            const float* s = t + k * 8 + 4 * half;
            __m128 r0 = _mm_loadu_ps(s), r1 = _mm_loadu_ps(s + 8), r2 = _mm_loadu_ps(s + 16), r3 = _mm_loadu_ps(s + 24);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            float* const* d = rows + 4 * half;
            _mm_storeu_ps(d[0] + k, r0);
            _mm_storeu_ps(d[1] + k, r1);
            _mm_storeu_ps(d[2] + k, r2);
            _mm_storeu_ps(d[3] + k, r3);
        }
#endif
    for (; k < n; ++k)
        for (int g = 0; g < 8; ++g) rows[g][k] = t[k * 8 + g];
}

// The row sums of eight rows at once (one row a lane), channel c of pixels [x0, x1) of rows w
// pixels long, from the sums at x0 in `sums`: `in` holds the rows interleaved, its first
// element being that of pixel `from`. at(x, sums) sees the sums at each pixel before the
// step past it; `sums` ends as those at x1. The steps are row_sums' own.
template <int C, typename At>
void row_chain8(const float* in, int64_t from, int64_t w, int64_t r, int c, int64_t x0, int64_t x1,
                std::array<Lanes4, 2>& sums, const At& at) {
    auto step = [&](int64_t x, int64_t enter_px, int64_t leave_px) {
        const float* e = in + ((enter_px - from) * C + c) * 8;
        const float* l = in + ((leave_px - from) * C + c) * 8;
        at(x, sums);
        sums[0] += load4(e) - load4(l);
        sums[1] += load4(e + 4) - load4(l + 4);
    };
    // Clamped positions only near the ends: inside [lo, hi) both samples are in the row.
    const int64_t lo = std::min(r, w), hi = std::max(lo, w - r - 1);
    const int64_t a = std::clamp(lo, x0, x1), b = std::clamp(hi, x0, x1);
    int64_t x = x0;
    for (; x < a; ++x) step(x, std::min(x + r + 1, w - 1), 0);
    for (; x < b; ++x) step(x, x + r + 1, x - r);
    for (; x < x1; ++x) step(x, w - 1, std::max(x - r, int64_t{0}));
}

// The sums of the eight rows' initial windows (one row a lane) for channel c of rows w
// pixels long.
template <int C>
std::array<Lanes4, 2> initial_sums8(const float* const* rows, int64_t w, int64_t r, int c) {
    std::array<Lanes4, 2> sums;
    for (int g = 0; g < 8; ++g)
        sums[g / 4][g % 4] = initial_window([&](int64_t i) { return rows[g][i * C + c]; }, w, r);
    return sums;
}

// Row means of eight consecutive rows at once: the rows interleaved so that each step
// moves all eight running sums (one row a lane) with whole-vector loads, then back.
// `lanes` holds room for 2 x 8 x stride floats.
template <int C>
void row_means8(const float* src, float* dst, int64_t stride, int64_t w, int64_t r, float div, float* lanes) {
    float* in = lanes;
    float* out = lanes + 8 * stride;
    const float* rows[8];
    float* out_rows[8];
    for (int64_t g = 0; g < 8; ++g) {
        rows[g] = src + g * stride;
        out_rows[g] = dst + g * stride;
    }
    interleave8_rows(rows, stride, in);
    const Lanes4 d = splat4(div);
    for (int c = 0; c < C; ++c) {
        std::array<Lanes4, 2> sums = initial_sums8<C>(rows, w, r, c);
        row_chain8<C>(in, 0, w, r, c, 0, w, sums, [&](int64_t x, const std::array<Lanes4, 2>& v) {
            float* o = out + (x * C + c) * 8;
            store4(o, v[0] / d);
            store4(o + 4, v[1] / d);
        });
    }
    deinterleave8_rows(out, stride, out_rows);
}

// One step of four rows' running sums (one row a lane): store the sums at `at`, then add
// the entering and subtract the leaving samples.
inline void row_step4(const float* s, float* d, int64_t stride, int64_t at, int64_t enter, int64_t leave,
                      Lanes4& sum) noexcept {
    d[at] = sum[0];
    d[stride + at] = sum[1];
    d[2 * stride + at] = sum[2];
    d[3 * stride + at] = sum[3];
    const Lanes4 in = {s[enter], s[stride + enter], s[2 * stride + enter], s[3 * stride + enter]};
    const Lanes4 out = {s[leave], s[stride + leave], s[2 * stride + leave], s[3 * stride + leave]};
    sum += in - out;
}

// row_sums of four consecutive rows at once, one row a lane (the rows are independent).
template <int C>
void row_sums4(const float* src, float* __restrict dst, int64_t stride, int64_t w, int64_t r) {
    for (int c = 0; c < C; ++c) {
        Lanes4 sum;
        for (int g = 0; g < 4; ++g)
            sum[g] = initial_window([&](int64_t i) { return src[g * stride + i * C + c]; }, w, r);
        auto step = [&](int64_t x, int64_t enter_px, int64_t leave_px) {
            row_step4(src, dst, stride, x * C + c, enter_px * C + c, leave_px * C + c, sum);
        };
        const int64_t lo = std::min(r, w), hi = std::max(lo, w - r - 1);
        for (int64_t x = 0; x < lo; ++x) step(x, std::min(x + r + 1, w - 1), 0);
        for (int64_t x = lo; x < hi; ++x) step(x, x + r + 1, x - r);
        for (int64_t x = hi; x < w; ++x) step(x, w - 1, std::max(x - r, int64_t{0}));
    }
}

// The column pass of one strip: `lanes` adjacent floats (columns, all their channels)
// starting at element k0 of a row, for N blurs of the same image, over rows y0..y1-1.
// One running sum per blur and lane in `sums`, carried from one call to the next; each
// sum starts from its initial window when y0 is 0. row_of(j, y) points at the strip's first
// value in blur j's row-pass row y, and emit(means..., at) is stored for element `at` of
// the whole map. Gives the largest stored value (at least 0).
template <std::size_t N, typename RowOf, typename Emit>
float column_means(const RowOf& row_of, float* dst, const std::array<float*, N>& sums, int64_t k0, int64_t lanes,
                   int64_t stride, int64_t y0, int64_t y1, int64_t h, const std::array<int64_t, N>& r,
                   const std::array<float, N>& div, const Emit& emit) {
    if (y0 == 0)
        for (std::size_t j = 0; j < N; ++j)
            for (int64_t k = 0; k < lanes; ++k)
                sums[j][k] = initial_window([&](int64_t i) { return row_of(j, i)[k]; }, h, r[j]);
    auto emit_all = [&](const auto& mean, int64_t at) {
        if constexpr (N == 1) return emit(mean[0], at);
        else return emit(mean[0], mean[1], at);
    };
    Lanes4 peaks = splat4(0.0f);
    float peak = 0.0f;
    for (int64_t y = y0; y < y1; ++y) {
        std::array<const float*, N> enter, leave;
        for (std::size_t j = 0; j < N; ++j) {
            enter[j] = row_of(j, clamp_pos(y + r[j] + 1, h));
            leave[j] = row_of(j, clamp_pos(y - r[j], h));
        }
        const int64_t at = y * stride + k0;
        int64_t k = 0;
        for (; k + 4 <= lanes; k += 4) {
            std::array<Lanes4, N> mean;
            for (std::size_t j = 0; j < N; ++j) {
                const Lanes4 sum = load4(sums[j] + k);
                mean[j] = sum / splat4(div[j]);
                store4(sums[j] + k, sum + (load4(enter[j] + k) - load4(leave[j] + k)));
            }
            const Lanes4 v = emit_all(mean, at + k);
            store4(dst + at + k, v);
            peaks = v > peaks ? v : peaks;
        }
        for (; k < lanes; ++k) {
            std::array<float, N> mean;
            for (std::size_t j = 0; j < N; ++j) {
                mean[j] = sums[j][k] / div[j];
                sums[j][k] += enter[j][k] - leave[j][k];
            }
            const float v = emit_all(mean, at + k);
            dst[at + k] = v;
            if (v > peak) peak = v;
        }
    }
    return peak_of(peaks, peak);
}

// Scratch rows of the calling thread, kept for its later blurs: every row-pass task needs some,
// and fresh blocks of this size for each task scatter through the heap. Slot 0 or 1; the
// buffer is valid until the thread's next call for the same slot.
float* thread_scratch(int slot, std::size_t n) {
    struct Buffer {
        std::unique_ptr<float[]> data;
        std::size_t size = 0;
    };
    thread_local Buffer buffers[2];
    Buffer& b = buffers[slot];
    if (b.size < n) {
        b.data = std::make_unique_for_overwrite<float[]>(n);
        b.size = n;
    }
    return b.data.get();
}

// The row pass of `group` consecutive rows (8, 4 or 1) of blur j into out.
template <int C, typename Rows>
void pass_row_group(const Rows& source, int64_t y, int64_t group, float* out, int64_t stride, int64_t w,
                    int64_t r, float div) {
    float* scratch = Rows::needs_scratch ? thread_scratch(0, static_cast<std::size_t>(8 * stride)) : nullptr;
    const float* in = source.rows(y, group, scratch);
    if (group == 8) {
        row_means8<C>(in, out, stride, w, r, div, thread_scratch(1, static_cast<std::size_t>(16 * stride)));
        return;
    }
    if (group == 4) row_sums4<C>(in, out, stride, w, r);
    else row_sums<C>(in, out, w, r);
    divide_lanes(out, group * stride, div);
}

// Rows [y, end) in groups of eight where they fit (then four, then one), each group's rows
// consecutive in the buffer that row_at(y) points into.
template <typename Pass>
void each_row_group(int64_t y, int64_t end, int64_t room_to_wrap, const Pass& pass) {
    while (y < end) {
        const int64_t room = std::min(end - y, room_to_wrap > 0 ? room_to_wrap - y % room_to_wrap : end - y);
        const int64_t group = room >= 8 ? 8 : room >= 4 ? 4 : 1;
        pass(y, group);
        y += group;
    }
}

// Room for the rings of row means of one blur: two megabytes, four for pixels (three
// channels make rows three times as long).
template <int C>
constexpr int64_t kRingValues = (int64_t{1} << 19) * (C > 1 ? 2 : 1);

// n floats from the start of a cache line: values stored at every row by one thread share
// no line with another thread's.
struct LineAligned {
    std::unique_ptr<float[]> room;
    float* data;
    explicit LineAligned(std::size_t n) : room(std::make_unique_for_overwrite<float[]>(n + 16)) {
        const std::size_t skew = reinterpret_cast<uintptr_t>(room.get()) / sizeof(float) % 16;
        data = room.get() + (16 - skew) % 16;
    }
};

// The same means as ring_blurs on the pool, with the image cut into strips of columns that
// each thread keeps through both passes: a blur's column pass and the next blur's strip then
// run on the data their thread wrote, and only the row sums cross between threads.
//
// A chunk of rows at a time, in two steps. First, by groups of rows, each row's running sums
// are carried along the whole row, and only the sums where each strip begins are kept, with
// the source values either side of each strip's edge (an image blurred in place changes under
// the strips). Then, a strip a task, each strip carries those sums over its own columns into
// its own ring of row means, and slides its column sums down the chunk. The sums follow the
// plain scan step for step, so the values are the same.
template <int C, std::size_t N, typename Rows, typename Emit>
float strip_blurs(const Rows& source, float* dst, int64_t w, int64_t h, const std::array<int64_t, N>& r,
                  const std::array<float, N>& div, int64_t reach, int64_t strip_count, const Emit& emit) {
    const int64_t stride = w * C;
    const int64_t S = strip_count;
    // The strips' rings together hold as much as the ring form's.
    int64_t chunk = std::max<int64_t>(64, kRingValues<C> / (stride * int64_t{N}) / 8 * 8);
    int64_t ring = chunk + 2 * reach + 2;
    if (ring >= h) ring = chunk = h;
    const auto edge = [&](int64_t b) { return b * w / S; };  // first pixel of strip b
    int64_t widest = 0;
    for (int64_t b = 0; b < S; ++b) widest = std::max(widest, edge(b + 1) - edge(b));
    // Row pitch of a strip's ring, in whole cache lines.
    const int64_t pitch = (widest * C + 15) / 16 * 16;
    const int64_t halo = 2 * (reach + 1);  // pixels kept around each strip's left edge
    const int64_t halo_values = halo * C;
    constexpr int64_t kSums = int64_t{C} * int64_t{N};

    const LineAligned rings(static_cast<std::size_t>(S * N * ring * pitch));
    const LineAligned sums(static_cast<std::size_t>(S * N * pitch));
    const auto starts = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring * S * kSums));
    const auto halos = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring * S * halo_values));
    const auto peaks = std::make_unique<float[]>(static_cast<std::size_t>(S));
    const auto strip_ring = [&](int64_t b, std::size_t j) { return rings.data + (b * int64_t{N} + int64_t(j)) * ring * pitch; };
    const auto start_at = [&](int64_t y, int64_t b) { return starts.get() + ((y % ring) * S + b) * kSums; };
    const auto halo_at = [&](int64_t y, int64_t b) { return halos.get() + ((y % ring) * S + b) * halo_values; };

    // Step one for rows [y, y + count), count <= 8: the sums at each strip's first pixel and
    // the values around each strip's edge.
    const auto starts_of = [&](int64_t y, int64_t count) {
        float* scratch = Rows::needs_scratch ? thread_scratch(0, static_cast<std::size_t>(8 * stride)) : nullptr;
        const float* in = source.rows(y, count, scratch);
        const float* row[8];
        for (int64_t g = 0; g < 8; ++g) row[g] = in + std::min(g, count - 1) * stride;
        float* lanes = thread_scratch(1, static_cast<std::size_t>(8 * stride));
        interleave8_rows(row, stride, lanes);
        for (int64_t g = 0; g < count; ++g)
            for (int64_t b = 0; b < S; ++b) {
                const int64_t p0 = std::max<int64_t>(edge(b) - (reach + 1), 0), p1 = std::min(edge(b) + reach + 1, w);
                std::memcpy(halo_at(y + g, b) + (p0 - (edge(b) - (reach + 1))) * C, row[g] + p0 * C,
                            static_cast<std::size_t>((p1 - p0) * C) * sizeof(float));
            }
        for (std::size_t j = 0; j < N; ++j)
            for (int c = 0; c < C; ++c) {
                std::array<Lanes4, 2> sums = initial_sums8<C>(row, w, r[j], c);
                for (int64_t b = 0; b < S; ++b) {
                    for (int64_t g = 0; g < count; ++g) start_at(y + g, b)[j * C + c] = sums[g / 4][g % 4];
                    if (b + 1 < S) row_chain8<C>(lanes, 0, w, r[j], c, edge(b), edge(b + 1), sums, [](int64_t, auto&) {});
                }
            }
    };

    // Step two for strip b over rows [y, y + count), count <= 8: its row means into its ring.
    const auto strip_rows = [&](int64_t b, int64_t y, int64_t count) {
        const int64_t x0 = edge(b), x1 = edge(b + 1);
        const int64_t lo = std::max<int64_t>(x0 - reach, 0), hi = std::min(x1 + reach + 1, w);
        const int64_t span = (hi - lo) * C, own = (x1 - x0) * C;
        float* gathered = thread_scratch(0, static_cast<std::size_t>(8 * (span + own)));
        float* means = gathered + 8 * span;
        float* lanes = thread_scratch(1, static_cast<std::size_t>(8 * span));
        const float* row[8];
        for (int64_t g = 0; g < count; ++g) {
            float* out = gathered + g * span;
            const float* left = halo_at(y + g, b) + (lo - (x0 - (reach + 1))) * C;
            std::memcpy(out, left, static_cast<std::size_t>((x0 - lo) * C) * sizeof(float));
            source.part(y + g, x0 * C, x1 * C, out + (x0 - lo) * C);
            if (hi > x1) {
                const float* right = halo_at(y + g, b + 1) + (reach + 1) * C;  // pixel x1 of the next edge's halo
                std::memcpy(out + (x1 - lo) * C, right, static_cast<std::size_t>((hi - x1) * C) * sizeof(float));
            }
            row[g] = out;
        }
        for (int64_t g = count; g < 8; ++g) row[g] = row[count - 1];
        interleave8_rows(row, span, lanes);
        for (std::size_t j = 0; j < N; ++j) {
            const Lanes4 d = splat4(div[j]);
            for (int c = 0; c < C; ++c) {
                std::array<Lanes4, 2> sums;
                for (int g = 0; g < 8; ++g) sums[g / 4][g % 4] = start_at(y + std::min<int64_t>(g, count - 1), b)[j * C + c];
                row_chain8<C>(lanes, lo, w, r[j], c, x0, x1, sums, [&](int64_t x, const std::array<Lanes4, 2>& v) {
                    float* o = means + ((x - x0) * C + c) * 8;
                    store4(o, v[0] / d);
                    store4(o + 4, v[1] / d);
                });
            }
            float* out_rows[8];
            float* const ring_j = strip_ring(b, j);
            for (int64_t g = 0; g < 8; ++g)
                out_rows[g] = g < count ? ring_j + ((y + g) % ring) * pitch : gathered + g * span;
            deinterleave8_rows(means, own, out_rows);
        }
    };

    int64_t passed = 0;
    for (int64_t y0 = 0; y0 < h; y0 += chunk) {
        const int64_t y1 = std::min(h, y0 + chunk), need = std::min(h, y1 + reach + 1);
        const int64_t groups = (need - passed + 7) / 8;
        parallel_blocks<int64_t>(groups, 1, [&](int64_t g0, int64_t g1) {
            for (int64_t g = g0; g < g1; ++g) {
                const int64_t y = passed + 8 * g;
                starts_of(y, std::min<int64_t>(8, need - y));
            }
        });
        // The partitioner hands each strip to the thread that had it last, so that a strip's
        // columns stay with one thread chunk after chunk and blur after blur. One a calling
        // thread: loops running at once must not share one.
        thread_local tbb::affinity_partitioner strip_affinity;
        tbb::this_task_arena::isolate([&] {
            tbb::parallel_for(
                tbb::blocked_range<int64_t>(0, S, 1),
                [&](const tbb::blocked_range<int64_t>& range) {
                    for (int64_t b = range.begin(); b != range.end(); ++b) {
                        for (int64_t y = passed; y < need; y += 8) strip_rows(b, y, std::min<int64_t>(8, need - y));
                        const int64_t k0 = edge(b) * C, lanes = (edge(b + 1) - edge(b)) * C;
                        std::array<float*, N> strip_sums;
                        for (std::size_t j = 0; j < N; ++j) strip_sums[j] = sums.data + (b * int64_t{N} + int64_t(j)) * pitch;
                        const auto row_of = [&](std::size_t j, int64_t y) -> const float* {
                            return strip_ring(b, j) + (y % ring) * pitch;
                        };
                        peaks[b] = std::max(peaks[b], column_means<N>(row_of, dst, strip_sums, k0, lanes, stride, y0,
                                                                      y1, h, r, div, emit));
                    }
                },
                strip_affinity);
        });
        passed = need;
    }
    return *std::max_element(peaks.get(), peaks.get() + S);
}

// Separable running-sum means of a w x h image of C-channel pixels with N radii, the N
// means of each element combined by `emit` into dst. Each line's sum runs in the same
// order as a plain left-to-right (top-to-bottom) scan, so every form gives the same
// values. dst may be the buffer the source rows are read from. Gives the largest stored
// value (at least 0).
//
// The rows are passed a chunk at a time into a ring that holds the chunk and the column
// windows either side of it, and the columns slide down chunk by chunk, so no image-sized
// scratch is made; a row is written only after the row pass that reads it.
//
// Pooled, each chunk's row pass is spread over the pool a group of rows a task and then its
// column pass a strip of columns a task, each strip's sums carried down from the chunk
// above: row sums run along whole rows and column sums down whole columns, so the two
// passes split the image the two ways, and no task ever waits for another. Chunks are as
// tall as two megabytes of ring allow (four for pixels): few regions, and rings small enough to stay in the
// threads' caches between the two passes.
template <int C, std::size_t N, typename Rows, typename Emit>
float ring_blurs(const Rows& source, float* dst, int64_t w, int64_t h, const std::array<int64_t, N>& r,
                 const std::array<float, N>& div, int64_t reach, bool pooled, const Emit& emit) {
    const int64_t stride = w * C;
    int64_t chunk = pooled ? std::max<int64_t>(64, kRingValues<C> / (stride * int64_t{N}) / 8 * 8)
                           : std::clamp<int64_t>((h / 16 + 7) / 8 * 8, 64, 512);
    int64_t ring = chunk + 2 * reach + 2;  // the chunk, the windows either side and one spare row
    if (ring >= h) ring = chunk = h;
    std::array<std::unique_ptr<float[]>, N> rings;
    for (std::size_t j = 0; j < N; ++j)
        rings[j] = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(ring * stride));
    // Narrower strips on the pool, so that they share out evenly among the threads.
    const int64_t kStrip = pooled ? 32 : 128;
    const int64_t strips = (stride + kStrip - 1) / kStrip;
    const LineAligned sums(static_cast<std::size_t>(N * strips * kStrip));
    const auto strip_peaks = std::make_unique<float[]>(static_cast<std::size_t>(strips));
    std::vector<std::pair<int64_t, int64_t>> groups;
    int64_t passed = 0;
    for (int64_t y0 = 0; y0 < h; y0 += chunk) {
        const int64_t y1 = std::min(h, y0 + chunk), need = std::min(h, y1 + reach + 1);
        const auto pass_group = [&](int64_t y, int64_t group) {
            for (std::size_t j = 0; j < N; ++j)
                pass_row_group<C>(source, y, group, rings[j].get() + (y % ring) * stride, stride, w, r[j], div[j]);
        };
        if (pooled) {
            groups.clear();
            each_row_group(passed, need, ring, [&](int64_t y, int64_t group) { groups.emplace_back(y, group); });
            parallel_blocks<std::size_t>(groups.size(), 1, [&](std::size_t g0, std::size_t g1) {
                for (std::size_t g = g0; g < g1; ++g) pass_group(groups[g].first, groups[g].second);
            });
        } else {
            each_row_group(passed, need, ring, pass_group);
        }
        passed = need;
        const auto columns = [&](int64_t b) {
            const int64_t k0 = b * kStrip;
            std::array<float*, N> strip_sums;
            for (std::size_t j = 0; j < N; ++j) strip_sums[j] = sums.data + (j * strips + b) * kStrip;
            const auto row_of = [&](std::size_t j, int64_t y) -> const float* {
                return rings[j].get() + (y % ring) * stride + k0;
            };
            strip_peaks[b] = std::max(strip_peaks[b], column_means<N>(row_of, dst, strip_sums, k0,
                                                                      std::min(stride - k0, kStrip), stride, y0, y1,
                                                                      h, r, div, emit));
        };
        if (pooled) {
            parallel_blocks<int64_t>(strips, 1, [&](int64_t b0, int64_t b1) {
                for (int64_t b = b0; b < b1; ++b) columns(b);
            });
        } else {
            for (int64_t b = 0; b < strips; ++b) columns(b);
        }
    }
    // The largest value is the same whichever order the strips' peaks are taken in.
    return *std::max_element(strip_peaks.get(), strip_peaks.get() + strips);
}

template <int C, std::size_t N, typename Rows, typename Emit>
float box_blurs(const Rows& source, float* dst, int64_t w, int64_t h, const std::array<int64_t, N>& r,
                const Emit& emit) {
    std::array<float, N> div;
    int64_t reach = 0;
    for (std::size_t j = 0; j < N; ++j) {
        div[j] = static_cast<float>(2 * r[j] + 1);
        reach = std::max(reach, r[j]);
    }
    // Small images are not worth a region of the pool.
    const bool pooled = !single_pool_thread() && w * h >= 65536;
    // Two strips a thread, none narrower than its halo; wide radii keep the ring form.
    const int64_t strips = std::min<int64_t>(2 * tbb::this_task_arena::max_concurrency(), w / 16);
    if (pooled && reach <= 32 && strips >= 2)
        return strip_blurs<C, N>(source, dst, w, h, r, div, reach, strips, emit);
    return ring_blurs<C, N>(source, dst, w, h, r, div, reach, pooled, emit);
}

template <int C, typename Rows, typename Emit = StoreMean>
float box_blur_channels(const Rows& source, float* dst, int64_t w, int64_t h, int64_t r, const Emit& emit = {}) {
    return box_blurs<C, 1>(source, dst, w, h, std::array<int64_t, 1>{r}, emit);
}

template <int C>
void blur_plain(const float* src, float* dst, int64_t w, int64_t h, int64_t r) {
    box_blur_channels<C>(PlainRows{src, w * C}, dst, w, h, r);
}

// Sobel gradient at (x, y) of a w x h map, neighbours clamped into it.
inline void sobel_at(std::span<const float> map, int32_t w, int32_t h, int32_t x, int32_t y, float& gx,
                     float& gy) noexcept {
    auto p = [&](int32_t dx, int32_t dy) { return sample_map(map, w, h, x + dx, y + dy); };
    gx = p(1, -1) - p(-1, -1) + 2.0f * p(1, 0) - 2.0f * p(-1, 0) + p(1, 1) - p(-1, 1);
    // Paired differences so that a flat neighbourhood gives exactly 0.
    gy = (p(-1, 1) - p(-1, -1)) + 2.0f * (p(0, 1) - p(0, -1)) + (p(1, 1) - p(1, -1));
}

inline uint8_t sobel_direction(float gx, float gy) noexcept {
    const float a = std::fabs(std::atan2(gy, gx)) * 57.29578f;
    if (a < 22.5f || a >= 157.5f) return 0;
    if (a < 67.5f) return 1;
    if (a < 112.5f) return 2;
    return 3;
}

// outline_emphasis of a full map held in `map` (read through `scale`), in place: the
// result lands in `map`, still to be scaled by the returned scale.
MapScale emphasise(MapBuffer& map, MapScale scale, int32_t w, int32_t h) {
    float* m = map.data();
    box_blur_channels<1>(ScaledRows{m, w, scale}, m, w, h, 2);
    const float detail_peak = box_blur_channels<1>(PlainRows{m, w}, m, w, h, 6, DetailAboveMean{m});
    return MapScale{box_blur_channels<1>(ScaledRows{m, w, MapScale{detail_peak}}, m, w, h, 1)};
}

}  // namespace

float map_peak(std::span<const float> map) {
    return tbb::this_task_arena::isolate([&] {
        return tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, map.size(), 16384), 0.0f,
            [&](const tbb::blocked_range<std::size_t>& r, float m) {
                for (std::size_t i = r.begin(); i != r.end(); ++i)
                    if (map[i] > m) m = map[i];
                return m;
            },
            [](float a, float b) { return b > a ? b : a; });
    });
}

void scale_map(std::span<float> map, MapScale scale) {
    if (!scale.active()) return;
    parallel_pixels(map.size(), [&](std::size_t i0, std::size_t i1) {
        apply_view(scale, map.data() + i0, map.data() + i0, static_cast<int64_t>(i1 - i0));
    });
}

void box_blur_into(std::span<const float> src, std::span<float> dst, int32_t width, int32_t height,
                   int32_t radius) {
    blur_plain<1>(src.data(), dst.data(), width, height, radius);
}

float pixel_luma_byte(const uint8_t* p) noexcept { return luma(pack_rgb(p[0], p[1], p[2])) / 255.0f; }

// luma(r, g, b) / 255 of `count` RGBA pixels into out, four at a time: the products
// summed left to right as luma does.
void luma_of_bytes(const uint8_t* rgba, std::size_t count, float* out) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Ints4 px;
        std::memcpy(&px, rgba + i * 4, sizeof px);
        const Lanes4 r = to_float4(px & 0xff), g = to_float4((px >> 8) & 0xff), b = to_float4((px >> 16) & 0xff);
        store4(out + i, (splat4(0.299f) * r + splat4(0.587f) * g + splat4(0.114f) * b) / splat4(255.0f));
    }
    for (; i < count; ++i) out[i] = pixel_luma_byte(rgba + i * 4);
}


void luma_blur_into(std::span<const uint8_t> rgba, std::span<float> dst, int32_t w, int32_t h, int32_t radius) {
    box_blur_channels<1>(LumaRows{rgba.data(), rgba.size() / 4, w}, dst.data(), w, h, radius);
}

void luma_map_into(std::span<const uint8_t> rgba, std::span<float> dst) {
    const std::size_t m = std::min(rgba.size() / 4, dst.size());
    parallel_pixels(dst.size(), [&](std::size_t i0, std::size_t i1) {
        const std::size_t have = i0 < m ? std::min(i1, m) - i0 : 0;
        luma_of_bytes(rgba.data() + i0 * 4, have, dst.data() + i0);
        std::fill(dst.data() + i0 + have, dst.data() + i1, 0.0f);
    });
}

EdgeStrength edge_strength(int32_t w, int32_t h, std::span<const uint8_t> rgba, EdgeMode mode) {
    const std::size_t n = area(w, h);
    // One map carries the whole chain, each blur written over its own input; only the
    // Sobel and Laplacian forms, which read neighbours of what they replace, take more.
    MapBuffer raw(n);
    box_blur_channels<1>(LumaRows{rgba.data(), rgba.size() / 4, w}, raw.data(), w, h, 2);
    float peak = 0.0f;
    if (mode == EdgeMode::Sobel) {
        // B1 into its own map, B3 over B; combined magnitudes into a third, then suppression into raw.
        MapBuffer b1(n), combined(n);
        box_blur_into(raw.span(), b1.span(), w, h, 1);
        box_blur_channels<1>(PlainRows{raw.data(), w}, raw.data(), w, h, 3);
        const MapBuffer& b3 = raw;
        const auto dir = std::make_unique_for_overwrite<uint8_t[]>(n);
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * w + x;
                    float gx1, gy1, gx3, gy3;
                    sobel_at(b1.span(), w, h, x, y, gx1, gy1);
                    sobel_at(b3.span(), w, h, x, y, gx3, gy3);
                    dir[i] = sobel_direction(gx1, gy1);
                    combined[i] = 0.68f * std::sqrt(gx1 * gx1 + gy1 * gy1) + 0.32f * std::sqrt(gx3 * gx3 + gy3 * gy3);
                }
        });
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * w + x;
                    int32_t ax, ay, bx, by;
                    switch (dir[i]) {
                        case 0: ax = -1, ay = 0, bx = 1, by = 0; break;
                        case 1: ax = -1, ay = -1, bx = 1, by = 1; break;
                        case 2: ax = 0, ay = -1, bx = 0, by = 1; break;
                        default: ax = 1, ay = -1, bx = -1, by = 1; break;
                    }
                    const float v = combined[i];
                    const float na = sample_map(combined.span(), w, h, x + ax, y + ay);
                    const float nb = sample_map(combined.span(), w, h, x + bx, y + by);
                    raw[i] = (v >= na && v >= nb) ? v : 0.0f;
                }
        });
    } else if (mode == EdgeMode::XDoG) {
        // G2 and G7 side by side, straight into their difference.
        peak = box_blurs<1, 2>(PlainRows{raw.data(), w}, raw.data(), w, h, std::array<int64_t, 2>{2, 7},
                               XdogDifference{});
    } else {
        MapBuffer lap(n);
        const MapBuffer& B = raw;
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    auto p = [&](int32_t dx, int32_t dy) { return sample_map(B.span(), w, h, x + dx, y + dy); };
                    // 8p minus the eight neighbours, summed as differences so a flat
                    // neighbourhood gives exactly 0.
                    const float c = p(0, 0);
                    const float v = (c - p(-1, -1)) + (c - p(0, -1)) + (c - p(1, -1)) + (c - p(-1, 0)) +
                                    (c - p(1, 0)) + (c - p(-1, 1)) + (c - p(0, 1)) + (c - p(1, 1));
                    lap[static_cast<std::size_t>(y) * w + x] = std::fabs(v);
                }
        });
        raw = std::move(lap);
    }
    if (mode != EdgeMode::XDoG) peak = map_peak(raw.span());
    const MapScale scale = emphasise(raw, MapScale{peak}, w, h);
    return EdgeStrength{std::move(raw), scale};
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only a hint
}

std::vector<uint8_t> bytes_for_writing(std::size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    advise_huge_pages(out.data(), n);
    out.resize(n);
    return out;
}

std::vector<uint8_t> copy_for_writing(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out = bytes_for_writing(bytes.size());
    // The bytes of an image stage's input sit in the caches of the threads that wrote them:
    // each thread copies a part.
    parallel_blocks<std::size_t>(bytes.size(), std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
        std::memcpy(out.data() + i0, bytes.data() + i0, i1 - i0);
    });
    return out;
}

bool rgba_size_ok(std::size_t width, std::size_t height, std::size_t buffer_len) noexcept {
    if (width == 0 || height == 0) return false;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    if (width > max / height) return false;
    const std::size_t n = width * height;
    if (n > max / 4) return false;
    return n * 4 <= buffer_len;
}

bool rgba_dims(std::size_t width, std::size_t height, std::size_t buffer_len, int32_t& w,
               int32_t& h) noexcept {
    constexpr std::size_t lim = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    if (!rgba_size_ok(width, height, buffer_len) || width > lim || height > lim) return false;
    w = static_cast<int32_t>(width);
    h = static_cast<int32_t>(height);
    return true;
}

void rgba_row_to_pixels(const uint8_t* rgba, std::size_t count, Rgbf* pixels) noexcept {
    bytes_to_pixels(rgba, count, pixels);
}

void pixels_row_to_rgba(const Rgbf* pixels, std::size_t count, uint8_t* rgba) noexcept {
    pixels_to_bytes(pixels, count, rgba);
}

PixelList rgba_to_pixels(std::span<const uint8_t> rgba, std::size_t count) {
    const std::size_t n = std::min(rgba.size() / 4, count);
    PixelList out(n);
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) { bytes_to_pixels(rgba.data() + i0 * 4, i1 - i0, out.data() + i0); });
    return out;
}

void write_pixels_to_rgba(std::span<uint8_t> rgba, std::span<const Rgbf> pixels) {
    const std::size_t n = std::min(rgba.size() / 4, pixels.size());
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) { pixels_to_bytes(pixels.data() + i0, i1 - i0, rgba.data() + i0 * 4); });
}

FloatMap luma_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba) {
    FloatMap out(area(width, height));
    luma_map_into(rgba, out);
    return out;
}

FloatMap box_blur(std::span<const float> map, int32_t width, int32_t height, int32_t radius) {
    const std::size_t n = area(width, height);
    if (map.empty() || n == 0) return {};
    // Too short for its size: nothing sensible to blur, hand it back as it is.
    if (radius <= 0 || map.size() < n) return FloatMap(map.begin(), map.end());
    FloatMap out(n);
    blur_plain<1>(map.data(), out.data(), width, height, radius);
    return out;
}

PixelList blur_pixels_box(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius) {
    const std::size_t n = area(width, height);
    if (radius <= 0 || pixels.empty() || n == 0 || pixels.size() < n)
        return PixelList(pixels.begin(), pixels.end());
    // The pixel list is blurred as one run of floats, three to a pixel.
    static_assert(sizeof(Rgbf) == 3 * sizeof(float));
    PixelList out(n);
    box_blur_channels<3>(PlainRows{pixels.data()->data(), int64_t{width} * 3}, out.data()->data(), width, height,
                         radius, StoreClamped{});
    return out;
}

PixelList blur_pixels_gaussian(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                               int32_t radius) {
    if (radius <= 0 || pixels.empty()) return PixelList(pixels.begin(), pixels.end());
    PixelList a = blur_pixels_box(pixels, width, height, radius);
    PixelList b = blur_pixels_box(a, width, height, radius / 2 + 1);
    return blur_pixels_box(b, width, height, radius);
}

PixelList blur_pixels_bilateral(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                                int32_t radius, float strength, const CancelFlag* cancel) {
    const std::size_t n = area(width, height);
    if (n == 0 || pixels.size() < n) return PixelList(pixels.begin(), pixels.end());
    const int32_t R = std::clamp(radius, 1, 3);
    const float spatial_den = 2.0f * static_cast<float>(R * R);
    // NaN strength acts as 0; an infinite one saturates the range sigma.
    const float s = std::isnan(strength) ? 0.0f : strength;
    const float sigma = std::max(0.22f * s + 0.08f, 0.01f);
    const float range_den = 2.0f * sigma * sigma;

    // exp of the spatial term per offset, in the same (rows outer) order as the loop.
    std::vector<float> spatial;
    for (int32_t dy = -R; dy <= R; ++dy)
        for (int32_t dx = -R; dx <= R; ++dx)
            spatial.push_back(std::exp(-static_cast<float>(dx * dx + dy * dy) / spatial_den));

    PixelList out(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(n));
    std::atomic<bool> stopped{false};
    parallel_rows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            if (is_cancelled(cancel)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            for (int32_t x = 0; x < width; ++x) {
                const Rgbf& p = pixels[static_cast<std::size_t>(y) * width + x];
                float wsum = 0.0f, r = 0.0f, g = 0.0f, b = 0.0f;
                std::size_t t = 0;
                for (int32_t dy = -R; dy <= R; ++dy) {
                    for (int32_t dx = -R; dx <= R; ++dx, ++t) {
                        const Rgbf& q = pixels[pixel_index(width, height, x + dx, y + dy)];
                        const float d = rgb_distance(p, q);
                        const float wgt = spatial[t] * std::exp(-(d * d) / range_den);
                        wsum += wgt;
                        r += wgt * q[0];
                        g += wgt * q[1];
                        b += wgt * q[2];
                    }
                }
                if (wsum > 0.0f)
                    out[static_cast<std::size_t>(y) * width + x] = {r / wsum, g / wsum, b / wsum};
            }
        }
    });
    if (stopped.load()) return PixelList(pixels.begin(), pixels.end());
    return out;
}

int32_t strength_to_radius(float strength, int32_t maximum) noexcept {
    if (maximum < 1) return 1;
    const int32_t r = round_sat<int32_t>(clamp01(strength) * static_cast<float>(maximum));
    return std::clamp(r, 1, maximum);
}

void normalize_map(FloatMap& map) noexcept { scale_map(map, MapScale{map_peak(map)}); }

SobelResult sobel_mag_dir(std::span<const float> map, int32_t width, int32_t height) {
    const std::size_t n = area(width, height);
    SobelResult res;
    if (n == 0 || map.size() < n) return res;
    res.magnitude.resize(n);
    res.direction.resize(n);
    parallel_rows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < width; ++x) {
                float gx, gy;
                sobel_at(map, width, height, x, y, gx, gy);
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                res.magnitude[i] = std::sqrt(gx * gx + gy * gy);
                res.direction[i] = sobel_direction(gx, gy);
            }
    });
    return res;
}

FloatMap outline_emphasis(std::span<const float> map, int32_t width, int32_t height) {
    const std::size_t n = area(width, height);
    if (map.empty() || n == 0) return {};
    if (map.size() < n) {
        // Every blur hands a short map back unchanged.
        FloatMap d(map.size());
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::max(map[i] - 0.78f * map[i], 0.0f);
        normalize_map(d);
        normalize_map(d);
        return d;
    }
    MapBuffer raw(n);
    std::copy_n(map.data(), n, raw.data());
    const MapScale scale = emphasise(raw, MapScale{}, width, height);
    FloatMap out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = scale(raw[i]);
    return out;
}

FloatMap edge_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                       EdgeMode mode) {
    const std::size_t n = area(width, height);
    if (n == 0) return {};
    const EdgeStrength e = edge_strength(width, height, rgba, mode);
    FloatMap out(n);
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) out[i] = e.scale(e.unscaled[i]);
    });
    return out;
}

namespace {

// std::max(acc, q) for dilation, std::min(acc, q) for erosion.
template <bool Dilate>
inline float take(float acc, float q) noexcept {
    return Dilate ? std::max(acc, q) : std::min(acc, q);
}
template <bool Dilate>
inline Lanes4 take(Lanes4 acc, Lanes4 q) noexcept {
    return Dilate ? (acc < q ? q : acc) : (q < acc ? q : acc);
}

// One output row of the diamond pass: the offsets taken in the order of a pixel-by-pixel
// scan (rows outer, columns inner), each over the whole row, so every value sees the same
// sequence of max (or min) steps.
template <bool Dilate>
void morphology_row(std::span<const Rgbf> pixels, int64_t w, int32_t h, int32_t y, int32_t b, float* acc) {
    std::fill(acc, acc + 3 * w, Dilate ? 0.0f : 1.0f);
    for (int32_t dy = -b; dy <= b; ++dy) {
        const float* row = pixels[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1)) * w].data();
        const int64_t span = b - std::abs(dy);
        for (int64_t dx = -span; dx <= span; ++dx) {
            // Pixels whose x + dx lies in the row read it shifted by dx; the others clamp.
            const int64_t lo = std::clamp<int64_t>(-dx, 0, w), hi = std::clamp<int64_t>(w - dx, lo, w);
            for (int64_t x = 0; x < lo; ++x)
                for (int c = 0; c < 3; ++c) acc[3 * x + c] = take<Dilate>(acc[3 * x + c], row[c]);
            int64_t k = 3 * lo;
            for (; k + 4 <= 3 * hi; k += 4) store4(acc + k, take<Dilate>(load4(acc + k), load4(row + k + 3 * dx)));
            for (; k < 3 * hi; ++k) acc[k] = take<Dilate>(acc[k], row[k + 3 * dx]);
            for (int64_t x = hi; x < w; ++x)
                for (int c = 0; c < 3; ++c) acc[3 * x + c] = take<Dilate>(acc[3 * x + c], row[3 * (w - 1) + c]);
        }
    }
}

}  // namespace

PixelList morphology_pass(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius, bool dilate) {
    const std::size_t n = area(width, height);
    if (n == 0 || pixels.size() < n) return PixelList(pixels.begin(), pixels.end());
    // Past (w-1)+(h-1) the diamond already covers the whole image from every pixel.
    const int64_t reach = static_cast<int64_t>(width - 1) + (height - 1);
    const int32_t b = static_cast<int32_t>(std::clamp<int64_t>(radius, 0, reach));
    PixelList out(n);
    parallel_rows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            float* acc = out[static_cast<std::size_t>(y) * width].data();
            if (dilate) morphology_row<true>(pixels, width, height, y, b, acc);
            else morphology_row<false>(pixels, width, height, y, b, acc);
        }
    });
    return out;
}

namespace {

// pseudo_noise_2d before its division: an integer 0..65535.
inline int32_t noise_bits(uint32_t x, uint32_t y, uint32_t seed) noexcept {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 362437u;
    h = h ^ (h >> 13);
    h = h * 1274126177u;
    return static_cast<int32_t>((h & 0xFFFFu) ^ (h >> 16));
}

}  // namespace

void noise_row(std::span<Rgbf> row, uint32_t y, float strength, bool film_grain) noexcept {
    // Keep the offsets finite: NaN acts as 0, infinities saturate.
    float s = std::isnan(strength) ? 0.0f : strength;
    s = clampf(s, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    const float amp = (film_grain ? 0.12f : 0.18f) * s;
    static constexpr uint32_t seeds[3] = {11, 23, 37};
    // The hashes of the row first, then each channel offset by (2 hash/65535 - 1) * amp.
    thread_local std::vector<int32_t> bits;
    bits.resize(3 * row.size());
    for (std::size_t x = 0; x < row.size(); ++x) {
        const uint32_t ux = static_cast<uint32_t>(x);
        for (int c = 0; c < 3; ++c)
            bits[3 * x + c] = film_grain ? (c == 0 ? noise_bits(ux, y, 17) : bits[3 * x]) : noise_bits(ux, y, seeds[c]);
    }
    float* p = row.data()->data();
    std::size_t k = 0;
    for (; k + 4 <= bits.size(); k += 4) {
        Ints4 b;
        std::memcpy(&b, bits.data() + k, sizeof b);
        const Lanes4 off = (splat4(2.0f) * (to_float4(b) / splat4(65535.0f)) - splat4(1.0f)) * splat4(amp);
        store4(p + k, clamp01_4(load4(p + k) + off));
    }
    for (; k < bits.size(); ++k) {
        const float off = (2.0f * (static_cast<float>(bits[k]) / 65535.0f) - 1.0f) * amp;
        p[k] = clamp01(p[k] + off);
    }
}

void apply_noise(std::span<Rgbf> pixels, int32_t width, int32_t height, float strength,
                 bool film_grain) noexcept {
    const std::size_t n = std::min(area(width, height), pixels.size());
    if (n == 0) return;
    // Pixel i sits at (i % width, i / width); the first n are changed, row by row.
    const std::size_t w = static_cast<std::size_t>(width);
    const int32_t rows = static_cast<int32_t>((n + w - 1) / w);
    parallel_rows(rows, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const std::size_t first = static_cast<std::size_t>(y) * w;
            noise_row(pixels.subspan(first, std::min(w, n - first)), static_cast<uint32_t>(y), strength, film_grain);
        }
    });
}

float pseudo_noise_2d(uint32_t x, uint32_t y, uint32_t seed) noexcept {
    return static_cast<float>(noise_bits(x, y, seed)) / 65535.0f;
}

}  // namespace tazu
