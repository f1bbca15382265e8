/*
 * Tests the shipped sample plugins and the writer that puts them on disk. Each sample must
 * validate only for its own slot. The filters must change a real photo, the example filter must
 * land on the VGA palette, the coloring-book filter must whiten a flat image, and the center
 * sampler must answer palette colours. write_sample_plugins must write each sample once, rewrite
 * the guide every time and never write through what already holds a target name. Images come from
 * one photo file scaled by nearest pixel, and the file tests work in per-process temp directories
 * that they remove at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "engine/script_hooks.hpp"
#include "plugins/runtime.hpp"
#include "plugins/samples.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// An RGBA image stored as four bytes per pixel in row order; px is empty when the photo could not
// be loaded.
struct Image {
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<uint8_t> px;
};

// A photo, shrunk (nearest pixel) so that every sample runs quickly.
Image photo(uint32_t w, uint32_t h) {
    // Asking stbi_load for 4 channels converts any source format to RGBA; n receives the file's
    // own channel count and is not used afterwards.
    int sw = 0, sh = 0, n = 0;
    uint8_t* data = stbi_load("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", &sw, &sh, &n, 4);
    Image img{w, h, {}};
    // A failed load keeps the requested size but adds no pixels, which the callers' size
    // assertions then report.
    if (data == nullptr) return img;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            // Nearest source pixel: x maps to x * sw / w and y to y * sh / h. For example, with sw
            // 512 and w 48, x 47 maps to 47 * 512 / 48 = 501.
            const uint8_t* p = data + (std::size_t(y * sh / h) * sw + x * sw / w) * 4;
            img.px.insert(img.px.end(), p, p + 4);
        }
    }
    stbi_image_free(data);
    return img;
}

// This is the only sample treated as a sampler; every other sample is tested as a source filter.
bool is_sampler(const SamplePlugin& s) { return s.file_name == "sampler_center_palette_match.js"; }

// Validating a sample for the other slot must give that slot's exact missing-entry message, so no
// sample defines both entry points. Each text must also carry author and version lines.
TEST(SamplePlugins, EachValidatesForItsOwnSlotOnly) {
    for (const SamplePlugin& s : SAMPLE_PLUGINS) {
        auto as_filter = validate_plugin_entrypoint(s.text, "main", "Source filter scripts must define main()");
        auto as_sampler =
            validate_plugin_entrypoint(s.text, "sample_cell", "Cell sampler scripts must define sample_cell(cell)");
        if (is_sampler(s)) {
            EXPECT_EQ(as_filter, std::optional<std::string>("Source filter scripts must define main()"));
            EXPECT_EQ(as_sampler, std::nullopt) << *as_sampler;
        } else {
            EXPECT_EQ(as_filter, std::nullopt) << s.file_name << ": " << *as_filter;
            EXPECT_EQ(as_sampler, std::optional<std::string>("Cell sampler scripts must define sample_cell(cell)"))
                << s.file_name;
        }
        EXPECT_NE(s.text.find("author: \"TazuKelvaron\""), std::string_view::npos) << s.file_name;
        EXPECT_NE(s.text.find("version: \"1.0.0\""), std::string_view::npos) << s.file_name;
    }
}

// Each filter must run silently and change at least one byte. A failing filter returns its input
// unchanged, so this check also catches silent failures.
TEST(SamplePlugins, FiltersRunOnAPhoto) {
    const Image img = photo(48, 40);
    ASSERT_EQ(img.px.size(), 48u * 40u * 4u);
    for (const SamplePlugin& s : SAMPLE_PLUGINS) {
        if (is_sampler(s)) continue;
        ConversionSettings settings;
        settings.source_plugin_script = std::string(s.text);
        settings.source_plugin_name = std::string(s.file_name);
        testing::internal::CaptureStderr();
        auto out = apply_source_plugin_rgba(0, settings, img.w, img.h, img.px);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << s.file_name;
        ASSERT_EQ(out.size(), img.px.size()) << s.file_name;
        EXPECT_NE(out, img.px) << s.file_name;
    }
}

// SAMPLE_PLUGINS[0] is the example filter. Each output pixel's RGB, packed with pack_rgb, must be
// one of the VGA colours, and each alpha must pass through untouched.
TEST(SamplePlugins, ExampleQuantizesToTheProfilePalette) {
    const Image img = photo(32, 24);
    ConversionSettings settings;
    settings.source_plugin_script = std::string(SAMPLE_PLUGINS[0].text);
    settings.source_plugin_name = "example";
    auto out = apply_source_plugin_rgba(0, settings, img.w, img.h, img.px);
    std::set<PackedColor> vga;
    for (const PaletteEntry& e : vga16_palette()) vga.insert(pack_rgb(e.r, e.g, e.b));
    ASSERT_EQ(out.size(), img.px.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
        EXPECT_TRUE(vga.count(pack_rgb(out[i], out[i + 1], out[i + 2]))) << i / 4;
        EXPECT_EQ(out[i + 3], img.px[i + 3]);
    }
}

TEST(SamplePlugins, ColoringBookOnAFlatImageIsWhite) {
    std::vector<uint8_t> flat;
    // Alpha is 100 + i, so each of the 24 pixels has its own alpha; the check below therefore
    // proves that every pixel keeps its own alpha.
    for (int i = 0; i < 6 * 4; ++i) flat.insert(flat.end(), {40, 90, 200, uint8_t(100 + i)});
    ConversionSettings settings;
    settings.source_plugin_script = std::string(SAMPLE_PLUGINS[2].text);
    settings.source_plugin_name = "coloring_book";
    auto out = apply_source_plugin_rgba(0, settings, 6, 4, flat);
    ASSERT_EQ(out.size(), flat.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + i, out.begin() + i + 3), (std::vector<uint8_t>{255, 255, 255}));
        EXPECT_EQ(out[i + 3], flat[i + 3]);
    }
}

// SAMPLE_PLUGINS[1] is the center sampler, used through the scripted detection method with the VGA
// palette.
TEST(SamplePlugins, CenterSamplerAnswersPaletteColours) {
    const Image img = photo(32, 32);
    ConversionSettings settings;
    settings.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    settings.sampler_plugin_script = std::string(SAMPLE_PLUGINS[1].text);
    testing::internal::CaptureStderr();
    auto sampler = maybe_create_scripted_cell_sampler(settings, img.w, img.h, img.px, vga16_palette());
    ASSERT_NE(sampler, nullptr);
    EXPECT_TRUE(sampler->uses_default_palette_indices());
    std::set<PackedColor> vga;
    for (const PaletteEntry& e : vga16_palette()) vga.insert(pack_rgb(e.r, e.g, e.b));
    // A 4×2 grid of 8×16 cells covers the 32×32 photo exactly; for example, the cell at col 3, row
    // 1 spans x 24 to 32 and y 16 to 32.
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t col = 0; col < 4; ++col) {
            PluginCellInvocation cell;
            cell.cell_x = col;
            cell.cell_y = row;
            cell.cols = 4;
            cell.rows = 2;
            cell.x0 = col * 8;
            cell.x1 = col * 8 + 8;
            cell.y0 = row * 16;
            cell.y1 = row * 16 + 16;
            auto got = sampler->sample(cell);
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->size(), 1u);
            const Rgbf& c = (*got)[0];
            // Samples are floats in 0..1, so multiplying by 255 and adding 0.5 rounds back to the
            // nearest byte before the palette lookup.
            EXPECT_TRUE(vga.count(pack_rgb(uint8_t(c[0] * 255 + 0.5f), uint8_t(c[1] * 255 + 0.5f),
                                           uint8_t(c[2] * 255 + 0.5f))));
        }
    }
    // With no palette the answer is the first built-in index, or null when there is none.
    auto bare = maybe_create_scripted_cell_sampler(settings, img.w, img.h, img.px, {});
    ASSERT_NE(bare, nullptr);
    PluginCellInvocation cell;
    cell.x1 = 8;
    cell.y1 = 8;
    // The null answer is refused: sample gives nullopt, marks the script failed and prints the
    // single line that is all stderr held since the capture began.
    EXPECT_EQ(bare->sample(cell), std::nullopt);
    EXPECT_TRUE(bare->script_failed());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Scripted cell sampling error: sample_cell() must return RGB samples or palette indexes\n");
}

std::string read_all(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(SamplePlugins, WritesSamplesOnceAndTheGuideAlways) {
    // The process id keeps concurrent runs apart, and removing the directory first clears anything
    // left by an earlier run.
    const auto dir = std::filesystem::temp_directory_path() / ("tazu_plugins_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(write_sample_plugins(dir), std::nullopt);
    for (const SamplePlugin& s : SAMPLE_PLUGINS) EXPECT_EQ(read_all(dir / s.file_name), s.text) << s.file_name;
    EXPECT_EQ(read_all(dir / "README.md"), PLUGINS_GUIDE);
    // Exactly 12 entries means nothing beyond the expected files, such as a leftover temp file,
    // remains after the write.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 12);

    { std::ofstream(dir / "example.js") << "// mine"; }
    { std::ofstream(dir / "README.md") << "old"; }
    // The second write keeps the user's edited sample but restores the guide over its changed
    // text.
    EXPECT_EQ(write_sample_plugins(dir), std::nullopt);
    EXPECT_EQ(read_all(dir / "example.js"), "// mine");
    EXPECT_EQ(read_all(dir / "README.md"), PLUGINS_GUIDE);
    std::filesystem::remove_all(dir);

    // The directory does not exist, so the first file attempted, example.js, fails; its path,
    // followed by ": " and a reason, opens the error.
    auto err = write_sample_plugins(dir / "missing");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->rfind("Failed to write " + (dir / "missing" / "example.js").string() + ": ", 0), 0u) << *err;
}

// Names already taken by a FIFO or a link: nothing stalls, nothing is written through a link.
TEST(SamplePlugins, NeverOpensWhatHasTheNameAlready) {
    // A FIFO sits at the guide's temp name, and links sit at two sample names, one dangling and
    // one pointing at an outside file. A writer that opened the FIFO for writing would block until
    // a reader appeared.
    const auto dir = std::filesystem::temp_directory_path() / ("tazu_plugins_taken_" + std::to_string(::getpid()));
    const auto outside = std::filesystem::temp_directory_path() / ("tazu_outside_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories(outside);
    { std::ofstream(outside / "mine.txt") << "mine"; }
    ASSERT_EQ(::mkfifo((dir / "README.md.tmp").c_str(), 0600), 0);
    std::filesystem::create_symlink(outside / "absent.js", dir / "example.js");
    std::filesystem::create_symlink(outside / "mine.txt", dir / "simple_lines.js");

    // The guide is still written and its temp name cleared, the dangling link creates nothing
    // outside and the linked file keeps its text. Samples with free names, such as
    // SAMPLE_PLUGINS[5], are written as usual.
    EXPECT_EQ(write_sample_plugins(dir), std::nullopt);
    EXPECT_EQ(read_all(dir / "README.md"), PLUGINS_GUIDE);
    EXPECT_FALSE(std::filesystem::exists(dir / "README.md.tmp"));
    EXPECT_FALSE(std::filesystem::exists(outside / "absent.js"));
    EXPECT_EQ(read_all(outside / "mine.txt"), "mine");
    EXPECT_EQ(read_all(dir / "test_comic.js"), std::string(SAMPLE_PLUGINS[5].text));

    // A link as the guide's temp is removed, not written through.
    std::filesystem::create_symlink(outside / "mine.txt", dir / "README.md.tmp");
    // This time the temp name is a link to the outside file; that file must stay unchanged while
    // the guide is written.
    EXPECT_EQ(write_sample_plugins(dir), std::nullopt);
    EXPECT_EQ(read_all(outside / "mine.txt"), "mine");
    EXPECT_EQ(read_all(dir / "README.md"), PLUGINS_GUIDE);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(outside);
}

TEST(SamplePlugins, GuideText) {
    // The checks cover the heading, the two subdirectory lines and the final newline, so edits to
    // those parts of the guide must update these strings.
    EXPECT_EQ(PLUGINS_GUIDE.substr(0, 24), "# TazuKelvaron Plugins\n\n");
    EXPECT_NE(PLUGINS_GUIDE.find("\n\n## Subdirectories\n\n- `artistic`: Artistic filters ("), std::string_view::npos);
    EXPECT_NE(PLUGINS_GUIDE.find("- `utility`: Utility filters and basic plugins\n\nEach plugin"), std::string_view::npos);
    EXPECT_EQ(PLUGINS_GUIDE.back(), '\n');
}

}  // namespace
}  // namespace tazu
