// Dithering of an 8-bit image onto a fixed palette: nearest colour, ordered Bayer,
// error diffusion with the published kernels, and threshold noise.
#include <algorithm>
#include <cmath>
#include <limits>

#include "effects/dither.hpp"
#include "effects/pixels.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// Nearest palette colour by squared RGB distance (first of equal wins), with a
// direct-mapped cache: images repeat colours a lot, and the answer depends on the
// colour alone, so the cache cannot change results.
class NearestColor {
public:
    // The palette span is kept, not copied, so the palette must outlive this object; every slot
    // starts with the key kEmpty.
    explicit NearestColor(std::span<const Rgb8> palette)
        : palette_(palette), keys_(kSlots, kEmpty), values_(kSlots, 0) {}

    // Returns the index of the nearest palette entry, checking the cache slot before scanning the
    // whole palette.
    uint16_t operator()(const Rgb8& c) {
        // Packs the three channels into a 24-bit key, e.g. (255, 0, 0) gives 255; kEmpty has bits
        // above 24 set, so no real key matches an unused slot.
        const uint32_t key = uint32_t(c[0]) | (uint32_t(c[1]) << 8) | (uint32_t(c[2]) << 16);
        // Multiplicative hash: the top kBits bits of the 32-bit product pick one of 65536 slots,
        // so distinct colours that share a slot simply overwrite each other.
        const uint32_t slot = (key * 2654435761u) >> (32 - kBits);
        if (keys_[slot] == key) return values_[slot];
        uint16_t best = 0;
        // With an empty palette the loop never runs and index 0 is returned, so callers must check
        // emptiness before using the index.
        int32_t best_d = std::numeric_limits<int32_t>::max();
        for (std::size_t i = 0; i < palette_.size(); ++i) {
            const int32_t dr = int32_t(c[0]) - palette_[i][0];
            const int32_t dg = int32_t(c[1]) - palette_[i][1];
            const int32_t db = int32_t(c[2]) - palette_[i][2];
            // The largest distance is 3*255*255 = 195075, well inside int32_t.
            const int32_t d = dr * dr + dg * dg + db * db;
            // Strict less-than keeps the earlier entry when distances tie.
            if (d < best_d) {
                best_d = d;
                best = static_cast<uint16_t>(i);
            }
        }
        // The slot is stored only after a full scan, so a cached value is always the exact scan
        // result for that key.
        keys_[slot] = key;
        values_[slot] = best;
        return best;
    }

private:
    static constexpr int kBits = 16;
    static constexpr std::size_t kSlots = std::size_t(1) << kBits;
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    std::span<const Rgb8> palette_;
    std::vector<uint32_t> keys_;
    std::vector<uint16_t> values_;
};

// Clamps before to_byte, so colour plus a dither offset that runs past 0 or 255 lands at the end
// of the range.
uint8_t round_channel(float v) noexcept { return to_byte(clampf(v, 0.0f, 255.0f)); }

// One kernel entry: an offset from the current pixel and the share of its error sent there.
struct Tap {
    int dx, dy;
    float weight;
};

// Published error-diffusion kernels (weights already divided by their sums).
std::span<const Tap> kernel(QuantizationDither d) {
    // In every kernel, taps with dy 0 have dx > 0, and all other taps have dy > 0, so error only
    // reaches pixels not yet visited in reading order.
    static constexpr Tap fs[] = {{1, 0, 7 / 16.f}, {-1, 1, 3 / 16.f}, {0, 1, 5 / 16.f},
                                 {1, 1, 1 / 16.f}};
    // Atkinson diffuses only 6/8 of the error.
    static constexpr Tap atkinson[] = {{1, 0, 1 / 8.f}, {2, 0, 1 / 8.f}, {-1, 1, 1 / 8.f},
                                       {0, 1, 1 / 8.f}, {1, 1, 1 / 8.f}, {0, 2, 1 / 8.f}};
    static constexpr Tap burkes[] = {{1, 0, 8 / 32.f},  {2, 0, 4 / 32.f}, {-2, 1, 2 / 32.f},
                                     {-1, 1, 4 / 32.f}, {0, 1, 8 / 32.f}, {1, 1, 4 / 32.f},
                                     {2, 1, 2 / 32.f}};
    static constexpr Tap jjn[] = {
        {1, 0, 7 / 48.f},  {2, 0, 5 / 48.f},  {-2, 1, 3 / 48.f}, {-1, 1, 5 / 48.f},
        {0, 1, 7 / 48.f},  {1, 1, 5 / 48.f},  {2, 1, 3 / 48.f},  {-2, 2, 1 / 48.f},
        {-1, 2, 3 / 48.f}, {0, 2, 5 / 48.f},  {1, 2, 3 / 48.f},  {2, 2, 1 / 48.f}};
    static constexpr Tap stucki[] = {
        {1, 0, 8 / 42.f},  {2, 0, 4 / 42.f},  {-2, 1, 2 / 42.f}, {-1, 1, 4 / 42.f},
        {0, 1, 8 / 42.f},  {1, 1, 4 / 42.f},  {2, 1, 2 / 42.f},  {-2, 2, 1 / 42.f},
        {-1, 2, 2 / 42.f}, {0, 2, 4 / 42.f},  {1, 2, 2 / 42.f},  {2, 2, 1 / 42.f}};
    static constexpr Tap sierra[] = {{1, 0, 5 / 32.f},  {2, 0, 3 / 32.f}, {-2, 1, 2 / 32.f},
                                     {-1, 1, 4 / 32.f}, {0, 1, 5 / 32.f}, {1, 1, 4 / 32.f},
                                     {2, 1, 2 / 32.f},  {-1, 2, 2 / 32.f}, {0, 2, 3 / 32.f},
                                     {1, 2, 2 / 32.f}};
    static constexpr Tap sierra2[] = {{1, 0, 4 / 16.f},  {2, 0, 3 / 16.f}, {-2, 1, 1 / 16.f},
                                      {-1, 1, 2 / 16.f}, {0, 1, 3 / 16.f}, {1, 1, 2 / 16.f},
                                      {2, 1, 1 / 16.f}};
    static constexpr Tap sierra_lite[] = {{1, 0, 2 / 4.f}, {-1, 1, 1 / 4.f}, {0, 1, 1 / 4.f}};
    // Any value not listed, including the non-diffusion modes, falls back to Floyd-Steinberg.
    switch (d) {
        case QuantizationDither::Atkinson: return atkinson;
        case QuantizationDither::Burkes: return burkes;
        case QuantizationDither::JarvisJudiceNinke: return jjn;
        case QuantizationDither::Stucki: return stucki;
        case QuantizationDither::Sierra: return sierra;
        case QuantizationDither::SierraTwoRow: return sierra2;
        case QuantizationDither::SierraLite: return sierra_lite;
        default: return fs;
    }
}

// Bayer index matrix of size n (a power of two), built by the usual recursion.
std::vector<uint32_t> bayer(std::size_t n) {
    // Each pass doubles the side: every index v becomes 4v, 4v+2, 4v+3 and 4v+1 in the four
    // quadrants. For n = 2 this gives rows [0, 2] and [3, 1]; for n = 4 the values run 0..15.
    std::vector<uint32_t> m = {0};
    for (std::size_t s = 1; s < n; s *= 2) {
        std::vector<uint32_t> next(4 * s * s);
        for (std::size_t y = 0; y < s; ++y)
            for (std::size_t x = 0; x < s; ++x) {
                const uint32_t v = 4 * m[y * s + x];
                next[y * 2 * s + x] = v;
                next[y * 2 * s + x + s] = v + 2;
                next[(y + s) * 2 * s + x] = v + 3;
                next[(y + s) * 2 * s + x + s] = v + 1;
            }
        m = std::move(next);
    }
    return m;
}

// Fractional part in [0, 1), also for negative input.
double frac(double v) { return v - std::floor(v); }

// Threshold noise in 0..1 at (x, y).
float threshold_noise(QuantizationDither d, std::size_t x, std::size_t y) {
    // Every branch yields a value in [0, 1), so the caller's centring by 0.5 gives an offset
    // symmetric about zero.
    switch (d) {
        case QuantizationDither::NoiseIgn:
            // Interleaved gradient noise (Jimenez, "Next Generation Post Processing in Call of Duty").
            return static_cast<float>(
                frac(52.9829189 * frac(0.06711056 * double(x) + 0.00583715 * double(y))));
        case QuantizationDither::NoiseSpatialHash:
            // The fixed seed argument makes the same pattern for each call.
            return pseudo_noise_2d(static_cast<uint32_t>(x), static_cast<uint32_t>(y), 42);
        default:
            // Blue-noise approximation: the R2 low-discrepancy sequence over the plane (Roberts).
            return static_cast<float>(frac(0.7548776662466927 * double(x) +
                                           0.5698402909980532 * double(y)));
    }
}

}  // namespace

std::vector<Rgb8> dither_to_palette(std::span<const Rgb8> image, std::size_t width,
                                    std::size_t height, std::span<const Rgb8> palette,
                                    QuantizationDither dither) {
    // The division tests that the image holds width*height pixels without forming a product that
    // could overflow. When the test fails, or the palette or a dimension is empty, the input comes
    // back unchanged.
    if (palette.empty() || width == 0 || height == 0 || image.size() / width < height)
        return std::vector<Rgb8>(image.begin(), image.end());
    const std::vector<uint16_t> idx = dither_indices(image, width, height, palette, dither);
    std::vector<Rgb8> out(idx.size());
    // Each index came from the nearest-colour search over this palette, so it is in range.
    for (std::size_t i = 0; i < idx.size(); ++i) out[i] = palette[idx[i]];
    return out;
}

// Expects a non-empty palette and at least width*height pixels; only the first width*height are
// read. error_scale scales the diffused error, so 0 makes the diffusion modes behave like plain
// nearest colour.
std::vector<uint16_t> dither_indices(std::span<const Rgb8> image, std::size_t width,
                                     std::size_t height, std::span<const Rgb8> palette,
                                     QuantizationDither dither, float error_scale) {
    const std::size_t n = width * height;
    NearestColor nearest(palette);
    std::vector<uint16_t> out(n);
    // Threshold spread of the ordered and noise dithers: the spacing of k colours laid
    // evenly over the RGB cube.
    const float spread = 255.0f / std::cbrt(static_cast<float>(palette.size()));

    switch (dither) {
        case QuantizationDither::None:
            for (std::size_t i = 0; i < n; ++i) out[i] = nearest(image[i]);
            break;
        case QuantizationDither::Ordered2x2:
        case QuantizationDither::Bayer4:
        case QuantizationDither::Bayer8:
        case QuantizationDither::Bayer16: {
            // Only these four sizes reach bayer, all powers of two.
            const std::size_t m = dither == QuantizationDither::Ordered2x2 ? 2
                                  : dither == QuantizationDither::Bayer4  ? 4
                                  : dither == QuantizationDither::Bayer8  ? 8
                                                                          : 16;
            const std::vector<uint32_t> mat = bayer(m);
            const float cells = static_cast<float>(m * m);
            for (std::size_t y = 0; y < height; ++y)
                for (std::size_t x = 0; x < width; ++x) {
                    // Centres the cell index into (-0.5, 0.5). For m = 2, index 0 gives 0.5/4 -
                    // 0.5 = -0.375 and index 3 gives +0.375, so with spread 127.5 the offsets
                    // reach about ±47.8.
                    const float t =
                        (static_cast<float>(mat[(y % m) * m + x % m]) + 0.5f) / cells - 0.5f;
                    const Rgb8& c = image[y * width + x];
                    const Rgb8 v = {round_channel(c[0] + t * spread),
                                    round_channel(c[1] + t * spread),
                                    round_channel(c[2] + t * spread)};
                    out[y * width + x] = nearest(v);
                }
            break;
        }
        case QuantizationDither::NoiseIgn:
        case QuantizationDither::NoiseSpatialHash:
        case QuantizationDither::NoiseBlueApprox:
            for (std::size_t y = 0; y < height; ++y)
                for (std::size_t x = 0; x < width; ++x) {
                    // The same offset is added to all three channels, so a pixel shifts along the
                    // grey axis.
                    const float off = (threshold_noise(dither, x, y) - 0.5f) * spread;
                    const Rgb8& c = image[y * width + x];
                    Rgb8 v;
                    for (int ch = 0; ch < 3; ++ch) {
                        const float d = static_cast<float>(c[ch]) + off;
                        // The sum is clamped to 0..1 of full scale and rounded half up before the
                        // lookup.
                        v[ch] = sat_cast<uint8_t>(
                            std::floor(clamp01(d / 255.0f) * 255.0f + 0.5f));
                    }
                    out[y * width + x] = nearest(v);
                }
            break;
        default: {
            // Error diffusion in reading order. The value looked up is clamped to 0..255
            // so that the carried error cannot run away on colours outside the palette.
            const std::span<const Tap> taps = kernel(dither);
            // Diffused error accumulates in floats here, so sums outside 0..255 persist until each
            // pixel is visited.
            std::vector<Rgbf> buf(n);
            for (std::size_t i = 0; i < n; ++i)
                buf[i] = {float(image[i][0]), float(image[i][1]), float(image[i][2])};
            for (std::size_t y = 0; y < height; ++y)
                for (std::size_t x = 0; x < width; ++x) {
                    const Rgbf& cur = buf[y * width + x];
                    Rgbf v;
                    Rgb8 key;
                    for (int ch = 0; ch < 3; ++ch) {
                        // The error below is measured from this clamped value, not from cur. For
                        // example, cur 300 matched to 255 carries no error, which keeps the error
                        // bounded.
                        v[ch] = clampf(cur[ch], 0.0f, 255.0f);
                        key[ch] = round_channel(v[ch]);
                    }
                    const uint16_t pi = nearest(key);
                    const Rgb8& p = palette[pi];
                    out[y * width + x] = pi;
                    // For example, v 200 mapped to 255 with scale 1 gives -55; Floyd-Steinberg
                    // then adds -55*7/16 ≈ -24.1 to the right neighbour.
                    const Rgbf err = {(v[0] - p[0]) * error_scale, (v[1] - p[1]) * error_scale,
                                      (v[2] - p[2]) * error_scale};
                    for (const Tap& t : taps) {
                        // Taps that fall outside the image are dropped, so their share of the
                        // error is lost at the borders.
                        const std::ptrdiff_t nx = std::ptrdiff_t(x) + t.dx;
                        // dy is never negative, so this unsigned sum only needs the upper bound
                        // check below.
                        const std::size_t ny = y + std::size_t(t.dy);
                        if (nx < 0 || std::size_t(nx) >= width || ny >= height) continue;
                        Rgbf& q = buf[ny * width + std::size_t(nx)];
                        for (int ch = 0; ch < 3; ++ch) q[ch] += err[ch] * t.weight;
                    }
                }
            break;
        }
    }
    return out;
}

}  // namespace tazu
