// Source image loading: formats, bad files, and the auto-normalise step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <webp/encode.h>

#include "app/app_state.hpp"
#include "app/image_loading.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;

// Fills a w by h RGBA buffer and encodes it as lossless WebP with a row stride of w * 4. The red
// byte is i * 7 truncated to a byte, green is 200, blue is 30 and alpha is opaque. Lossless
// encoding means decoding gives the same bytes back: pixel 3 has red 3 * 7 = 21, which
// RealFilesOfEachFormat checks. The encoder's buffer is copied into the string before WebPFree
// releases it.
std::string webp_bytes(int w, int h) {
    std::vector<uint8_t> px(static_cast<std::size_t>(w * h * 4));
    for (int i = 0; i < w * h; ++i) {
        px[i * 4] = static_cast<uint8_t>(i * 7);
        px[i * 4 + 1] = 200;
        px[i * 4 + 2] = 30;
        px[i * 4 + 3] = 255;
    }
    uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &out);
    std::string s(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return s;
}

// A BMP header claiming a size without pixel data behind it.
std::string bmp_header(int32_t w, int32_t h) {
    // The buffer is exactly the 54 header bytes. Both the file size and the pixel-data offset are
    // set to 54 below, so the declared width and height have no pixel bytes behind them.
    std::string s(54, '\0');
    // Writes v in host byte order at a fixed offset.
    auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); };
    s[0] = 'B';
    s[1] = 'M';
    put32(2, 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    s[26] = 1;
    s[28] = 32;
    return s;
}

TEST(ImageLoading, SupportedExtensionsAndLabels) {
    const std::pair<const char*, bool> cases[] = {
        {"a.png", true},  {"a.Png", true},   {"A.PNG", true},   {"b.jpg", true},  {"b.JPEG", true},
        {"c.bmp", true},  {"d.gif", true},   {"e.webp", true},  {"f.tiff", false}, {"noext", false},
        {".png", false},  {"dir.png/x", false}, {"x.png.txt", false}, {"trailing.", false},
    };
    // Extensions match without regard to case, and only the last one counts, so "x.png.txt" is
    // refused. A name that is only ".png", a trailing dot and a ".png" on a directory rather than
    // on the file name are all refused.
    for (const auto& [path, ok] : cases) EXPECT_EQ(is_supported_image_path(path), ok) << path;
    // The label is the last path component. "/" has no file name, so the whole path is shown.
    EXPECT_EQ(status_path_label("/some/where/photo.tiff"), "photo.tiff");
    EXPECT_EQ(status_path_label("/"), "/");
    EXPECT_EQ(status_path_label("/pics/\xC3\xA9t\xC3\xA9.png"), "\xC3\xA9t\xC3\xA9.png");
    // An invalid byte in a directory does not matter when the file name itself is valid text.
    EXPECT_EQ(status_path_label("/bad\xFF/name.png"), "name.png");
    // A file name that is not text gives the whole path, shown as text.
    EXPECT_EQ(status_path_label("/pics/bad\xFF.png"), "/pics/bad\xEF\xBF\xBD.png");
    // Every invalid byte becomes U+FFFD (EF BF BD). The lone "\xC3" in the directory gives one
    // replacement, and the two bytes "\xC0\xAF" give two.
    EXPECT_EQ(status_path_label("/p\xC3/over\xC0\xAF.gif"), "/p\xEF\xBF\xBD/over\xEF\xBF\xBD\xEF\xBF\xBD.gif");
}

// Decodes real PNG (colour, grey and palette), JPEG and GIF files plus a WebP made here, and
// checks that each one comes out as RGBA.
TEST(ImageLoading, RealFilesOfEachFormat) {
    TempDir dir;
    write_file(dir / "made.webp", webp_bytes(9, 5));
    struct Case {
        std::filesystem::path path;
        std::size_t w, h;
    };
    // A zero width marks a case whose size is not pinned. For the GIF, only a successful decode
    // and a consistent buffer size are checked.
    const Case cases[] = {
        {SKIMAGE / "astronaut.png", 512, 512},
        {SKIMAGE / "camera.png", 512, 512},           // grey
        {SKIMAGE / "foo3x5x4indexed.png", 5, 3},      // palette
        {SKIMAGE / "retina.jpg", 1411, 1411},
        {SKIMAGE / "no_time_for_that_tiny.gif", 0, 0},
        {dir / "made.webp", 9, 5},
    };
    for (const Case& c : cases) {
        auto r = decode_image_file(c.path);
        ASSERT_TRUE(r.image) << c.path << ": " << r.error;
        if (c.w) {
            EXPECT_EQ(r.image->width, c.w) << c.path;
            EXPECT_EQ(r.image->height, c.h) << c.path;
        }
        // Every format, grey and palette included, comes back as tightly packed RGBA at 4 bytes
        // per pixel.
        EXPECT_EQ(r.image->rgba.size(), r.image->width * r.image->height * 4);
    }
    auto webp = decode_image_file(dir / "made.webp");
    EXPECT_EQ(webp.image->rgba[4 * 3], 21);  // lossless: pixel 3's red byte
    EXPECT_EQ(webp.image->rgba[4 * 3 + 1], 200);
}

// The selection, drag, fit flag and preview texture are first given stale values, so the checks
// below show that a successful load resets each of them.
TEST(ImageLoading, LoadInstallsSourceAndQueuesTheFirstJob) {
    TempDir dir;
    auto log = std::make_shared<UploadLog>();
    TazuApp app(recording_ports(log), temp_paths(dir));
    app.selection_rect = SelectionRect{1, 1, 5, 5};
    app.selection_drag.drag_mode = 1;
    app.fit_source_pending = false;
    app.preview_texture = GuiTexture{"ansi_preview", 1, 1, TextureFilter::Nearest, nullptr};
    const auto path = SKIMAGE / "coffee.png";
    app.load_source_path(path, "Loaded");
    EXPECT_EQ(app.status_text, "Loaded " + path.string() + " (600x400): queued.");
    EXPECT_EQ(app.source_size, std::make_pair(std::size_t{600}, std::size_t{400}));
    EXPECT_EQ(app.source_path, path);
    EXPECT_EQ(app.last_image_dir, SKIMAGE);
    EXPECT_FALSE(app.selection_rect);
    EXPECT_EQ(app.selection_drag, SelectionDrag{});
    EXPECT_TRUE(app.fit_source_pending);
    EXPECT_FALSE(app.preview_texture);
    EXPECT_FALSE(app.processed_rgba);
    // The new image is uploaded once, as "source_image", before any job has run.
    ASSERT_EQ(log->names.size(), 1u);
    EXPECT_EQ(log->names[0], "source_image");
    // Runs the queued render to completion. The status then keeps the load text and adds "
    // complete: ".
    pump_until_idle(app);
    EXPECT_EQ(app.status_text.rfind("Loaded " + path.string() + " (600x400) complete: ", 0), 0u) << app.status_text;
    EXPECT_NE(app.status_text.find(" cells from full image."), std::string::npos);
}

// A 3x3 source and a fake earlier path are installed first. Every failed load below must leave the
// pixels, the path and the job counter as they were, so a bad file neither replaces the image nor
// queues a job.
TEST(ImageLoading, BadFilesGiveTheStatusAndLeaveStateAlone) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    install_source(app, 3, 3, 77);
    const auto original = app.source_rgba;
    app.source_path = "/earlier.png";

    // Real PNG bytes under a .jpg name. The expected status shows the decoder is picked by the
    // extension, so this fails as a JPEG.
    write_file(dir / "png_named.jpg", read_file(SKIMAGE / "astronaut.png"));
    write_file(dir / "empty.png", "");
    write_file(dir / "text.gif", "just some text, not an image");
    // Keeps only the first 2000 bytes of a valid PNG.
    write_file(dir / "cut.png", read_file(SKIMAGE / "astronaut.png").substr(0, 2000));
    write_file(dir / "huge.bmp", bmp_header(20000, 20000));  // 1.6 GB decoded
    write_file(dir / "zero.bmp", bmp_header(0, 0));
    // Only a PNG signature and header chunk, with no image data. The expected status shows the
    // size limit is applied from the header alone.
    write_file(dir / "huge.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x4e\x20\0\0\x4e\x20\x08\x06\0\0\0", 29));
    std::string webp = webp_bytes(16, 16);
    write_file(dir / "cut.webp", webp.substr(0, webp.size() / 2));
    // A RIFF/WEBP container holding a junk chunk.
    write_file(dir / "riff.webp", "RIFF\x10\0\0\0WEBPVP8 junkjunk");
    // A directory with an image name, and below it a plain file used as if it were a folder. These
    // reach the OS errors for "is a directory" and "not a directory".
    std::filesystem::create_directories(dir / "folder.png");
    write_file(dir / "file", "x");

    struct Case {
        std::filesystem::path path;
        std::string status_prefix;
    };
    // picture.tiff is never created. Its status shows the extension check comes before any open,
    // and it starts with the verb passed to load_source_path.
    const Case cases[] = {
        {dir / "picture.tiff", "Loaded: unsupported image type for picture.tiff"},
        {dir / "missing.png", "Failed to open image: No such file or directory (os error 2)"},
        {dir / "png_named.jpg", "Failed to open image: Format error decoding Jpeg"},
        {dir / "empty.png", "Failed to open image: Format error decoding Png"},
        {dir / "text.gif", "Failed to open image: Format error decoding Gif"},
        {dir / "cut.png", "Failed to open image: Format error decoding Png"},
        {dir / "huge.bmp", "Failed to open image: The image is too large to decode within the memory limit (512 MiB)"},
        {dir / "huge.png", "Failed to open image: The image is too large to decode within the memory limit (512 MiB)"},
        {dir / "zero.bmp", "Failed to open image: Format error decoding Bmp"},
        {dir / "cut.webp", "Failed to open image: Format error decoding WebP"},
        {dir / "riff.webp", "Failed to open image: Format error decoding WebP"},
        {dir / "folder.png", "Failed to open image: Is a directory (os error 21)"},
        {dir / "file" / "x.png", "Failed to open image: Not a directory (os error 20)"},
    };
    for (const Case& c : cases) {
        app.load_source_path(c.path, "Loaded");
        // rfind(prefix, 0) == 0 is a starts-with test. Some messages carry more text after the
        // prefix.
        EXPECT_EQ(app.status_text.rfind(c.status_prefix, 0), 0u) << c.path << " -> " << app.status_text;
        EXPECT_EQ(app.source_rgba, original);
        EXPECT_EQ(app.source_path, std::filesystem::path("/earlier.png"));
        // The job counter stays 0 because no failed load queues work.
        EXPECT_EQ(app.next_job_id, 0u);
    }
}

TEST(ImageLoading, TruncatedJpegIsRefused) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // The verb "Dropped" is passed here. The app has no source before this call.
    app.load_source_path(SKIMAGE / "truncated.jpg", "Dropped");  // ends inside its first scan
    EXPECT_EQ(app.status_text, "Failed to open image: Format error decoding Jpeg: Premature end of JPEG file");
    EXPECT_FALSE(app.source_rgba);
    // Cut inside the scan data instead: decoded with the missing part filled, or refused; never a crash.
    std::string jpeg = read_file(SKIMAGE / "retina.jpg");
    write_file(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 3));
    app.load_source_path(dir / "cut.jpg", "Dropped");
    // Both outcomes are accepted. On success, the buffer must match the reported size and the
    // render must run through.
    if (app.source_rgba) {
        EXPECT_EQ(app.source_rgba->size(), app.source_size->first * app.source_size->second * 4);
        pump_until_idle(app);
    } else {
        EXPECT_EQ(app.status_text.rfind("Failed to open image: Format error decoding Jpeg", 0), 0u) << app.status_text;
    }
}

// Turns auto-normalise on with the given strength, runs it over the pixels in place and returns
// the adjusted settings. The statistics it returns are dropped here.
PreRenderColorSettings normalized(std::size_t w, std::size_t h, const std::vector<uint8_t>& px, float strength) {
    PreRenderColorSettings c;
    c.auto_normalize_on_load = true;
    c.auto_normalize_strength = strength;
    auto_normalize_pre_render_colors(w, h, px, c);
    return c;
}

TEST(AutoNormalize, BlackGreyAndStrength) {
    std::vector<uint8_t> black(10 * 10 * 4, 0);
    PreRenderColorSettings c = normalized(10, 10, black, 1.0f);
    EXPECT_FLOAT_EQ(c.black_level, 0.0f);
    EXPECT_FLOAT_EQ(c.white_level, 0.5f);
    EXPECT_FLOAT_EQ(c.contrast, 1.6f);
    EXPECT_FLOAT_EQ(c.gamma, 1.8f);
    EXPECT_FLOAT_EQ(c.clahe_strength, 0.35f);
    EXPECT_FALSE(c.histogram_equalization);  // range 0.5 is not below 0.5
    EXPECT_FLOAT_EQ(c.saturation, 1.176f);   // 1 + 0.22 * 0.8
    EXPECT_FLOAT_EQ(c.white_balance_temperature, 0.0f);

    std::vector<uint8_t> grey(10 * 10 * 4, 128);
    c = normalized(10, 10, grey, 1.0f);
    EXPECT_FLOAT_EQ(c.black_level, 0.0f);  // the percentiles fall back to 0 and 1
    EXPECT_FLOAT_EQ(c.white_level, 1.0f);
    EXPECT_FLOAT_EQ(c.clahe_strength, 0.0f);
    // The expected gamma is ln(mean) / ln(0.5), clamped to 0.6 to 1.8. For 128 grey that is about
    // 0.99, which lies inside the clamp.
    EXPECT_FLOAT_EQ(c.gamma, std::clamp(std::log(128.0f / 255.0f) / -0.6931472f, 0.6f, 1.8f));

    // Half strength moves halfway; white balance takes half of that again.
    std::vector<uint8_t> red(4 * 4 * 4, 0);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i] = 255;
    c = normalized(4, 4, red, 0.5f);
    EXPECT_FLOAT_EQ(c.white_balance_temperature, 0.4f * 0.25f);
    // At half strength, contrast moves from 1.0 halfway to 1.6, giving 1.3.
    EXPECT_FLOAT_EQ(c.contrast, 1.0f + (1.6f - 1.0f) * 0.5f);

    // At strength 0 every setting stays at its default. The two fields that normalized() itself
    // sets are put back before comparing.
    const PreRenderColorSettings untouched;
    PreRenderColorSettings z = normalized(10, 10, black, 0.0f);
    z.auto_normalize_on_load = false;
    z.auto_normalize_strength = untouched.auto_normalize_strength;
    EXPECT_EQ(z, untouched);
    // An empty image yields no statistics.
    EXPECT_FALSE(auto_normalize_pre_render_colors(0, 0, {}, z));
    // A buffer shorter than its size stops the sampling at its end.
    std::vector<uint8_t> short_px(8, 255);
    // Eight bytes hold only two pixels, yet a 100x100 size still yields statistics.
    EXPECT_TRUE(auto_normalize_pre_render_colors(100, 100, short_px, z));
}

TEST(AutoNormalize, LargeImageSamplesWithAStride) {
    // 4000 x 3000: step 12 visits pixels 0, 12, 24, ...; only those are white.
    const std::size_t w = 4000, h = 3000;
    std::vector<uint8_t> px(w * h * 4, 0);
    // Only the first three bytes of each chosen pixel are set, so alpha stays 0 everywhere.
    for (std::size_t i = 0; i < w * h; i += 12) std::memset(&px[i * 4], 255, 3);
    // Only the returned statistics are used; the settings object is a throwaway.
    auto s = auto_normalize_pre_render_colors(w, h, px, *std::make_unique<PreRenderColorSettings>());
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(s->mean, 0.99f);  // every visited pixel is white; std uses the clamped mean
    EXPECT_EQ(auto_normalize_summary_text(*s), "Auto-normalized source: mean 0.99, std 0.14, range 0.50");
}

TEST(AutoNormalize, RunsOnLoadWhenEnabled) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // The settings are captured after the flag is turned on, so the comparison below sees only
    // what the load changed.
    app.current_settings.pre_render_colors.auto_normalize_on_load = true;
    const PreRenderColorSettings before = app.current_settings.pre_render_colors;
    app.load_source_path(SKIMAGE / "moon.png", "Loaded");
    EXPECT_NE(app.current_settings.pre_render_colors, before);
    // Normalising on load changes the settings without adding an undo entry.
    EXPECT_TRUE(app.undo_history.empty());
    pump_until_idle(app);
}

}  // namespace
}  // namespace tazu
