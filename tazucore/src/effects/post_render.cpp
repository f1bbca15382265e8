/*
 * Runs up to seven cleanup passes over a finished character grid, each deciding for one cell at a
 * time, from its 3x3 neighbourhood, whether to change that cell's code, foreground index or
 * background index. apply_post_render skips passes whose strength is not positive and copies the
 * grid into a snapshot before each enabled pass. The pass reads only that snapshot and writes only
 * the live cell at its own position, so the visiting order within a pass does not change the
 * result, while each pass sees the output of the previous one. Every write ends by re-deriving the
 * cell's display colours from its palette indices.
 */
#include "effects/post_render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "effects/map_passes.hpp"
#include "engine/color.hpp"
#include "engine/decisions.hpp"
#include "settings/num.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"
#include "settings/records.hpp"

namespace tazu {

namespace {

// Elliptical weight, 1 at the grid centre and falling to 0 toward the edges; dx and dy are the
// cell centre's offset from the middle, in [-0.5, 0.5]. Example: a corner cell of a large grid has
// dx≈dy≈0.5, so sqrt(0.775 + 0.625)≈1.18 and 1 - 1.55*1.18 clamps to 0. The horizontal term is
// weighted more, so the weight falls faster across columns. max(...,1) keeps a zero size from
// dividing by zero.
float radial_falloff(std::size_t col, std::size_t row, std::size_t columns, std::size_t rows) {
    const float dx = (static_cast<float>(col) + 0.5f) / static_cast<float>(std::max<std::size_t>(columns, 1)) - 0.5f;
    const float dy = (static_cast<float>(row) + 0.5f) / static_cast<float>(std::max<std::size_t>(rows, 1)) - 0.5f;
    return std::clamp(1.0f - 1.55f * std::sqrt(3.1f * dx * dx + 2.5f * dy * dy), 0.0f, 1.0f);
}

// Up to eight keys with their counts, kept in first-seen order so ties break the same way every run.
template <typename Key>
struct SmallCounter {
    std::array<Key, 8> keys{};
    std::array<int, 8> counts{};
    // Neighbour slot (0..7) where each key was first seen, so a winning key can be mapped back to
    // a grid position.
    std::array<int, 8> first_slot{};
    int size = 0;

    // Linear search is enough for at most eight neighbours; there is no capacity check, so callers
    // must add no more than eight distinct keys.
    void add(const Key& k, int slot) {
        for (int i = 0; i < size; ++i) {
            if (keys[i] == k) {
                ++counts[i];
                return;
            }
        }
        keys[size] = k;
        counts[size] = 1;
        first_slot[size] = slot;
        ++size;
    }
    int count_of(const Key& k) const {
        for (int i = 0; i < size; ++i)
            if (keys[i] == k) return counts[i];
        return 0;
    }
    // Most frequent; a later key wins ties when later_wins_ties.
    int best(bool later_wins_ties) const {
        // -1 means nothing was added. Without the flag, the strict comparison keeps the
        // earliest-seen key among equal counts.
        int b = -1;
        for (int i = 0; i < size; ++i)
            if (b < 0 || counts[i] > counts[b] || (later_wins_ties && counts[i] == counts[b])) b = i;
        return b;
    }
};

// Identity used for clutter voting: two cells match only when the code and both indices agree.
struct CellKey {
    uint8_t code = 0, fg = 0, bg = 0;
    bool operator==(const CellKey&) const = default;
};

inline CellKey key_of(const PreviewCell& c) { return {c.code, c.fg_index, c.bg_index}; }

// Packs the channels as r | g<<8 | b<<16 with no alpha; an index past the palette yields 0, which
// scores as black.
inline PackedColor entry_rgb_or_black(const std::vector<PaletteEntry>& palette, std::size_t i) {
    if (i >= palette.size()) return 0;
    const PaletteEntry& e = palette[i];
    return PackedColor(e.r) | (PackedColor(e.g) << 8) | (PackedColor(e.b) << 16);
}

// Indices are narrowed to uint8_t before the display colours are refreshed from the palette.
void assign(PreviewCell& cell, const CellAssignment& a, const std::vector<PaletteEntry>& palette) {
    cell.code = a.code;
    cell.fg_index = static_cast<uint8_t>(a.fg);
    cell.bg_index = static_cast<uint8_t>(a.bg);
    sync_preview_cell_colors(cell, palette);
}

// Holds references only: snap is the copy taken before the current pass, and live is the grid that
// pass writes. It must not outlive the loop iteration that builds it.
struct PassContext {
    const PreviewGrid& snap;
    PreviewGrid& live;
    const std::vector<PaletteEntry>& palette;
    bool bright;
    const ConversionSettings& settings;
};

// Replaces an isolated cell with its most common differing neighbour. The cell stays when at least
// two neighbours match it exactly. Otherwise the top other key needs 4 votes when w <= 0.3, else
// 3. Example: w = 0.5, the centre matches no neighbour, and three neighbours share key K, so the
// centre becomes a copy of the first-seen neighbour holding K.
void clutter_cull(const PassContext& p, std::size_t col, std::size_t row, float w) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    const auto nb = neighbor_positions(col, row, p.snap.columns, p.snap.rows);
    SmallCounter<CellKey> counter;
    for (int s = 0; s < 8; ++s)
        if (nb[s].first >= 0) counter.add(key_of(*grid_cell(p.snap, nb[s].first, nb[s].second)), s);
    const CellKey own = key_of(centre);
    if (counter.count_of(own) >= 2) return;
    int best = -1;
    for (int i = 0; i < counter.size; ++i) {
        if (counter.keys[i] == own) continue;
        // Strict > keeps the first-seen key among equal counts.
        if (best < 0 || counter.counts[i] > counter.counts[best]) best = i;
    }
    if (best < 0) return;
    const int needed = w <= 0.3f ? 4 : 3;
    if (counter.counts[best] < needed) return;
    const auto pos = nb[counter.first_slot[best]];
    PreviewCell& cell = p.live.cells[row * p.live.columns + col];
    // Copies every field of that neighbour, not just the key, then re-derives the colours from the
    // indices.
    cell = *grid_cell(p.snap, pos.first, pos.second);
    sync_preview_cell_colors(cell, p.palette);
}

// Sets the background index to the neighbours' majority background when it differs from the
// centre's. A code-32 centre needs 4 agreeing neighbours, any other code needs 6; ties go to the
// later-seen background. For code 32 the foreground index is also reset to 0.
void background_flatten(const PassContext& p, std::size_t col, std::size_t row, float) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    const auto nb = neighbor_positions(col, row, p.snap.columns, p.snap.rows);
    SmallCounter<uint8_t> counter;
    for (int s = 0; s < 8; ++s)
        if (nb[s].first >= 0) counter.add(grid_cell(p.snap, nb[s].first, nb[s].second)->bg_index, s);
    const int best = counter.best(true);
    if (best < 0 || counter.keys[best] == centre.bg_index) return;
    const int needed = centre.code == 32 ? 4 : 6;
    if (counter.counts[best] < needed) return;
    PreviewCell& cell = p.live.cells[row * p.live.columns + col];
    cell.bg_index = counter.keys[best];
    if (cell.code == 32) cell.fg_index = 0;
    sync_preview_cell_colors(cell, p.palette);
}

// If both horizontal neighbours, or failing that both vertical ones, share one fg/bg pair that
// differs from the centre's, the centre takes that pair and keeps its code. Only the first
// neighbour's code is checked: it must equal the centre's, or neither it nor the centre may be
// code 32 or 219. grid_cell returns nullptr past any edge, so border cells never change along that
// axis.
void color_boundary_cleanup(const PassContext& p, std::size_t col, std::size_t row, float) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    const auto c = static_cast<int64_t>(col);
    const auto r = static_cast<int64_t>(row);
    auto solid = [](uint8_t code) { return code == 32 || code == 219; };
    auto try_pair = [&](const PreviewCell* a, const PreviewCell* b) {
        if (a == nullptr || b == nullptr) return false;
        if (a->fg_index != b->fg_index || a->bg_index != b->bg_index) return false;
        if (!(a->code == centre.code || (!solid(a->code) && !solid(centre.code)))) return false;
        if (centre.fg_index == a->fg_index && centre.bg_index == a->bg_index) return false;
        PreviewCell& cell = p.live.cells[row * p.live.columns + col];
        cell.fg_index = a->fg_index;
        cell.bg_index = a->bg_index;
        sync_preview_cell_colors(cell, p.palette);
        return true;
    };
    // The vertical pair is tried only when the horizontal pair made no change.
    if (try_pair(grid_cell(p.snap, c - 1, r), grid_cell(p.snap, c + 1, r))) return;
    try_pair(grid_cell(p.snap, c, r - 1), grid_cell(p.snap, c, r + 1));
}

// Acts only on codes 176 to 178. It counts the codes of neighbours that have exactly the centre's
// fg and bg. If some code appears three or more times and is 176 to 178, 219 or 32, the centre
// takes it; ties go to the later-seen code.
void overshade_reducer(const PassContext& p, std::size_t col, std::size_t row, float) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    if (centre.code < 176 || centre.code > 178) return;
    const auto nb = neighbor_positions(col, row, p.snap.columns, p.snap.rows);
    SmallCounter<uint8_t> counter;
    for (int s = 0; s < 8; ++s) {
        if (nb[s].first < 0) continue;
        const PreviewCell& n = *grid_cell(p.snap, nb[s].first, nb[s].second);
        if (n.fg_index == centre.fg_index && n.bg_index == centre.bg_index) counter.add(n.code, s);
    }
    const int best = counter.best(true);
    if (best < 0 || counter.counts[best] < 3) return;
    const uint8_t code = counter.keys[best];
    if (!((code >= 176 && code <= 178) || code == 219 || code == 32)) return;
    PreviewCell& cell = p.live.cells[row * p.live.columns + col];
    cell.code = code;
    sync_preview_cell_colors(cell, p.palette);
}

// A half-block centre whose two flanking cells share its colours and carry the same half-block
// code adopts that code. Codes 221 and 222 compare the cells above and below; other half-block
// codes compare left and right.
void halfblock_continuity(const PassContext& p, std::size_t col, std::size_t row, float) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    if (!is_half_block(centre.code)) return;
    const auto c = static_cast<int64_t>(col);
    const auto r = static_cast<int64_t>(row);
    const bool vertical_flanks = centre.code == 221 || centre.code == 222;
    const PreviewCell* a = vertical_flanks ? grid_cell(p.snap, c, r - 1) : grid_cell(p.snap, c - 1, r);
    const PreviewCell* b = vertical_flanks ? grid_cell(p.snap, c, r + 1) : grid_cell(p.snap, c + 1, r);
    if (a == nullptr || b == nullptr) return;
    auto same_colours = [&](const PreviewCell* n) {
        return n->fg_index == centre.fg_index && n->bg_index == centre.bg_index;
    };
    if (!same_colours(a) || !same_colours(b)) return;
    if (!is_half_block(a->code) || a->code != b->code) return;
    PreviewCell& cell = p.live.cells[row * p.live.columns + col];
    cell.code = a->code;
    sync_preview_cell_colors(cell, p.palette);
}

// Moves a cell's background to index 0 when enough neighbours contrast with its foreground. Cells
// with code 32 or 219 are skipped, as is a cell whose background is already 0.
void black_outline(const PassContext& p, std::size_t col, std::size_t row, float w) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    if (centre.code == 32 || centre.code == 219) return;
    const float own_luma = palette_luma(p.palette, centre.fg_index);
    const auto nb = neighbor_positions(col, row, p.snap.columns, p.snap.rows);
    int contrasting = 0;
    for (int s = 0; s < 8; ++s) {
        if (nb[s].first < 0) continue;
        const PreviewCell& n = *grid_cell(p.snap, nb[s].first, nb[s].second);
        // The colour a neighbour shows: its background for code 32, its foreground otherwise. It
        // counts when its index differs and its luma is at least 0.24*255 (about 61) away.
        const uint8_t visible = n.code == 32 ? n.bg_index : n.fg_index;
        if (visible != centre.fg_index && std::abs(own_luma - palette_luma(p.palette, visible)) / 255.0f >= 0.24f)
            ++contrasting;
    }
    // Example: w = 0.4 and bias 0.3 give 0.475 > 0.45, so 3 contrasting neighbours suffice; with
    // bias 0 the cell needs 4.
    const int needed = w + 0.25f * p.settings.render_style.black_separator_bias > 0.45f ? 3 : 4;
    if (contrasting < needed || centre.bg_index == 0) return;
    assign(p.live.cells[row * p.live.columns + col],
           normalize_cell_assignment(centre.code, centre.fg_index, 0, p.palette, p.bright), p.palette);
}

// Best entry strictly brighter (or darker) than `ref_luma`, scored by luma step and closeness
// to the current colour; first of equal scores wins.
std::size_t scan_for_contrast(const std::vector<PaletteEntry>& palette, float ref_luma, PackedColor current,
                              bool brighter, std::size_t none) {
    // Returns `none` when no entry lies strictly on the requested side. The negated comparison
    // also skips an entry whose luma is NaN.
    std::size_t best = none;
    float best_score = -std::numeric_limits<float>::infinity();
    bool found = false;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        const float l = luma(palette[i].rgba);
        if (brighter ? !(l > ref_luma) : !(l < ref_luma)) continue;
        const float step = brighter ? (l - ref_luma) : (ref_luma - l);
        const PackedColor rgb = entry_rgb_or_black(palette, i);
        // Example: an entry 102 luma units brighter and 51 units from the current colour scores
        // 0.72*0.4 + 0.28*0.8 = 0.512.
        const float score = 0.72f * step / 255.0f + 0.28f * (1.0f - std::sqrt(weighted_rgb_sq(rgb, current)) / 255.0f);
        if (!found || score > best_score) {
            found = true;
            best_score = score;
            best = i;
        }
    }
    return best;
}

// Tries a brighter foreground, a darker background, or both, and keeps whichever widens the fg/bg
// luma gap most. Code-32 cells are skipped.
void contrast_push(const PassContext& p, std::size_t col, std::size_t row, float factor) {
    const PreviewCell& centre = *p.snap.cell(col, row);
    const float f = std::clamp(p.settings.post_render.focus_boost, 0.0f, 1.0f);
    // Unlike cleanup_weight, focus raises this weight toward the centre. Example: focus 1 at the
    // exact centre gives 1.65*factor.
    const float w = (1.0f + 0.65f * f * radial_falloff(col, row, p.snap.columns, p.snap.rows)) * factor;
    if (w < 0.12f || centre.code == 32) return;
    const std::vector<PaletteEntry>& pal = p.palette;
    const std::size_t fg = centre.fg_index;
    const std::size_t bg = centre.bg_index;
    const float lf = palette_luma(pal, fg);
    const float lb = palette_luma(pal, bg);

    std::size_t cand_fg;
    // In a palette of at least 16 entries, indices 0..7 have a counterpart 8 higher that serves as
    // the brighter candidate without a scan; a background of 8 or more uses the entry 8 lower.
    if (pal.size() >= 16 && fg < 8) {
        cand_fg = fg + 8;
    } else {
        cand_fg = scan_for_contrast(pal, lf, entry_rgb_or_black(pal, fg), true, fg);
    }
    std::size_t cand_bg;
    if (pal.size() >= 16 && bg >= 8) {
        cand_bg = bg - 8;
    } else if (bg == 0) {
        // A background of 0 is kept as its own darker candidate.
        cand_bg = 0;
    } else {
        cand_bg = scan_for_contrast(pal, lb, entry_rgb_or_black(pal, bg), false, 0);
    }

    std::size_t win_fg = fg, win_bg = bg;
    const float d0 = std::abs(lf - lb);
    float best = d0;
    const std::array<std::pair<std::size_t, std::size_t>, 3> pairs{{{cand_fg, bg}, {fg, cand_bg}, {cand_fg, cand_bg}}};
    // Pairs are tried in this order, and strict > keeps the earlier pair on equal gaps.
    for (auto [pf, pb] : pairs) {
        // Without bright backgrounds, a background of 8 or more is moved down by 8 before it is
        // scored, so the winner is one the output can show.
        if (!p.bright && pal.size() >= 16 && pb >= 8) pb -= 8;
        const float d = std::abs(palette_luma(pal, pf) - palette_luma(pal, pb));
        if (d > best) {
            best = d;
            win_fg = pf;
            win_bg = pb;
        }
    }
    const int64_t gain = int64_t(sat_cast<int32_t>(std::trunc(best))) - int64_t(sat_cast<int32_t>(std::trunc(d0)));
    // Gains are truncated to integers. Example: w = 0.5 gives a threshold of trunc(47) = 47, so
    // the gap must grow by 47 luma units or more.
    if (gain < sat_cast<int32_t>(std::trunc(26.0f + 42.0f * w))) return;
    assign(p.live.cells[row * p.live.columns + col],
           normalize_cell_assignment(centre.code, win_fg, win_bg, pal, p.bright), pal);
}

}  // namespace

// Example: focus 1 at the exact centre gives 1 - 0.78 = 0.22. Because radial never exceeds 1,
// focus values in 0..1 keep the result at 0.22 or above.
float cleanup_weight(std::size_t col, std::size_t row, std::size_t columns, std::size_t rows, float focus) {
    const float radial = radial_falloff(col, row, columns, rows);
    const float w = 1.0f - 0.78f * std::clamp(focus, 0.0f, 1.0f) * radial;
    return std::min(std::max(w, 0.15f), 1.0f);
}

std::array<std::pair<int64_t, int64_t>, 8> neighbor_positions(std::size_t col, std::size_t row,
                                                              std::size_t columns, std::size_t rows) {
    std::array<std::pair<int64_t, int64_t>, 8> out;
    // In-grid positions are packed to the front, so (-1, -1) appears only after them. Callers test
    // .first >= 0. Slot order runs along the row above, then the cell's own row, then the row
    // below, each left to right.
    out.fill({-1, -1});
    std::size_t slot = 0;
    const auto c = static_cast<int64_t>(col);
    const auto r = static_cast<int64_t>(row);
    for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const int64_t x = c + dx;
            const int64_t y = r + dy;
            if (x < 0 || y < 0 || x >= static_cast<int64_t>(columns) || y >= static_cast<int64_t>(rows)) continue;
            out[slot++] = {x, y};
        }
    }
    return out;
}

void sync_preview_cell_colors(PreviewCell& cell, const std::vector<PaletteEntry>& palette) {
    if (cell.fg_index < palette.size()) cell.fg = palette[cell.fg_index].rgba;
    if (cell.bg_index < palette.size()) cell.bg = palette[cell.bg_index].rgba;
}

const PreviewCell* grid_cell(const PreviewGrid& grid, int64_t col, int64_t row) {
    // Negative coordinates are rejected here; the upper bounds are checked by grid.cell.
    if (col < 0 || row < 0) return nullptr;
    return grid.cell(static_cast<std::size_t>(col), static_cast<std::size_t>(row));
}

void apply_post_render(uint8_t color_depth, uint8_t background_depth, const ConversionSettings& settings,
                       PreviewGrid& grid) {
    const PostRenderSettings& pr = settings.post_render;
    if (!pr.enabled) return;
    const float strengths[7] = {pr.clutter_cull,       pr.background_flatten,   pr.color_boundary_cleanup,
                                pr.overshade_reducer,  pr.halfblock_continuity, pr.black_outline_strength,
                                pr.contrast_push};
    // Returns before any copying when every strength is zero, negative or NaN.
    if (std::none_of(std::begin(strengths), std::end(strengths), [](float s) { return s > 0.0f; })) return;
    if (grid.cells.empty()) return;
    // Every pass indexes cells by position; a grid short of columns x rows is left alone.
    if (grid.columns == 0 || grid.cells.size() / grid.columns < grid.rows) return;

    // Built once and shared by all passes and rows.
    const std::vector<PaletteEntry> palette = palette_for_profile(color_depth);
    const bool bright = bright_backgrounds_allowed(settings.use_ice, color_depth, background_depth);
    using Pass = void (*)(const PassContext&, std::size_t, std::size_t, float);
    const Pass passes[7] = {clutter_cull,        background_flatten, color_boundary_cleanup, overshade_reducer,
                            halfblock_continuity, black_outline,      contrast_push};
    for (int k = 0; k < 7; ++k) {
        if (!(strengths[k] > 0.0f)) continue;
        // A fresh copy for every pass, so each pass reads the previous pass's full output.
        const PreviewGrid snapshot = grid;
        const PassContext ctx{snapshot, grid, palette, bright, settings};
        // Strengths above 1 are capped. Example: strength 1 gives 0.65, and 0.5 gives
        // 0.5^1.2*0.65≈0.28.
        const float factor = std::pow(std::min(strengths[k], 1.0f), 1.2f) * 0.65f;
        // A pass reads only the snapshot and writes only its own cell, so rows are independent.
        parallel_blocks<std::size_t>(grid.rows, 1, [&](std::size_t row0, std::size_t row1) {
            for (std::size_t row = row0; row < row1; ++row) {
                for (std::size_t col = 0; col < grid.columns; ++col) {
                    // The contrast pass takes the bare factor and builds its own weight, which
                    // favours the centre.
                    if (k == 6) {
                        contrast_push(ctx, col, row, factor);
                        continue;
                    }
                    const float w = cleanup_weight(col, row, grid.columns, grid.rows, pr.focus_boost) * factor;
                    // Example: strength 0.2 gives a factor of about 0.094, below 0.12 everywhere,
                    // so passes 0 to 5 change nothing at that strength.
                    if (w < 0.12f) continue;
                    passes[k](ctx, col, row, w);
                }
            }
        });
    }
}

}  // namespace tazu
