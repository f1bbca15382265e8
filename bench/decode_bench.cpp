// Source decoding: the loader's decoders against stb_image on the sample photos,
// paired per photo in one run (each row decodes the same bytes from memory to an
// RGBA buffer, on one thread; run with --benchmark_repetitions and read "_min"). Counters give each row's pixel difference from stb_image:
// max_diff (largest channel difference), mean_diff, diff_pct (channels that differ).
// A 5644 x 5644 PNG (retina.jpg upscaled, written with libpng's defaults) is made
// once in the temporary folder. Before the timings, a table compares the JPEG
// settings with libjpeg-turbo's float IDCT.
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <spng.h>
#include <stb/stb_image.h>

#include "app/image_loading.hpp"
#include "bench_main.hpp"

namespace {

using Pixels = std::vector<uint8_t>;
// All sample files are read from this folder. A file missing there reads as an empty string, and
// every decoder rejects that.
const std::filesystem::path SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data";

// Reads a whole file as bytes. If the file cannot be opened, the stream yields nothing and the
// result is an empty string.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Views the string's characters as bytes for the C decoder APIs. The pointer is valid only while
// the string lives unchanged.
const uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// stb_image as the loader used it: decode, then copy into the loader's buffer.
Pixels decode_stb(const std::string& file) {
    int w = 0, h = 0, n = 0;
    // stb_image takes the length as int and is asked for 4 channels. A failed decode returns an
    // empty buffer, which difference() scores as a total mismatch.
    stbi_uc* px = stbi_load_from_memory(bytes_of(file), static_cast<int>(file.size()), &w, &h, &n, 4);
    if (px == nullptr) return {};
    Pixels out(px, px + std::size_t(w) * h * 4);
    stbi_image_free(px);
    return out;
}

// The loader's own path for the extension.
Pixels decode_loader(const std::string& file, const char* ext) {
    // An empty result stands for a failed decode. The pixels are moved out of the result rather
    // than copied.
    tazu::DecodeResult r = tazu::decode_image_bytes(std::span<const uint8_t>(bytes_of(file), file.size()), ext);
    return r.image ? std::move(r.image->rgba) : Pixels{};
}

// libjpeg-turbo with a chosen IDCT and upsampling (valid files only).
Pixels decode_jpeg_with(const std::string& file, J_DCT_METHOD dct, bool fancy) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    // With libjpeg's standard error manager a fatal error exits the process, which is why only
    // valid files may be passed in.
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, bytes_of(file), file.size());
    jpeg_read_header(&c, TRUE);
    // JCS_EXT_RGBA is libjpeg-turbo's four-byte output with opaque alpha, matching the layout of
    // the other decoders.
    c.out_color_space = JCS_EXT_RGBA;
    c.dct_method = dct;
    c.do_fancy_upsampling = fancy ? TRUE : FALSE;
    jpeg_start_decompress(&c);
    Pixels out(std::size_t(c.output_width) * c.output_height * 4);
    // Reads one scanline per call. jpeg_read_scanlines advances output_scanline, so the row
    // pointer moves down the buffer.
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.data() + std::size_t(c.output_scanline) * c.output_width * 4;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    return out;
}

Pixels decode_spng(const std::string& file) {
    spng_ctx* ctx = spng_ctx_new(0);
    Pixels out;
    std::size_t size = 0;
    if (spng_set_png_buffer(ctx, file.data(), file.size()) == 0 &&
        spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
        out.resize(size);
        // SPNG_DECODE_TRNS applies the tRNS chunk to alpha, as stb_image does. On failure the
        // buffer is cleared so the row counts as a mismatch.
        if (spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0) out.clear();
    }
    spng_ctx_free(ctx);
    return out;
}

// libpng's row API with the transforms that give stb_image's RGBA (no gamma).
struct PngReader {
    // The bytes being read and the offset of the next unread byte.
    const std::string* file;
    std::size_t at = 0;
};
// libpng's read callback copies n bytes from the current offset. png_error does not return: it
// jumps back to the setjmp in decode_libpng_into.
void png_read_memory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    if (r->at + n > r->file->size()) png_error(png, "read past the end");
    std::copy_n(r->file->data() + r->at, n, reinterpret_cast<char*>(out));
    r->at += n;
}
// Warning handler that discards every warning.
void png_quiet(png_structp, png_const_charp) {}
bool decode_libpng_into(const std::string& file, Pixels& out) {
    // Sample files with odd colour profiles draw warnings; the pixels are unaffected.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet);
    png_infop info = png_create_info_struct(png);
    PngReader reader{&file};
    // libpng's errors land here after png_error. Both structures are freed and false is returned,
    // and decode_libpng then clears the partly written buffer.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, png_read_memory);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // Together these transforms give 8-bit RGBA for every colour type. Palette and low-depth grey
    // are expanded, 16-bit samples are reduced to 8, grey becomes RGB, and opaque alpha is added
    // where none exists.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // For interlaced images every pass must read every row. Later passes fill in the pixels of the
    // same row buffer. A non-interlaced image has 1 pass.
    const int passes = png_set_interlace_handling(png);
    // Must come after the transform calls so that libpng applies them before rows are read.
    png_read_update_info(png, info);
    out.resize(std::size_t(w) * h * 4);
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out.data() + std::size_t(y) * w * 4, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}
Pixels decode_libpng(const std::string& file) {
    Pixels out;
    if (!decode_libpng_into(file, out)) out.clear();
    return out;
}

// The largest channel difference, the mean difference per channel, and the percentage of channels
// that differ.
struct Difference {
    int max = 0;
    double mean = 0, pct = 0;
};
Difference difference(const Pixels& a, const Pixels& b) {
    Difference d;
    // The sentinel values cannot come from real bytes, where the maximum is 255. They mark a
    // failed or wrongly sized decode in the counters.
    if (a.size() != b.size() || a.empty()) return {999, 999, 100};
    std::size_t differ = 0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Alpha bytes are compared as well. For example, bytes 200 and 197 give e = 3.
        const int e = std::abs(int(a[i]) - int(b[i]));
        d.max = std::max(d.max, e);
        sum += e;
        differ += e != 0;
    }
    d.mean = sum / double(a.size());
    // For example, 25 differing channels out of 1000 give 2.5.
    d.pct = 100.0 * double(differ) / double(a.size());
    return d;
}

// retina.jpg upscaled bilinearly to 5644 x 5644 RGB, written by libpng with its defaults.
std::filesystem::path big_png() {
    // The file is kept in the temporary folder across runs. If it already exists, it is reused as
    // it is.
    const auto path = std::filesystem::temp_directory_path() / "tazu_decode_bench_5644.png";
    if (std::filesystem::exists(path)) return path;
    const std::string jpeg = read_all(SKIMAGE / "retina.jpg");
    int sw = 0, sh = 0, n = 0;
    stbi_uc* src = stbi_load_from_memory(bytes_of(jpeg), int(jpeg.size()), &sw, &sh, &n, 3);
    if (src == nullptr) return {};
    const int size = 5644;
    std::vector<uint8_t> rgb(std::size_t(size) * size * 3);
    for (int y = 0; y < size; ++y) {
        // Maps output pixel centres onto source pixel centres. For a 512-row source, y = 100 gives
        // 100.5 * 512 / 5644 - 0.5 ≈ 8.617, so y0 = 8, y1 = 9 and ty ≈ 0.617. Near the edges the
        // coordinates are clamped.
        const float fy = std::max(0.0f, (y + 0.5f) * sh / size - 0.5f);
        const int y0 = std::min(int(fy), sh - 1), y1 = std::min(y0 + 1, sh - 1);
        const float ty = fy - y0;
        for (int x = 0; x < size; ++x) {
            const float fx = std::max(0.0f, (x + 0.5f) * sw / size - 0.5f);
            const int x0 = std::min(int(fx), sw - 1), x1 = std::min(x0 + 1, sw - 1);
            const float tx = fx - x0;
            for (int c = 0; c < 3; ++c) {
                const auto at = [&](int xx, int yy) { return float(src[(std::size_t(yy) * sw + xx) * 3 + c]); };
                const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * tx;
                const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * tx;
                // The value is interpolated between source bytes, so after rounding it stays
                // within 0..255.
                rgb[(std::size_t(y) * size + x) * 3 + c] = uint8_t(std::lround(top + (bottom - top) * ty));
            }
        }
    }
    stbi_image_free(src);
    // The image is written under a .part name and renamed at the end. An interrupted write then
    // never leaves a truncated file for the exists check to reuse.
    const auto partial = path.string() + ".part";
    FILE* f = std::fopen(partial.c_str(), "wb");
    if (f == nullptr) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // On a libpng write error the function returns an empty path, and main then leaves the big PNG
    // out.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return {};
    }
    png_init_io(png, f);
    // 8-bit RGB with no interlacing and libpng's default compression and filtering.
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < size; ++y) png_write_row(png, rgb.data() + std::size_t(y) * size * 3);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::filesystem::rename(partial, path);
    return path;
}

using Decoder = Pixels (*)(const std::string&);

// Decodes once, untimed, to work out the pixel difference from the reference. The lambda captures
// its own copy of the file bytes, the decoder and that difference.
void register_row(const std::string& name, const std::string& file, Decoder decoder, const Pixels& reference) {
    const Difference d = difference(decoder(file), reference);
    benchmark::RegisterBenchmark(name.c_str(), [file, decoder, d](benchmark::State& state) {
        // The timed loop includes the allocation of each decoded buffer.
        for (auto _ : state) benchmark::DoNotOptimize(decoder(file));
        state.counters["max_diff"] = d.max;
        state.counters["mean_diff"] = d.mean;
        state.counters["diff_pct"] = d.pct;
    })
        ->Unit(benchmark::kMillisecond)
        // On a shared machine the fastest repetition is the steadiest figure.
        ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

// Adapters that fit the loader to the Decoder signature by fixing the extension.
Pixels loader_jpeg(const std::string& f) { return decode_loader(f, "jpg"); }
Pixels loader_png(const std::string& f) { return decode_loader(f, "png"); }

const char* const JPEGS[] = {"retina.jpg", "rocket.jpg", "hubble_deep_field.jpg"};
const char* const PNGS[] = {"astronaut.png", "coffee.png", "chelsea.png", "motorcycle_left.png",
                            "logo.png", "camera.png", "page.png"};

// How far each decoder's JPEG pixels lie from the float IDCT with smooth upsampling.
void print_jpeg_settings_table() {
    std::printf("JPEG pixels against libjpeg-turbo's float IDCT with smooth upsampling (max / mean / %% differing):\n");
    for (const char* name : JPEGS) {
        const std::string file = read_all(SKIMAGE / name);
        // The float IDCT with smooth upsampling is the baseline that every row of the table is
        // measured against.
        const Pixels exact = decode_jpeg_with(file, JDCT_FLOAT, true);
        const std::pair<const char*, Pixels> rows[] = {
            {"stb_image", decode_stb(file)},
            {"islow + fancy (loader)", decode_jpeg_with(file, JDCT_ISLOW, true)},
            {"islow, no fancy", decode_jpeg_with(file, JDCT_ISLOW, false)},
            {"ifast + fancy", decode_jpeg_with(file, JDCT_IFAST, true)},
        };
        for (const auto& [what, px] : rows) {
            const Difference d = difference(px, exact);
            // %% prints a literal percent sign. The columns are photo, decoder setting, max, mean
            // and percent differing.
            std::printf("  %-22s %-24s %3d  %.4f  %6.2f%%\n", name, what, d.max, d.mean, d.pct);
        }
    }
    // Flushed so the table appears before Google Benchmark's own output.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    tazu::tune_process_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The table is printed after flag parsing, so an unrecognised flag exits first.
    print_jpeg_settings_table();
    for (const char* name : JPEGS) {
        const std::string file = read_all(SKIMAGE / name);
        // stb_image is the reference, so the stb_image rows always show zero difference.
        const Pixels reference = decode_stb(file);
        register_row(std::string("jpeg/") + name + "/stb_image", file, decode_stb, reference);
        register_row(std::string("jpeg/") + name + "/libjpeg-turbo (loader)", file, loader_jpeg, reference);
    }
    std::vector<std::pair<std::string, std::string>> pngs;
    for (const char* name : PNGS) pngs.emplace_back(name, read_all(SKIMAGE / name));
    // The big PNG is added only when big_png produced a path.
    if (const auto big = big_png(); !big.empty()) pngs.emplace_back("5644x5644.png", read_all(big));
    for (const auto& [name, file] : pngs) {
        const Pixels reference = decode_stb(file);
        register_row("png/" + name + "/stb_image", file, decode_stb, reference);
        register_row("png/" + name + "/libspng", file, decode_spng, reference);
        register_row("png/" + name + "/libpng", file, decode_libpng, reference);
        register_row("png/" + name + "/loader", file, loader_png, reference);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
