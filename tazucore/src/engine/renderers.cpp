/*
 * Renders one preview cell per call for three families of modes: the geometric scan (half blocks,
 * shades and solids), the coverage ramp with dense or checkerboard sampling, and the font-glyph
 * mode. Each renderer takes the cell's pixel rectangle and mean from the shared summed-area
 * tables, samples palette indices into the calling thread's scratch buffers, ranks the colours and
 * picks a foreground/background pair. It then chooses a code, separates the background from the
 * foreground and normalises the pair. Ramp and glyph choices for masks made only of 0/1 values are
 * cached through RememberedAnswers, keyed by the mask bits. Any colour index outside the palette
 * aborts the process.
 */
#include "engine/renderers.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/decisions.hpp"
#include "engine/sampling.hpp"
#include "engine/template_index.hpp"
#include "engine/templates.hpp"

namespace tazu {

namespace {

// Reports a broken internal invariant and aborts, so an index past the palette stops the run at
// the check instead of reaching palette[i].
[[noreturn]] void invariant_failure(const char* what) {
    std::fprintf(stderr, "internal error: %s\n", what);
    std::abort();
}

// Per-thread buffers reused by every cell a thread renders.
struct CellScratch {
    // Palette index of each sample in row order, filled by the sampling calls before any ranking
    // or mask work.
    std::vector<std::size_t> indices;
    // Raw RGB samples, used only by the adaptive and sparse paths; they are cleared before each
    // fill because the sampler appends.
    std::vector<Rgbf> samples;
    Ranking ranking;
    // Per-sample weight toward the chosen foreground (1) or background (0), built by
    // classify_samples_to_pair and read by the ramp and glyph pickers.
    std::vector<float> mask;
    // 1 - mask, kept here so the swapped glyph scoring allocates nothing per cell.
    std::vector<float> inverse;
    std::vector<uint8_t> candidates;
};

// thread_local gives each worker thread its own buffers. Within a thread, every call returns the
// same object, and buffers keep the previous cell's contents until they are overwritten.
CellScratch& scratch() {
    thread_local CellScratch s;
    return s;
}

CellSource source_of(std::size_t col, std::size_t row, const CellFrame& f) {
    return {col, row, f.columns, f.rows, f.width, f.height, f.rgba, f.sums};
}

// The indices are narrowed to uint8_t, so fg_index and bg_index round-trip only for palettes of at
// most 256 entries.
PreviewCell make_cell(uint8_t code, std::size_t fg, std::size_t bg, const std::vector<PaletteEntry>& palette) {
    if (fg >= palette.size() || bg >= palette.size()) invariant_failure("cell colour index outside the palette");
    PreviewCell cell;
    cell.fg = palette[fg].rgba;
    cell.bg = palette[bg].rgba;
    cell.code = code;
    cell.fg_index = static_cast<uint8_t>(fg);
    cell.bg_index = static_cast<uint8_t>(bg);
    return cell;
}

PreviewCell make_cell(const CellAssignment& a, const std::vector<PaletteEntry>& palette) {
    return make_cell(a.code, a.fg, a.bg, palette);
}

bool is_bright(const std::vector<PaletteEntry>& palette, std::size_t i) {
    if (i >= palette.size()) invariant_failure("palette index past the palette in a bright test");
    return palette[i].bright;
}

// Maps a bright index to its dim twin eight places lower on palettes of 16 or more, for example 12
// becomes 4; smaller palettes and indices 0..7 pass through unchanged.
std::size_t demote(std::size_t b, const std::vector<PaletteEntry>& palette) {
    return (palette.size() >= 16 && b >= 8) ? b - 8 : b;
}

bool is_shade(uint8_t code) { return code >= 176 && code <= 178; }

// Shades on a blinking 16-colour target: a bright foreground sits on its own dim twin.
std::size_t dim_twin_background(uint8_t code, std::size_t fg, std::size_t bg, const CellFrame& f) {
    // Colour depth 0 without iCE means the background cannot be bright. A shade with foreground 12
    // on a 16-entry palette is then drawn on background 4, overriding whatever background was
    // chosen earlier.
    if (f.color_depth == 0 && !f.settings->use_ice && is_shade(code) && fg >= 8 && f.palette->size() >= 16)
        return fg - 8;
    return bg;
}

// Splits the cell into quadrants and takes the largest pairwise distance between their means. A
// spread s above 0.15 gives s - 0.15, capped at 0.5: s = 0.4 gives 0.25, and s = 0.9 gives 0.5.
// The result is handed to choose_fg_bg_indices.
float fade_of_cell(const CellFrame& f, const PixelRect& r) {
    if (!f.settings->geometric_scan.color_fade) return 0.0f;
    if (f.columns == 0 || f.rows == 0 || f.width == 0 || f.height == 0 || f.rgba.empty()) return 0.0f;
    // Cells under 4 pixels on a side give no fade, since their quadrants would be one or two
    // pixels wide.
    if (r.x1 - r.x0 < 4 || r.y1 - r.y0 < 4) return 0.0f;
    const std::size_t mx = r.x0 + (r.x1 - r.x0) / 2;
    const std::size_t my = r.y0 + (r.y1 - r.y0) / 2;
    const Rgbf q[4] = {average_region_sums(*f.sums, {r.x0, r.y0, mx, my}),
                       average_region_sums(*f.sums, {mx, r.y0, r.x1, my}),
                       average_region_sums(*f.sums, {r.x0, my, mx, r.y1}),
                       average_region_sums(*f.sums, {mx, my, r.x1, r.y1})};
    float s = 0.0f;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) s = std::max(s, rgb_distance(q[i], q[j]));
    return s > 0.15f ? std::min(s - 0.15f, 0.5f) : 0.0f;
}

// Mode 1 without a match: the two halves along the gradient, as palette indices.
bool split_along_gradient(std::size_t col, std::size_t row, const CellFrame& f, const PixelRect& r,
                          const Rgbf& cell_mean, std::size_t& fg, std::size_t& bg) {
    // Leaves fg and bg untouched whenever it returns false: when no gradient direction is found,
    // on an empty rectangle, or when both halves land on the same palette index.
    const GradientDirection dir =
        detect_cell_gradient_direction(col, row, f.columns, f.rows, f.width, f.height, f.rgba.size(), *f.sums);
    if (dir == GradientDirection::None || r.x0 >= r.x1 || r.y0 >= r.y1) return false;
    PixelRect a = r, b = r;
    if (dir == GradientDirection::LeftRight) {
        // For an odd extent the second half gets the extra pixel: a width of 5 splits into 2 and 3
        // columns.
        const std::size_t mid = r.x0 + (r.x1 - r.x0) / 2;
        a.x1 = mid;
        b.x0 = mid;
    } else {
        const std::size_t mid = r.y0 + (r.y1 - r.y0) / 2;
        a.y1 = mid;
        b.y0 = mid;
    }
    const GeometricScanSettings& gs = f.settings->geometric_scan;
    const float t = std::clamp(gs.prefilter_strength, 0.0f, 1.0f);
    // Each half's mean is pulled toward the whole cell's mean by prefilter_strength, then
    // distorted, then mapped to the nearest palette entry, the same treatment the samples receive.
    auto index_of = [&](const PixelRect& h) {
        return f.palette->nearest(distort_color(blend_rgb(average_region_sums(*f.sums, h), cell_mean, t), gs));
    };
    const std::size_t ia = index_of(a);
    const std::size_t ib = index_of(b);
    if (ia == ib) return false;
    fg = ia;
    bg = ib;
    return true;
}

// A match is refused when its kind runs against the preferred shading direction; every kind other
// than TopBottom and LeftRight is always refused.
bool match_refused(GeometricMatchKind kind, ShadingDirection dir) {
    if (kind == GeometricMatchKind::TopBottom) return dir == ShadingDirection::PreferVertical;
    if (kind == GeometricMatchKind::LeftRight) return dir == ShadingDirection::PreferHorizontal;
    return true;
}

uint8_t solid_or_shade_code(const CellScratch& s, std::size_t fg, std::size_t sw, std::size_t sh,
                            const ConversionSettings& settings) {
    // With no samples the cell is blank (32).
    const std::size_t n = s.indices.size();
    if (n == 0) return 32;
    const float nf = static_cast<float>(n);
    const float f = std::clamp(settings.render_style.outline_priority, 0.0f, 1.0f);
    const float top = s.ranking.empty() ? 0.0f : static_cast<float>(s.ranking[0].count);
    // Solid when the top colour holds enough of the samples. With outline_priority 1 the threshold
    // is 0.76, so 13 of 16 samples (0.81) pass; the result is blank when fg is entry 0 and 219
    // otherwise.
    if (top / nf >= std::clamp(0.88f - 0.12f * f, 0.7f, 0.88f)) return fg == 0 ? 32 : 219;
    // From here on, c is the share of samples equal to fg, not the share of the top-ranked colour.
    const float c = static_cast<float>(std::count(s.indices.begin(), s.indices.end(), fg)) / nf;
    // The large-shading ladder applies only to grids of at least 4x4. Shares between 0.25 and 0.4
    // give blank, while shares between 0.12 and 0.25 give the light shade 176.
    if (settings.geometric_scan.large_shading && sw >= 4 && sh >= 4) {
        if (c >= 0.85f) return 219;
        if (c >= 0.7f) return 178;
        if (c >= 0.55f) return 177;
        if (c >= 0.4f) return 176;
        if (c >= 0.25f) return 32;
        if (c >= 0.12f) return 176;
        return 32;
    }
    // With outline_priority 0 the thresholds are 0.72, 0.42 and 0.18, so c = 0.5 gives 177. A
    // priority of 1 lowers them to 0.60, 0.34 and 0.14.
    if (c >= std::clamp(0.72f - 0.12f * f, 0.52f, 0.72f)) return 178;
    if (c >= std::clamp(0.42f - 0.08f * f, 0.28f, 0.42f)) return 177;
    if (c >= std::clamp(0.18f - 0.04f * f, 0.12f, 0.18f)) return 176;
    return 32;
}

// The ramp's choice depends on the mask, the grid and whether the colours differ, not on the
// colours: with the ramp fixed for the conversion, a mask of 0/1 values on a small grid keys it.
CellAssignment remembered_ramp_choice(std::span<const float> mask, std::size_t sw, std::size_t sh,
                                      std::span<const CoverageRampEntry> entries, std::size_t fg, std::size_t bg,
                                      const RememberedAnswers* choices) {
    const std::size_t n = mask.size();
    if (choices == nullptr || n > 32 || sw == 0 || sh == 0 || sw > 8 || sh > 8)
        return choose_coverage_ramp_character(mask, sw, sh, entries, fg, bg);
    uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 1.0f) {
            bits |= uint64_t{1} << i;
        } else if (mask[i] != 0.0f) {
            return choose_coverage_ramp_character(mask, sw, sh, entries, fg, bg);
        }
    }
    // 32 mask bits, 6 for the length, 3 each for the grid's sides, 1 for two colours.
    const uint64_t key = bits | uint64_t{n} << 32 | uint64_t{sw - 1} << 38 | uint64_t{sh - 1} << 41 |
                         uint64_t{fg != bg} << 44;
    static_assert(RememberedAnswers::KEY_BITS >= 45);
    uint16_t answer = 0;
    if (choices->recall(key, answer)) {
        // The low byte holds the code and bit 8 says the pair was swapped; on a hit, the
        // assignment is rebuilt from the fg and bg of this cell.
        const uint8_t code = static_cast<uint8_t>(answer & 0xff);
        return (answer & 0x100) != 0 ? CellAssignment{bg, code, fg} : CellAssignment{fg, code, bg};
    }
    const CellAssignment pick = choose_coverage_ramp_character(mask, sw, sh, entries, fg, bg);
    // With two colours the pick is (fg, code, bg) or the swapped pair; with one, either reads alike.
    const bool swapped = fg != bg && pick.fg == bg;
    choices->remember(key, static_cast<uint16_t>(pick.code | (swapped ? 0x100 : 0)));
    return pick;
}

// Modes 2, 3 and 6 after sampling.
PreviewCell finish_coverage_ramp(const CellFrame& f, CellScratch& s, std::size_t sw, std::size_t sh) {
    const auto& palette = f.palette->entries();
    const ConversionSettings& settings = *f.settings;
    const bool allowed = bright_backgrounds_allowed(settings.use_ice, f.color_depth, f.background_depth);
    ranked_color_counts(s.indices, palette.size(), s.ranking);
    // A fade of 0 here, unlike the geometric scan, which passes fade_of_cell's value.
    const FgBg pair = choose_fg_bg_indices(s.ranking, s.indices, sw, sh, palette, f.color_depth,
                                           f.background_depth, settings, 0.0f);
    classify_samples_to_pair(s.indices, pair.fg, pair.bg, palette, s.mask);
    const CellAssignment pick = remembered_ramp_choice(s.mask, sw, sh, settings.coverage_ramp.entries, pair.fg,
                                                       pair.bg, f.ramp_choices);
    // The background is first made distinct from the foreground; dim_twin_background runs after
    // it, so on a blinking target its dim twin wins.
    std::size_t bg = ensure_distinct_background_index(pick.code, pick.fg, pick.bg, s.ranking, palette, allowed);
    bg = dim_twin_background(pick.code, pick.fg, bg, f);
    return make_cell(normalize_cell_assignment(pick.code, pick.fg, bg, palette, allowed), palette);
}

}  // namespace

PreviewCell render_geometric_scan_cell(std::size_t col, std::size_t row, const CellFrame& f,
                                       ScriptedCellSampler* sampler) {
    CellScratch& s = scratch();
    const auto& palette = f.palette->entries();
    const ConversionSettings& settings = *f.settings;
    const GeometricScanSettings& gs = settings.geometric_scan;
    const bool allowed = bright_backgrounds_allowed(settings.use_ice, f.color_depth, f.background_depth);
    const bool split_method = gs.char_detection_method == CharDetectionMethod::AdaptiveSplit;

    const PixelRect rect = region_bounds(col, row, f.columns, f.rows, f.width, f.height);
    const Rgbf mean = average_region_sums(*f.sums, rect);
    const CellSource src = source_of(col, row, f);
    const ScanGrid grid = sample_cell_indices_for_scan(src, mean, *f.palette, settings, sampler, s.indices);
    const std::size_t sw = grid.sw, sh = grid.sh;

    const float fade = fade_of_cell(f, rect);
    ranked_color_counts(s.indices, palette.size(), s.ranking);
    FgBg pair = choose_fg_bg_indices(s.ranking, s.indices, sw, sh, palette, f.color_depth, f.background_depth,
                                     settings, fade);
    std::size_t fg = pair.fg, bg = pair.bg;

    const float tol = adjusted_geometry_tolerance(settings.render_style.halfblock_curve_bias, gs.geometry_tolerance);
    GeometricMatch match;
    bool matched_early = false;
    if (split_method) {
        match = detect_geometric_match(s.indices, sw, sh, tol, gs.edge_halfblock_bias);
        // A split match takes its two colours as the pair, replacing the ranked choice; the
        // gradient fallback runs only when there is no match.
        if (match.kind != GeometricMatchKind::None) {
            fg = match.a;
            bg = match.b;
            matched_early = true;
        } else if (gs.adaptive_split_fallback) {
            split_along_gradient(col, row, f, rect, mean, fg, bg);
        }
    }

    // Without bright backgrounds, a pair of two bright colours becomes either a solid block of fg
    // on entry 0 or fg over the demoted bg, depending on the policy.
    if (!allowed && is_bright(palette, fg) && is_bright(palette, bg)) {
        if (gs.high_intensity_policy == HighIntensityPolicy::SubstituteSolid) return make_cell(219, fg, 0, palette);
        bg = demote(bg, palette);
    }

    if (!matched_early && !split_method) match = detect_geometric_match(s.indices, sw, sh, tol, gs.edge_halfblock_bias);

    if (match.kind != GeometricMatchKind::None && !match_refused(match.kind, gs.shading_direction)) {
        const bool tb = match.kind == GeometricMatchKind::TopBottom;
        // The split path draws the match's own colours with match.a as foreground: 223 for
        // top/bottom and 221 for left/right. It demotes b itself when both colours are bright.
        if (split_method) {
            const uint8_t code = tb ? 223 : 221;
            std::size_t b = match.b;
            if (!allowed && is_bright(palette, match.a) && is_bright(palette, b)) b = demote(b, palette);
            const std::size_t b2 = ensure_distinct_background_index(code, match.a, b, s.ranking, palette, allowed);
            return make_cell(normalize_cell_assignment_split(code, match.a, b2, allowed), palette);
        }
        // Outside the split method a match is used only when its colours are the chosen pair.
        // Reversed order gives 220 or 222 with the same fg/bg; any other pairing leaves code 0 and
        // falls through.
        uint8_t code = 0;
        if (match.a == fg && match.b == bg) code = tb ? 223 : 221;
        if (match.a == bg && match.b == fg) code = tb ? 220 : 222;
        if (code != 0) {
            return make_cell(code, fg, ensure_distinct_background_index(code, fg, bg, s.ranking, palette, allowed),
                             palette);
        }
    }

    // Reached when there is no usable match: a solid, shade or blank code from the sample shares.
    const uint8_t code = solid_or_shade_code(s, fg, sw, sh, settings);
    std::size_t bg2 = ensure_distinct_background_index(code, fg, bg, s.ranking, palette, allowed);
    bg2 = dim_twin_background(code, fg, bg2, f);
    if (split_method) return make_cell(normalize_cell_assignment_split(code, fg, bg2, allowed), palette);
    return make_cell(normalize_cell_assignment(code, fg, bg2, palette, allowed), palette);
}

PreviewCell render_coverage_ramp_cell(std::size_t col, std::size_t row, const CellFrame& f,
                                      ScriptedCellSampler* sampler) {
    CellScratch& s = scratch();
    const PixelRect rect = region_bounds(col, row, f.columns, f.rows, f.width, f.height);
    const Rgbf mean = average_region_sums(*f.sums, rect);
    const ScanGrid grid = sample_cell_indices_for_scan(source_of(col, row, f), mean, *f.palette, *f.settings,
                                                       sampler, s.indices);
    return finish_coverage_ramp(f, s, grid.sw, grid.sh);
}

PreviewCell render_sparse_coverage_ramp_cell(std::size_t col, std::size_t row, const CellFrame& f,
                                             ScriptedCellSampler* sampler) {
    CellScratch& s = scratch();
    const ConversionSettings& settings = *f.settings;
    const GeometricScanSettings& gs = settings.geometric_scan;
    const PixelRect rect = region_bounds(col, row, f.columns, f.rows, f.width, f.height);
    // The mean comes from the checkerboard tables, the same pixels the sparse samples read.
    const Rgbf mean = average_region_interlaced_sums(*f.sums, rect);
    const CellSource src = source_of(col, row, f);
    std::size_t sw, sh;
    // AdaptiveMixed starts from sw = sh = 4. A scripted sampler goes straight to 4x4; otherwise a
    // 2x2 RGB pass decides whether to refine to 4x4, and only the unrefined path sets the grid
    // back to 2x2.
    if (gs.scan_resolution.kind == ScanResolutionKind::AdaptiveMixed) {
        sw = sh = 4;
        if (gs.char_detection_method == CharDetectionMethod::Scripted) {
            sample_cell_palette_indices_sparse(src, mean, *f.palette, settings, 4, 4, sampler, s.indices);
        } else {
            s.samples.clear();
            sample_cell_rgbs_sparse(col, row, f.columns, f.rows, f.width, f.height, *f.sums, mean,
                                    settings.geometric_scan, 2, 2, s.samples);
            map_samples_to_indices(s.samples, *f.palette, s.indices);
            const float tol = adjusted_geometry_tolerance(settings.render_style.halfblock_curve_bias,
                                                          gs.geometry_tolerance);
            if (adaptive_sampling_should_refine(s.samples, s.indices, tol, gs.pattern_bias, gs.edge_halfblock_bias)) {
                // The refined pass passes no sampler, so its indices come from the checkerboard
                // sums alone.
                sample_cell_palette_indices_sparse(src, mean, *f.palette, settings, 4, 4, nullptr, s.indices);
            } else {
                sw = sh = 2;
            }
        }
    } else {
        std::tie(sw, sh) = gs.scan_resolution.sample_grid();
        sample_cell_palette_indices_sparse(src, mean, *f.palette, settings, sw, sh, sampler, s.indices);
    }
    return finish_coverage_ramp(f, s, sw, sh);
}

namespace {

// Mode 4's candidate codes in the order they are scored, each code once.
struct Mode4Candidates {
    // Fixed arrays of 256 hold every 8-bit code at most once, so count never passes 256; taken
    // drops repeats while keeping first-seen order.
    std::array<uint8_t, 256> codes{};
    std::array<bool, 256> taken{};
    std::size_t count = 0;
    void add_all(std::span<const uint8_t> more) {
        for (uint8_t c : more) {
            if (taken[c]) continue;
            taken[c] = true;
            codes[count++] = c;
        }
    }
};

struct GlyphChoice {
    uint8_t code = 32;
    bool swapped = false;
};

// The glyph of a Mode 4 cell and whether the pair swaps (foreground Q on background P): the
// candidate search, then the scores in candidate order, ties keeping the earlier choice.
GlyphChoice choose_xbin_glyph(std::span<const float> mask, std::size_t sw, std::size_t sh, bool two_colours,
                              const XbinGlyphs& glyphs, std::vector<float>& inverse_buf) {
    // m divides by n, so the caller must pass a non-empty mask; render_xbin_font_cell calls this
    // only when n > 0.
    const std::size_t n = mask.size();
    float sum = 0.0f;
    for (float v : mask) sum += v;
    const float m = sum / static_cast<float>(n);
    inverse_buf.resize(n);
    for (std::size_t i = 0; i < n; ++i) inverse_buf[i] = 1.0f - mask[i];
    const std::span<const float> inverse_mask(inverse_buf);

    const auto& codes = glyphs.user_font ? EXTENDED_CODES() : BUILTIN_CODES();
    const std::span<const uint8_t> code_list(codes);
    Mode4Candidates candidates;
    TemplateCandidates found;
    // The candidates come from the template index for the mask and, with two colours, for its
    // inverse. A failed search takes the whole code list. Fewer than 8 candidates in total
    // restarts from the whole list, so a narrow search never limits the choice.
    if (find_template_candidates(mask, sw, sh, *glyphs.index, code_list, found)) {
        candidates.add_all(found.view());
    } else {
        candidates.add_all(code_list);
    }
    if (two_colours && find_template_candidates(inverse_mask, sw, sh, *glyphs.index, code_list, found))
        candidates.add_all(found.view());
    if (candidates.count < 8) {
        candidates = Mode4Candidates{};
        candidates.add_all(code_list);
    }

    // The score tables give the same scores as the banks, without the per-candidate work.
    ScoreMask direct, inverse;
    // Prepared score masks are used only when the score tables exist and both masks (the inverse
    // only with two colours) prepare; otherwise every candidate is scored against the banks.
    const bool prepared = glyphs.scores != nullptr && prepare_score_mask(mask, sw, sh, m, *glyphs.scores, direct) &&
                          (!two_colours || prepare_score_mask(inverse_mask, sw, sh, 1.0f - m, *glyphs.scores, inverse));
    auto score_of = [&](uint8_t c, bool swapped) {
        if (prepared) return xbin_font_match_score(c, swapped ? inverse : direct, glyphs.user_font);
        return swapped ? xbin_font_match_score(c, inverse_mask, sw, sh, 1.0f - m, *glyphs.banks, glyphs.user_font)
                       : xbin_font_match_score(c, mask, sw, sh, m, *glyphs.banks, glyphs.user_font);
    };

    GlyphChoice choice;
    float best = 0.0f;
    for (std::size_t i = 0; i < candidates.count; ++i) {
        const uint8_t c = candidates.codes[i];
        const float score = score_of(c, false);
        // The first candidate always seeds best, and only a strictly lower score replaces it, so
        // ties keep the earlier code. The swapped score of a code is compared right after its
        // direct score.
        if (i == 0 || score < best) {
            best = score;
            choice = {c, false};
        }
        if (two_colours) {
            const float swapped = score_of(c, true);
            if (swapped < best) {
                best = swapped;
                choice = {c, true};
            }
        }
    }
    return choice;
}

// With the glyph set fixed, the choice depends on the mask alone, and masks are 0/1 values: on
// the stored grids a mask's bits, its length and whether the cell has two colours name the
// choice, so repeated masks skip the search and the scores.
GlyphChoice remembered_glyph_choice(std::span<const float> mask, std::size_t sw, std::size_t sh, bool two_colours,
                                    const XbinGlyphs& glyphs, std::vector<float>& inverse_buf) {
    const std::size_t n = mask.size();
    uint64_t grid = 0;
    // Only the 2x2, 4x4 and 4x8 grids get a grid id; any other grid, a missing cache, or a mask
    // longer than 32 samples is searched every time.
    if (sw == 2 && sh == 2) {
        grid = 1;
    } else if (sw == 4 && sh == 4) {
        grid = 2;
    } else if (sw == 4 && sh == 8) {
        grid = 3;
    }
    if (glyphs.choices == nullptr || grid == 0 || n > 32)
        return choose_xbin_glyph(mask, sw, sh, two_colours, glyphs, inverse_buf);
    uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (mask[i] == 1.0f) {
            bits |= uint64_t{1} << i;
        } else if (mask[i] != 0.0f) {
            return choose_xbin_glyph(mask, sw, sh, two_colours, glyphs, inverse_buf);
        }
    }
    // 32 mask bits, 6 for the length, 2 for the grid, 1 each for the colour count and font kind.
    const uint64_t key =
        bits | uint64_t{n} << 32 | grid << 38 | uint64_t{two_colours} << 40 | uint64_t{glyphs.user_font} << 41;
    static_assert(RememberedAnswers::KEY_BITS >= 42);
    uint16_t answer = 0;
    if (glyphs.choices->recall(key, answer)) return {static_cast<uint8_t>(answer & 0xff), (answer & 0x100) != 0};
    const GlyphChoice choice = choose_xbin_glyph(mask, sw, sh, two_colours, glyphs, inverse_buf);
    glyphs.choices->remember(key, static_cast<uint16_t>(choice.code | (choice.swapped ? 0x100 : 0)));
    return choice;
}

}  // namespace

PreviewCell render_xbin_font_cell(std::size_t col, std::size_t row, const CellFrame& f, const XbinGlyphs& glyphs,
                                  ScriptedCellSampler* sampler) {
    CellScratch& s = scratch();
    const auto& palette = f.palette->entries();
    const ConversionSettings& settings = *f.settings;
    const GeometricScanSettings& gs = settings.geometric_scan;
    const PixelRect rect = region_bounds(col, row, f.columns, f.rows, f.width, f.height);
    const Rgbf mean = average_region_sums(*f.sums, rect);
    const CellSource src = source_of(col, row, f);

    // The grid is 4x8 for the two block resolutions, the configured size for Custom, and 4x4 by
    // default. AdaptiveMixed samples 4x4 first, then resamples at 4x8 when refinement is called
    // for.
    std::size_t sw = 4, sh = 4;
    switch (gs.scan_resolution.kind) {
        case ScanResolutionKind::Block8x16Sample4x4:
        case ScanResolutionKind::Block16x32Sample8x8:
            sh = 8;
            sample_cell_palette_indices(src, mean, *f.palette, settings, sw, sh, sampler, s.indices);
            break;
        case ScanResolutionKind::Custom:
            sw = gs.scan_resolution.sample_w;
            sh = gs.scan_resolution.sample_h;
            sample_cell_palette_indices(src, mean, *f.palette, settings, sw, sh, sampler, s.indices);
            break;
        case ScanResolutionKind::AdaptiveMixed: {
            s.samples.clear();
            sample_cell_rgbs(src, mean, settings, 4, 4, s.samples);
            map_samples_to_indices(s.samples, *f.palette, s.indices);
            const float tol = adjusted_geometry_tolerance(settings.render_style.halfblock_curve_bias,
                                                          gs.geometry_tolerance);
            if (adaptive_sampling_should_refine(s.samples, s.indices, tol, gs.pattern_bias, gs.edge_halfblock_bias)) {
                sh = 8;
                sample_cell_palette_indices(src, mean, *f.palette, settings, sw, sh, sampler, s.indices);
            }
            break;
        }
        default:
            sample_cell_palette_indices(src, mean, *f.palette, settings, sw, sh, sampler, s.indices);
            break;
    }

    ranked_color_counts(s.indices, palette.size(), s.ranking);
    const FgBg pair = choose_fg_bg_indices(s.ranking, s.indices, sw, sh, palette, f.color_depth,
                                           f.background_depth, settings, 0.0f);
    const std::size_t p = pair.fg, q = pair.bg;
    classify_samples_to_pair(s.indices, p, q, palette, s.mask);
    const std::size_t n = s.mask.size();

    uint8_t code = 32;
    std::size_t fg = p, bg = q;
    // With no samples the cell keeps code 32 and the ranked pair.
    if (n > 0) {
        const GlyphChoice choice = remembered_glyph_choice(s.mask, sw, sh, p != q, glyphs, s.inverse);
        code = choice.code;
        if (choice.swapped) std::swap(fg, bg);
    }
    // Bright backgrounds are always allowed in this mode, unlike the other renderers, which ask
    // bright_backgrounds_allowed.
    const std::size_t bg2 = ensure_distinct_background_index(code, fg, bg, s.ranking, palette, true);
    // A blank cell shows only its background, so a zero background with a non-zero foreground is
    // redrawn as a solid block of that foreground on entry 0. The 219 branch mirrors this with the
    // roles reversed.
    if (code == 32) {
        if (bg2 != 0) return make_cell(32, 0, bg2, palette);
        if (fg != 0) return make_cell(219, fg, 0, palette);
        return make_cell(32, 0, 0, palette);
    }
    if (code == 219) {
        if (fg != 0) return make_cell(219, fg, 0, palette);
        if (bg2 != 0) return make_cell(32, 0, bg2, palette);
        return make_cell(219, 0, 0, palette);
    }
    return make_cell(code, fg, bg2, palette);
}

}  // namespace tazu
