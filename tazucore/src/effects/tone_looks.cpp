/*
 * Applies two 8-bit effects in place to RGBA buffers: a tone adjustment and colour-grading looks.
 * For the tone adjustment, exposure, contrast, gamma and the level stretch are each built as a
 * 256-entry byte table, and `then` chains them into one table. That table is then applied to red,
 * green and blue over parallel pixel blocks. The automatic stretch reads a luma histogram of the
 * buffer before the table is applied. For looks, apply_look_recipe runs a fixed chain of byte
 * operations per preset. apply_color_look either runs that chain block by block (Lofi) or turns it
 * into per-channel tables by probing grey pixels, then mixes the result with the original at the
 * chosen strength.
 */
#include "effects/tone_looks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>

#include "effects/map_passes.hpp"

#include "settings/num.hpp"

namespace tazu {
namespace {

// trunc(clamp(v, 0, 255)); NaN gives 0.
inline uint8_t trunc_byte(float v) noexcept {
    return sat_cast<uint8_t>(clampf(v, 0.0f, 255.0f));
}

// Writes width*height into n only when rgba_size_ok accepts the length; on false n is left alone
// and each caller returns without touching the buffer.
bool pixel_count(std::size_t width, std::size_t height, std::size_t len, std::size_t& n) noexcept {
    if (!rgba_size_ok(width, height, len)) return false;
    n = width * height;
    return true;
}

using Table = std::array<uint8_t, 256>;

// table := step after table: each tone operation maps bytes to bytes, so the chain is one table.
void then(Table& table, const Table& step) noexcept {
    // Composition: table[v] becomes step[table[v]], so calls run in the order they are made. If
    // the current table maps 100 to 120 and step maps 120 to 130, the chained table maps 100 to
    // 130.
    for (auto& v : table) v = step[v];
}

// Auto stretch bounds from the buffer's luma histogram; false keeps the manual bounds.
bool auto_bounds(std::span<const uint8_t> rgba, std::size_t n, float clip_low, float clip_high,
                 float& low, float& high) {
    // An empty image gives the bounds 0 and 1 and true, which later selects no stretch table at
    // all.
    if (n == 0) {
        low = 0.0f;
        high = 1.0f;
        return true;
    }
    // Counted per block and summed: the bins saturate at the end as they would one by one.
    const std::array<uint64_t, 256> wide = tbb::this_task_arena::isolate([&] {
        // Isolation keeps this thread from taking unrelated outer tasks while it waits for the
        // reduction. Each 16384-pixel block fills its own histogram, taken by value, and the join
        // adds the two histograms bin by bin.
        return tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, n, 16384), std::array<uint64_t, 256>{},
            [&](const tbb::blocked_range<std::size_t>& r, std::array<uint64_t, 256> h) {
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                    const uint8_t* p = rgba.data() + i * 4;
                    // Red goes in the low byte, green in the next and blue in bits 16..23; alpha
                    // is not read.
                    const PackedColor c = PackedColor(p[0]) | (PackedColor(p[1]) << 8) | (PackedColor(p[2]) << 16);
                    // luma weights sum to 1, so a pixel's luma stays within 0..255 and sat_cast
                    // turns it into a bin index.
                    ++h[sat_cast<uint8_t>(luma(c))];
                }
                return h;
            },
            [](std::array<uint64_t, 256> a, const std::array<uint64_t, 256>& b) {
                for (int k = 0; k < 256; ++k) a[k] += b[k];
                return a;
            });
    });
    // Bin counts above the 32-bit range are capped at UINT32_MAX before the clip search.
    std::array<uint32_t, 256> hist{};
    for (int k = 0; k < 256; ++k)
        hist[k] = static_cast<uint32_t>(std::min<uint64_t>(wide[k], std::numeric_limits<uint32_t>::max()));
    // Each clip fraction is clamped to 0..0.2 of the pixel count. For example, 1,000,000 pixels
    // with clip_low 0.01 gives target_low 10,000 pixels to clip from the dark end.
    const float cl = clampf(clip_low, 0.0f, 0.2f), ch = clampf(clip_high, 0.0f, 0.2f);
    const float nf = static_cast<float>(n);
    const uint64_t target_low = round_sat<uint32_t>(cl * nf);
    const uint64_t target_high = round_sat<uint32_t>(ch * nf);
    int b_lo = 0, b_hi = 255;
    uint64_t sum = 0;
    // b_lo is the first bin where the running count from black reaches target_low. A target of 0
    // stops at bin 0, since sum >= 0 holds at once.
    for (int b = 0; b < 256; ++b) {
        sum += hist[b];
        if (sum >= target_low) { b_lo = b; break; }
    }
    sum = 0;
    // This is the mirror of the search above: it counts down from white until target_high is
    // reached, and a target of 0 keeps b_hi at 255.
    for (int b = 255; b >= 0; --b) {
        sum += hist[b];
        if (sum >= target_high) { b_hi = b; break; }
    }
    // When the bounds meet or cross, false is returned so the manual bounds stay. A single-colour
    // image with positive clips puts both bounds on its one bin.
    if (b_lo >= b_hi) return false;
    // Bin numbers are turned back into 0..1 fractions so they match the manual stretch settings.
    low = static_cast<float>(b_lo) / 255.0f;
    high = static_cast<float>(b_hi) / 255.0f;
    return true;
}

// ---- Look recipe operations on RGBA8 ----

void op_tint(std::span<uint8_t> px, float r, float g, float b, float o) noexcept {
    // Each channel moves toward the constant (r, g, b) by weight o. With o 0.2, a channel of 100
    // and a constant of 173, the result is 100*0.8 + 173*0.2 = 114.6, truncated to 114.
    const float k[3] = {r, g, b};
    for (std::size_t i = 0; i + 4 <= px.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            px[i + c] = trunc_byte(static_cast<float>(px[i + c]) * (1.0f - o) + k[c] * o);
}

// Adds the offset and caps the sum at 255. Every recipe passes non-negative offsets, so the result
// stays within 0..255.
inline uint8_t add_cap(int v, int d) noexcept { return static_cast<uint8_t>(std::min(v + d, 255)); }

// Each pixel becomes the integer mean of its channels plus a per-channel offset. With Radio's
// offsets (5, 40, 20), the pixel (90, 120, 150) has mean 120 and becomes (125, 160, 140).
void op_mono(std::span<uint8_t> px, int dr, int dg, int db) noexcept {
    for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
        const int m = (px[i] + px[i + 1] + px[i + 2]) / 3;
        px[i] = add_cap(m, dr);
        px[i + 1] = add_cap(m, dg);
        px[i + 2] = add_cap(m, db);
    }
}

void op_grey(std::span<uint8_t> px) noexcept { op_mono(px, 0, 0, 0); }

// Adds a fixed amount to each channel, capped at 255, so the image is lifted toward white without
// reading the other channels.
void op_lift(std::span<uint8_t> px, int dr, int dg, int db) noexcept {
    for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
        px[i] = add_cap(px[i], dr);
        px[i + 1] = add_cap(px[i + 1], dg);
        px[i + 2] = add_cap(px[i + 2], db);
    }
}

// Contrast of the looks: a 256-entry table; this operation also makes every pixel opaque.
void op_contrast(std::span<uint8_t> px, float contrast) noexcept {
    // The contrast is clamped to ±255, which keeps the denominator 259 - c positive. For c 60 the
    // factor f is about 1.608, so byte 200 maps to 128 - 205.8 + 321.5 = 243.7, truncated to 243.
    const float c = clampf(contrast, -255.0f, 255.0f);
    const float f = (c + 255.0f) * 259.0f / ((259.0f - c) * 255.0f);
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i)
        table[i] = trunc_byte(128.0f - 128.0f * f + static_cast<float>(i) * f);
    for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
        px[i] = table[px[i]];
        px[i + 1] = table[px[i + 1]];
        px[i + 2] = table[px[i + 2]];
        // Because alpha is written as 255, any look whose recipe uses this operation turns
        // see-through pixels opaque; LookTables detects this with its probe.
        px[i + 3] = 255;
    }
}

// Saturation raised in HSL: s + amount * (1 - s).
void op_saturate(std::span<uint8_t> px, float amount) noexcept {
    for (std::size_t i = 0; i + 4 <= px.size(); i += 4) {
        const float r = px[i] / 255.0f, g = px[i + 1] / 255.0f, b = px[i + 2] / 255.0f;
        const float mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
        const float d = mx - mn;
        const float l = (mx + mn) / 2.0f;
        float hue = 0.0f, sat = 0.0f;
        if (d != 0.0f) {
            // On a tie between red and green, green counts as largest; blue counts only when it is
            // strictly above the larger of the two. The hue formula then follows the largest
            // channel.
            int largest = r > g ? 0 : 1;
            if (b > (largest == 0 ? r : g)) largest = 2;
            if (largest == 0) hue = 60.0f * ((g - b) / d);
            else if (largest == 1) hue = 60.0f * (2.0f + (b - r) / d);
            else hue = 60.0f * (4.0f + (r - g) / d);
            // This is the HSL saturation: chroma over the sum of max and min in the dark half, and
            // over 2 minus that sum in the light half.
            sat = (mx + mn <= 1.0f) ? d / (mx + mn) : d / (2.0f - mx - mn);
        }
        // An amount of 0.2 moves saturation a fifth of the way to 1, so 0.5 becomes 0.6.
        sat = sat + amount * (1.0f - sat);
        const float chroma = (1.0f - std::fabs(2.0f * l - 1.0f)) * sat;
        // The hue is wrapped into 0..360 and split into sextants 0..6; the chain below places
        // chroma and x for each sextant, and m lifts all three to lightness l.
        const float hp = (hue - 360.0f * std::floor(hue / 360.0f)) / 60.0f;
        const float x = chroma * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
        const float m = l - chroma / 2.0f;
        float o[3];
        if (hp >= 0.0f && hp < 1.0f) { o[0] = chroma; o[1] = x; o[2] = 0; }
        else if (hp >= 1.0f && hp < 2.0f) { o[0] = x; o[1] = chroma; o[2] = 0; }
        else if (hp >= 2.0f && hp < 3.0f) { o[0] = 0; o[1] = chroma; o[2] = x; }
        else if (hp >= 3.0f && hp < 4.0f) { o[0] = 0; o[1] = x; o[2] = chroma; }
        else if (hp >= 4.0f && hp < 5.0f) { o[0] = x; o[1] = 0; o[2] = chroma; }
        else { o[0] = chroma; o[1] = 0; o[2] = x; }
        for (int c = 0; c < 3; ++c) px[i + c] = trunc_byte((o[c] + m) * 255.0f);
    }
}

}  // namespace

// The thresholds match the ones apply_tone_adjust checks, so gamma 1.00005 counts as inactive. A
// NaN field fails every comparison and so counts as inactive too.
bool tone_adjust_active(const PreRenderEffectsSettings& s) noexcept {
    return std::fabs(s.tone_exposure) > 0.0001f || std::fabs(s.tone_contrast) > 0.0001f ||
           std::fabs(s.tone_gamma - 1.0f) > 0.0001f || s.tone_stretch_low > 0.0001f ||
           s.tone_stretch_high < 0.999f || s.tone_auto_stretch;
}

// A zero, negative or NaN strength gives false.
bool color_look_active(const PreRenderEffectsSettings& s) noexcept {
    return s.color_look != ColorLookPreset::None && s.color_look_strength > 0.0f;
}

void apply_tone_adjust(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                       const PreRenderEffectsSettings& s) {
    std::size_t n = 0;
    // Returns before any table is built when nothing would change or the buffer length does not
    // match.
    if (!tone_adjust_active(s) || !pixel_count(width, height, rgba.size(), n)) return;

    Table tone;
    // The starting table is the identity; each active step below is chained after it in the order
    // exposure, contrast, gamma, stretch.
    for (int i = 0; i < 256; ++i) tone[i] = static_cast<uint8_t>(i);
    if (std::fabs(s.tone_exposure) > 0.0001f) {
        // Exposure is a gain of 1 + e, with e clamped to -1..1 and the gain to 0.05..3. For e 0.25
        // the gain is 1.25, so 200 maps to 250 and 220 maps to 275, clamped to 255.
        const float f = clampf(1.0f + clampf(s.tone_exposure, -1.0f, 1.0f), 0.05f, 3.0f);
        Table table{};
        for (int i = 0; i < 256; ++i) table[i] = trunc_byte(static_cast<float>(i) * f);
        then(tone, table);
    }
    if (std::fabs(s.tone_contrast) > 0.0001f) {
        // Contrast is scaled to ±100 before the factor is computed. For 0.5, c is 50 and f is
        // 259*305/(255*209), about 1.482, so byte 64 maps to 128 - 94.9 = 33.1, truncated to 33.
        const float c = clampf(s.tone_contrast, -1.0f, 1.0f) * 100.0f;
        const float f = 259.0f * (c + 255.0f) / (255.0f * (259.0f - c));
        Table table{};
        for (int i = 0; i < 256; ++i)
            table[i] = trunc_byte(f * (static_cast<float>(i) - 128.0f) + 128.0f);
        then(tone, table);
    }
    if (std::fabs(s.tone_gamma - 1.0f) > 0.0001f) {
        // Gamma is an exponent applied to normalised bytes, clamped to 0.3..3.5. For g 2, byte 128
        // maps to (128/255)^2 * 255, about 64.25, truncated to 64.
        const float g = clampf(s.tone_gamma, 0.3f, 3.5f);
        Table table{};
        for (int i = 0; i < 256; ++i)
            table[i] = trunc_byte(std::pow(static_cast<float>(i) / 255.0f, g) * 255.0f);
        then(tone, table);
    }

    float low = clampf(s.tone_stretch_low, 0.0f, 1.0f);
    float high = clampf(s.tone_stretch_high, 0.0f, 1.0f);
    if (s.tone_auto_stretch) {
        // Measured on the buffer, which does not yet hold exposure, contrast and gamma.
        float al = low, ah = high;
        // When auto_bounds returns false (the bounds met or crossed), the clamped manual bounds
        // stay in force.
        if (auto_bounds(rgba, n, s.tone_auto_clip_low, s.tone_auto_clip_high, al, ah)) {
            low = al;
            high = ah;
        }
    }
    // The stretch table is built only when at least one bound is away from its end of the range.
    if (high < 0.999f || low > 0.0001f) {
        const int lo = static_cast<int>(std::round(low * 255.0f));
        int hi = static_cast<int>(std::round(high * 255.0f));
        // Levels that are equal or crossed are forced one apart, capped at 255. With lo 255, hi is
        // also 255, so byte 255 maps to 255 and every other byte maps to 0.
        if (lo >= hi) hi = std::min(lo + 1, 255);
        Table table{};
        // For lo 20 and hi 220, byte 120 maps to 255*100/201 = 126 by integer division. Bytes at
        // or above 220 become 255, and bytes at or below 20 become 0.
        for (int v = 0; v < 256; ++v) {
            if (v >= hi) table[v] = 255;
            else if (v <= lo) table[v] = 0;
            else table[v] = static_cast<uint8_t>(255 * (v - lo) / (hi - lo + 1));
        }
        then(tone, table);
    }

    // Each colour byte takes one lookup through the chained table; alpha is never read or written.
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        uint8_t* const bytes = rgba.data();  // through the span it would be read again after every byte
        for (std::size_t i = i0; i < i1; ++i)
            for (int c = 0; c < 3; ++c) bytes[i * 4 + c] = tone[bytes[i * 4 + c]];
    });
}

// Each preset is a fixed chain of the operations above at full strength, and the order matters.
// Dramatic, for example, turns the image grey first and then raises contrast, which also sets
// alpha to 255.
void apply_look_recipe(ColorLookPreset look, std::span<uint8_t> px) {
    using L = ColorLookPreset;
    switch (look) {
        case L::None: break;
        case L::Oceanic: op_tint(px, 0, 89, 173, 0.2f); break;
        case L::Islands: op_tint(px, 0, 24, 95, 0.2f); break;
        case L::Marine: op_tint(px, 0, 14, 119, 0.2f); break;
        case L::SeaGreen: op_tint(px, 0, 68, 62, 0.2f); break;
        case L::FlagBlue: op_tint(px, 0, 0, 131, 0.2f); break;
        case L::Diamante: op_tint(px, 30, 82, 87, 0.1f); break;
        case L::Liquid: op_tint(px, 0, 10, 75, 0.2f); break;
        case L::Radio: op_mono(px, 5, 40, 20); break;
        case L::Twenties: op_mono(px, 18, 12, 20); break;
        case L::RoseTint: op_mono(px, 80, 20, 31); break;
        case L::Mauve: op_mono(px, 90, 40, 80); break;
        case L::BlueChrome: op_mono(px, 20, 30, 60); break;
        case L::Dramatic: op_grey(px); op_contrast(px, 60); break;
        case L::Golden: op_tint(px, 235, 145, 50, 0.2f); op_contrast(px, 30); break;
        case L::PastelPink: op_lift(px, 80, 12, 20); op_contrast(px, 30); break;
        case L::Cali: op_tint(px, 255, 45, 75, 0.1f); op_contrast(px, 50); break;
        case L::Firenze:
            op_tint(px, 255, 47, 78, 0.1f);
            op_lift(px, 30, 30, 30);
            op_contrast(px, 50);
            break;
        case L::Obsidian: op_grey(px); op_contrast(px, 25); break;
        case L::Vintage: op_tint(px, 120, 70, 13, 0.2f); break;
        case L::Perfume: op_tint(px, 80, 40, 120, 0.2f); break;
        case L::Serenity: op_tint(px, 10, 40, 90, 0.2f); break;
        case L::Lofi: op_contrast(px, 30); op_saturate(px, 0.2f); break;
    }
}

namespace {

// How a look's recipe reads a pixel: each channel from its own byte, every channel from
// the grey (r + g + b) / 3 (the recipes that start with Mono or Grey), or neither.
enum class LookForm { PerChannel, FromGrey, Other };

// The FromGrey presets are exactly the ones whose first operation is mono or grey. Lofi's saturate
// step mixes channels, so it is Other. Every other preset, None included, uses only tint, lift and
// contrast, each of which maps a byte by itself.
LookForm look_form(ColorLookPreset look) noexcept {
    using L = ColorLookPreset;
    switch (look) {
        case L::Radio: case L::Twenties: case L::RoseTint: case L::Mauve: case L::BlueChrome:
        case L::Dramatic: case L::Obsidian:
            return LookForm::FromGrey;
        case L::Lofi: return LookForm::Other;
        default: return LookForm::PerChannel;
    }
}

// The recipe of a per-channel or grey-first look as tables: table[c][v] is channel c of the
// filtered pixel (v, v, v), which is what it gives any pixel whose byte (or grey) is v.
// Whether it makes pixels opaque is read from a probe with a see-through alpha.
struct LookTables {
    std::array<Table, 3> table{};
    bool opaque = false;
    explicit LookTables(ColorLookPreset look) {
        std::array<uint8_t, 256 * 4> probe{};
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 4; ++c) probe[v * 4 + c] = c < 3 ? static_cast<uint8_t>(v) : 7;
        apply_look_recipe(look, probe);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 3; ++c) table[c][v] = probe[v * 4 + c];
        // Alpha 7 survives unless the recipe contains contrast, which writes 255. One probe pixel
        // is enough because every operation treats all pixels alike.
        opaque = probe[3] == 255;
    }
};

// The original byte o mixed with the filtered byte f at strength st.
inline uint8_t mix(uint8_t o, uint8_t f, float st) noexcept {
    // For o 100, f 200 and st 0.25, the result is round(75 + 50) = 125.
    return trunc_byte(std::round(static_cast<float>(o) * (1.0f - st) + static_cast<float>(f) * st));
}

}  // namespace

void apply_color_look(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                      const PreRenderEffectsSettings& s) {
    std::size_t n = 0;
    if (!color_look_active(s) || !pixel_count(width, height, rgba.size(), n)) return;
    // A strength above 1 acts as 1, and from 0.999 upward the filtered bytes are used unmixed. NaN
    // never gets here because color_look_active rejects it.
    const float st = std::min(s.color_look_strength, 1.0f);
    const bool full = st >= 0.999f;
    const LookForm form = look_form(s.color_look);
    if (form == LookForm::Other) {
        // Every recipe works pixel by pixel, so blocks of pixels are filtered and mixed on their own.
        parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
            const std::span<uint8_t> block = rgba.subspan(i0 * 4, (i1 - i0) * 4);
            // At full strength the recipe runs straight on the image, so Lofi's contrast step sets
            // alpha to 255.
            if (full) {
                apply_look_recipe(s.color_look, block);
                return;
            }
            // At partial strength, pieces of up to 1024 pixels are filtered in a stack copy and
            // only RGB is mixed back, so alpha is left as it was.
            std::array<uint8_t, 1024 * 4> filtered;
            for (std::size_t b0 = 0; b0 < block.size(); b0 += filtered.size()) {
                // Block lengths are whole pixels, so each piece's length is a multiple of 4, as
                // the recipe expects.
                const std::size_t len = std::min(filtered.size(), block.size() - b0);
                std::copy_n(block.begin() + b0, len, filtered.begin());
                apply_look_recipe(s.color_look, std::span<uint8_t>(filtered.data(), len));
                for (std::size_t i = 0; i < len; i += 4)
                    for (std::size_t c = 0; c < 3; ++c) block[b0 + i + c] = mix(block[b0 + i + c], filtered[i + c], st);
            }
        });
        return;
    }
    const LookTables look(s.color_look);
    // A per-channel look mixes each byte with its own filtered byte: one final table per channel.
    std::array<Table, 3> mixed = look.table;
    // FromGrey looks cannot be premixed per byte, because the mix reads the pixel's own byte while
    // the table is indexed by its grey; those looks are mixed pixel by pixel below.
    if (!full && form == LookForm::PerChannel)
        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 256; ++v) mixed[c][v] = mix(static_cast<uint8_t>(v), look.table[c][v], st);
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        // In locals: a byte store may alias anything reached through the captures, which would
        // then be read again for every byte.
        uint8_t* const bytes = rgba.data();
        // A null pointer selects the grey path below.
        const Table* const per_channel = form == LookForm::PerChannel ? mixed.data() : nullptr;
        const Table* const of_grey = look.table.data();
        const bool whole = full, opaque = full && look.opaque;
        const float strength = st;
        for (std::size_t i = i0; i < i1; ++i) {
            uint8_t* p = bytes + i * 4;
            if (per_channel) {
                for (int c = 0; c < 3; ++c) p[c] = per_channel[c][p[c]];
            } else {
                // This is the same integer mean op_mono uses, so the lookup equals running the
                // recipe; (10, 20, 31), for example, has grey 20.
                const int grey = (p[0] + p[1] + p[2]) / 3;
                for (int c = 0; c < 3; ++c) p[c] = whole ? of_grey[c][grey] : mix(p[c], of_grey[c][grey], strength);
            }
            // Alpha becomes opaque only at full strength, as on the Lofi path, where partial
            // strength keeps alpha.
            if (opaque) p[3] = 255;
        }
    });
}

}  // namespace tazu
