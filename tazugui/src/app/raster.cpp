/*
 * Turns a grid of preview cells into an RGBA raster and encodes that raster as an image file.
 * preview_to_color_image checks the raster size for overflow and converts each cell's colours to
 * the output space. It then paints the background and the font's glyph bits, with TBB spreading
 * the cell rows across tasks. preview_image_for_settings feeds it the clamped cell size from the
 * settings. encode_image_for_path picks an stb encoder by extension and gathers its output in
 * memory, and write_png renders at 8 x 16 and hands the bytes to write_file_replacing.
 */
#include "app/raster.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include <stb_image_write.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "app/atomic_write.hpp"
#include "effects/pixels.hpp"
#include "engine/color.hpp"
#include "engine/fonts.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// Returns false when a * b overflows size_t; out then holds a wrapped product, so every caller
// must stop on false.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Drops the leading dot and lowercases, so "shot.PNG" gives "png"; a path with no extension gives
// an empty string.
std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

// The stb write callback: context is the destination vector, and each chunk is appended in the
// order the encoder emits it.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (size > 0) out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::size_t clamp_preview_scale_x(uint64_t value) noexcept {
    return static_cast<std::size_t>(std::clamp<uint64_t>(value, PREVIEW_SCALE_X_MIN, PREVIEW_SCALE_X_MAX));
}

std::size_t clamp_preview_scale_y(uint64_t value) noexcept {
    return static_cast<std::size_t>(std::clamp<uint64_t>(value, PREVIEW_SCALE_Y_MIN, PREVIEW_SCALE_Y_MAX));
}

const FontBank& grid_font(const PreviewGrid& grid) {
    return grid.font ? *grid.font : preview_font_bytes(grid.uses_xbin_font);
}

// Only non-sRGB targets are converted: each channel is decoded to linear, multiplied by the target
// matrix, and only DCI-P3 is re-encoded (the ACES spaces stay linear). Results are clamped to
// [0,1] before becoming bytes.
PackedColor convert_color32_output(PackedColor color, OutputColorSpace space) {
    if (space == OutputColorSpace::Srgb) return color;
    const Mat3f& m = space == OutputColorSpace::DciP3D65 ? linear_srgb_to_dci_p3_matrix()
                     : space == OutputColorSpace::AcesCg ? linear_srgb_to_acescg_matrix()
                                                          : linear_srgb_to_aces2065_matrix();
    const Vec3f lin{srgb_decode(float(red_of(color)) / 255.0f), srgb_decode(float(green_of(color)) / 255.0f),
                    srgb_decode(float(blue_of(color)) / 255.0f)};
    const Vec3f v = mat3_mul(m, lin);
    // Alpha is fixed opaque, and channel c lands at bit 8*c, so red sits in the low byte.
    PackedColor out = 0xFF000000u;
    for (int c = 0; c < 3; ++c) {
        float e = space == OutputColorSpace::DciP3D65 ? dci_p3_encode(v[c]) : v[c];
        e = std::clamp(e, 0.0f, 1.0f);
        out |= static_cast<PackedColor>(unit_to_byte(e)) << (8 * c);
    }
    return out;
}

RgbaImage preview_to_color_image(const PreviewGrid& grid, std::size_t cell_w, std::size_t cell_h,
                                 OutputColorSpace space) {
    // A zero cell size is treated as 1 pixel, so the raster never has zero width or height.
    const std::size_t cw = std::max<std::size_t>(cell_w, 1), ch = std::max<std::size_t>(cell_h, 1);
    RgbaImage image;
    std::size_t width = 0, height = 0, pixels = 0, bytes = 0;
    // For example, 80 columns x 8 = 640 and 25 rows x 16 = 400 give 256000 pixels, or 1024000
    // bytes, well under the cap. Any overflow or excess returns the default 0 x 0 image.
    if (!checked_mul(std::max<std::size_t>(grid.columns, 1), cw, width) ||
        !checked_mul(std::max<std::size_t>(grid.rows, 1), ch, height) || !checked_mul(width, height, pixels) ||
        !checked_mul(pixels, 4, bytes) || bytes > MAX_RASTER_BYTES)
        return image;
    image.width = width;
    image.height = height;
    image.pixels.reserve(bytes);
    advise_huge_pages(image.pixels.data(), bytes);
    image.pixels.resize(bytes);

    const FontBank& font = grid_font(grid);
    // Glyphs are 8 x 16 bits. A larger cell keeps its extra pixels in the background colour, and a
    // smaller one clips the glyph.
    const std::size_t glyph_rows = std::min<std::size_t>(ch, 16), glyph_cols = std::min<std::size_t>(cw, 8);
    const auto bytes_of = [](PackedColor c) {
        return std::array<uint8_t, 4>{uint8_t(c & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t((c >> 16) & 0xFF), 255};
    };
    // Every pixel row belongs to one row of cells, so cell rows are drawn side by side. A cell
    // the grid lacks (or the whole image of an empty grid) stays opaque black.
    const std::size_t cell_rows = std::max<std::size_t>(grid.rows, 1);
    const std::size_t cell_cols = std::max<std::size_t>(grid.columns, 1);
    // The default cell size: each glyph row is eight pixels chosen by the row's bits at once.
    using Row8 = uint32_t __attribute__((vector_size(32)));
    // The vector path runs only when a cell is exactly one glyph, so each glyph row fills all
    // eight lanes.
    const bool glyph_rows_only = cw == 8 && ch == 16;
    // Built once per process. Lane x of entry `bits` is all ones when bit 0x80 >> x is set, so the
    // high bit is the leftmost pixel; for example, 0xC0 sets lanes 0 and 1.
    static const std::array<Row8, 256> row_masks = [] {
        std::array<Row8, 256> m{};
        for (std::size_t bits = 0; bits < 256; ++bits)
            for (int x = 0; x < 8; ++x) m[bits][x] = (bits & (0x80u >> x)) ? 0xFFFFFFFFu : 0u;
        return m;
    }();
    // Reads the four RGBA bytes as one machine word, so storing the word puts them back in the
    // same byte order.
    const auto word_of = [](const std::array<uint8_t, 4>& b) {
        uint32_t w;
        std::memcpy(&w, b.data(), 4);
        return w;
    };
    // isolate keeps this thread from picking up unrelated TBB tasks while it waits on the parallel
    // loop.
    tbb::this_task_arena::isolate([&] {
        // Each task owns whole cell rows, so no two tasks write the same pixels; the buffer is
        // already sized and never reallocates here.
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, cell_rows), [&](const tbb::blocked_range<std::size_t>& rs) {
            if (glyph_rows_only) {
                for (std::size_t r = rs.begin(); r != rs.end(); ++r) {
                    for (std::size_t c = 0; c < cell_cols; ++c) {
                        const PreviewCell* cell = grid.cell(c, r);
                        const uint32_t black = word_of({0, 0, 0, 255});
                        const uint32_t bgw = cell ? word_of(bytes_of(convert_color32_output(cell->bg, space))) : black;
                        const uint32_t fgw = cell ? word_of(bytes_of(convert_color32_output(cell->fg, space))) : black;
                        // Adding a scalar to a zero vector broadcasts the colour word to all eight
                        // lanes.
                        const Row8 bg = Row8{} + bgw, fg = Row8{} + fgw;
                        // Each code owns 16 consecutive bytes of the font. A missing cell reads
                        // code 0, but its mask is zero, so only the background shows.
                        const uint8_t* glyph = &font[16 * std::size_t(cell ? cell->code : 0)];
                        // Cell row r starts at pixel row r * 16 and cell column c at pixel c * 8;
                        // with width 640, r = 1 and c = 2 give byte (10240 + 16) * 4.
                        uint8_t* at = &image.pixels[(r * 16 * width + c * 8) * 4];
                        for (std::size_t l = 0; l < 16; ++l, at += width * 4) {
                            // A missing cell is all background (black).
                            const Row8 m = cell ? row_masks[glyph[l]] : Row8{};
                            // Picks fg where the mask is set and bg elsewhere; the 32-byte store
                            // writes eight pixels of one scanline.
                            const Row8 px = (fg & m) | (bg & ~m);
                            std::memcpy(at, &px, sizeof px);
                        }
                    }
                }
                return;
            }
            // One background scanline per task, refilled for each cell rather than reallocated.
            std::vector<uint8_t> bg_row(cw * 4);
            for (std::size_t r = rs.begin(); r != rs.end(); ++r) {
                for (std::size_t c = 0; c < cell_cols; ++c) {
                    const PreviewCell* cell = grid.cell(c, r);
                    const auto bg = cell ? bytes_of(convert_color32_output(cell->bg, space))
                                         : std::array<uint8_t, 4>{0, 0, 0, 255};
                    for (std::size_t x = 0; x < cw; ++x) std::memcpy(&bg_row[x * 4], bg.data(), 4);
                    const std::size_t x0 = c * cw, y0 = r * ch;
                    // The whole cell is painted with the background first, then only the set glyph
                    // bits are overwritten with the foreground.
                    for (std::size_t y = 0; y < ch; ++y)
                        std::memcpy(&image.pixels[((y0 + y) * width + x0) * 4], bg_row.data(), bg_row.size());
                    if (!cell) continue;
                    const auto fg = bytes_of(convert_color32_output(cell->fg, space));
                    for (std::size_t l = 0; l < glyph_rows; ++l) {
                        const uint8_t bits = font[16 * std::size_t(cell->code) + l];
                        uint8_t* line = &image.pixels[((y0 + l) * width + x0) * 4];
                        for (std::size_t m = 0; m < glyph_cols; ++m)
                            if (bits & (0x80u >> m)) std::memcpy(line + m * 4, fg.data(), 4);
                    }
                }
            }
        });
    });
    return image;
}

RgbaImage preview_image_for_settings(const PreviewGrid& grid, const ConversionSettings& settings) {
    return preview_to_color_image(grid, clamp_preview_scale_x(settings.preview_scale_x),
                                  clamp_preview_scale_y(settings.preview_scale_y), settings.output_color_space);
}

EncodedImage encode_image_for_path(const std::filesystem::path& path, const RgbaImage& image) {
    EncodedImage out;
    const std::string ext = lower_extension(path);
    if (ext.empty()) {
        out.error = "The image format could not be determined";
        return out;
    }
    // The buffer must match its stated size; the empty raster preview_to_color_image returns for
    // an oversized grid fails here.
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.width * image.height * 4) {
        out.error = "The image is too large to encode";
        return out;
    }
    // These casts fit in int because the raster is capped at MAX_RASTER_BYTES, so width, height
    // and the row stride w * 4 are each at most that cap.
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    int ok = 0;
    if (ext == "png") {
        ok = stbi_write_png_to_func(append_bytes, &out.bytes, w, h, 4, image.pixels.data(), w * 4);
    } else if (ext == "bmp") {
        ok = stbi_write_bmp_to_func(append_bytes, &out.bytes, w, h, 4, image.pixels.data());
    } else if (ext == "tga") {
        ok = stbi_write_tga_to_func(append_bytes, &out.bytes, w, h, 4, image.pixels.data());
    } else {
        // The error quotes the extension in its original case, not the lowercased one.
        out.error = "The file extension ." + path.extension().string().substr(1) +
                    " was not recognized as an image format";
        return out;
    }
    if (!ok) {
        // Any bytes written before the encoder failed are discarded, so a failed result never
        // carries partial file data.
        out.bytes.clear();
        out.error = "The " + ext + " encoder failed";
    }
    return out;
}

std::optional<std::string> write_png(const std::filesystem::path& path, const PreviewGrid& grid,
                                     OutputColorSpace space) {
    // The 8 x 16 cell size takes the vectorised path. The file format still follows the path's
    // extension, not the function name.
    const RgbaImage image = preview_to_color_image(grid, 8, 16, space);
    EncodedImage encoded = encode_image_for_path(path, image);
    if (!encoded.error.empty()) return encoded.error;
    return write_file_replacing(path, encoded.bytes);
}

}  // namespace tazu
