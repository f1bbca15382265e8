#include "engine/driver.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "effects/post_render.hpp"
#include "engine/color.hpp"
#include "engine/decisions.hpp"
#include "engine/fonts.hpp"
#include "engine/geometry.hpp"
#include "engine/renderers.hpp"
#include "engine/sampling.hpp"
#include "engine/script_hooks.hpp"
#include "engine/template_index.hpp"
#include "engine/templates.hpp"
#include "settings/num.hpp"
#include "settings/palette.hpp"

namespace tazu {

namespace {

bool usable_input(uint32_t width, uint32_t height, std::size_t bytes) {
    if (width == 0 || height == 0) return false;
    uint64_t need = 0;
    if (__builtin_mul_overflow(uint64_t(width), uint64_t(height), &need) || __builtin_mul_overflow(need, 4u, &need))
        return false;
    return bytes >= need;
}

// The prepared palette of a profile depth and metric, kept for the process: its identity keys
// the per-thread answer memos, so the next conversion with the same palette finds them warm.
// Never destroyed: pool threads read the palettes, and nothing may free them under a task that
// is still running while the process exits.
// The answer memos of the few palettes used last go with them, so a change that keeps the
// palette (columns, sampling, mode...) finds the searches of the conversions before it.
struct PaletteInUse {
    const PreparedPalette* palette = nullptr;
    std::shared_ptr<const AnswerMemo> memo;
};
constexpr std::size_t KEPT_MEMOS = 2;

PaletteInUse prepared_palette(uint8_t color_depth, ColorMetric metric) {
    using Key = std::tuple<uint8_t, ColorMetric, bool>;
    static std::mutex& mutex = *new std::mutex;
    static auto& kept = *new std::map<Key, std::unique_ptr<const PreparedPalette>>;
    static auto& memos = *new std::vector<std::pair<Key, std::shared_ptr<const AnswerMemo>>>;  // most recent last
    std::lock_guard<std::mutex> lock(mutex);
    const Key key{color_depth, metric, colorspace_corrected()};
    auto& slot = kept[key];
    if (!slot) slot = std::make_unique<const PreparedPalette>(palette_for_profile(color_depth), metric);
    PaletteInUse use{slot.get(), nullptr};
    if (!palette_answers_worth_keeping(*slot)) return use;
    auto it = std::find_if(memos.begin(), memos.end(), [&](const auto& m) { return m.first == key; });
    if (it != memos.end()) {
        use.memo = it->second;
        memos.erase(it);
    } else {
        use.memo = std::make_shared<const AnswerMemo>();
        if (memos.size() >= KEPT_MEMOS) memos.erase(memos.begin());
    }
    memos.emplace_back(key, use.memo);
    return use;
}

// Mode 3's cells read the checkerboard tables, and all pixels only through the Scripted method
// (its samples, or their Average fallback).
SumTables sparse_ramp_tables(const ConversionSettings& settings) {
    if (settings.geometric_scan.char_detection_method == CharDetectionMethod::Scripted) return SumTables::Both;
    return SumTables::Even;
}

// Summed-area table memory in use at once: tables of the whole image would take 16 bytes a pixel
// (32 past 16.8 million pixels), more than the image itself.
constexpr std::size_t BAND_TABLE_BYTES = std::size_t(2) << 20;

// The pixel rows the cells of rows [r0, r1) read: their rectangles. Every rectangle a cell reads
// lies inside its own (the sample cuts of a cell start and end on its edges, computed alike);
// one outside would still sum exactly, only slower.
RowBand cell_rows_band(std::size_t r0, std::size_t r1, const GridSize& size, uint32_t width, uint32_t height) {
    const PixelRect top = region_bounds(0, r0, size.columns, size.rows, width, height);
    const PixelRect bottom = region_bounds(0, r1 - 1, size.columns, size.rows, width, height);
    return {top.y0, bottom.y1};
}

// The pixel columns the cells of columns [c0, c1) read, as cell_rows_band.
RowBand cell_columns_band(std::size_t c0, std::size_t c1, const GridSize& size, uint32_t width, uint32_t height) {
    const PixelRect left = region_bounds(c0, 0, size.columns, size.rows, width, height);
    const PixelRect right = region_bounds(c1 - 1, 0, size.columns, size.rows, width, height);
    return {left.x0, right.x1};
}

// Renders the cells of rows [r0, r1) into the grid: one after another with a sampler, else rows in
// parallel with a nested parallel loop over columns. False when the cancel flag stopped it.
template <typename Render>
bool render_cell_rows(const CellFrame& frame, std::size_t r0, std::size_t r1, ScriptedCellSampler* sampler,
                      const CancelFlag* cancel, PreviewGrid& grid, Render& render) {
    const std::size_t columns = frame.columns;
    if (sampler) {
        for (std::size_t row = r0; row < r1; ++row) {
            if (is_cancelled(cancel)) return false;
            for (std::size_t col = 0; col < columns; ++col)
                grid.cells[row * columns + col] = render(frame, col, row, sampler);
        }
        return true;
    }
    std::atomic<bool> stopped{false};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(r0, r1), [&](const tbb::blocked_range<std::size_t>& rows) {
        for (std::size_t row = rows.begin(); row != rows.end(); ++row) {
            if (is_cancelled(cancel)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, columns),
                              [&](const tbb::blocked_range<std::size_t>& cols) {
                                  for (std::size_t col = cols.begin(); col != cols.end(); ++col)
                                      grid.cells[row * columns + col] = render(frame, col, row, nullptr);
                              });
        }
    });
    return !stopped.load() && !is_cancelled(cancel);
}

// Renders every cell of the grid with `render(col, row, sampler)`: serially on this thread while a
// script sampler exists, else rows in parallel with a nested parallel loop over columns. Past a
// small image the summed tables are built per band of cell rows, over that band's pixel rows.
enum class RampChoices { None, Remembered };

template <typename Render>
std::optional<PreviewGrid> run_cell_loop(const OutputProfile& profile, const ConversionSettings& settings,
                                         uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                         const CancelFlag* cancel, SumTables tables, Render&& render,
                                         RampChoices ramp = RampChoices::None) {
    const PaletteInUse in_use = prepared_palette(profile.color_depth, settings.geometric_scan.color_metric);
    const std::vector<PaletteEntry>& palette = in_use.palette->entries();
    const CellPalette cell_palette(*in_use.palette, in_use.memo);
    const GridSize size = conversion_grid_size(settings, width, height);

    CellFrame frame;
    frame.columns = size.columns;
    frame.rows = size.rows;
    frame.width = width;
    frame.height = height;
    frame.rgba = rgba;
    frame.palette = &cell_palette;
    frame.color_depth = profile.color_depth;
    frame.background_depth = profile.background_depth;
    frame.settings = &settings;
    std::unique_ptr<RememberedAnswers> ramp_choices;
    if (ramp == RampChoices::Remembered) {
        ramp_choices = std::make_unique<RememberedAnswers>();
        frame.ramp_choices = ramp_choices.get();
    }

    // Built once per process; touch them here so no pool thread waits on their construction.
    (void)cp437_glyph_templates();
    (void)cp437_glyph_score_tables();

    // The hook gives no sampler unless the method is Scripted and a script is set, so the image
    // is copied for it only then.
    // The copy outlives the sampler, which may keep a view of it.
    std::vector<uint8_t> script_bytes;
    std::unique_ptr<ScriptedCellSampler> sampler;
    if (settings.geometric_scan.char_detection_method == CharDetectionMethod::Scripted &&
        settings.sampler_plugin_script.has_value()) {
        script_bytes.assign(rgba.begin(), rgba.end());
        sampler = maybe_create_scripted_cell_sampler(settings, width, height, script_bytes, palette, cancel);
    }

    PreviewGrid grid;
    grid.columns = size.columns;
    grid.rows = size.rows;
    grid.cells.resize(size.columns * size.rows);

    const std::size_t kinds = tables == SumTables::Both ? 2 : 1;
    const std::size_t entry_bytes = 16 * kinds;
    const std::size_t whole_tables = (std::size_t(width) + 1) * (std::size_t(height) + 1) * entry_bytes;
    if (whole_tables <= BAND_TABLE_BYTES) {
        const RgbaSums sums(width, height, rgba, tables);
        frame.sums = &sums;
        if (!render_cell_rows(frame, 0, size.rows, sampler.get(), cancel, grid, render)) return std::nullopt;
        return grid;
    }
    if (sampler) {
        // One thread: the bands go one after another.
        const std::size_t bands = std::min<std::size_t>((whole_tables + BAND_TABLE_BYTES - 1) / BAND_TABLE_BYTES,
                                                        size.rows);
        const std::size_t band_rows = (size.rows + bands - 1) / bands;
        for (std::size_t r0 = 0; r0 < size.rows; r0 += band_rows) {
            const std::size_t r1 = std::min(size.rows, r0 + band_rows);
            const RgbaSums sums(width, height, rgba, tables, cell_rows_band(r0, r1, size, width, height));
            frame.sums = &sums;
            if (!render_cell_rows(frame, r0, r1, sampler.get(), cancel, grid, render)) return std::nullopt;
        }
        return grid;
    }
    // Each task builds the tables of its own piece of a cell row, a few cells wide, so the tables in
    // use at once stay near the budget whatever the image size, and no task waits for another.
    const std::size_t threads = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t row_tables = (std::size_t(width) + 1) * (height / size.rows + 6) * entry_bytes;
    const std::size_t pieces = std::clamp<std::size_t>((row_tables * threads + BAND_TABLE_BYTES - 1) / BAND_TABLE_BYTES,
                                                       1, size.columns);
    const std::size_t piece_cols = (size.columns + pieces - 1) / pieces;
    const std::size_t per_row = (size.columns + piece_cols - 1) / piece_cols;
    std::atomic<bool> stopped{false};
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, size.rows * per_row, 1),
        [&](const tbb::blocked_range<std::size_t>& tasks) {
            for (std::size_t t = tasks.begin(); t != tasks.end(); ++t) {
                if (stopped.load(std::memory_order_relaxed) || is_cancelled(cancel)) {
                    stopped.store(true, std::memory_order_relaxed);
                    return;
                }
                const std::size_t row = t / per_row;
                const std::size_t c0 = (t % per_row) * piece_cols, c1 = std::min(size.columns, c0 + piece_cols);
                const RgbaSums sums(width, height, rgba, tables, cell_rows_band(row, row + 1, size, width, height),
                                    cell_columns_band(c0, c1, size, width, height));
                CellFrame own = frame;
                own.sums = &sums;
                for (std::size_t col = c0; col < c1; ++col)
                    grid.cells[row * size.columns + col] = render(own, col, row, nullptr);
            }
        },
        tbb::simple_partitioner());
    if (stopped.load() || is_cancelled(cancel)) return std::nullopt;
    return grid;
}

}  // namespace

void prepare_conversion_tables(uint8_t color_depth, ColorMetric metric) {
    (void)cp437_font_8x16();
    (void)cp437_glyph_templates();
    (void)cp437_glyph_score_tables();
    (void)prepared_palette(color_depth, metric);
}

GridSize conversion_grid_size(const ConversionSettings& settings, uint32_t width, uint32_t height) {
    GridSize g;
    g.columns = std::clamp<uint64_t>(settings.columns, 1, MAX_GRID_COLUMNS);
    uint64_t rows = settings.rows;
    if (settings.auto_rows) {
        const auto [bw, bh] = settings.geometric_scan.scan_resolution.block_size();
        const float r = (static_cast<float>(g.columns) * (static_cast<float>(height) / static_cast<float>(width))) *
                        (static_cast<float>(bw) / static_cast<float>(bh));
        rows = round_sat<uint64_t>(r);
    }
    g.rows = std::clamp<uint64_t>(rows, 1, MAX_GRID_ROWS);
    return g;
}

std::optional<PreviewGrid> render_geometric_scan_preview(const OutputProfile& profile,
                                                         const ConversionSettings& settings, uint32_t width,
                                                         uint32_t height, std::span<const uint8_t> rgba,
                                                         const CancelFlag* cancel) {
    return run_cell_loop(profile, settings, width, height, rgba, cancel, SumTables::All,
                         [](const CellFrame& f, std::size_t col, std::size_t row, ScriptedCellSampler* s) {
                             return render_geometric_scan_cell(col, row, f, s);
                         });
}

std::optional<PreviewGrid> render_coverage_ramp_preview(const OutputProfile& profile,
                                                        const ConversionSettings& settings, uint32_t width,
                                                        uint32_t height, std::span<const uint8_t> rgba,
                                                        const CancelFlag* cancel) {
    return run_cell_loop(
        profile, settings, width, height, rgba, cancel, SumTables::All,
        [](const CellFrame& f, std::size_t col, std::size_t row, ScriptedCellSampler* s) {
            return render_coverage_ramp_cell(col, row, f, s);
        },
        RampChoices::Remembered);
}

std::optional<PreviewGrid> render_preview_from_rgba(const OutputProfile& profile, const ConversionSettings& settings,
                                                    uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                                    SharedFontBank font, const CancelFlag* cancel) {
    std::optional<ConvertedCells> cells =
        render_cells_from_rgba(profile, settings, width, height, rgba, std::move(font), cancel);
    if (!cells) return std::nullopt;
    if (cells->cleanup_applies) apply_post_render(profile.color_depth, profile.background_depth, settings, cells->grid);
    return std::move(cells->grid);
}

std::optional<ConvertedCells> render_cells_from_rgba(const OutputProfile& profile, const ConversionSettings& settings,
                                                     uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                                     SharedFontBank font, const CancelFlag* cancel) {
    set_colorspace_corrected(settings.colorspace_corrected);
    if (!usable_input(width, height, rgba.size())) return ConvertedCells{mock_preview(profile), false};
    // Extra bytes past the image are never read.
    rgba = rgba.first(std::size_t(width) * height * 4);

    std::optional<PreviewGrid> grid;
    switch (settings.mode) {
        case AnsiConversionMode::GeometricScan:
            grid = render_geometric_scan_preview(profile, settings, width, height, rgba, cancel);
            break;
        case AnsiConversionMode::CoverageRamp:
            grid = render_coverage_ramp_preview(profile, settings, width, height, rgba, cancel);
            break;
        case AnsiConversionMode::ReservedMode3:
            grid = run_cell_loop(
                profile, settings, width, height, rgba, cancel, sparse_ramp_tables(settings),
                [](const CellFrame& f, std::size_t col, std::size_t row, ScriptedCellSampler* s) {
                    return render_sparse_coverage_ramp_cell(col, row, f, s);
                },
                RampChoices::Remembered);
            break;
        case AnsiConversionMode::XbinFont: {
            (void)BUILTIN_CODES();
            (void)EXTENDED_CODES();
            const SharedGlyphMatchSet set = glyph_match_set(font);
            const XbinGlyphs glyphs{&set->banks, &set->index, font != nullptr, &set->scores, &set->choices};
            grid = run_cell_loop(profile, settings, width, height, rgba, cancel, SumTables::All,
                                 [&glyphs](const CellFrame& f, std::size_t col, std::size_t row,
                                           ScriptedCellSampler* s) { return render_xbin_font_cell(col, row, f, glyphs, s); });
            if (grid) {
                grid->font = std::move(font);
                grid->uses_xbin_font = true;
            }
            break;
        }
        case AnsiConversionMode::PluginRender:
        case AnsiConversionMode::PluginCoverageRamp: {
            const std::vector<uint8_t> source(rgba.begin(), rgba.end());
            std::vector<uint8_t> filtered =
                apply_source_plugin_rgba(profile.color_depth, settings, width, height, source, cancel);
            if (is_cancelled(cancel)) return std::nullopt;
            // A filter answer of the wrong size converts the unchanged image.
            if (filtered.size() != source.size()) filtered = source;
            if (settings.mode == AnsiConversionMode::PluginRender) {
                grid = render_geometric_scan_preview(profile, settings, width, height, filtered, cancel);
            } else {
                grid = render_coverage_ramp_preview(profile, settings, width, height, filtered, cancel);
            }
            break;
        }
    }
    if (!grid) return std::nullopt;
    if (is_cancelled(cancel)) return std::nullopt;
    return ConvertedCells{std::move(*grid), true};
}

}  // namespace tazu
