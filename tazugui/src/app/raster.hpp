// Drawing a preview grid as an RGBA image, and saving that image as PNG, BMP
// and the other formats the image encoder names by extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "settings/enums.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"
#include "settings/records.hpp"

namespace tazu {

struct RgbaImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4, rows top to bottom
};

// The interface's ranges for the preview cell size; values read from profile
// files are clamped to them before they size a raster.
inline constexpr std::size_t PREVIEW_SCALE_X_MIN = 4, PREVIEW_SCALE_X_MAX = 32;
inline constexpr std::size_t PREVIEW_SCALE_Y_MIN = 8, PREVIEW_SCALE_Y_MAX = 64;
std::size_t clamp_preview_scale_x(uint64_t value) noexcept;
std::size_t clamp_preview_scale_y(uint64_t value) noexcept;

// Largest raster we build: the encoders address rows with a signed int.
inline constexpr std::size_t MAX_RASTER_BYTES = 0x7FFFFFFF;

// The font that draws a grid: its own bank when it carries one, else the built-in one.
const FontBank& grid_font(const PreviewGrid& grid);

PackedColor convert_color32_output(PackedColor color, OutputColorSpace space);

// Draws every cell at cell_w x cell_h pixels with its glyph unscaled in the
// top-left corner. A raster whose size overflows or passes MAX_RASTER_BYTES
// comes back empty (0 x 0).
RgbaImage preview_to_color_image(const PreviewGrid& grid, std::size_t cell_w, std::size_t cell_h,
                                 OutputColorSpace space);

// The render job's preview image: the settings' cell size clamped to the
// interface's ranges (profile files may hold any 64-bit value) and their
// output colour space.
RgbaImage preview_image_for_settings(const PreviewGrid& grid, const ConversionSettings& settings);

// Encodes an RGBA image in the format named by the path's extension (png, bmp,
// tga). Returns the file bytes or the error text.
struct EncodedImage {
    std::vector<uint8_t> bytes;
    std::string error;  // empty on success
};
EncodedImage encode_image_for_path(const std::filesystem::path& path, const RgbaImage& image);

// Rasterises the grid at 8 x 16 pixels per cell and saves it. Returns the error
// text on failure (the old file, if any, is left as it was).
[[nodiscard]] std::optional<std::string> write_png(const std::filesystem::path& path, const PreviewGrid& grid,
                                                   OutputColorSpace space);

}  // namespace tazu
