// Our ANSI, BIN and XBIN files read back by an independent renderer (ansilove)
// must show the same picture as our own raster of the grid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <stb/stb_image.h>

#include "app/export_ansi.hpp"
#include "app/export_bin_xbin.hpp"
#include "app/raster.hpp"
#include "engine/driver.hpp"
#include "export_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::testing;
namespace fs = std::filesystem;

std::optional<fs::path> find_ansilove() {
    const char* path_env = std::getenv("PATH");
    // An unset PATH falls back to "/usr/bin:/bin".
    std::stringstream dirs(path_env != nullptr ? path_env : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory.
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "ansilove";
        // The first executable candidate in PATH order is used.
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Runs the renderer with a fixed argument list (no shell); true on exit status 0.
bool run(const fs::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = program.string();
    argv.push_back(prog.data());
    // execv takes non-const char*, so the arguments are copied into strings whose buffers stay
    // alive until the exec.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The child's standard output and error go to /dev/null to keep the renderer's messages
        // out of the test log.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    // Only a normal exit with status 0 counts as success; a signal or a failed wait gives false.
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

Decoded decode_png(const fs::path& p) {
    Decoded d;
    int n = 0;
    // Asking for 4 channels gives RGBA whatever the file holds; on failure the width stays 0 and
    // `rgba` stays empty.
    uint8_t* data = stbi_load(p.c_str(), &d.width, &d.height, &n, 4);
    if (data != nullptr) {
        d.rgba.assign(data, data + std::size_t(d.width) * std::size_t(d.height) * 4);
        stbi_image_free(data);
    }
    return d;
}

struct Source {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    // Mean colour over the half-open box [x0,x1) by [y0,y1); the box must not be empty.
    std::array<float, 3> mean(int x0, int y0, int x1, int y1) const {
        std::array<float, 3> s{};
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c) s[c] += rgb[(std::size_t(y) * width + x) * 3 + c];
        const float n = float((x1 - x0) * (y1 - y0));
        for (float& v : s) v /= n;
        return s;
    }
};

Source load_photo() {
    Source s;
    int n = 0;
    const char* file = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
    // Decoded as 3-channel RGB, so `rgb` holds width*height*3 bytes.
    uint8_t* data = stbi_load(file, &s.width, &s.height, &n, 3);
    if (data != nullptr) {
        s.rgb.assign(data, data + std::size_t(s.width) * s.height * 3);
        stbi_image_free(data);
    }
    return s;
}

PackedColor color256(int index) {
    if (index < 16) return vga_color(uint8_t(index));
    // Indices 232 to 255 are greys of 8 + 10 steps: 232 gives 8, 255 gives 238.
    if (index >= 232) {
        const uint8_t v = uint8_t(8 + 10 * (index - 232));
        return rgba(v, v, v);
    }
    const int i = index - 16;
    // Indices 16 to 231 form a 6 by 6 by 6 cube in base-6 digits for red, green and blue; level 0
    // is 0 and level k is 55 + 40k, so index 196 (i = 180) gives red level 5 = 255 and green and
    // blue 0.
    auto level = [](int k) { return uint8_t(k == 0 ? 0 : 55 + 40 * k); };
    return rgba(level(i / 36), level((i / 6) % 6), level(i % 6));
}

uint8_t nearest(const std::array<float, 3>& want, int palette_size) {
    int best = 0;
    float best_d = 1e30f;
    // Squared RGB distance over the first `palette_size` colours; the strict comparison keeps the
    // lowest index on a tie.
    for (int i = 0; i < palette_size; ++i) {
        const PackedColor c = color256(i);
        float d = 0;
        for (int ch = 0; ch < 3; ++ch) {
            // Channel ch is taken from byte ch of the packed colour, lowest byte first.
            const float diff = want[ch] - float((c >> (8 * ch)) & 0xFF);
            d += diff * diff;
        }
        if (d < best_d) best_d = d, best = i;
    }
    return uint8_t(best);
}

// A plain per-cell conversion: half blocks where the halves differ, shades
// (with bright-flipped backgrounds) where they agree. Only block, shade and
// space glyphs, which every CP437 font draws alike.
PreviewGrid grid_from_photo(const Source& src, std::size_t columns, std::size_t rows, int palette_size) {
    PreviewGrid g;
    g.columns = columns;
    g.rows = rows;
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < columns; ++c) {
            // Integer division spreads the photo over the cells: with a width of 512 and 80
            // columns, column 0 covers x 0 to 6 and column 1 covers x 6 to 12.
            const int x0 = int(c * src.width / columns), x1 = int((c + 1) * src.width / columns);
            const int y0 = int(r * src.height / rows), y1 = int((r + 1) * src.height / rows);
            const int ym = (y0 + y1) / 2, xm = (x0 + x1) / 2;
            const uint8_t top = nearest(src.mean(x0, y0, x1, ym), palette_size);
            const uint8_t bottom = nearest(src.mean(x0, ym, x1, y1), palette_size);
            const uint8_t left = nearest(src.mean(x0, y0, xm, y1), palette_size);
            const uint8_t right = nearest(src.mean(xm, y0, x1, y1), palette_size);
            PreviewCell cell;
            if (top != bottom) {
                // The two half-block codes alternate in a checkerboard; for code 220 the colours
                // and indices are swapped, so the same pair is written both ways round.
                cell = {color256(top), color256(bottom), uint8_t((r + c) % 2 ? 223 : 220), top, bottom};
                if (cell.code == 220) std::swap(cell.fg, cell.bg), std::swap(cell.fg_index, cell.bg_index);
            } else if (left != right) {
                cell = {color256(left), color256(right), 221, left, right};
            } else {
                static const uint8_t shades[5] = {176, 177, 178, 219, 0};
                // With 16 colours the background flips bit 3, e.g. 1 becomes 9 and 12 becomes 4;
                // with 256 it is the index 7 further on, wrapping at 256.
                const uint8_t bg = palette_size == 16 ? uint8_t(top ^ 8) : uint8_t((top + 7) % 256);
                // The code cycles through the five entries of `shades` by (r*3 + c) % 5.
                cell = {color256(top), color256(bg), shades[(r * 3 + c) % 5], top, bg};
            }
            g.cells.push_back(cell);
        }
    return g;
}

class AnsiloveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        renderer_ = find_ansilove();
        // GTEST_SKIP in SetUp skips the test body when the renderer is missing.
        if (!renderer_) GTEST_SKIP() << "ansilove is not installed; skipping the independent-reader comparison";
        photo_ = load_photo();
        ASSERT_GT(photo_.width, 0) << "sample photo astronaut.png not found";
    }

    // Renders `file` and compares the top-left region with our own raster.
    void expect_same_picture(const fs::path& file, const std::vector<std::string>& flags, const RgbaImage& ours,
                             std::size_t expected_width) {
        const fs::path png = fs::path(file.string() + ".png");
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"-q", "-o", png.string(), file.string()});
        // The PNG is written next to the input under the same name plus ".png".
        ASSERT_TRUE(run(*renderer_, args)) << "ansilove failed on " << file;
        const Decoded theirs = decode_png(png);
        ASSERT_EQ(std::size_t(theirs.width), expected_width);
        // The renderer's image may be taller than ours, so only our height is compared, from the
        // top.
        ASSERT_GE(std::size_t(theirs.height), ours.height);
        std::size_t mismatches = 0, first_x = 0, first_y = 0;
        for (std::size_t y = 0; y < ours.height; ++y)
            for (std::size_t x = 0; x < ours.width; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    if (ours.pixels[(y * ours.width + x) * 4 + ch] !=
                        theirs.rgba[(y * std::size_t(theirs.width) + x) * 4 + ch]) {
                        if (mismatches++ == 0) first_x = x, first_y = y;
                        // The break counts each pixel once however many of its channels differ.
                        break;
                    }
        // Pixel coordinates are divided by the 8 by 16 cell size to report the cell.
        EXPECT_EQ(mismatches, 0u) << "first difference at cell " << first_x / 8 << "," << first_y / 16;
    }

    std::optional<fs::path> renderer_;
    Source photo_;
    TempDir dir_{"ansilove"};
};

// The engine's own conversion of the photo.
PreviewGrid engine_grid(const Source& src, std::size_t profile, AnsiConversionMode mode) {
    std::vector<uint8_t> rgba;
    for (std::size_t i = 0; i < src.rgb.size(); i += 3)
        rgba.insert(rgba.end(), {src.rgb[i], src.rgb[i + 1], src.rgb[i + 2], 255});
    ConversionSettings settings;
    settings.columns = 80;
    settings.mode = mode;
    auto g = render_preview_from_rgba(output_profile(profile), settings, uint32_t(src.width), uint32_t(src.height),
                                      rgba);
    // A failed conversion gives an empty grid, which the caller's column check then rejects.
    return g ? *g : PreviewGrid{};
}

TEST_F(AnsiloveTest, EngineGridsAsXbinMatchExactly) {
    struct Case {
        std::size_t profile;
        AnsiConversionMode mode;
        uint8_t depth;
    };
    for (const Case& c : {Case{1, AnsiConversionMode::GeometricScan, 1}, Case{4, AnsiConversionMode::XbinFont, 1},
                          Case{0, AnsiConversionMode::CoverageRamp, 0}}) {
        const PreviewGrid g = engine_grid(photo_, c.profile, c.mode);
        ASSERT_EQ(g.columns, 80u);
        const fs::path file = dir_ / ("engine" + std::to_string(c.profile) + ".xb");
        ASSERT_FALSE(write_xbin(file, g, c.depth).has_value());
        // 80 columns of 8-pixel cells give the expected 640-pixel width.
        expect_same_picture(file, {}, preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb), 640);
    }
}

TEST_F(AnsiloveTest, XbinSixteenColoursMatchesExactly) {
    const PreviewGrid g = grid_from_photo(photo_, 80, 40, 16);
    ASSERT_FALSE(write_xbin(dir_ / "photo.xb", g, 1).has_value());
    expect_same_picture(dir_ / "photo.xb", {}, preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb), 640);
}

TEST_F(AnsiloveTest, XbinCarriesAUserFontAndAnyCodes) {
    PreviewGrid g = grid_from_photo(photo_, 60, 30, 16);
    std::mt19937 rng(11);
    auto font = std::make_shared<FontBank>();
    // A fixed seed keeps the random font and codes the same on every run.
    for (auto& b : *font) b = uint8_t(rng());
    // Codes are drawn from 1 to 255, never 0.
    for (auto& cell : g.cells) cell.code = uint8_t(1 + rng() % 255);
    g.font = font;
    g.uses_xbin_font = true;
    ASSERT_FALSE(write_xbin(dir_ / "font.xb", g, 1).has_value());
    // 60 columns of 8 pixels give 480.
    expect_same_picture(dir_ / "font.xb", {}, preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb), 480);
    g.font.reset();  // the built-in XBIN font
    ASSERT_FALSE(write_xbin(dir_ / "builtin.xb", g, 1).has_value());
    expect_same_picture(dir_ / "builtin.xb", {}, preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb), 480);
}

TEST_F(AnsiloveTest, XbinTwoFiftySixShowsTheReducedPalette) {
    const PreviewGrid g = grid_from_photo(photo_, 64, 32, 256);
    ASSERT_FALSE(write_xbin(dir_ / "reduced.xb", g, 2).has_value());
    // What the file should show: each index drawn in its slot's colour, 6-bit expanded as VGA does.
    const ReducedPalette p = reduce_ansi256_palette(g.cells);
    // Keeps the top 6 bits and refills the low 2 from the top of those, e.g. 200 gives 50 and then
    // 203.
    auto expand = [](uint8_t v8) { const uint8_t v = v8 >> 2; return uint8_t((v << 2) | (v >> 4)); };
    auto slot_color = [&](uint8_t index) {
        // at() throws if a used index has no slot in the reduced palette.
        const Rgb8 c = p.colors[p.slot_of_index.at(index)];
        return rgba(expand(c[0]), expand(c[1]), expand(c[2]));
    };
    PreviewGrid shown = g;
    // Each cell's colours are replaced by its indices' slot colours, so our raster shows what the
    // file can hold.
    for (auto& cell : shown.cells) cell.fg = slot_color(cell.fg_index), cell.bg = slot_color(cell.bg_index);
    expect_same_picture(dir_ / "reduced.xb", {}, preview_to_color_image(shown, 8, 16, OutputColorSpace::Srgb), 512);
}

TEST_F(AnsiloveTest, BinMatchesWithIceColours) {
    const PreviewGrid g = grid_from_photo(photo_, 80, 40, 16);
    ASSERT_FALSE(write_bin(dir_ / "photo.bin", g).has_value());
    // "-i" shows bright backgrounds as colours; BIN carries no width, so the 80 columns are passed
    // with "-c".
    expect_same_picture(dir_ / "photo.bin", {"-i", "-c", "80"}, preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb),
                        640);
}

TEST_F(AnsiloveTest, Ansi16MatchesAtEightyAndSeventyNineColumns) {
    // The renderer draws both files at 640 pixels wide; with 79 columns only our 632 pixels of
    // each row are compared.
    for (std::size_t columns : {80u, 79u}) {
        const PreviewGrid g = grid_from_photo(photo_, columns, 40, 16);
        const fs::path file = dir_ / ("photo" + std::to_string(columns) + ".ans");
        ASSERT_FALSE(write_ansi16(file, g).has_value());
        // Bright backgrounds travel as blink; iCE mode shows them as bright again.
        expect_same_picture(file, {"-i"}, preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb), 640);
    }
}

}  // namespace
}  // namespace tazu
