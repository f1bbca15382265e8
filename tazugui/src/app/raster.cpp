#include "app/raster.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include <stb_image_write.h>

#include "app/atomic_write.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += a[i][k] * b[k][j];
    return r;
}

std::array<double, 3> mul(const Mat3& a, const std::array<double, 3>& v) {
    return {a[0][0] * v[0] + a[0][1] * v[1] + a[0][2] * v[2], a[1][0] * v[0] + a[1][1] * v[1] + a[1][2] * v[2],
            a[2][0] * v[0] + a[2][1] * v[1] + a[2][2] * v[2]};
}

Mat3 inverse(const Mat3& m) {
    const double a = m[0][0], b = m[0][1], c = m[0][2];
    const double d = m[1][0], e = m[1][1], f = m[1][2];
    const double g = m[2][0], h = m[2][1], i = m[2][2];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {{{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
             {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
             {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}}};
}

std::array<double, 3> white_xyz(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

// RGB-to-XYZ of a space from its primaries' and white's chromaticities.
Mat3 xyz_from_rgb(const double (&prim)[3][2], double wx, double wy) {
    Mat3 p{};
    for (int c = 0; c < 3; ++c) {
        const double x = prim[c][0], y = prim[c][1];
        p[0][c] = x / y;
        p[1][c] = 1.0;
        p[2][c] = (1.0 - x - y) / y;
    }
    const auto s = mul(inverse(p), white_xyz(wx, wy));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p[r][c] *= s[c];
    return p;
}

Mat3 cat02(double src_x, double src_y, double dst_x, double dst_y) {
    static const Mat3 m = {{{0.7328, 0.4296, -0.1624}, {-0.7036, 1.6975, 0.0061}, {0.0030, 0.0136, 0.9834}}};
    const auto src = mul(m, white_xyz(src_x, src_y));
    const auto dst = mul(m, white_xyz(dst_x, dst_y));
    Mat3 d{};
    for (int i = 0; i < 3; ++i) d[i][i] = dst[i] / src[i];
    return mul(inverse(m), mul(d, m));
}

constexpr double D65_X = 0.3127, D65_Y = 0.3290;
constexpr double ACES_WX = 0.32168, ACES_WY = 0.33767;
constexpr double SRGB_PRIMARIES[3][2] = {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}};
constexpr double P3_PRIMARIES[3][2] = {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}};
constexpr double AP1_PRIMARIES[3][2] = {{0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}};
constexpr double AP0_PRIMARIES[3][2] = {{0.7347, 0.2653}, {0.0, 1.0}, {0.0001, -0.0770}};

using Mat3f = std::array<std::array<float, 3>, 3>;

Mat3f to_float(const Mat3& m) {
    Mat3f r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = static_cast<float>(m[i][j]);
    return r;
}

Mat3f srgb_to_target(const double (&prim)[3][2], double wx, double wy) {
    const Mat3 srgb = xyz_from_rgb(SRGB_PRIMARIES, D65_X, D65_Y);
    const Mat3 target = inverse(xyz_from_rgb(prim, wx, wy));
    return to_float(mul(target, mul(cat02(D65_X, D65_Y, wx, wy), srgb)));
}

const Mat3f& matrix_for(OutputColorSpace space) {
    static const Mat3f p3 = srgb_to_target(P3_PRIMARIES, D65_X, D65_Y);
    static const Mat3f ap1 = srgb_to_target(AP1_PRIMARIES, ACES_WX, ACES_WY);
    static const Mat3f ap0 = srgb_to_target(AP0_PRIMARIES, ACES_WX, ACES_WY);
    switch (space) {
        case OutputColorSpace::DciP3D65: return p3;
        case OutputColorSpace::AcesCg: return ap1;
        default: return ap0;
    }
}

float srgb_decode(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

std::string lower_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext;
}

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

PackedColor convert_color32_output(PackedColor color, OutputColorSpace space) {
    if (space == OutputColorSpace::Srgb) return color;
    const Mat3f& m = matrix_for(space);
    float lin[3];
    for (int c = 0; c < 3; ++c) lin[c] = srgb_decode(static_cast<float>((color >> (8 * c)) & 0xFFu) / 255.0f);
    PackedColor out = 0xFF000000u;
    for (int r = 0; r < 3; ++r) {
        float v = m[r][0] * lin[0] + m[r][1] * lin[1] + m[r][2] * lin[2];
        if (space == OutputColorSpace::DciP3D65) v = std::pow(std::max(v, 0.0f), 1.0f / 2.6f);
        v = std::clamp(v, 0.0f, 1.0f);
        out |= static_cast<PackedColor>(unit_to_byte(v)) << (8 * r);
    }
    return out;
}

RgbaImage preview_to_color_image(const PreviewGrid& grid, std::size_t cell_w, std::size_t cell_h,
                                 OutputColorSpace space) {
    const std::size_t cw = std::max<std::size_t>(cell_w, 1), ch = std::max<std::size_t>(cell_h, 1);
    RgbaImage image;
    std::size_t width = 0, height = 0, pixels = 0, bytes = 0;
    if (!checked_mul(std::max<std::size_t>(grid.columns, 1), cw, width) ||
        !checked_mul(std::max<std::size_t>(grid.rows, 1), ch, height) || !checked_mul(width, height, pixels) ||
        !checked_mul(pixels, 4, bytes) || bytes > MAX_RASTER_BYTES)
        return image;
    image.width = width;
    image.height = height;
    image.pixels.assign(bytes, 0);
    for (std::size_t i = 3; i < bytes; i += 4) image.pixels[i] = 255;

    const FontBank& font = grid_font(grid);
    const std::size_t glyph_rows = std::min<std::size_t>(ch, 16), glyph_cols = std::min<std::size_t>(cw, 8);
    auto put = [&](std::size_t x, std::size_t y, PackedColor c) {
        uint8_t* p = &image.pixels[(y * width + x) * 4];
        p[0] = c & 0xFF;
        p[1] = (c >> 8) & 0xFF;
        p[2] = (c >> 16) & 0xFF;
        p[3] = 255;
    };
    for (std::size_t r = 0; r < grid.rows; ++r) {
        for (std::size_t c = 0; c < grid.columns; ++c) {
            const auto cell = grid.cell(c, r);
            if (!cell) continue;
            const PackedColor fg = convert_color32_output(cell->fg, space);
            const PackedColor bg = convert_color32_output(cell->bg, space);
            const std::size_t x0 = c * cw, y0 = r * ch;
            for (std::size_t y = 0; y < ch; ++y)
                for (std::size_t x = 0; x < cw; ++x) put(x0 + x, y0 + y, bg);
            for (std::size_t l = 0; l < glyph_rows; ++l) {
                const uint8_t bits = font[16 * std::size_t(cell->code) + l];
                for (std::size_t m = 0; m < glyph_cols; ++m)
                    if (bits & (0x80u >> m)) put(x0 + m, y0 + l, fg);
            }
        }
    }
    return image;
}

EncodedImage encode_image_for_path(const std::filesystem::path& path, const RgbaImage& image) {
    EncodedImage out;
    const std::string ext = lower_extension(path);
    if (ext.empty()) {
        out.error = "The image format could not be determined";
        return out;
    }
    if (image.width == 0 || image.height == 0 || image.pixels.size() != image.width * image.height * 4) {
        out.error = "The image is too large to encode";
        return out;
    }
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    int ok = 0;
    if (ext == "png") {
        ok = stbi_write_png_to_func(append_bytes, &out.bytes, w, h, 4, image.pixels.data(), w * 4);
    } else if (ext == "bmp") {
        ok = stbi_write_bmp_to_func(append_bytes, &out.bytes, w, h, 4, image.pixels.data());
    } else if (ext == "tga") {
        ok = stbi_write_tga_to_func(append_bytes, &out.bytes, w, h, 4, image.pixels.data());
    } else {
        out.error = "The file extension ." + path.extension().string().substr(1) +
                    " was not recognized as an image format";
        return out;
    }
    if (!ok) {
        out.bytes.clear();
        out.error = "The " + ext + " encoder failed";
    }
    return out;
}

std::optional<std::string> write_png(const std::filesystem::path& path, const PreviewGrid& grid,
                                     OutputColorSpace space) {
    const RgbaImage image = preview_to_color_image(grid, 8, 16, space);
    EncodedImage encoded = encode_image_for_path(path, image);
    if (!encoded.error.empty()) return encoded.error;
    return write_file_replacing(path, encoded.bytes);
}

}  // namespace tazu
