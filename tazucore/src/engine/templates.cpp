/*
 * Builds coverage templates for every glyph of an 8x16 font on the 2x2, 4x4 and 4x8 grids and
 * scores how closely a coverage mask matches a glyph, smaller being closer. A score adds a mean
 * difference, a mean absolute difference, a correlation-based shape term and an edge term (Sobel
 * magnitudes on grids at least 3 by 3, forward differences otherwise), plus a small penalty for
 * some extended codes. The span-based xbin_font_match_score computes every term per call, while
 * GlyphScoreTables precomputes each template's means, deviations and edge picture once.
 * prepare_score_mask then does the mask's share once per cell, so table_match_terms only runs one
 * loop per candidate code.
 */
#include "engine/templates.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "settings/num.hpp"

namespace tazu {
namespace {

// Grid sides come from bytes (at most 255). A larger side is no sample grid: it
// is treated like an empty grid instead of sizing buffers from it.
constexpr std::size_t MAX_GRID_SIDE = 1024;

// Accepting sides up to 1024 keeps w * h at most 2^20, so buffer sizes derived from it cannot
// overflow.
bool usable_grid(std::size_t w, std::size_t h) {
    return w > 0 && h > 0 && w <= MAX_GRID_SIDE && h <= MAX_GRID_SIDE;
}

// Scratch storage that stays on the stack for the usual grids (up to 4x8 and a
// little beyond) so a candidate score allocates nothing.
template <typename T>
class Scratch {
public:
    // Zero-fills the n elements it hands out. Up to 256 elements live in the inline array and more
    // go to the heap, so data() points to whichever holds them.
    explicit Scratch(std::size_t n) {
        if (n <= small_.size()) {
            std::fill_n(small_.begin(), n, T{});
            data_ = small_.data();
        } else {
            large_.assign(n, T{});
            data_ = large_.data();
        }
    }
    T* data() { return data_; }
    T& operator[](std::size_t i) { return data_[i]; }

private:
    std::array<T, 256> small_;
    std::vector<T> large_;
    T* data_ = nullptr;
};

// Coverage of one glyph on a w x h grid into out[0 .. w*h).
void glyph_coverage(const Font8x16& font, uint8_t code, std::size_t w, std::size_t h, float* out) {
    // Maps each of the 16 pixel rows and 8 pixel columns to a block and counts pixels per block.
    // For h = 3, r * 3 / 16 sends rows 0-5 to block 0, rows 6-10 to block 1 and rows 11-15 to
    // block 2. For h = 32 only even blocks receive rows.
    std::array<std::size_t, 16> row_block{};
    std::array<std::size_t, 8> col_block{};
    Scratch<uint32_t> rows_in(h);
    Scratch<uint32_t> cols_in(w);
    for (std::size_t r = 0; r < 16; ++r) {
        row_block[r] = r * h / 16;
        ++rows_in[row_block[r]];
    }
    for (std::size_t c = 0; c < 8; ++c) {
        col_block[c] = c * w / 8;
        ++cols_in[col_block[c]];
    }
    std::fill_n(out, w * h, 0.0f);
    // Each glyph is 16 bytes at code * 16, one byte per row, with bit 0x80 as the leftmost column.
    // The lit pixels counted per block are then divided by the block's pixel count, so each value
    // is the lit fraction; on 4x8 every block is 2 x 2 pixels, giving 0, 0.25, 0.5, 0.75 or 1.
    const uint8_t* glyph = font.data() + std::size_t{code} * 16;
    for (std::size_t r = 0; r < 16; ++r) {
        for (std::size_t c = 0; c < 8; ++c) {
            if (glyph[r] & (0x80u >> c)) out[row_block[r] * w + col_block[c]] += 1.0f;
        }
    }
    // Only blocks that received pixels can be lit; the rest stay 0.
    for (std::size_t by = 0; by < h; ++by) {
        if (rows_in[by] == 0) continue;
        for (std::size_t bx = 0; bx < w; ++bx) {
            uint32_t pixels = rows_in[by] * cols_in[bx];
            if (pixels != 0) out[by * w + bx] /= static_cast<float>(pixels);
        }
    }
}

// unit_to_byte of clamp(v, 0, 1) without a libm round call (this runs for every
// candidate score): for 0 <= x < 2^23, x - trunc(x) is exact, so the half test
// rounds halves away from zero exactly as std::round does.
inline uint8_t clamped_unit_to_byte(float v) {
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 1.0f) return 255;
    float x = v * 255.0f;
    auto t = static_cast<int32_t>(x);
    // Example: v = 0.5 gives x = 127.5 and t = 127. The fraction 0.5 meets the half test, so the
    // result is 128.
    return static_cast<uint8_t>(t + (x - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

// Converts w * h values to bytes into out, which must hold w * h bytes. When values is shorter,
// the missing cells become 0.
void gray_image(std::span<const float> values, std::size_t w, std::size_t h, uint8_t* out) {
    std::size_t n = w * h;
    std::size_t filled = std::min(n, values.size());
    for (std::size_t i = 0; i < filled; ++i) out[i] = clamped_unit_to_byte(values[i]);
    std::fill(out + filled, out + n, uint8_t{0});
}

// 3x3 Sobel magnitude at (x, y) with edge pixels repeated, truncated to 16 bits.
// gx^2 + gy^2 stays below 2^22, so the float square root truncates to the exact
// integer root.
inline uint16_t sobel_at(const uint8_t* up, const uint8_t* mid, const uint8_t* down, std::size_t xm,
                         std::size_t x, std::size_t xp) {
    // gx is the right column minus the left and gy the bottom row minus the top, each weighted 1,
    // 2, 1. Each is at most 4 * 255 = 1020 in size, so the sum of squares is at most 2,080,800,
    // below 2^22. The magnitude can reach about 1442.
    int32_t gx = (up[xp] + 2 * mid[xp] + down[xp]) - (up[xm] + 2 * mid[xm] + down[xm]);
    int32_t gy = (down[xm] + 2 * down[x] + down[xp]) - (up[xm] + 2 * up[x] + up[xp]);
    return sat_cast<uint16_t>(std::sqrt(static_cast<float>(gx * gx + gy * gy)));
}

// Sobel magnitudes of the grey image of `values` (w, h >= 3, w * h <= MAX_STORED_TEMPLATE) as
// floats: whole numbers below 2^16, so sums of a grid's worth of them stay exact.
void sobel_magnitudes(std::span<const float> values, std::size_t w, std::size_t h, float* out) {
    // Works on a fixed stack buffer of MAX_STORED_TEMPLATE bytes, which is why w * h must not
    // exceed it.
    std::array<uint8_t, MAX_STORED_TEMPLATE> gray;
    gray_image(values, w, h, gray.data());
    const uint8_t* g = gray.data();
    for (std::size_t y = 0; y < h; ++y) {
        // Clamping the neighbour row and column at the borders repeats edge pixels: on row 0 the
        // row above is row 0 itself.
        std::size_t up = (y == 0 ? 0 : y - 1) * w;
        std::size_t mid = y * w;
        std::size_t down = (y + 1 < h ? y + 1 : y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            std::size_t xm = x == 0 ? 0 : x - 1;
            std::size_t xp = x + 1 < w ? x + 1 : x;
            out[mid + x] = static_cast<float>(sobel_at(g + up, g + mid, g + down, xm, x, xp));
        }
    }
}

// Both inputs must hold at least w * h values, which template_match_error checks. The integer
// differences are summed exactly in 64 bits, then the mean is divided by 1020 and clamped to 1,
// because magnitudes above 1020 can make a difference exceed 1020.
float sobel_edge_term(std::span<const float> a, std::span<const float> b, std::size_t w,
                      std::size_t h) {
    std::size_t n = w * h;
    Scratch<uint8_t> gray_a(n), gray_b(n);
    gray_image(a, w, h, gray_a.data());
    gray_image(b, w, h, gray_b.data());
    uint64_t sum = 0;
    for (std::size_t y = 0; y < h; ++y) {
        std::size_t up = (y == 0 ? 0 : y - 1) * w;
        std::size_t mid = y * w;
        std::size_t down = (y + 1 < h ? y + 1 : y) * w;
        const uint8_t* ga = gray_a.data();
        const uint8_t* gb = gray_b.data();
        for (std::size_t x = 0; x < w; ++x) {
            std::size_t xm = x == 0 ? 0 : x - 1;
            std::size_t xp = x + 1 < w ? x + 1 : x;
            int32_t ma = sobel_at(ga + up, ga + mid, ga + down, xm, x, xp);
            int32_t mb = sobel_at(gb + up, gb + mid, gb + down, xm, x, xp);
            sum += static_cast<uint64_t>(std::abs(ma - mb));
        }
    }
    float term = static_cast<float>(sum) / static_cast<float>(n) / 1020.0f;
    return std::clamp(term, 0.0f, 1.0f);
}

// Grids two samples wide or high: compare squared forward differences.
float difference_edge_term(std::span<const float> a, std::span<const float> b, std::size_t w,
                           std::size_t h) {
    // At the last column or row the missing forward difference counts as 0. Example: a = [1, 0, 0,
    // 0] against an all-zero b gives energy 2 at (0, 0) and 0 elsewhere, so the term is 2 / 4 =
    // 0.5.
    auto energy = [w, h](std::span<const float> v, std::size_t x, std::size_t y) {
        float here = v[y * w + x];
        float dx = x + 1 < w ? here - v[y * w + x + 1] : 0.0f;
        float dy = y + 1 < h ? here - v[(y + 1) * w + x] : 0.0f;
        return dx * dx + dy * dy;
    };
    float sum = 0.0f;
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) sum += std::abs(energy(a, x, y) - energy(b, x, y));
    }
    return sum / static_cast<float>(w * h);
}

// Returns 0 for an empty span, so no division by zero occurs.
float mean_of(std::span<const float> v) {
    if (v.empty()) return 0.0f;
    float sum = 0.0f;
    for (float x : v) sum += x;
    return sum / static_cast<float>(v.size());
}

// Squared forward differences of a 2 x 2 grid, in grid order.
void difference_energies(std::span<const float> v, float* out) {
    for (std::size_t y = 0; y < 2; ++y) {
        for (std::size_t x = 0; x < 2; ++x) {
            float here = v[y * 2 + x];
            float dx = x + 1 < 2 ? here - v[y * 2 + x + 1] : 0.0f;
            float dy = y + 1 < 2 ? here - v[(y + 1) * 2 + x] : 0.0f;
            out[y * 2 + x] = dx * dx + dy * dy;
        }
    }
}

// Edge pictures: forward-difference energies on 2 x 2, Sobel magnitudes on the larger grids.
void edge_picture(std::span<const float> v, std::size_t w, std::size_t h, float* out) {
    if (w == 2 && h == 2) {
        difference_energies(v, out);
    } else {
        sobel_magnitudes(v, w, h, out);
    }
}

// Slot order 2x2, 4x4, 4x8 matches the bank order used by GlyphScoreTables and the index returned
// by stored_grid_slot.
constexpr std::size_t STORED_W[STORED_GRIDS] = {2, 4, 4};
constexpr std::size_t STORED_H[STORED_GRIDS] = {2, 4, 8};

int stored_grid_slot(std::size_t w, std::size_t h) {
    for (std::size_t g = 0; g < STORED_GRIDS; ++g)
        if (STORED_W[g] == w && STORED_H[g] == h) return static_cast<int>(g);
    return -1;
}

// A fixed list of space and shade or block codes joined with 128 .. last_extended, then sorted and
// de-duplicated. With 175 none of the fixed codes overlap, giving 48 + 11 = 59 codes. With 255
// every fixed code above 127 is a duplicate, leaving 128 + 2 = 130.
std::vector<uint8_t> candidate_codes(int last_extended) {
    std::vector<uint8_t> codes = {32, 250, 22, 176, 177, 178, 219, 223, 220, 221, 222};
    for (int c = 128; c <= last_extended; ++c) codes.push_back(static_cast<uint8_t>(c));
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    return codes;
}

}  // namespace

std::array<float, 4> compute_glyph_template_2x2(const Font8x16& font, uint8_t code) {
    std::array<float, 4> t;
    glyph_coverage(font, code, 2, 2, t.data());
    return t;
}

std::array<float, 16> compute_glyph_template_4x4(const Font8x16& font, uint8_t code) {
    std::array<float, 16> t;
    glyph_coverage(font, code, 4, 4, t.data());
    return t;
}

std::array<float, 32> compute_glyph_template_4x8(const Font8x16& font, uint8_t code) {
    std::array<float, 32> t;
    glyph_coverage(font, code, 4, 8, t.data());
    return t;
}

// Each bank is code-major: the template of code c starts at c * len, where len is 4, 16 or 32.
// glyph_template_values_from_templates and GlyphScoreTables rely on this layout.
GlyphTemplateBanks compute_glyph_template_banks(const Font8x16& font) {
    GlyphTemplateBanks banks;
    banks.bank_2x2.reserve(256 * 4);
    banks.bank_4x4.reserve(256 * 16);
    banks.bank_4x8.reserve(256 * 32);
    for (int code = 0; code < 256; ++code) {
        auto t = compute_glyph_template_2x2(font, static_cast<uint8_t>(code));
        banks.bank_2x2.insert(banks.bank_2x2.end(), t.begin(), t.end());
    }
    for (int code = 0; code < 256; ++code) {
        auto t = compute_glyph_template_4x4(font, static_cast<uint8_t>(code));
        banks.bank_4x4.insert(banks.bank_4x4.end(), t.begin(), t.end());
    }
    for (int code = 0; code < 256; ++code) {
        auto t = compute_glyph_template_4x8(font, static_cast<uint8_t>(code));
        banks.bank_4x8.insert(banks.bank_4x8.end(), t.begin(), t.end());
    }
    return banks;
}

// Built on the first call only; the function-local static makes that first construction
// thread-safe.
const GlyphTemplateBanks& cp437_glyph_templates() {
    static const GlyphTemplateBanks banks = compute_glyph_template_banks(cp437_font_8x16());
    return banks;
}

const GlyphTemplateBanks& xbin_custom_glyph_templates() {
    static const GlyphTemplateBanks banks = compute_glyph_template_banks(xbin_custom_font_8x16());
    return banks;
}

// Returns an empty span for any other grid or for a bank too short for the code. Otherwise the
// span points into banks and is valid only while banks lives.
std::span<const float> glyph_template_values_from_templates(uint8_t code, std::size_t w,
                                                            std::size_t h,
                                                            const GlyphTemplateBanks& banks) {
    const std::vector<float>* bank = nullptr;
    std::size_t len = 0;
    if (w == 2 && h == 2) {
        bank = &banks.bank_2x2;
        len = 4;
    } else if (w == 4 && h == 4) {
        bank = &banks.bank_4x4;
        len = 16;
    } else if (w == 4 && h == 8) {
        bank = &banks.bank_4x8;
        len = 32;
    } else {
        return {};
    }
    std::size_t start = std::size_t{code} * len;
    if (bank->size() < start + len) return {};  // a bank not built by compute_glyph_template_banks
    return std::span<const float>(bank->data() + start, len);
}

// Grids other than the three stored ones are computed directly from the CP437 font. Unusable sizes
// give an empty vector.
std::vector<float> glyph_template_values_for_font(uint8_t code, std::size_t w, std::size_t h) {
    std::span<const float> stored = glyph_template_values_from_templates(code, w, h, cp437_glyph_templates());
    if (!stored.empty()) return {stored.begin(), stored.end()};
    if (!usable_grid(w, h)) return {};
    std::vector<float> t(w * h);
    glyph_coverage(cp437_font_8x16(), code, w, h, t.data());
    return t;
}

std::vector<uint8_t> mask_to_gray_image(std::span<const float> values, std::size_t w,
                                        std::size_t h) {
    if (!usable_grid(w, h)) return {};
    std::vector<uint8_t> img(w * h);
    gray_image(values, w, h, img.data());
    return img;
}

// shape is (1 - Pearson correlation) / 2, in [0, 1]. When either side is flat (d below 1e-6) it
// falls back to the mean difference capped at 1. The edge term is added only when the full w * h
// grid is present, so identical inputs give 0.
float template_match_error(std::span<const float> a, std::span<const float> b, std::size_t w,
                           std::size_t h) {
    if (w == 0 || h == 0) return 0.0f;
    std::size_t n = std::min(a.size(), b.size());
    // No values to compare: nothing differs (the mean of an empty list is taken as 0).
    if (n == 0) return 0.0f;
    a = a.first(n);
    b = b.first(n);
    float ma = mean_of(a);
    float mb = mean_of(b);
    float sab = 0.0f, saa = 0.0f, sbb = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float da = a[i] - ma;
        float db = b[i] - mb;
        sab += da * db;
        saa += da * da;
        sbb += db * db;
    }
    float d = std::sqrt(saa * sbb);
    float shape = d < 1e-6f ? std::min(std::abs(ma - mb), 1.0f)
                            : (1.0f - std::clamp(sab / d, -1.0f, 1.0f)) * 0.5f;

    float edge = 0.0f;
    if (w >= 2 && h >= 2 && usable_grid(w, h) && n >= w * h) {
        edge = (w >= 3 && h >= 3) ? sobel_edge_term(a, b, w, h) : difference_edge_term(a, b, w, h);
    }
    return 0.3f * edge + 0.7f * shape;
}

// When the grid is unsupported the template span is empty, so only the mean term (against a mean
// of 0) and the code penalty remain. The penalties are 0.015 for codes 128 and up with a user
// font, and 0.025 for built-in codes 128-175.
float xbin_font_match_score(uint8_t code, std::span<const float> mask, std::size_t w,
                            std::size_t h, float mask_mean, const GlyphTemplateBanks& banks,
                            bool user_font) {
    std::span<const float> t = glyph_template_values_from_templates(code, w, h, banks);
    std::size_t n = std::min(t.size(), mask.size());
    float score = 0.72f * std::abs(mask_mean - mean_of(t));
    if (n > 0) {
        float abs_sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) abs_sum += std::abs(mask[i] - t[i]);
        score += 1.55f * (abs_sum / static_cast<float>(n));
        score += 0.65f * template_match_error(mask.first(n), t.first(n), w, h);
    }
    if (user_font) {
        if (code >= 128) score += 0.015f;
    } else if (code >= 128 && code <= 175) {
        score += 0.025f;
    }
    return score;
}

// Aborts on a bank shorter than 256 templates rather than reading past it. Only the first 256 * n
// values are copied, so the tables own their data independently of banks.
GlyphScoreTables::GlyphScoreTables(const GlyphTemplateBanks& banks) {
    const std::vector<float>* source[STORED_GRIDS] = {&banks.bank_2x2, &banks.bank_4x4, &banks.bank_4x8};
    for (std::size_t g = 0; g < STORED_GRIDS; ++g) {
        Grid& grid = grids_[g];
        grid.w = STORED_W[g];
        grid.h = STORED_H[g];
        grid.n = grid.w * grid.h;
        const std::size_t n = grid.n;
        if (source[g]->size() < 256 * n) {
            std::fprintf(stderr, "glyph template bank holds %zu values, expected %zu\n", source[g]->size(), 256 * n);
            std::abort();
        }
        grid.values.assign(source[g]->begin(), source[g]->begin() + static_cast<std::ptrdiff_t>(256 * n));
        grid.deviations.resize(256 * n);
        grid.edges.resize(256 * n);
        for (std::size_t code = 0; code < 256; ++code) {
            std::span<const float> t(grid.values.data() + code * n, n);
            // The same sums, in the same order, as the plain score takes them.
            const float mean = mean_of(t);
            float dev_sq = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                const float d = t[i] - mean;
                grid.deviations[code * n + i] = d;
                dev_sq += d * d;
            }
            grid.mean[code] = mean;
            grid.dev_sq[code] = dev_sq;
            edge_picture(t, grid.w, grid.h, grid.edges.data() + code * n);
        }
    }
}

// Returns nullptr for any size other than 2x2, 4x4 or 4x8.
const GlyphScoreTables::Grid* GlyphScoreTables::grid(std::size_t w, std::size_t h) const {
    const int slot = stored_grid_slot(w, h);
    return slot < 0 ? nullptr : &grids_[static_cast<std::size_t>(slot)];
}

// Returns false for an unsupported grid or a mask shorter than the grid, leaving out unusable.
// Only the first n values are used. mask_mean is kept apart from out.mean: the first feeds the
// 0.72 mean term and the second the shape term, as in the span-based score.
bool prepare_score_mask(std::span<const float> mask, std::size_t w, std::size_t h, float mask_mean,
                        const GlyphScoreTables& tables, ScoreMask& out) {
    const GlyphScoreTables::Grid* grid = tables.grid(w, h);
    if (grid == nullptr || mask.size() < grid->n) return false;
    const std::size_t n = grid->n;
    std::span<const float> m = mask.first(n);
    out.grid = grid;
    out.mask_mean = mask_mean;
    out.mean = mean_of(m);
    float dev_sq = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        out.values[i] = m[i];
        const float d = m[i] - out.mean;
        out.deviations[i] = d;
        dev_sq += d * d;
    }
    out.dev_sq = dev_sq;
    edge_picture(m, w, h, out.edges.data());
    return true;
}

// mask.grid must be non-null, so mask must come from a prepare_score_mask call that returned true.
// The correlation sum uses both sides' precomputed deviations, giving the same shape term as
// template_match_error.
TableMatchTerms table_match_terms(uint8_t code, const ScoreMask& mask) noexcept {
    const GlyphScoreTables::Grid& g = *mask.grid;
    const std::size_t n = g.n;
    const float* t = g.values.data() + std::size_t{code} * n;
    const float* dev = g.deviations.data() + std::size_t{code} * n;
    const float* edges = g.edges.data() + std::size_t{code} * n;
    float abs_sum = 0.0f;
    float sab = 0.0f;
    float edge_sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        abs_sum += std::abs(mask.values[i] - t[i]);
        sab += mask.deviations[i] * dev[i];
        edge_sum += std::abs(mask.edges[i] - edges[i]);
    }
    TableMatchTerms out;
    out.template_mean = g.mean[code];
    out.mean_abs_diff = abs_sum / static_cast<float>(n);
    const float d = std::sqrt(mask.dev_sq * g.dev_sq[code]);
    out.shape = d < 1e-6f ? std::min(std::abs(mask.mean - out.template_mean), 1.0f)
                          : (1.0f - std::clamp(sab / d, -1.0f, 1.0f)) * 0.5f;
    // Among the stored grids only 2x2 has w == 2. It takes the raw mean of energy differences, as
    // difference_edge_term does, while 4x4 and 4x8 get the /1020 scaling and clamp of
    // sobel_edge_term.
    out.edge = g.w == 2 ? edge_sum / static_cast<float>(n)
                        : std::clamp(edge_sum / static_cast<float>(n) / 1020.0f, 0.0f, 1.0f);
    return out;
}

// Uses the same weights and code penalties as the span-based overload, with the terms taken from
// the precomputed tables.
float xbin_font_match_score(uint8_t code, const ScoreMask& mask, bool user_font) {
    const TableMatchTerms m = table_match_terms(code, mask);
    float score = 0.72f * std::abs(mask.mask_mean - m.template_mean);
    score += 1.55f * m.mean_abs_diff;
    score += 0.65f * (0.3f * m.edge + 0.7f * m.shape);
    if (user_font) {
        if (code >= 128) score += 0.015f;
    } else if (code >= 128 && code <= 175) {
        score += 0.025f;
    }
    return score;
}

// 59 codes: the fixed list plus 128-175.
const std::vector<uint8_t>& BUILTIN_CODES() {
    static const std::vector<uint8_t> codes = candidate_codes(175);
    return codes;
}

// 130 codes: 22, 32 and every code from 128 to 255.
const std::vector<uint8_t>& EXTENDED_CODES() {
    static const std::vector<uint8_t> codes = candidate_codes(255);
    return codes;
}

}  // namespace tazu
