// The engine's entry point: one RGBA image in, one cleaned PreviewGrid out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "settings/preview_grid.hpp"
#include "settings/profiles.hpp"
#include "settings/records.hpp"
#include "settings/types.hpp"

namespace tazu {

inline constexpr std::size_t MAX_GRID_COLUMNS = 500;
inline constexpr std::size_t MAX_GRID_ROWS = 500;

// Unusable input (a zero size, or fewer than width*height*4 bytes) gives mock_preview(profile).
// The result is empty only when `cancel` was raised during the conversion.
std::optional<PreviewGrid> render_preview_from_rgba(const OutputProfile& profile, const ConversionSettings& settings,
                                                    uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                                    SharedFontBank font = nullptr,
                                                    const CancelFlag* cancel = nullptr);

// The conversion up to its cleanup: the grid as the cells came out, and whether the cleanup
// (apply_post_render) is still to run on it, which it is for every grid but the placeholder.
// render_preview_from_rgba is this followed by that cleanup.
struct ConvertedCells {
    PreviewGrid grid;
    bool cleanup_applies = false;
};
std::optional<ConvertedCells> render_cells_from_rgba(const OutputProfile& profile, const ConversionSettings& settings,
                                                     uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                                                     SharedFontBank font = nullptr,
                                                     const CancelFlag* cancel = nullptr);

// The cell loops of Modes 1/5 and 2/6, without the cleanup. The input must be usable.
std::optional<PreviewGrid> render_geometric_scan_preview(const OutputProfile& profile,
                                                         const ConversionSettings& settings, uint32_t width,
                                                         uint32_t height, std::span<const uint8_t> rgba,
                                                         const CancelFlag* cancel = nullptr);
std::optional<PreviewGrid> render_coverage_ramp_preview(const OutputProfile& profile,
                                                        const ConversionSettings& settings, uint32_t width,
                                                        uint32_t height, std::span<const uint8_t> rgba,
                                                        const CancelFlag* cancel = nullptr);

// Builds the process-wide tables every conversion reads (fonts, glyph templates and scores, the
// prepared palette of the given depth and metric), so that a first conversion finds them ready.
// Call it on a thread that has time now; a conversion builds whatever is missing itself.
void prepare_conversion_tables(uint8_t color_depth, ColorMetric metric);

// Columns and rows after the clamps and the automatic row count.
struct GridSize {
    std::size_t columns = 1;
    std::size_t rows = 1;
};
GridSize conversion_grid_size(const ConversionSettings& settings, uint32_t width, uint32_t height);

}  // namespace tazu
