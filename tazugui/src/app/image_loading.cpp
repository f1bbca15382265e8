/*
 * Decodes PNG, JPEG, BMP, GIF and WebP data to 8-bit RGBA, and derives colour-setting targets from
 * decoded pixels. decode_image_file reads the whole file within IMAGE_FILE_LIMIT.
 * decode_image_bytes takes the format from the extension alone, checks that the data begins with
 * that format's magic, reads the width and height from the format's own header, and refuses sizes
 * whose RGBA buffer would pass IMAGE_DECODE_LIMIT_BYTES; only then does it run the decoder, and it
 * refuses output whose size differs from the header. Each decoder returns an empty string on
 * success or a reason, which is shown as "Format error decoding X: reason". The libjpeg and libpng
 * paths report failures by jumping back to a setjmp frame.
 */
#include "app/image_loading.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <stb_image.h>
#include <webp/decode.h>

#include "app/file_read.hpp"
#include "app/utf8_text.hpp"

namespace tazu {

namespace {

enum class ImageFormat { Png, Jpeg, Bmp, Gif, WebP, Unknown };

// Gives the extension in ASCII lower case, without its dot. It returns none when there is no
// extension, or when the name ends in a bare "." (as in "file."), whose extension "." leaves an
// empty string.
std::optional<std::string> extension_text(const std::filesystem::path& path) {
    if (!path.has_extension()) return std::nullopt;
    std::string ext = path.extension().string().substr(1);
    if (ext.empty()) return std::nullopt;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

ImageFormat format_for_extension(std::string_view ext) {
    if (ext == "png") return ImageFormat::Png;
    if (ext == "jpg" || ext == "jpeg") return ImageFormat::Jpeg;
    if (ext == "bmp") return ImageFormat::Bmp;
    if (ext == "gif") return ImageFormat::Gif;
    if (ext == "webp") return ImageFormat::WebP;
    return ImageFormat::Unknown;
}

const char* format_name(ImageFormat f) {
    switch (f) {
        case ImageFormat::Png: return "Png";
        case ImageFormat::Jpeg: return "Jpeg";
        case ImageFormat::Bmp: return "Bmp";
        case ImageFormat::Gif: return "Gif";
        case ImageFormat::WebP: return "WebP";
        default: return "unknown";
    }
}

// The size test comes first, so memcmp never reads past the data; `at` moves the comparison, as
// for the WebP tag at byte 8.
bool starts_with(std::span<const uint8_t> b, std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// The decoder sniffs content on its own; we decode only what the extension names.
bool magic_matches(ImageFormat f, std::span<const uint8_t> b) {
    switch (f) {
        case ImageFormat::Png: return starts_with(b, "\x89PNG\r\n\x1a\n");
        case ImageFormat::Jpeg: return starts_with(b, "\xFF\xD8\xFF");
        case ImageFormat::Bmp: return starts_with(b, "BM");
        case ImageFormat::Gif: return starts_with(b, "GIF87a") || starts_with(b, "GIF89a");
        // Bytes 4 to 7, which hold the RIFF chunk size, are not checked.
        case ImageFormat::WebP: return starts_with(b, "RIFF") && starts_with(b, "WEBP", 8);
        default: return false;
    }
}

// These helpers do no bounds checking; every caller checks the span's length before reading.
uint32_t be16(std::span<const uint8_t> b, std::size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t le16(std::span<const uint8_t> b, std::size_t at) { return b[at] | uint32_t(b[at + 1]) << 8; }
uint32_t be32(std::span<const uint8_t> b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
uint32_t le32(std::span<const uint8_t> b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Walks the JPEG segments from just past the start marker, looking for the first frame header, and
// returns its (width, height). As a worked example, FF C0 00 11 08 01 E0 02 80 gives a height of
// 0x01E0 = 480 and a width of 0x0280 = 640.
std::optional<std::pair<uint32_t, uint32_t>> jpeg_size(std::span<const uint8_t> b) {
    std::size_t at = 2;  // after SOI
    while (at + 4 <= b.size()) {
        if (b[at] != 0xFF) return std::nullopt;
        while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
        if (at >= b.size()) return std::nullopt;
        const uint8_t m = b[at++];
        // The start marker, TEM and RST0 to RST7 stand alone and carry no length field, so the
        // walk goes straight on to the next marker.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;
        if (m == 0xD9 || m == 0xDA) return std::nullopt;  // no frame header before the scan
        if (at + 2 > b.size()) return std::nullopt;
        const std::size_t len = be16(b, at);
        // The SOF markers are C0 to CF, except C4 (DHT), C8 (JPG) and CC (DAC), which share that
        // range.
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            // From `at`, the frame header holds the length (2 bytes), the precision (1), the
            // height (2) and the width (2); at + 7 covers all of these.
            if (len < 7 || at + 7 > b.size()) return std::nullopt;
            return std::make_pair(be16(b, at + 5), be16(b, at + 3));
        }
        // The length counts its own two bytes, so at += len lands on the next marker; a length
        // below 2 would make the walk go backwards or stall.
        if (len < 2) return std::nullopt;
        at += len;
    }
    return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> header_size(ImageFormat f, std::span<const uint8_t> b) {
    switch (f) {
        case ImageFormat::Png:
            // The IHDR type sits at byte 12, after the 8-byte signature and the 4-byte chunk
            // length; the width is at 16 and the height at 20, both big-endian.
            if (b.size() < 24 || !starts_with(b, "IHDR", 12)) return std::nullopt;
            return std::make_pair(be32(b, 16), be32(b, 20));
        case ImageFormat::Jpeg: return jpeg_size(b);
        case ImageFormat::Gif:
            if (b.size() < 10) return std::nullopt;
            // The GIF logical screen size is stored at bytes 6 and 8, little-endian.
            return std::make_pair(le16(b, 6), le16(b, 8));
        case ImageFormat::Bmp: {
            if (b.size() < 26) return std::nullopt;
            const uint32_t header = le32(b, 14);
            // A DIB header size of 12 marks the core header, with 16-bit dimensions. Other headers
            // store a signed 32-bit width and height; a negative height means rows stored
            // top-down, so its magnitude is used, and INT32_MIN is refused because it cannot be
            // negated.
            if (header == 12) return std::make_pair(le16(b, 18), le16(b, 20));
            const int32_t w = static_cast<int32_t>(le32(b, 18)), h = static_cast<int32_t>(le32(b, 22));
            if (w <= 0 || h == 0 || h == INT32_MIN) return std::nullopt;
            return std::make_pair(static_cast<uint32_t>(w), static_cast<uint32_t>(h < 0 ? -h : h));
        }
        default: return std::nullopt;
    }
}

std::string format_error(ImageFormat f, std::string_view why) {
    return std::string("Format error decoding ") + format_name(f) + ": " + std::string(why);
}

bool within_limit(std::size_t w, std::size_t h) {
    std::size_t n = 0;
    // Each pixel takes 4 RGBA bytes, and any overflow in w * h * 4 counts as over the limit.
    return !__builtin_mul_overflow(w, h, &n) && !__builtin_mul_overflow(n, std::size_t{4}, &n) &&
           n <= IMAGE_DECODE_LIMIT_BYTES;
}

// Uncompressed BMP rows are stored whole, each padded to 4 bytes: the file must
// hold every row up to the last one's pixels (its padding may be missing).
// Called after the size limit passed, so the sums below cannot overflow.
bool bmp_pixel_data_complete(std::span<const uint8_t> b, uint64_t w, uint64_t h) {
    // The core header keeps its bit count at byte 24 and has no compression field; longer headers
    // keep the bit count at 28 and the compression at 30, so at least 34 bytes are needed.
    const uint32_t header = le32(b, 14);
    uint64_t bpp = 0, compression = 0;
    if (header == 12) {
        bpp = le16(b, 24);
    } else {
        if (b.size() < 34) return false;
        bpp = le16(b, 28);
        compression = le32(b, 30);
    }
    // Run-length rows have no fixed size (the decoder refuses them); every other
    // value, unknown ones included, is read as plain rows.
    if (compression == 1 || compression == 2) return true;
    const uint64_t row_bits = w * bpp;
    const uint64_t stride = (row_bits + 31) / 32 * 4;
    // Worked example: w = 3 at 24 bits gives row_bits = 72 and stride = (72 + 31) / 32 * 4 = 12.
    // With h = 2, the file needs the pixel offset (bytes 10..13) + 12 + 9. Since h is nonzero, h -
    // 1 cannot wrap.
    const uint64_t needed = uint64_t{le32(b, 10)} + stride * (h - 1) + (row_bits + 7) / 8;
    return b.size() >= needed;
}

constexpr std::string_view OUT_OF_MEMORY_TEXT = "out of memory";

std::string decode_stb(std::span<const uint8_t> bytes, DecodedImage& img) {
    int w = 0, h = 0, comp = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> px(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp, 4), stbi_image_free);
    if (px == nullptr) return "corrupt or truncated image data";
    img.width = static_cast<std::size_t>(w);
    img.height = static_cast<std::size_t>(h);
    // The buffer is copied out before the unique_ptr frees it; the caller then compares width and
    // height with the header's.
    img.rgba.assign(px.get(), px.get() + img.width * img.height * 4);
    return {};
}

std::string decode_webp(std::span<const uint8_t> bytes, DecodedImage& img) {
    int w = 0, h = 0;
    // The decoded buffer is freed through WebPFree on every return.
    std::unique_ptr<uint8_t, void (*)(void*)> px(WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h), WebPFree);
    if (px == nullptr) return "corrupt or truncated data";
    img.width = static_cast<std::size_t>(w);
    img.height = static_cast<std::size_t>(h);
    img.rgba.assign(px.get(), px.get() + img.width * img.height * 4);
    return {};
}

// Allocates inside a decoder that reports failures by jumping: false instead of an exception,
// so that the decoder can end through its own error path.
template <typename Allocate>
bool allocated(Allocate&& allocate) {
    // Any exception is stopped here, so none unwinds through the C library's frames. The caller
    // turns false into the library's own error call, which jumps back to the setjmp frame.
    try {
        allocate();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

struct JpegErrors {
    // Because mgr comes first, the cinfo->err pointer can be cast back to the whole JpegErrors, as
    // jpeg_fail and jpeg_read_pixels do.
    jpeg_error_mgr mgr;  // first: the library hands back a pointer to it
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->text);
    std::longjmp(errors->jump, 1);
}

// Warnings that mean missing or damaged pixel data (the library would fill the
// gap and carry on) end the decode; the others only concern metadata.
void jpeg_message(j_common_ptr cinfo, int level) {
    // Levels of 0 and above are trace messages; -1 is a warning.
    if (level >= 0) return;  // trace output
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC)
        jpeg_fail(cinfo);
    // Other warnings are only counted, and decoding goes on.
    ++cinfo->err->num_warnings;
}

// Rounded c * k / 255: Adobe CMYK files store inverted inks, so this is the red, green or blue.
uint8_t ink_times_black(unsigned c, unsigned k) {
    const unsigned t = c * k + 128;
    // This is division by 255 without a divide. For c = k = 255: t = 65153, t >> 8 = 254, and
    // (65153 + 254) >> 8 = 255. For c = 100 and k = 200: t = 20128, giving 78, where 20000 / 255
    // is about 78.4.
    return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

void jpeg_read_pixels(jpeg_decompress_struct& cinfo, DecodedImage& img) {
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    // CMYK and YCCK data are decoded as four ink channels and turned into RGBA by the loop below;
    // all other data are decoded to RGBA directly.
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // The accurate integer IDCT and smooth chroma upsampling.
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = TRUE;
    jpeg_start_decompress(&cinfo);
    img.width = cinfo.output_width;
    img.height = cinfo.output_height;
    // Reserving the full size here means that the resize calls below stay within capacity and
    // cannot throw. A failure to reserve is reported through the jump instead, so that jpeg_decode
    // still destroys cinfo.
    if (!allocated([&] { img.rgba.reserve(img.width * img.height * 4); })) {
        auto* errors = reinterpret_cast<JpegErrors*>(cinfo.err);
        std::snprintf(errors->text, sizeof errors->text, "%s", OUT_OF_MEMORY_TEXT.data());
        std::longjmp(errors->jump, 1);
    }
    const std::size_t stride = img.width * 4;
    // A few rows a call: the decoder then upsamples into them directly, not row by row through a
    // spare row of its own.
    constexpr JDIMENSION GROUP = 16;
    std::array<JSAMPROW, GROUP> rows{};
    while (cinfo.output_scanline < cinfo.output_height) {
        // The buffer grows a group of rows at a time within what was reserved: each row is zeroed
        // while it is in the cache, just before the decoder writes it, not in a pass of its own.
        const JDIMENSION first = cinfo.output_scanline;
        // The last group is cut to the rows left: a height of 40 reads 16, 16 and then 8.
        const JDIMENSION want = std::min(GROUP, cinfo.output_height - first);
        img.rgba.resize((std::size_t{first} + want) * stride);
        for (JDIMENSION i = 0; i < want; ++i) rows[i] = img.rgba.data() + (std::size_t{first} + i) * stride;
        // The call may return fewer rows than asked. The next pass starts again from
        // output_scanline, and resizing to a size already reached changes nothing.
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows.data(), want);
        if (!cmyk) continue;
        for (JDIMENSION i = 0; i < got; ++i) {
            JSAMPROW row = rows[i];
            for (std::size_t x = 0; x < img.width; ++x, row += 4) {
                // In the CMYK output the fourth byte holds K. Once the three channels are
                // computed, that byte becomes an opaque alpha.
                const unsigned k = row[3];
                row[0] = ink_times_black(row[0], k);
                row[1] = ink_times_black(row[1], k);
                row[2] = ink_times_black(row[2], k);
                row[3] = 255;
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
}

// libjpeg reports failures by jumping back into this frame, which therefore holds
// nothing with a destructor. The frame size must be the one measured earlier.
bool jpeg_decode(std::span<const uint8_t> bytes, uint32_t w, uint32_t h, DecodedImage& img, JpegErrors& errors) {
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpeg_fail;
    errors.mgr.emit_message = jpeg_message;
    errors.text[0] = '\0';
    // A nonzero return means jpeg_fail or jpeg_read_pixels jumped here. cinfo is destroyed, and
    // decode_jpeg reports the saved text.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // A frame whose size differs from the one the header walk found returns false with no text,
    // which gives the generic message.
    const bool ok = cinfo.image_width == w && cinfo.image_height == h;
    if (ok) jpeg_read_pixels(cinfo, img);
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

std::string decode_jpeg(std::span<const uint8_t> bytes, uint32_t w, uint32_t h, DecodedImage& img) {
    JpegErrors errors;
    if (jpeg_decode(bytes, w, h, img, errors)) return {};
    // A failed decode leaves no partly filled rows behind.
    img = DecodedImage{};
    return errors.text[0] != '\0' ? std::string(errors.text) : std::string("corrupt or truncated image data");
}

// One object serves both callbacks: png_read_input advances `at` through `bytes`, and png_fail
// writes the message into `text`.
struct PngInput {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;
    char text[200] = {};
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto* input = static_cast<PngInput*>(png_get_error_ptr(png));
    std::snprintf(input->text, sizeof input->text, "%s", message);
    // This jumps to the setjmp in png_decode; png_error, as called below, ends the same way.
    png_longjmp(png, 1);
}

void png_warning_ignored(png_structp, png_const_charp) {}

void png_read_input(png_structp png, png_bytep out, png_size_t n) {
    auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
    // `at` never passes the size, so the subtraction cannot wrap; a request past the end stops the
    // decode with this message.
    if (n > input->bytes.size() - input->at) png_error(png, "the data ends before the image is complete");
    std::memcpy(out, input->bytes.data() + input->at, n);
    input->at += n;
}

// Any PNG to 8-bit RGBA as stb_image gave it: palettes and low bit depths
// expanded, transparency keys to alpha, 16-bit samples cut to their high byte,
// grey to RGB, no gamma applied. The whole file is read, through its end chunk.
void png_read_rgba(png_structp png, png_infop info, DecodedImage& img, std::vector<png_bytep>& rows) {
    png_read_info(png, info);
    // These transforms must be set between png_read_info and png_read_update_info. Interlace
    // handling makes png_read_image run every pass into the same rows.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    // The rows must be exactly width * 4 bytes, so that they lie back to back in img.rgba.
    if (png_get_rowbytes(png, info) != img.width * 4) png_error(png, "unexpected row layout");
    const bool sized = allocated([&] {
        img.rgba.resize(img.width * img.height * 4);
        rows.resize(img.height);
    });
    if (!sized) png_error(png, OUT_OF_MEMORY_TEXT.data());
    // Each row pointer points into the single flat buffer, so png_read_image fills img.rgba
    // directly.
    for (std::size_t y = 0; y < img.height; ++y) rows[y] = img.rgba.data() + y * img.width * 4;
    png_read_image(png, rows.data());
    // Reading on to the end chunk means that a file cut off after its pixels still fails, through
    // png_read_input.
    png_read_end(png, nullptr);
}

// libpng reports failures by jumping back into this frame, which therefore holds
// nothing with a destructor.
bool png_decode(PngInput& input, DecodedImage& img, std::vector<png_bytep>& rows) {
    // The rows vector and the image belong to decode_png's frame, so a jump here skips no
    // destructor of theirs.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input, png_fail, png_warning_ignored);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    // setjmp marks the return point for png_fail. A missing info struct takes the same cleanup
    // path.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &input, png_read_input);
    png_read_rgba(png, info, img, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

std::string decode_png(std::span<const uint8_t> bytes, DecodedImage& img) {
    PngInput input{bytes};
    std::vector<png_bytep> rows;
    if (png_decode(input, img, rows)) return {};
    img = DecodedImage{};
    // When the library failed without a message, as when png_create_read_struct returned null, the
    // generic text is used.
    return input.text[0] != '\0' ? std::string(input.text) : std::string("corrupt or truncated image data");
}

struct GifSource {
    std::span<const uint8_t> bytes;
    std::size_t at = 0;
};

std::string gif_error_text(int code) {
    const char* text = GifErrorString(code);
    return text != nullptr ? text : "corrupt or truncated image data";
}

// A short count tells the decoder that the data ended.
int gif_read(GifFileType* gif, GifByteType* out, int wanted) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    const std::size_t n = std::min(src->bytes.size() - src->at, static_cast<std::size_t>(std::max(wanted, 0)));
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
    return static_cast<int>(n);
}

// The first frame on its canvas. Pixels of the frame with the transparent index
// (or one past the colour table) stay transparent black; when the screen names a
// background index above 0, the canvas outside the frame takes that global colour.
std::string decode_gif(std::span<const uint8_t> bytes, DecodedImage& img) {
    GifSource src{bytes};
    int error = 0;
    // DGifOpen takes its data through gif_read; on failure, `error` holds the library's code for
    // gif_error_text.
    GifFileType* opened = DGifOpen(&src, gif_read, &error);
    if (opened == nullptr) return gif_error_text(error);
    auto close = [](GifFileType* g) { DGifCloseFile(g, nullptr); };
    // The decoder is closed on every return path.
    std::unique_ptr<GifFileType, decltype(close)> gif(opened, close);
    auto failed = [&] { return gif_error_text(gif->Error); };

    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return failed();
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        if (type == TERMINATE_RECORD_TYPE) return "the file has no image";
        if (type != EXTENSION_RECORD_TYPE) return failed();
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return failed();
        // A graphic control block is 4 bytes long: byte 1 is the packed flags, whose bit 0 says a
        // transparent index is present, and byte 4 is that index. A later block replaces an
        // earlier one.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] == 4)
            transparent = (block[1] & 1) ? block[4] : -1;
        // An extension's remaining sub-blocks must be drained before the next record can be read.
        while (block != nullptr)
            if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return failed();
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failed();

    const std::size_t cw = static_cast<std::size_t>(gif->SWidth), ch = static_cast<std::size_t>(gif->SHeight);
    const GifImageDesc& frame = gif->Image;
    // A frame that runs past the logical screen, or has a negative position or size, is refused
    // before any pixel is written.
    if (frame.Left < 0 || frame.Top < 0 || frame.Width < 0 || frame.Height < 0 ||
        static_cast<std::size_t>(frame.Left) + static_cast<std::size_t>(frame.Width) > cw ||
        static_cast<std::size_t>(frame.Top) + static_cast<std::size_t>(frame.Height) > ch)
        return "the first frame lies outside the image";
    // The frame's local colour table takes precedence over the global one.
    const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
    if (colors == nullptr) return "no colour table";

    img.width = cw;
    img.height = ch;
    // The canvas starts zeroed, which is transparent black; pixels that are skipped stay that way.
    img.rgba.assign(cw * ch * 4, 0);
    const std::size_t fx = static_cast<std::size_t>(frame.Left), fy = static_cast<std::size_t>(frame.Top);
    const std::size_t fw = static_cast<std::size_t>(frame.Width), fh = static_cast<std::size_t>(frame.Height);
    std::vector<GifPixelType> line(fw);
    // Interlaced frames store rows 0, 8, 16...; then 4, 12...; then 2, 6...; then the odd rows.
    static constexpr std::size_t pass_start[4] = {0, 4, 2, 1}, pass_step[4] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    // A frame of zero width reads no lines at all.
    for (int pass = 0; pass < passes && fw > 0; ++pass) {
        const std::size_t first = frame.Interlace ? pass_start[pass] : 0, step = frame.Interlace ? pass_step[pass] : 1;
        for (std::size_t y = first; y < fh; y += step) {
            // Fails when the data ends or the code stream stops before the frame is whole.
            if (DGifGetLine(gif.get(), line.data(), static_cast<int>(fw)) == GIF_ERROR) return failed();
            uint8_t* out = img.rgba.data() + ((fy + y) * cw + fx) * 4;
            for (std::size_t x = 0; x < fw; ++x, out += 4) {
                const int index = line[x];
                if (index == transparent || index >= colors->ColorCount) continue;
                const GifColorType& c = colors->Colors[index];
                out[0] = c.Red;
                out[1] = c.Green;
                out[2] = c.Blue;
                out[3] = 255;
            }
        }
    }
    const int bg = gif->SBackGroundColor;
    if (bg > 0) {
        uint8_t fill[4] = {0, 0, 0, 255};
        // When there is no global table, or the index lies past it, the fill stays opaque black.
        if (gif->SColorMap != nullptr && bg < gif->SColorMap->ColorCount) {
            fill[0] = gif->SColorMap->Colors[bg].Red;
            fill[1] = gif->SColorMap->Colors[bg].Green;
            fill[2] = gif->SColorMap->Colors[bg].Blue;
        }
        for (std::size_t y = 0; y < ch; ++y)
            for (std::size_t x = 0; x < cw; ++x) {
                // An empty frame counts as covering nothing, so the whole canvas takes the fill.
                const bool inside = fw > 0 && fh > 0 && y >= fy && y < fy + fh && x >= fx && x < fx + fw;
                if (!inside) std::memcpy(img.rgba.data() + (y * cw + x) * 4, fill, 4);
            }
    }
    return {};
}

constexpr std::string_view LIMIT_TEXT = "The image is too large to decode within the memory limit (512 MiB)";

}  // namespace

bool is_supported_image_path(const std::filesystem::path& path) {
    auto ext = extension_text(path);
    // Only the extension is checked; the content is checked when the file is decoded.
    return ext && format_for_extension(*ext) != ImageFormat::Unknown;
}

std::string status_path_label(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // The bare file name is used when it is non-empty and valid UTF-8. Otherwise the whole path is
    // shown, converted lossily.
    if (!name.empty() && is_valid_utf8(name)) return name;
    // The status line shows text: undecodable bytes of the path become U+FFFD.
    return lossy_utf8(path.string());
}

DecodeResult decode_image_bytes(std::span<const uint8_t> bytes, std::string_view extension) {
    DecodeResult r;
    std::string ext(extension);
    // The extension is lowered here too, since a caller may pass it in any case.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const ImageFormat f = format_for_extension(ext);
    if (f == ImageFormat::Unknown) {
        r.error = "The image format could not be determined";
        return r;
    }
    // Data that does not begin with the named format's magic is refused, even when some other
    // decoder could read it.
    if (!magic_matches(f, bytes)) {
        r.error = format_error(f, "the data is not of this format");
        return r;
    }
    // stb_image takes the data size as an int, which is why this bound exists.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) {
        r.error = format_error(f, "file too large");
        return r;
    }
    // The size comes from the named format's own header, before any decoder runs.
    std::optional<std::pair<uint32_t, uint32_t>> dims;
    if (f == ImageFormat::WebP) {
        int w = 0, h = 0;
        // WebP sizes come from the library's header parser; a size of zero or less leaves dims
        // empty.
        if (WebPGetInfo(bytes.data(), bytes.size(), &w, &h) && w > 0 && h > 0)
            dims = std::make_pair(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    } else {
        dims = header_size(f, bytes);
    }
    if (!dims || dims->first == 0 || dims->second == 0) {
        r.error = format_error(f, f == ImageFormat::WebP ? "invalid WebP header" : "truncated or invalid image header");
        return r;
    }
    if (!within_limit(dims->first, dims->second)) {
        r.error = std::string(LIMIT_TEXT);
        return r;
    }
    DecodedImage img;
    std::string why;
    // Within the limit, the pixels may still not fit in what memory is left: the load fails, and
    // the program goes on.
    try {
        switch (f) {
            case ImageFormat::WebP: why = decode_webp(bytes, img); break;
            case ImageFormat::Png: why = decode_png(bytes, img); break;
            case ImageFormat::Gif: why = decode_gif(bytes, img); break;
            case ImageFormat::Jpeg: why = decode_jpeg(bytes, dims->first, dims->second, img); break;
            case ImageFormat::Bmp:
                // A BMP whose rows end early is refused before stb_image runs.
                why = bmp_pixel_data_complete(bytes, dims->first, dims->second) ? decode_stb(bytes, img)
                                                                                : "the file ends inside its pixel data";
                break;
            case ImageFormat::Unknown: break;  // turned away above
        }
    } catch (const std::bad_alloc&) {
        img = DecodedImage{};
        why = OUT_OF_MEMORY_TEXT;
    }
    // Every decoder's output must match the size read from the header.
    if (why.empty() && (img.width != dims->first || img.height != dims->second))
        why = "corrupt or truncated image data";
    if (!why.empty()) {
        r.error = format_error(f, why);
        return r;
    }
    r.image = std::move(img);
    return r;
}

DecodeResult decode_image_file(const std::filesystem::path& path) {
    FileRead f = read_regular_file(path, IMAGE_FILE_LIMIT);
    if (!f.bytes) {
        DecodeResult r;
        r.error = file_read_error(f, IMAGE_FILE_LIMIT);
        return r;
    }
    auto ext = extension_text(path);
    const auto* data = reinterpret_cast<const uint8_t*>(f.bytes->data());
    // With no extension, the empty string leads to the "could not be determined" error.
    return decode_image_bytes(std::span<const uint8_t>(data, f.bytes->size()), ext ? *ext : std::string());
}

// ------------------------------------------------------------ auto-normalise

std::optional<AutoNormalizeSummary> auto_normalize_pre_render_colors(std::size_t width, std::size_t height,
                                                                      std::span<const uint8_t> rgba,
                                                                      PreRenderColorSettings& c) {
    // A NaN strength counts as 0, and any other value is clamped to 0..1. A strength of 0.001 or
    // less changes nothing and returns none.
    const float s = std::isnan(c.auto_normalize_strength) ? 0.0f : std::clamp(c.auto_normalize_strength, 0.0f, 1.0f);
    if (!(s > 0.001f)) return std::nullopt;

    std::size_t n_px = 0;
    // An overflowing pixel count saturates to SIZE_MAX; the length check in the loop still bounds
    // every read.
    if (__builtin_mul_overflow(width, height, &n_px)) n_px = SIZE_MAX;
    const std::size_t N = std::max<std::size_t>(n_px, 1);
    // Samples about a million pixels evenly: 4000 x 3000 = 12,000,000 gives step 12 and 1,000,000
    // visits, and anything under two million pixels is visited whole.
    const std::size_t step = std::max<std::size_t>(N / 1000000, 1);
    const std::size_t visits = N / step;

    std::array<uint64_t, 256> hist{};
    double sum_y = 0, sum_y2 = 0, sum_r = 0, sum_g = 0, sum_b = 0, sum_c = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < visits; ++k) {
        const std::size_t i = k * step;
        // The loop stops early when rgba holds fewer pixels than width * height.
        if (i * 4 + 4 > rgba.size()) break;
        const float r = rgba[i * 4] / 255.0f, g = rgba[i * 4 + 1] / 255.0f, b = rgba[i * 4 + 2] / 255.0f;
        // The luma uses the 0.299, 0.587 and 0.114 weights; the min keeps float rounding from
        // passing 1.
        const float y = std::min(0.299f * r + 0.587f * g + 0.114f * b, 1.0f);
        hist[std::min<long>(std::lround(255.0f * y), 255)] += 1;
        sum_y += y;
        sum_y2 += static_cast<double>(y) * y;
        sum_r += r;
        sum_g += g;
        sum_b += b;
        // A pixel's chroma is taken as its largest channel minus its smallest.
        sum_c += std::min(std::max({r, g, b}) - std::min({r, g, b}), 1.0f);
        ++n;
    }
    if (n == 0) return std::nullopt;

    const double inv = 1.0 / static_cast<double>(n);
    // Keeping the mean within 0.01..0.99 keeps the logarithm in gamma_t finite; the floor of 0.01
    // on stdev bounds contrast_t.
    const float mean = std::clamp(static_cast<float>(sum_y * inv), 0.01f, 0.99f);
    const float mean_y2 = static_cast<float>(sum_y2 * inv);
    const float stdev = std::clamp(std::sqrt(std::max(mean_y2 - mean * mean, 0.0f)), 0.01f, 0.5f);
    const float chroma = std::clamp(static_cast<float>(sum_c * inv), 0.0f, 1.0f);
    const float m_r = static_cast<float>(sum_r * inv), m_g = static_cast<float>(sum_g * inv),
                m_b = static_cast<float>(sum_b * inv);

    // low and high become the first bins whose running count reaches 1 % and 99 % of the samples.
    const double low_target = 0.01 * static_cast<double>(n), high_target = 0.99 * static_cast<double>(n);
    int low = -1, high = -1;
    uint64_t running = 0;
    for (int bin = 0; bin < 256; ++bin) {
        running += hist[bin];
        if (low < 0 && static_cast<double>(running) >= low_target) low = bin;
        if (high < 0 && static_cast<double>(running) >= high_target) high = bin;
    }
    if (low < 0) low = 0;
    if (high < 0) high = 255;
    // Each bound gets a margin of 0.02, with lo held to at most 0.5 and hi to at least 0.5; a low
    // bin of 20 gives 20 / 255 - 0.02 = 0.058.
    float lo = std::clamp(low / 255.0f - 0.02f, 0.0f, 0.5f);
    float hi = std::clamp(high / 255.0f + 0.02f, 0.5f, 1.0f);
    // A range narrower than 0.05 falls back to the full range, 0..1.
    if (hi <= lo + 0.05f) {
        lo = 0.0f;
        hi = 1.0f;
    }
    const float range = std::clamp(hi - lo, 0.0f, 1.0f);

    // The contrast target aims at a standard deviation of 0.23: a stdev of 0.115 asks for 2.0,
    // which is clamped to 1.6.
    const float contrast_t = std::clamp(0.23f / stdev, 0.7f, 1.6f);
    // The divisor is -ln 2, so the target is -log2(mean): a mean of 0.5 gives 1.0, and a mean of
    // 0.25 gives 2.0, which is clamped to 1.8.
    const float gamma_t = std::clamp(std::log(mean) / -0.6931472f, 0.6f, 1.8f);
    // A mean chroma of 0.22 gives 1.0; a grey image, with chroma 0, gives 1.176.
    const float saturation_t = std::clamp(1.0f + (0.22f - chroma) * 0.8f, 0.75f, 1.25f);
    const float clahe_t = range < 0.55f ? 0.35f : range < 0.7f ? 0.2f : 0.0f;
    const float temp_t = std::clamp((m_r - m_b) * 1.2f, -0.4f, 0.4f);
    const float tint_t = std::clamp((m_g - 0.5f * (m_r + m_b)) * 1.2f, -0.4f, 0.4f);

    // Moves a setting the fraction w of the way to its target, so a strength of 1 sets the target
    // outright.
    auto toward = [](float& v, float target, float w) { v = v + (target - v) * w; };
    toward(c.black_level, lo, s);
    toward(c.white_level, hi, s);
    toward(c.contrast, contrast_t, s);
    toward(c.gamma, gamma_t, s);
    toward(c.saturation, saturation_t, s);
    toward(c.clahe_strength, clahe_t, s);
    // White balance moves at half the strength of the other settings.
    const float wb = std::min(0.5f * s, 1.0f);
    toward(c.white_balance_temperature, temp_t, wb);
    toward(c.white_balance_tint, tint_t, wb);
    // Histogram equalisation is switched on or off outright rather than blended, and it is on only
    // for ranges below 0.5.
    c.histogram_equalization = range < 0.5f;
    return AutoNormalizeSummary{mean, stdev, range};
}

std::string auto_normalize_summary_text(const AutoNormalizeSummary& s) {
    char buf[128];
    // The three figures are printed to two decimals, which keeps the text well within the 128-byte
    // buffer.
    std::snprintf(buf, sizeof buf, "Auto-normalized source: mean %.2f, std %.2f, range %.2f", s.mean, s.std, s.range);
    return buf;
}

}  // namespace tazu
