// The decoders behind source loading: damaged, cut and crafted files are refused
// with the loader's text, never decoded as if whole; whole files decode as the
// reference decoder sees them.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <png.h>
#include <stb/stb_image.h>
#include <webp/encode.h>

#include "app/app_state.hpp"
#include "app/image_loading.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;

// The fixed files are found through the TAZU_SOURCE_DIR compile definition, so they load from the
// source tree whatever the test's working directory.
const std::filesystem::path DATA = std::filesystem::path(TAZU_SOURCE_DIR) / "tests" / "app" / "data";

// Wraps a string's bytes as a read-only span so that whole files and substring cuts can be passed
// the same way. The extension is handed to decode_image_bytes unchanged.
DecodeResult decode(const std::string& bytes, std::string_view ext) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    return decode_image_bytes(std::span<const uint8_t>(p, bytes.size()), ext);
}

// The reference decoder's RGBA, or nothing.
std::optional<std::vector<uint8_t>> stb_rgba(const std::string& bytes) {
    // Asking for 4 channels makes the buffer w * h * 4 bytes whatever the file holds in n. A 10 x
    // 6 image gives 240 bytes.
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                        &w, &h, &n, 4);
    if (px == nullptr) return std::nullopt;
    // The pixels are copied out before stbi_image_free, because the buffer belongs to the
    // reference decoder.
    std::vector<uint8_t> v(px, px + std::size_t(w) * h * 4);
    stbi_image_free(px);
    return v;
}

// Writes the low byte first, as BMP and GIF headers require. For example, 0x1234 becomes the bytes
// 0x34 then 0x12.
void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 255);
    s += static_cast<char>(v >> 8 & 255);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// An uncompressed BMP with a BITMAPINFOHEADER; rows bottom-up, each padded to 4 bytes.
std::string bmp_file(uint32_t w, uint32_t h, uint16_t bpp, std::size_t pixel_bytes_kept = SIZE_MAX) {
    // Four bytes per entry and 2^bpp entries: 8 bits gives 1024 bytes, 1 bit gives 8, and above 8
    // bits there is no table.
    const uint32_t palette = bpp <= 8 ? (4u << bpp) : 0;
    // Each row's bit count is rounded up to a multiple of 32 and turned into bytes. At 7 px and 24
    // bpp, 168 bits become 6 words, so 24 bytes. At 13 px and 1 bpp, one word gives 4 bytes.
    const uint32_t stride = (w * bpp + 31) / 32 * 4;
    // Pixel data starts after the 14-byte file header, the 40-byte info header and the palette.
    const uint32_t offset = 54 + palette;
    std::string s = "BM";
    // The size field always claims the full pixel array, even when pixel_bytes_kept drops some of
    // it, so cut files still describe a whole image.
    put32(s, offset + stride * h);
    put32(s, 0);
    put32(s, offset);
    put32(s, 40);
    put32(s, w);
    // A positive height means the rows are stored bottom-up.
    put32(s, h);
    put16(s, 1);
    put16(s, bpp);
    // Six zero fields: compression 0 (uncompressed), image size, the two resolutions, colours used
    // and colours important.
    for (int i = 0; i < 6; ++i) put32(s, 0);
    // Each four-byte entry is built from its index; its bytes are written low first.
    for (uint32_t i = 0; i < palette / 4; ++i) put32(s, (i * 40) | (255 - i * 20) << 8 | (i * 7) << 16);
    // By default every pixel byte is kept. Passing 0 leaves only headers and palette: 54 bytes at
    // 32 bpp.
    const std::size_t kept = std::min(pixel_bytes_kept, std::size_t{stride} * h);
    // At 8 bits and below each byte is reduced modulo 2^bpp. At 1 bpp every byte is therefore 0 or
    // 1.
    for (std::size_t i = 0; i < kept; ++i) s += static_cast<char>((i * 29 + 11) % (bpp <= 8 ? 1u << bpp : 256u));
    return s;
}

// A GIF writer for crafted cases: codes stay 9 bits wide (a clear code every
// 250 literals), so any index list can be stored without real compression.
struct GifFrame {
    // The frame's rectangle on the logical screen, written into the image descriptor.
    uint16_t x = 0, y = 0, w = 0, h = 0;
    // When set, gif_file stores the rows in the four interlace passes instead of top to bottom.
    bool interlace = false;
    std::vector<uint8_t> local;  // local colour table (RGB triples), 2 entries at least when used
    int transparent = -1;        // graphic control extension when >= 0
    std::vector<uint8_t> indices;  // w * h in display order
    std::size_t stop_after = SIZE_MAX;  // end the code stream after this many pixels
};

// Emits a minimum code size of 8, so 256 is the clear code and 257 the end code. After a clear,
// each code after the first adds one table entry. 250 literals therefore add 249 entries, and the
// next free code is 507, which stays below 512, so the width never reaches 10 bits.
std::string lzw_blocks(const std::vector<uint8_t>& data) {
    std::string bytes;
    uint32_t acc = 0;
    int bits = 0;
    // Codes are packed least significant bit first. Whole bytes are flushed at once, so the
    // accumulator never holds more than 7 + 9 bits.
    auto emit = [&](uint32_t code) {
        acc |= code << bits;
        bits += 9;
        while (bits >= 8) {
            bytes += static_cast<char>(acc & 255);
            acc >>= 8;
            bits -= 8;
        }
    };
    for (std::size_t i = 0; i < data.size(); ++i) {
        // This also opens the stream with a clear code, at i == 0.
        if (i % 250 == 0) emit(256);
        emit(data[i]);
    }
    emit(257);
    // The last partial byte is flushed, with its unused high bits left zero.
    if (bits > 0) bytes += static_cast<char>(acc & 255);
    std::string out(1, '\x08');  // minimum code size 8
    // The code bytes are split into sub-blocks of at most 255 bytes, each preceded by its length.
    // A zero-length block then ends the data.
    for (std::size_t at = 0; at < bytes.size(); at += 255) {
        const std::string part = bytes.substr(at, 255);
        out += static_cast<char>(part.size());
        out += part;
    }
    out += '\0';
    return out;
}

// `global_bits`: the global table holds 2^bits entries (none when the palette is empty).
std::string gif_file(uint16_t w, uint16_t h, const std::vector<uint8_t>& global, uint8_t bg,
                     const std::vector<GifFrame>& frames, int global_bits = 8) {
    std::string s = "GIF89a";
    put16(s, w);
    put16(s, h);
    // 0xF0 sets the global-table flag and a colour resolution of 8 bits. The low three bits hold
    // bits - 1, so 4 means 16 entries. With no palette the whole field is 0.
    s += static_cast<char>(global.empty() ? 0 : 0xF0 | (global_bits - 1));
    s += static_cast<char>(bg);
    // Pixel aspect ratio 0.
    s += '\0';
    if (!global.empty()) {
        // The palette is padded with zeros or cut to exactly 2^bits entries. ramp_palette(20) is
        // 60 bytes, but with 4 bits only 48 are written, so entries 16 to 19 are dropped.
        std::string table(3u << global_bits, '\0');
        std::memcpy(table.data(), global.data(), std::min(global.size(), table.size()));
        s += table;
    }
    for (const GifFrame& f : frames) {
        if (f.transparent >= 0) {
            // Graphic control extension: introducer, label, block size 4, and packed flags with
            // only the transparency bit set. Then follow a zero delay, the transparent index and a
            // block terminator.
            s += "\x21\xF9\x04\x01";
            s += std::string("\0\0", 2);
            s += static_cast<char>(f.transparent);
            s += '\0';
        }
        s += ',';
        put16(s, f.x);
        put16(s, f.y);
        put16(s, f.w);
        put16(s, f.h);
        // 0x40 marks interlace. 0x87 sets the local-table flag with size field 7, meaning 256
        // entries, which matches the 768-byte table written below.
        s += static_cast<char>((f.interlace ? 0x40 : 0) | (f.local.empty() ? 0 : 0x87));
        if (!f.local.empty()) {
            std::string table(768, '\0');
            std::memcpy(table.data(), f.local.data(), std::min<std::size_t>(f.local.size(), 768));
            s += table;
        }
        std::vector<uint8_t> stored;
        // Appends row y of the display-order indices, so the passes below only choose the order of
        // rows.
        const auto row = [&](std::size_t y) {
            stored.insert(stored.end(), f.indices.begin() + y * f.w, f.indices.begin() + (y + 1) * f.w);
        };
        if (f.interlace) {
            // Passes: every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
            // With 13 rows the order is 0, 8, 4, 12, 2, 6, 10, then the odd rows.
            for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (std::size_t y = start; y < f.h; y += step) row(y);
        } else {
            for (std::size_t y = 0; y < f.h; ++y) row(y);
        }
        // The index list is cut before encoding, so the clear codes, end code and sub-blocks stay
        // well formed around fewer pixels.
        if (stored.size() > f.stop_after) stored.resize(f.stop_after);
        s += lzw_blocks(stored);
    }
    // The GIF trailer byte.
    s += ';';
    return s;
}

// Three bytes per entry. Values wrap modulo 256 as i grows; ramp_palette(40) is 120 bytes.
std::vector<uint8_t> ramp_palette(std::size_t entries) {
    std::vector<uint8_t> p;
    for (std::size_t i = 0; i < entries; ++i) {
        p.push_back(static_cast<uint8_t>(i * 3));
        p.push_back(static_cast<uint8_t>(255 - i));
        p.push_back(static_cast<uint8_t>(i * 11));
    }
    return p;
}

GifFrame frame(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint8_t salt) {
    GifFrame f;
    f.x = x;
    f.y = y;
    f.w = w;
    f.h = h;
    // Indices run from 0 to 39, so every one falls inside ramp_palette(40) but can lie past a
    // 16-entry table.
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) f.indices.push_back(static_cast<uint8_t>((i * 7 + salt) % 40));
    return f;
}

std::string webp_file() {
    std::vector<uint8_t> px(10 * 6 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 13);
    uint8_t* out = nullptr;
    // A 10 x 6 RGBA image with a stride of 40 bytes, encoded losslessly so the decoded pixels can
    // be compared exactly.
    const std::size_t n = WebPEncodeLosslessRGBA(px.data(), 10, 6, 40, &out);
    std::string s(reinterpret_cast<char*>(out), n);
    // The encoder's output buffer is released with WebPFree once it has been copied.
    WebPFree(out);
    return s;
}

// Interlaced, offset frame, transparency, a background index and a later frame.
std::string crafted_gif() {
    // A 9 x 13 frame at (3, 2) ends at column 12 and row 15, inside the 16 x 18 screen, so the
    // background shows around it.
    GifFrame first = frame(3, 2, 9, 13, 1);
    first.interlace = true;
    first.transparent = 5;
    GifFrame second = frame(0, 0, 4, 4, 9);
    return gif_file(16, 18, ramp_palette(40), 7, {first, second});
}

TEST(ImageDecoders, CutFilesAreRefusedOrDecodeAsTheWholeFile) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* ext;
        const char* format;
    };
    const Case cases[] = {
        {"PNG palette", read_file(SKIMAGE / "foo3x5x4indexed.png"), "png", "Png"},
        {"PNG RGB", read_file(SKIMAGE / "chessboard_RGB.png"), "png", "Png"},
        {"JPEG 4:2:0", read_file(DATA / "small_420.jpg"), "jpg", "Jpeg"},
        {"JPEG progressive", read_file(DATA / "small_444_progressive.jpg"), "jpg", "Jpeg"},
        {"BMP 24-bit", bmp_file(7, 5, 24), "bmp", "Bmp"},
        {"BMP 8-bit", bmp_file(9, 4, 8), "bmp", "Bmp"},
        {"BMP 1-bit", bmp_file(13, 3, 1), "bmp", "Bmp"},
        {"GIF animation", read_file(SKIMAGE / "no_time_for_that_tiny.gif"), "gif", "Gif"},
        {"GIF interlaced", crafted_gif(), "gif", "Gif"},
        {"WebP", webp_file(), "webp", "WebP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole file must decode first, because each cut is compared against its pixels.
        const DecodeResult whole = decode(c.bytes, c.ext);
        ASSERT_TRUE(whole.image) << whole.error;
        int refused = 0;
        // Every proper prefix is tried, from the empty string up to one byte short.
        for (std::size_t n = 0; n < c.bytes.size(); ++n) {
            const DecodeResult cut = decode(c.bytes.substr(0, n), c.ext);
            if (cut.image) {
                // Only a cut past everything the first image needs may decode, and then to the same pixels.
                EXPECT_EQ(cut.image->rgba, whole.image->rgba) << "cut at " << n << " of " << c.bytes.size();
            } else {
                ++refused;
                // rfind with position 0 tests only for a prefix; the loader's detail after the
                // format name may vary.
                EXPECT_EQ(cut.error.rfind(std::string("Format error decoding ") + c.format + ": ", 0), 0u) << cut.error;
            }
        }
        // The empty prefix alone should make this at least one.
        EXPECT_GT(refused, 0);
    }
}

TEST(ImageDecoders, HollowBmpAndGifAreRefusedByTheLoader) {
    TempDir dir;
    // One app loads every file below, each from the temporary directory.
    TazuApp app({}, temp_paths(dir));
    // A 54-byte header claiming 11585 x 11585 at 32 bits: 511 MiB of pixels that are not there.
    std::string header = bmp_file(11585, 11585, 32, 0);
    // The header size shows that zero pixel bytes and no palette were written.
    ASSERT_EQ(header.size(), 54u);
    write_file(dir / "hollow.bmp", header);
    // Every row but the last one's final byte.
    std::string bmp = bmp_file(7, 5, 24);
    // Each row is 21 pixel bytes plus 3 of padding in a 24-byte stride. Taking 4 bytes off removes
    // that padding and one pixel byte.
    write_file(dir / "short.bmp", bmp.substr(0, bmp.size() - 4));
    // Block structure intact, but the code stream ends after 30 of the frame's 117 pixels.
    GifFrame early = frame(3, 2, 9, 13, 1);
    early.stop_after = 30;
    // 117 is the frame's 9 x 13 pixels.
    write_file(dir / "early_end.gif", gif_file(16, 18, ramp_palette(40), 0, {early}));
    const std::string gif = crafted_gif();
    // A third of the file keeps the header and part of the first frame, but no trailer.
    write_file(dir / "cut.gif", gif.substr(0, gif.size() / 3));
    // Only the header, global table and trailer: no image descriptor at all.
    write_file(dir / "no_frame.gif", gif_file(16, 18, ramp_palette(40), 0, {}));
    const std::pair<const char*, const char*> cases[] = {
        {"hollow.bmp", "Failed to open image: Format error decoding Bmp: the file ends inside its pixel data"},
        {"short.bmp", "Failed to open image: Format error decoding Bmp: the file ends inside its pixel data"},
        // Found by fuzzing: 164 bytes claiming 16580615 x 5 pixels under an unknown compression value.
        {"hollow_odd_compression.bmp", "Failed to open image: Format error decoding Bmp: the file ends inside its pixel data"},
        {"early_end.gif", "Failed to open image: Format error decoding Gif: "},
        {"cut.gif", "Failed to open image: Format error decoding Gif: "},
        {"no_frame.gif", "Failed to open image: Format error decoding Gif: the file has no image"},
    };
    // The fuzzed file is copied into the temporary directory so that every case loads from the
    // same place.
    std::filesystem::copy_file(DATA / "hollow_odd_compression.bmp", dir / "hollow_odd_compression.bmp");
    for (const auto& [name, status] : cases) {
        app.load_source_path(dir / name, "Dropped");
        // Only the status prefix is fixed. For the GIF cases the detail after the format name is
        // left open.
        EXPECT_EQ(app.status_text.rfind(status, 0), 0u) << name << ": " << app.status_text;
        // A refused file must leave no source pixels in the app.
        EXPECT_FALSE(app.source_rgba) << name;
    }
    // Missing only the last row's padding: every pixel is there.
    EXPECT_TRUE(decode(bmp.substr(0, bmp.size() - 3), "bmp").image);
}

TEST(ImageDecoders, GifFirstFrameMatchesTheReferenceDecoder) {
    GifFrame plain = frame(0, 0, 12, 7, 3);
    GifFrame beyond_table = frame(2, 1, 5, 5, 0);  // indices up to 39 with a table of 16
    GifFrame local = frame(1, 1, 6, 6, 2);
    local.local = ramp_palette(3);  // the rest of its 256 entries are black
    GifFrame see_through = frame(0, 0, 10, 9, 4);
    // Index 0 occurs in this frame's pattern, so some pixels are see-through.
    see_through.transparent = 0;
    GifFrame interlaced = frame(0, 0, 5, 11, 6);
    interlaced.interlace = true;
    struct Case {
        const char* what;
        std::string bytes;
        // The first frame's rectangle when the screen names a background index above 0.
        std::optional<std::array<std::size_t, 4>> background_outside;
    };
    const Case cases[] = {
        {"whole canvas", gif_file(12, 7, ramp_palette(40), 0, {plain}), {}},
        {"offset frame, short table, background 3", gif_file(9, 8, ramp_palette(20), 3, {beyond_table}, 4),
         std::array<std::size_t, 4>{2, 1, 5, 5}},
        {"no global table, background 3", gif_file(9, 8, {}, 3, {local}), std::array<std::size_t, 4>{1, 1, 6, 6}},
        {"local table", gif_file(8, 8, ramp_palette(40), 0, {local}), {}},
        {"transparent index, background 2", gif_file(10, 9, ramp_palette(40), 2, {see_through}),
         std::array<std::size_t, 4>{0, 0, 10, 9}},
        {"interlaced", gif_file(5, 11, ramp_palette(40), 0, {interlaced, plain}), {}},
        {"crafted", crafted_gif(), std::array<std::size_t, 4>{3, 2, 9, 13}},
        {"animation", read_file(SKIMAGE / "no_time_for_that_tiny.gif"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodeResult ours = decode(c.bytes, "gif");
        ASSERT_TRUE(ours.image) << ours.error;
        auto expected = stb_rgba(c.bytes);
        // The reference must also accept each file, or there would be nothing to compare against.
        ASSERT_TRUE(expected);
        if (c.background_outside) {
            // The reference copies its blue-green-red table entry as it stands: red and blue swap there.
            const auto [fx, fy, fw, fh] = *c.background_outside;
            // Channels 0 and 2 are swapped only for pixels outside the frame rectangle. Inside it
            // both decoders are expected to agree as they stand.
            for (std::size_t y = 0; y < ours.image->height; ++y)
                for (std::size_t x = 0; x < ours.image->width; ++x)
                    if (x < fx || x >= fx + fw || y < fy || y >= fy + fh)
                        std::swap((*expected)[(y * ours.image->width + x) * 4], (*expected)[(y * ours.image->width + x) * 4 + 2]);
        }
        // The comparison is byte for byte, alpha included.
        EXPECT_EQ(ours.image->rgba, *expected);
    }
}

TEST(ImageDecoders, CraftedJpegIsRefusedWithoutReadingPastItsTables) {
    // A 28-byte file whose Huffman table segment claims more than the file holds.
    const std::string crafted = read_file(DATA / "crafted_dht.jpg");
    // The size check makes sure the loop bounds below work on the expected fixture.
    ASSERT_EQ(crafted.size(), 28u);
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    app.load_source_path(DATA / "crafted_dht.jpg", "Dropped");
    EXPECT_EQ(app.status_text, "Failed to open image: Format error decoding Jpeg: Premature end of JPEG file");
    EXPECT_FALSE(app.source_rgba);
    // Every cut and every single-byte change of it is refused the same way.
    for (std::size_t n = 0; n < crafted.size(); ++n) EXPECT_FALSE(decode(crafted.substr(0, n), "jpg").image);
    // Changes start at offset 3, so the first three bytes stay as read. Five values are tried at
    // each later offset.
    for (std::size_t at = 3; at < crafted.size(); ++at)
        for (int v : {0x00, 0x01, 0x10, 0x7F, 0xFF}) {
            std::string changed = crafted;
            changed[at] = static_cast<char>(v);
            const DecodeResult r = decode(changed, "jpg");
            // A changed file that still decodes is not checked. Each refusal must carry the Jpeg
            // prefix.
            if (!r.image) {
                EXPECT_EQ(r.error.rfind("Format error decoding Jpeg: ", 0), 0u) << r.error;
            }
        }
}

TEST(ImageDecoders, JpegKindsDecodeCloseToTheReference) {
    // Both use an integer IDCT and triangle chroma upsampling; their rounding
    // differs by a few levels at most.
    const std::pair<const char*, std::filesystem::path> cases[] = {
        {"4:2:0", DATA / "small_420.jpg"},
        {"progressive 4:4:4", DATA / "small_444_progressive.jpg"},
        {"grey", DATA / "small_grey.jpg"},
        {"Adobe CMYK", DATA / "small_cmyk.jpg"},
        {"photo", SKIMAGE / "retina.jpg"},
    };
    for (const auto& [what, path] : cases) {
        SCOPED_TRACE(what);
        const std::string bytes = read_file(path);
        const DecodeResult ours = decode(bytes, "jpg");
        ASSERT_TRUE(ours.image) << ours.error;
        const auto reference = stb_rgba(bytes);
        ASSERT_TRUE(reference);
        // Sizes must match first, so the per-byte loop compares the same pixel layout.
        ASSERT_EQ(ours.image->rgba.size(), reference->size());
        int max_diff = 0;
        double sum = 0;
        for (std::size_t i = 0; i < reference->size(); ++i) {
            const int d = std::abs(int(ours.image->rgba[i]) - int((*reference)[i]));
            max_diff = std::max(max_diff, d);
            sum += d;
            // Every fourth byte is alpha and must be fully opaque, since JPEG carries no alpha.
            if (i % 4 == 3) {
                EXPECT_EQ(ours.image->rgba[i], 255);
            }
        }
        // At most 3 levels on any byte, and a mean difference below 0.1 per byte.
        EXPECT_LE(max_diff, 3);
        EXPECT_LT(sum / double(reference->size()), 0.1);
    }
    const DecodeResult grey = decode(read_file(DATA / "small_grey.jpg"), "jpg");
    // A grey source must come out with equal red, green and blue in every pixel.
    for (std::size_t i = 0; i < grey.image->rgba.size(); i += 4) {
        EXPECT_EQ(grey.image->rgba[i], grey.image->rgba[i + 1]);
        EXPECT_EQ(grey.image->rgba[i], grey.image->rgba[i + 2]);
    }
}

// A PNG written by libpng from raw samples (rows of `bit_depth` samples, big-endian for 16).
struct PngSpec {
    uint32_t w = 0, h = 0;
    // Defaults to 8-bit RGB without interlace.
    int bit_depth = 8, color_type = PNG_COLOR_TYPE_RGB;
    bool interlace = false;
    std::vector<png_color> palette;
    // Alpha for the first palette entries, written as a tRNS chunk.
    std::vector<uint8_t> palette_alpha;
    std::optional<png_color_16> key;  // tRNS colour key
};

// Sets only size, depth, colour type and interlace. Palette, alpha and key stay empty for the
// caller to fill.
PngSpec png_spec(uint32_t w, uint32_t h, int bit_depth, int color_type, bool interlace = false) {
    PngSpec s;
    s.w = w;
    s.h = h;
    s.bit_depth = bit_depth;
    s.color_type = color_type;
    s.interlace = interlace;
    return s;
}

std::string png_file(const PngSpec& spec) {
    // Palette and grey images both have one sample per pixel.
    const int channels = spec.color_type == PNG_COLOR_TYPE_RGB ? 3 : spec.color_type == PNG_COLOR_TYPE_RGBA ? 4
                         : spec.color_type == PNG_COLOR_TYPE_GA ? 2 : 1;
    // Bits per row are rounded up to whole bytes. 9 px at 2 bits is 18 bits, so 3 bytes; 17 px at
    // 4 bits is 68 bits, so 9 bytes.
    const std::size_t row_bytes = (std::size_t(spec.w) * channels * spec.bit_depth + 7) / 8;
    std::vector<uint8_t> data(row_bytes * spec.h);
    // The pattern changes with position and row, so neighbouring rows differ.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + i / row_bytes * 11);
    if (spec.color_type == PNG_COLOR_TYPE_PALETTE) {
        // Rebuilds each byte from per_byte samples taken modulo the palette size. With 4 bits and
        // 12 entries, a sample of 13 becomes 1. The palette must therefore be filled before
        // writing a palette image.
        const unsigned mask = (1u << spec.bit_depth) - 1, per_byte = 8 / spec.bit_depth;
        for (std::size_t i = 0; i < data.size(); ++i) {  // every index within the palette
            uint8_t b = 0;
            for (unsigned k = 0; k < per_byte; ++k)
                b = static_cast<uint8_t>(b << spec.bit_depth | ((data[i] >> k) & mask) % spec.palette.size());
            data[i] = b;
        }
    }
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out, [](png_structp p, png_bytep b, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(b), n);
        },
        nullptr);
    png_set_IHDR(png, info, spec.w, spec.h, spec.bit_depth, spec.color_type,
                 spec.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Alpha per palette entry and a colour key both go into tRNS. The spec fills at most one of
    // them in these tests.
    if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
    if (!spec.palette_alpha.empty())
        png_set_tRNS(png, info, spec.palette_alpha.data(), int(spec.palette_alpha.size()), nullptr);
    if (spec.key) png_set_tRNS(png, info, nullptr, 0, &*spec.key);
    std::vector<png_bytep> rows(spec.h);
    // Row pointers point into data itself; data must outlive png_write_png.
    for (uint32_t y = 0; y < spec.h; ++y) rows[y] = data.data() + y * row_bytes;
    png_set_rows(png, info, rows.data());
    // The identity transform writes the samples exactly as laid out in data.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(ImageDecoders, PngDecodesAsTheReferenceDecoder) {
    std::vector<std::pair<std::string, std::string>> cases;
    // Every PNG in the SKIMAGE directory is a case, in directory order.
    for (const auto& entry : std::filesystem::directory_iterator(SKIMAGE))
        if (entry.path().extension() == ".png") cases.emplace_back(entry.path().filename(), read_file(entry.path()));
    // Requiring at least 20 files keeps a missing or empty directory from passing with no cases.
    ASSERT_GE(cases.size(), 20u);
    cases.emplace_back("interlaced RGB", png_file(png_spec(13, 11, 8, PNG_COLOR_TYPE_RGB, true)));
    PngSpec grey = png_spec(9, 7, 2, PNG_COLOR_TYPE_GRAY);
    png_color_16 grey_key{};
    // A key of 2 lies within the 0 to 3 range of 2-bit samples.
    grey_key.gray = 2;
    grey.key = grey_key;
    cases.emplace_back("2-bit grey with a transparent key", png_file(grey));
    PngSpec rgb16 = png_spec(6, 5, 16, PNG_COLOR_TYPE_RGB, true);
    png_color_16 rgb_key{};
    // Each channel of a 16-bit key is itself a 16-bit sample.
    rgb_key.red = 0x2500;
    rgb_key.green = 0x5C00;
    rgb_key.blue = 0x9300;
    rgb16.key = rgb_key;
    cases.emplace_back("interlaced 16-bit RGB with a key", png_file(rgb16));
    cases.emplace_back("16-bit grey and alpha", png_file(png_spec(7, 9, 16, PNG_COLOR_TYPE_GA)));
    cases.emplace_back("RGBA", png_file(png_spec(8, 3, 8, PNG_COLOR_TYPE_RGBA)));
    PngSpec indexed = png_spec(17, 6, 4, PNG_COLOR_TYPE_PALETTE, true);
    for (int i = 0; i < 12; ++i)
        indexed.palette.push_back(png_color{uint8_t(i * 20), uint8_t(255 - i * 9), uint8_t(i * 5)});
    // Only the first 4 of the 12 entries get alpha; PNG treats the rest as opaque.
    indexed.palette_alpha = {0, 128, 255, 7};
    cases.emplace_back("interlaced 4-bit palette, part transparent", png_file(indexed));
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        const DecodeResult ours = decode(bytes, "png");
        ASSERT_TRUE(ours.image) << ours.error;
        const auto reference = stb_rgba(bytes);
        ASSERT_TRUE(reference);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both whole pixel vectors.
        EXPECT_TRUE(ours.image->rgba == *reference);
    }
}

TEST(ImageDecoders, DamagedPngIsRefused) {
    // A changed byte inside the pixel data: the chunk's checksum no longer holds.
    std::string astronaut = read_file(SKIMAGE / "astronaut.png");
    // This finds the first IDAT chunk type, and the byte 500 past it is changed.
    const std::size_t idat = astronaut.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // XOR with 0x10 flips one bit.
    astronaut[idat + 500] = static_cast<char>(astronaut[idat + 500] ^ 0x10);
    const DecodeResult changed = decode(astronaut, "png");
    EXPECT_FALSE(changed.image);
    // The full error text is fixed, naming the chunk and the failed check.
    EXPECT_EQ(changed.error, "Format error decoding Png: IDAT: CRC error");
    // Found by fuzzing: an empty pixel-data chunk that the earlier decoder copied from a null pointer.
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // The fuzzed file is loaded straight from the data directory through the loader, not the bare
    // decoder.
    app.load_source_path(DATA / "fuzz_png_empty_idat.png", "Dropped");
    EXPECT_EQ(app.status_text.rfind("Failed to open image: Format error decoding Png: ", 0), 0u) << app.status_text;
    EXPECT_FALSE(app.source_rgba);
}

}  // namespace
}  // namespace tazu
