/*
 * Decides, for one character cell, which palette indices become foreground and background and
 * which glyph draws them. Sample indices from an sw by sh row-major grid are ranked by count. One
 * of four settings-selected methods then picks a foreground/background pair, and samples are
 * classified into a 0/1 mask against that pair. Coverage-ramp glyphs are scored against the mask
 * both ways round. Half-band dominance and a region-sum gradient test support geometric splits,
 * and normalization folds bright backgrounds and solid glyphs into one form. Thread-local scratch
 * tables avoid per-cell allocation, and every user of the small counter table must leave it all
 * zero.
 */
#include "engine/decisions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/color.hpp"
#include "engine/geometry.hpp"
#include "engine/templates.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace tazu {

namespace {

// Prints to stderr and aborts; reached only where an index past the palette would otherwise be
// read or written out of bounds.
[[noreturn]] void invariant_failure(const char* what) {
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
}

// Packs red into the low byte, green next, blue third, leaving the top byte zero: r=1, g=2, b=3
// gives 0x030201.
inline PackedColor entry_rgb(const PaletteEntry& e) noexcept {
    return PackedColor(e.r) | (PackedColor(e.g) << 8) | (PackedColor(e.b) << 16);
}

// Colour of an index, black past the palette.
inline PackedColor index_rgb(const std::vector<PaletteEntry>& palette, std::size_t i) noexcept {
    return i < palette.size() ? entry_rgb(palette[i]) : 0u;
}

// Unlike index_rgb, an index past the palette aborts here instead of falling back to a default.
inline bool entry_bright(const std::vector<PaletteEntry>& palette, std::size_t i) {
    if (i >= palette.size()) invariant_failure("palette index past the palette in a bright test");
    return palette[i].bright;
}

inline float clamp01(float v) noexcept { return std::clamp(v, 0.0f, 1.0f); }

// Floored at 1 so callers can divide by it: an empty ranking gives 1, not 0.
std::size_t ranking_total(const Ranking& ranking) noexcept {
    std::size_t total = 0;
    for (const ColorCount& c : ranking) total += c.count;
    return std::max<std::size_t>(total, 1);
}

// Per-thread counters for indices below SIZE, all zero between uses. 32-bit: a list may be long.
struct SmallCounts {
    static constexpr std::size_t SIZE = 256;
    uint32_t at[SIZE] = {};
};
SmallCounts& small_counts() {
    // thread_local, so parallel cells never share counters; the table is only correct if every
    // user zeroes each slot it bumped before returning.
    thread_local SmallCounts counts;
    return counts;
}

// Most frequent index (lowest index among equals) over the selected positions.
template <typename ForEach>
BandResult dominant_of(ForEach&& for_each) {
    // Indices below 256 (every profile's palette) are counted in a small table that is left
    // all zero again afterwards, keeping the best so far: when the last count reaches the
    // largest, the lowest index that reached it is the one kept.
    {
        // Fast path: the first pass counts and tracks the best, and the second pass revisits the
        // same indices only to zero their slots, which is cheaper than clearing all 256.
        SmallCounts& counts = small_counts();
        std::size_t n = 0, best = 0, best_count = 0;
        bool small = true;
        for_each([&](std::size_t v) {
            // Once any index of 256 or more appears, the small path is abandoned and later values
            // are skipped; slots already bumped are still zeroed by the second pass.
            if (v >= SmallCounts::SIZE || !small) {
                small = false;
                return;
            }
            const std::size_t c = ++counts.at[v];
            // Example: visits 5, 3, 3, 5. After 5 the best is 5 with count 1. The first 3 ties at
            // 1 and is lower, so 3 takes over. The second 3 reaches 2. The last 5 ties at 2 but is
            // higher, so the result is 3 with share 2/4 = 0.5.
            if (c > best_count || (c == best_count && v < best)) best = v, best_count = c;
            ++n;
        });
        for_each([&](std::size_t v) {
            if (v < SmallCounts::SIZE) counts.at[v] = 0;
        });
        // n counts only the small-path visits, so n == 0 here means nothing was visited.
        if (small) {
            if (n == 0) return {};
            return {true, best, static_cast<float>(best_count) / static_cast<float>(n)};
        }
    }
    // General path for lists holding an index of 256 or more: one pass finds the largest index and
    // the total, then a table of largest+1 slots counts. The strict > in the scan keeps the lowest
    // index on ties.
    thread_local std::vector<uint32_t> counts;
    std::size_t n = 0;
    std::size_t largest = 0;
    for_each([&](std::size_t v) {
        largest = std::max(largest, v);
        ++n;
    });
    if (n == 0) return {};
    counts.assign(largest + 1, 0);
    for_each([&](std::size_t v) { ++counts[v]; });
    std::size_t best = 0;
    for (std::size_t i = 1; i <= largest; ++i)
        if (counts[i] > counts[best]) best = i;
    // Share is the winner's count over all visited samples, so it lies in (0, 1].
    return {true, best, static_cast<float>(counts[best]) / static_cast<float>(n)};
}

}  // namespace

// Either depth equal to 1 or 2, or the iCE flag, allows bright backgrounds; every other depth
// value, 0 included, disallows them unless iCE is set.
bool bright_backgrounds_allowed(bool use_ice, uint8_t color_depth, uint8_t background_depth) noexcept {
    return use_ice || color_depth == 1 || color_depth == 2 || background_depth == 1 || background_depth == 2;
}

void ranked_color_counts(std::span<const std::size_t> indices, std::size_t k, Ranking& out) {
    // out is cleared, not reallocated, so a caller can reuse one buffer across cells.
    out.clear();
    // Indices below 256: count into the small table, note each index as it first appears, and
    // leave the table zero again. The sort's order is total, so the first-seen order never shows.
    if (std::all_of(indices.begin(), indices.end(), [](std::size_t i) { return i < SmallCounts::SIZE; })) {
        SmallCounts& counts = small_counts();
        // Indices at or above k are never counted, so they leave no trace in the table. The
        // post-increment test pushes each index only on its first appearance, so each index
        // appears once in out.
        for (std::size_t i : indices)
            if (i < k && counts.at[i]++ == 0) out.push_back({i, 0});
        for (ColorCount& c : out) {
            // Copying the count out and zeroing the slot in the same pass restores the all-zero
            // table for the next user.
            c.count = counts.at[c.index];
            counts.at[c.index] = 0;
        }
        // Example with k = 8: indices 4, 1, 4, 1, 2 give (1,2), (4,2), (2,1); 1 precedes 4 on the
        // count tie.
        std::sort(out.begin(), out.end(), [](const ColorCount& a, const ColorCount& b) {
            return a.count != b.count ? a.count > b.count : a.index < b.index;
        });
        return;
    }
    thread_local std::vector<uint32_t> counts;
    // Sized k, so the scan below costs k steps even when few indices occur.
    counts.assign(k, 0);
    for (std::size_t i : indices)
        if (i < k) ++counts[i];
    for (std::size_t i = 0; i < k; ++i)
        if (counts[i] > 0) out.push_back({i, counts[i]});
    // Count descending, index ascending: the order a stable sort by count gives, without the
    // temporary buffer stable_sort allocates on every call.
    std::sort(out.begin(), out.end(), [](const ColorCount& a, const ColorCount& b) {
        return a.count != b.count ? a.count > b.count : a.index < b.index;
    });
}

Ranking ranked_color_counts(std::span<const std::size_t> indices, std::size_t k) {
    Ranking r;
    ranked_color_counts(indices, k, r);
    return r;
}

// An index past the palette reads as luma 0.
float palette_luma(const std::vector<PaletteEntry>& palette, std::size_t index) noexcept {
    if (index >= palette.size()) return 0.0f;
    return luma(palette[index].rgba);
}

// Pairs 32 with 219 and 176 with 178 in both directions; every other code, half blocks included,
// comes back unchanged. Callers apply it whenever they swap fg and bg.
uint8_t invert_code_for_swap(uint8_t code) noexcept {
    switch (code) {
        case 32: return 219;
        case 219: return 32;
        case 176: return 178;
        case 178: return 176;
        default: return code;
    }
}

// Higher is better. The score starts from a base plus luma contrast and subtracts a weighted RGB
// distance. It is then adjusted by each index mod 8, with one rule set for color_depth of 2 or
// more and another below it.
float tutorial_pair_score(std::size_t f, std::size_t b, const std::vector<PaletteEntry>& palette,
                          uint8_t color_depth) noexcept {
    // Equal indices return a flat -0.4 before any other term is applied.
    if (f == b) return -0.4f;
    const float yf = palette_luma(palette, f);
    const float yb = palette_luma(palette, b);
    // Example: lumas 255 and 0 give 0.28 + 0.45 = 0.73 before the other terms.
    float s = 0.28f + 0.45f * std::abs(yf - yb) / 255.0f;
    // The RGB distance term is applied only when both indices are inside the palette.
    if (f < palette.size() && b < palette.size())
        s -= 0.08f * std::sqrt(weighted_rgb_sq(entry_rgb(palette[f]), entry_rgb(palette[b]))) / 255.0f;
    const std::size_t lf = f % 8;
    const std::size_t lb = b % 8;
    // Indices equal mod 8, such as 2 and 10, earn +0.24.
    if (lf == lb) s += 0.24f;
    if (lf == 6 || lb == 6) s += 0.1f;
    if ((lf == 1 || lf == 3) && (lb == 1 || lb == 3)) s += 0.08f;
    if (lf == 7 || lb == 7) s += 0.06f;
    if (color_depth >= 2) {
        if (lf == 0 || lb == 0) s += 0.12f;
    } else {
        if (lf == 0 || lb == 0) s += 0.2f;
        // Compares the full index, so only index 8 itself is penalized here, not 0.
        if (f == 8 || b == 8) s -= 0.06f;
    }
    // Together with the +0.06 above, a 7 on either side nets -0.02.
    if (lf == 7 || lb == 7) s -= 0.08f;
    if ((lf == 4 && lb == 2) || (lf == 2 && lb == 4)) {
        s -= 0.12f;
    } else if ((lf == 5 && lb == 2) || (lf == 2 && lb == 5)) {
        s -= 0.08f;
    }
    return s;
}

// Counts, per palette index, how often a sample of that index differs from its right or lower
// neighbour; each differing pair adds 1 to both indices. Example: a 2x1 grid [3, 5] gives out[3] =
// out[5] = 1.
void edge_scores_from_samples(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh,
                              std::size_t palette_len, std::vector<float>& out) {
    out.assign(palette_len, 0.0f);
    // A zero-size grid, or fewer than sw*sh samples, leaves every score zero; samples beyond sw*sh
    // are ignored.
    if (sw == 0 || sh == 0 || indices.size() / sw < sh) return;
    auto bump = [&](std::size_t i) {
        if (i >= palette_len) invariant_failure("sample index past the palette in edge scores");
        out[i] += 1.0f;
    };
    for (std::size_t y = 0; y < sh; ++y) {
        for (std::size_t x = 0; x < sw; ++x) {
            const std::size_t here = indices[y * sw + x];
            if (x + 1 < sw && here != indices[y * sw + x + 1]) {
                bump(here);
                bump(indices[y * sw + x + 1]);
            }
            if (y + 1 < sh && here != indices[(y + 1) * sw + x]) {
                bump(here);
                bump(indices[(y + 1) * sw + x]);
            }
        }
    }
}

// Scores each ranked index as a background for fg. The score is its share of all samples plus the
// pair score weighted by safe_color_pairs, adjusted by the render-style weights below. The highest
// score wins, and the earlier ranked index wins ties.
std::size_t choose_background_index(const Ranking& ranking, const std::vector<PaletteEntry>& palette,
                                    uint8_t color_depth, uint8_t background_depth,
                                    const ConversionSettings& settings, std::size_t fg) {
    const RenderStyleSettings& style = settings.render_style;
    const bool allowed = bright_backgrounds_allowed(settings.use_ice, color_depth, background_depth);
    const float total = static_cast<float>(ranking_total(ranking));
    bool found = false;
    float best_score = -std::numeric_limits<float>::infinity();
    std::size_t best = 0;
    for (const ColorCount& c : ranking) {
        const std::size_t t = c.index;
        // entry_bright aborts on an index past the palette, so every ranked index must be inside
        // it when bright backgrounds are disallowed.
        if (!allowed && entry_bright(palette, t)) continue;
        float p = 0.24f * style.safe_color_pairs * tutorial_pair_score(fg, t, palette, color_depth) +
                  static_cast<float>(c.count) / total;
        if (t == fg) p -= 0.06f;
        if (t == 0) p += 0.1f * style.black_separator_bias;
        // Darker candidates gain up to 0.08 times background_restraint: luma 0 earns the full
        // amount and luma 255 earns none.
        p += 0.08f * style.background_restraint * clamp01(1.0f - palette_luma(palette, t) / 255.0f);
        // For a foreground above 7, its mod-8 counterpart (fg 12 → 4) gains and black loses, both
        // scaled by edge_fade_bias.
        if (fg > 7) {
            if (t == fg % 8) {
                p += 0.1f * style.edge_fade_bias;
            } else if (t == 0) {
                p -= 0.05f * style.edge_fade_bias;
            }
        }
        // Non-finite scores, such as those from NaN style weights, are skipped.
        if (!std::isfinite(p)) continue;
        if (!found || p > best_score) {
            found = true;
            best_score = p;
            best = t;
        }
    }
    if (found) return best;
    // Reached when nothing scored. With bright allowed it takes the first ranked index other than
    // fg; otherwise the first non-bright one; 0 if neither exists.
    for (const ColorCount& c : ranking) {
        if (allowed ? c.index != fg : !entry_bright(palette, c.index)) return c.index;
    }
    return 0;
}

FgBg choose_fg_bg_indices(const Ranking& ranking, std::span<const std::size_t> indices, std::size_t sw,
                          std::size_t sh, const std::vector<PaletteEntry>& palette, uint8_t color_depth,
                          uint8_t background_depth, const ConversionSettings& settings, float fade) {
    // Past this check ranking[0] exists, so every branch below may read it.
    if (palette.empty() || ranking.empty()) return {0, 0};
    const float total = static_cast<float>(ranking_total(ranking));
    auto background_for = [&](std::size_t fg) {
        return choose_background_index(ranking, palette, color_depth, background_depth, settings, fg);
    };
    // Scratch edge counts shared by the two edge-based branches, kept per thread to avoid
    // reallocation.
    thread_local std::vector<float> edges;
    switch (settings.geometric_scan.fg_bg_selection) {
        case FgBgSelectionMethod::RankedCounts: {
            // A fade above 0.1 promotes the second-ranked colour to foreground when there is one.
            const std::size_t fg = (ranking.size() >= 2 && fade > 0.1f) ? ranking[1].index : ranking[0].index;
            return {fg, background_for(fg)};
        }
        case FgBgSelectionMethod::PerceptualContrast: {
            const bool allowed = bright_backgrounds_allowed(settings.use_ice, color_depth, background_depth);
            const std::size_t fg0 = ranking[0].index;
            // Seeds the answer so that a ranking with no valid pair still returns the top colour
            // and its background.
            FgBg best{fg0, background_for(fg0)};
            bool scored = false;
            float best_score = 0.0f;
            // Only the top six colours are tried, as ordered pairs, so there are at most 30
            // candidates.
            const std::size_t n = std::min<std::size_t>(6, ranking.size());
            const float safe = settings.render_style.safe_color_pairs;
            for (std::size_t vi = 0; vi < n; ++vi) {
                const std::size_t v = ranking[vi].index;
                for (std::size_t hi = 0; hi < n; ++hi) {
                    if (hi == vi) continue;
                    const std::size_t h = ranking[hi].index;
                    if (!allowed && entry_bright(palette, h)) continue;
                    // The foreground's share weighs 0.35 and the background's 0.15, so the same
                    // two colours can score differently in each order.
                    const float score =
                        0.35f * static_cast<float>(ranking[vi].count) / total +
                        0.15f * static_cast<float>(ranking[hi].count) / total +
                        0.35f * std::abs(palette_luma(palette, v) - palette_luma(palette, h)) / 255.0f +
                        0.35f * std::sqrt(oklab_euclidean_sq(index_rgb(palette, v), index_rgb(palette, h))) +
                        0.2f * safe * tutorial_pair_score(v, h, palette, color_depth);
                    // The strict > keeps the first pair in loop order on ties.
                    if (!scored || score > best_score) {
                        scored = true;
                        best_score = score;
                        best = {v, h};
                    }
                }
            }
            // After the search, a fade above 0.1 moves the foreground to the second-ranked colour
            // only if the winner still uses the top colour; bg is kept.
            if (fade > 0.1f && ranking.size() > 1 && best.fg == fg0) best.fg = ranking[1].index;
            return best;
        }
        case FgBgSelectionMethod::EdgeGuided: {
            edge_scores_from_samples(indices, sw, sh, palette.size(), edges);
            std::size_t fg = ranking[0].index;
            float best_score = 0.0f;
            for (std::size_t i = 0; i < ranking.size(); ++i) {
                const ColorCount& c = ranking[i];
                const float e = c.index < edges.size() ? edges[c.index] : 0.0f;
                // Mixes share with edge density, the edge bumps per sample of that colour. Example
                // with total 10: count 6 with 2 edges scores 0.18 + 0.233 = 0.413. Count 2 with 4
                // edges scores 0.06 + 1.4 = 1.46, so the rarer colour wins.
                const float score = 0.3f * static_cast<float>(c.count) / total +
                                    (c.count == 0 ? 0.0f : 0.7f * e / static_cast<float>(c.count));
                // i == 0 seeds the best, so the first ranked colour wins unless a later one scores
                // strictly higher.
                if (i == 0 || score > best_score) {
                    best_score = score;
                    fg = c.index;
                }
            }
            return {fg, background_for(fg)};
        }
        // The two most common colours become the pair. The one with more edge bumps per sample is
        // foreground, and equal densities keep the more common one as foreground.
        case FgBgSelectionMethod::TopTwoCluster:
        default: {
            if (ranking.size() < 2) {
                const std::size_t fg = ranking[0].index;
                return {fg, background_for(fg)};
            }
            edge_scores_from_samples(indices, sw, sh, palette.size(), edges);
            const ColorCount& a = ranking[0];
            const ColorCount& b = ranking[1];
            auto density = [&](const ColorCount& c) {
                const float e = c.index < edges.size() ? edges[c.index] : 0.0f;
                return e / static_cast<float>(c.count);
            };
            if (density(a) < density(b)) return {b.index, a.index};
            return {a.index, b.index};
        }
    }
}

std::size_t ensure_distinct_background_index(uint8_t code, std::size_t fg, std::size_t bg, const Ranking& ranking,
                                             const std::vector<PaletteEntry>& palette, bool bright_allowed) {
    // bg is kept unless it equals fg on a glyph other than 32 or 219, the two codes collapse_solid
    // treats as single-colour.
    if (fg != bg || code == 32 || code == 219) return bg;
    if (bright_allowed) {
        // With bright allowed, the first ranked index differing from bg is taken, or 0 if there is
        // none.
        for (const ColorCount& c : ranking)
            if (c.index != bg) return c.index;
        return 0;
    }
    for (const ColorCount& c : ranking)
        if (c.index != bg && !entry_bright(palette, c.index)) return c.index;
    // Reached only when every alternative is bright: subtracting 8 gives its lower counterpart
    // when the palette has at least 16 entries, e.g. 13 → 5.
    for (const ColorCount& c : ranking) {
        if (c.index != bg) {
            if (c.index >= 8 && palette.size() >= 16) return c.index - 8;
            return c.index;
        }
    }
    return 0;
}

// Builds one value per sample: 1 for fg, 0 for bg. Any other index goes to the nearer of the pair
// by weighted RGB distance, and ties go to fg.
void classify_samples_to_pair(std::span<const std::size_t> indices, std::size_t fg, std::size_t bg,
                              const std::vector<PaletteEntry>& palette, std::vector<float>& mask) {
    // Resizing rather than reassigning lets a caller's buffer be reused across cells.
    mask.resize(indices.size());
    // With a single colour there is nothing to separate, so every sample counts as covered.
    if (fg == bg) {
        std::fill(mask.begin(), mask.end(), 1.0f);
        return;
    }
    const PackedColor cf = index_rgb(palette, fg);
    const PackedColor cb = index_rgb(palette, bg);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const std::size_t i = indices[k];
        float v;
        if (i == fg) {
            v = 1.0f;
        } else if (i == bg) {
            v = 0.0f;
        } else if (i >= palette.size()) {
            // Indices past the palette count as foreground.
            v = 1.0f;
        } else {
            const PackedColor ci = entry_rgb(palette[i]);
            v = weighted_rgb_sq(ci, cf) <= weighted_rgb_sq(ci, cb) ? 1.0f : 0.0f;
        }
        mask[k] = v;
    }
}

std::vector<float> classify_samples_to_pair(std::span<const std::size_t> indices, std::size_t fg,
                                            std::size_t bg, const std::vector<PaletteEntry>& palette) {
    std::vector<float> mask;
    classify_samples_to_pair(indices, fg, bg, palette, mask);
    return mask;
}

float ramp_entry_score(uint8_t code, uint8_t coverage_percent, std::span<const float> mask, std::size_t sw,
                       std::size_t sh, float c) {
    // The stored CP437 banks answer the three standard grids; other grids are computed once per
    // thread and code, not once per cell.
    struct OtherGrid {
        std::size_t sw = 0, sh = 0;
        std::array<bool, 256> known{};
        std::array<std::vector<float>, 256> values;
    };
    // thread_local, so parallel threads fill their own caches without locking.
    thread_local OtherGrid other;
    std::span<const float> t = glyph_template_values_from_templates(code, sw, sh, cp437_glyph_templates());
    if (t.empty()) {
        // A new grid size resets every known flag; values are recomputed lazily per code as they
        // are asked for.
        if (other.sw != sw || other.sh != sh) {
            other.sw = sw;
            other.sh = sh;
            other.known.fill(false);
        }
        if (!other.known[code]) {
            other.values[code] = glyph_template_values_for_font(code, sw, sh);
            other.known[code] = true;
        }
        t = other.values[code];
    }
    float g = 0.0f;
    // An empty template leaves its mean at 0.
    if (!t.empty()) {
        float sum = 0.0f;
        for (float v : t) sum += v;
        g = sum / static_cast<float>(t.size());
    }
    float e = 0.0f;
    float d = 0.0f;
    if (sw != 0 && sh != 0 && !mask.empty() && !t.empty()) {
        // Only the shorter of the template and the mask is compared.
        const std::size_t m = std::min(t.size(), mask.size());
        float sum = 0.0f;
        for (std::size_t i = 0; i < m; ++i) sum += std::abs(mask[i] - t[i]);
        e = 1.35f * (sum / static_cast<float>(m));
        d = 0.6f * template_match_error(mask.first(m), t.first(m), sw, sh);
    }
    return 0.45f * std::abs(c - g) + std::abs(c - static_cast<float>(coverage_percent) / 100.0f) + e + d;
}

const GlyphScoreTables& cp437_glyph_score_tables() {
    static const GlyphScoreTables tables(cp437_glyph_templates());
    return tables;
}

// The template's mean, deviations and edge picture come from the tables, and every sum runs in
// the same order as the plain score's.
float ramp_entry_score(uint8_t code, uint8_t coverage_percent, const ScoreMask& mask, float c) {
    // Same formula as the span overload, with the d term built from the table's edge and shape
    // parts weighted 0.3 and 0.7.
    const TableMatchTerms m = table_match_terms(code, mask);
    const float e = 1.35f * m.mean_abs_diff;
    const float d = 0.6f * (0.3f * m.edge + 0.7f * m.shape);
    return 0.45f * std::abs(c - m.template_mean) + std::abs(c - static_cast<float>(coverage_percent) / 100.0f) + e + d;
}

// Scores up to the first 12 ramp entries, each as given and with fg and bg swapped, then returns
// the lowest-scoring glyph and colour order.
CellAssignment choose_coverage_ramp_character(std::span<const float> mask, std::size_t sw, std::size_t sh,
                                              std::span<const CoverageRampEntry> entries, std::size_t fg,
                                              std::size_t bg) {
    const std::size_t considered = std::min<std::size_t>(12, entries.size());
    bool any = false;
    for (std::size_t i = 0; i < considered; ++i) any = any || entries[i].enabled;
    float sum = 0.0f;
    for (float v : mask) sum += v;
    if (!any) {
        // With no entry enabled, the cell becomes solid by majority: a mask sum of at least half
        // the samples gives 219, otherwise 32. An empty mask sums to 0 ≥ 0 and gives 219.
        const uint8_t code = sum >= static_cast<float>(mask.size()) * 0.5f ? 219 : 32;
        return {fg, code, bg};
    }
    // An empty mask counts as fully covered.
    const float c = mask.empty() ? 1.0f : sum / static_cast<float>(mask.size());
    thread_local std::vector<float> inverse;
    inverse.resize(mask.size());
    // The swapped orientation is scored against the complement mask and coverage 1 - c.
    for (std::size_t i = 0; i < mask.size(); ++i) inverse[i] = 1.0f - mask[i];

    // The stored grids score against masks prepared once here instead of once per entry.
    ScoreMask prepared, prepared_inverse;
    const GlyphScoreTables& tables = cp437_glyph_score_tables();
    // The fast path needs the mask to prepare against the stored tables. The inverse is needed too
    // unless fg == bg; in that case the short-circuit never prepares it, and it is never scored.
    const bool fast = prepare_score_mask(mask, sw, sh, 0.0f, tables, prepared) &&
                      (fg == bg || prepare_score_mask(inverse, sw, sh, 0.0f, tables, prepared_inverse));
    auto score = [&](const CoverageRampEntry& entry, bool inverted) {
        if (fast) {
            return inverted ? ramp_entry_score(entry.code, entry.coverage_percent, prepared_inverse, 1.0f - c)
                            : ramp_entry_score(entry.code, entry.coverage_percent, prepared, c);
        }
        return inverted ? ramp_entry_score(entry.code, entry.coverage_percent, inverse, sw, sh, 1.0f - c)
                        : ramp_entry_score(entry.code, entry.coverage_percent, mask, sw, sh, c);
    };

    // Replaced on the first enabled entry, which exists because any is true.
    CellAssignment best{fg, 32, bg};
    bool have = false;
    float best_score = 0.0f;
    for (std::size_t i = 0; i < considered; ++i) {
        const CoverageRampEntry& entry = entries[i];
        if (!entry.enabled) continue;
        const float s = score(entry, false);
        if (!have || s < best_score) {
            have = true;
            best_score = s;
            best = {fg, entry.code, bg};
        }
        // The swapped form replaces the best only on a strictly lower score, and is not tried when
        // the colours are equal.
        if (fg != bg) {
            const float swapped = score(entry, true);
            if (swapped < best_score) {
                best_score = swapped;
                best = {bg, entry.code, fg};
            }
        }
    }
    return best;
}

BandResult dominant_rows(std::span<const std::size_t> indices, std::size_t sw, std::size_t first,
                         std::size_t end) {
    // Column and row math needs a width, so sw == 0 means not found.
    if (sw == 0) return {};
    const std::size_t complete = indices.size() / sw;
    // Rows are clipped to complete rows, so a trailing partial row is ignored.
    const std::size_t stop = std::min(end, complete);
    return dominant_of([&](auto&& visit) {
        for (std::size_t r = first; r < stop; ++r)
            for (std::size_t x = 0; x < sw; ++x) visit(indices[r * sw + x]);
    });
}

BandResult dominant_cols(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh, std::size_t first,
                         std::size_t end) {
    // Columns are clipped to sw, and positions past the list are skipped, so a short list still
    // gives a result.
    const std::size_t stop = std::min(end, sw);
    return dominant_of([&](auto&& visit) {
        for (std::size_t r = 0; r < sh; ++r)
            for (std::size_t c = first; c < stop; ++c) {
                const std::size_t pos = r * sw + c;
                if (pos < indices.size()) visit(indices[pos]);
            }
    });
}

BandResult dominant_partition(std::span<const std::size_t> list) {
    return dominant_of([&](auto&& visit) {
        for (std::size_t v : list) visit(v);
    });
}

namespace {

// The four halves of a whole grid of at most 64 samples in one pass: top and bottom rows, left
// and right columns, as dominant_rows and dominant_cols find them. A cell holds a few distinct
// indices, each counted per half.
void full_grid_halves(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh, BandResult out[4]) {
    // in[0] to in[3] count the top, bottom, left and right halves; uint8_t suffices because a grid
    // here holds at most 64 samples.
    struct Seen {
        std::size_t index;
        uint8_t in[4];
    };
    // At most 64 samples means at most 64 distinct indices, so this array cannot overflow.
    Seen seen[64];
    std::size_t distinct = 0;
    const std::size_t mid_y = sh / 2, mid_x = sw / 2;
    for (std::size_t y = 0; y < sh; ++y)
        for (std::size_t x = 0; x < sw; ++x) {
            const std::size_t v = indices[y * sw + x];
            std::size_t j = 0;
            while (j < distinct && seen[j].index != v) ++j;
            if (j == distinct) seen[distinct++] = {v, {0, 0, 0, 0}};
            ++seen[j].in[y < mid_y ? 0 : 1];
            ++seen[j].in[x < mid_x ? 2 : 3];
        }
    // Example: sw = 3, sh = 5 gives mid_y = 2 and mid_x = 1, so sizes are 6, 9, 5 and 10.
    const std::size_t sizes[4] = {mid_y * sw, (sh - mid_y) * sw, mid_x * sh, (sw - mid_x) * sh};
    for (int b = 0; b < 4; ++b) {
        std::size_t best = 0, best_count = 0;
        for (std::size_t j = 0; j < distinct; ++j) {
            const std::size_t c = seen[j].in[b];
            // The c > 0 guard stops zero counts from winning on a lower index, and ties go to the
            // lowest index, matching dominant_of.
            if (c > best_count || (c == best_count && c > 0 && seen[j].index < best)) best = seen[j].index, best_count = c;
        }
        // An empty half, such as the top when sh = 1, is not found, as dominant_rows returns for
        // an empty row range.
        out[b] = sizes[b] == 0 ? BandResult{}
                               : BandResult{true, best, static_cast<float>(best_count) / static_cast<float>(sizes[b])};
    }
}

}  // namespace

std::array<BandResult, 4> grid_halves(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh) {
    std::array<BandResult, 4> out;
    // The single pass is used only for a complete grid of at most 64 samples; anything else falls
    // back to the four separate scans.
    if (sw > 0 && sh > 0 && sw * sh <= 64 && indices.size() == sw * sh) {
        full_grid_halves(indices, sw, sh, out.data());
        return out;
    }
    out[0] = dominant_rows(indices, sw, 0, sh / 2);
    out[1] = dominant_rows(indices, sw, sh / 2, sh);
    out[2] = dominant_cols(indices, sw, sh, 0, sw / 2);
    out[3] = dominant_cols(indices, sw, sh, sw / 2, sw);
    return out;
}

GeometricMatch detect_geometric_match(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh,
                                      float tolerance, float edge_halfblock_bias) {
    // t is 1 - tolerance, with tolerance clamped to [0, 0.95], and it is never below 0.5.
    float t = std::max(1.0f - std::clamp(tolerance, 0.0f, 0.95f), 0.5f);
    const bool biased = edge_halfblock_bias > 0.0f;
    // A positive bias lowers t by at most 0.105 and never below 0.35. Example: tolerance 0.2 gives
    // t = 0.8, and bias 0.5 lowers it to 0.695.
    if (biased) t = std::max(t - 0.3f * std::min(edge_halfblock_bias, 0.35f), 0.35f);

    auto accept = [&](float& s, float threshold) {
        if (s >= threshold) return true;
        // When biased, a near miss within 85% of the threshold is accepted, but its score is cut
        // by 10%, which weakens it in the final comparison.
        if (biased && s >= 0.85f * threshold) {
            s = 0.9f * s;
            return true;
        }
        return false;
    };

    const std::array<BandResult, 4> halves = grid_halves(indices, sw, sh);

    bool tb = false;
    float s_tb = 0.0f;
    std::size_t top_i = 0, bottom_i = 0;
    if (sh >= 2) {
        const BandResult& top = halves[0];
        const BandResult& bottom = halves[1];
        if (top.found && bottom.found && top.index != bottom.index) {
            // A split is only as strong as its weaker half.
            s_tb = std::min(top.share, bottom.share);
            tb = accept(s_tb, t);
            top_i = top.index;
            bottom_i = bottom.index;
        }
    }
    bool lr = false;
    float s_lr = 0.0f;
    std::size_t left_i = 0, right_i = 0;
    if (sw >= 2) {
        const BandResult& left = halves[2];
        const BandResult& right = halves[3];
        if (left.found && right.found && left.index != right.index) {
            s_lr = std::min(left.share, right.share);
            // The left/right threshold is capped at 0.98, which only matters when tolerance is 0
            // and t is 1.
            lr = accept(s_lr, std::min(t, 0.98f));
            left_i = left.index;
            right_i = right.index;
        }
    }
    // Left/right wins only with a strictly higher score, so ties go to top/bottom.
    if (lr && (!tb || s_lr > s_tb)) return {GeometricMatchKind::LeftRight, left_i, right_i};
    if (tb) return {GeometricMatchKind::TopBottom, top_i, bottom_i};
    return {};
}

GradientDirection detect_cell_gradient_direction(std::size_t col, std::size_t row, std::size_t cols,
                                                 std::size_t rows, std::size_t width, std::size_t height,
                                                 std::size_t byte_count, const RgbaSums& sums) {
    // Any zero dimension or an empty image yields no direction.
    if (cols == 0 || rows == 0 || width == 0 || height == 0 || byte_count == 0) return GradientDirection::None;
    const PixelRect r = region_bounds(col, row, cols, rows, width, height);
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return GradientDirection::None;
    // A region under 4 pixels in both directions is too small to judge.
    if (r.x1 - r.x0 < 4 && r.y1 - r.y0 < 4) return GradientDirection::None;
    // Example: x0 = 0, x1 = 7 gives xm = 3, so the left half is 3 wide and the right half 4.
    const std::size_t xm = r.x0 + (r.x1 - r.x0) / 2;
    const std::size_t ym = r.y0 + (r.y1 - r.y0) / 2;
    const Rgbf left = average_region_sums(sums, {r.x0, r.y0, xm, r.y1});
    const Rgbf right = average_region_sums(sums, {xm, r.y0, r.x1, r.y1});
    const Rgbf top = average_region_sums(sums, {r.x0, r.y0, r.x1, ym});
    const Rgbf bottom = average_region_sums(sums, {r.x0, ym, r.x1, r.y1});
    const float h = rgb_distance(left, right);
    const float v = rgb_distance(top, bottom);
    // A direction needs a difference above 0.05 that also exceeds the other direction's by more
    // than 10%.
    if (h > 0.05f && h > 1.1f * v) return GradientDirection::LeftRight;
    if (v > 0.05f && v > 1.1f * h) return GradientDirection::TopBottom;
    return GradientDirection::None;
}

namespace {

// Gives 32 and 219 a canonical form: a nonzero colour on the side the code uses is kept, the
// unused side becomes 0, and the glyph flips to the other solid code if that side is 0. Example:
// {5, 32, 0} → {5, 219, 0}.
CellAssignment collapse_solid(uint8_t code, std::size_t fg, std::size_t bg) noexcept {
    if (code == 32) {
        if (bg != 0) return {0, 32, bg};
        if (fg != 0) return {fg, 219, 0};
        return {0, 32, 0};
    }
    if (code == 219) {
        if (fg != 0) return {fg, 219, 0};
        if (bg != 0) return {0, 32, bg};
        return {0, 219, 0};
    }
    return {fg, code, bg};
}

}  // namespace

CellAssignment normalize_cell_assignment(uint8_t code, std::size_t fg, std::size_t bg,
                                         const std::vector<PaletteEntry>& palette, bool bright_allowed) {
    if (!bright_allowed) {
        // Without bright backgrounds, the brighter colour by luma is moved to fg; half blocks are
        // skipped because invert_code_for_swap has no counterpart for them.
        if (!is_half_block(code) && palette_luma(palette, bg) > palette_luma(palette, fg)) {
            std::swap(fg, bg);
            code = invert_code_for_swap(code);
        }
        if (bg > 7) {
            // A bright bg trades places with a non-bright fg when possible; otherwise it is
            // reduced mod 8 below, e.g. 12 → 4.
            if (fg <= 7 && !is_half_block(code)) {
                std::swap(fg, bg);
                code = invert_code_for_swap(code);
            }
            bg %= 8;
        }
    }
    return collapse_solid(code, fg, bg);
}

CellAssignment normalize_cell_assignment_split(uint8_t code, std::size_t fg, std::size_t bg, bool bright_allowed) {
    // Applies the bright-background rule without luma reordering or the half-block exemption; a
    // half-block code passes through invert_code_for_swap unchanged.
    if (!bright_allowed && bg > 7) {
        if (fg <= 7) {
            std::swap(fg, bg);
            code = invert_code_for_swap(code);
        }
        bg %= 8;
    }
    return collapse_solid(code, fg, bg);
}

}  // namespace tazu
