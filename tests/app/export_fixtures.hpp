// Small grids and file helpers shared by the export tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "settings/enums.hpp"
#include "settings/palette.hpp"
#include "engine/fonts.hpp"
#include "settings/preview_grid.hpp"

namespace tazu::testing {

// Red in the low byte, then green, then blue, with an opaque 0xFF alpha in the top byte, so
// rgba(1,2,3) is 0xFF030201.
inline PackedColor rgba(uint8_t r, uint8_t g, uint8_t b) { return r | (g << 8) | (b << 16) | 0xFF000000u; }

// The index is masked to 0..15, so 0x1C gives colour 12.
inline PackedColor vga_color(uint8_t index) { return vga16_palette()[index & 15].rgba; }

// The colours come from the masked indices, while the raw indices are stored as given.
inline PreviewCell cell16(uint8_t code, uint8_t fg, uint8_t bg) {
    return {vga_color(fg), vga_color(bg), code, fg, bg};
}

// A grid of `columns` x `rows` cells, all with the same code and colours.
inline PreviewGrid uniform_grid(std::size_t columns, std::size_t rows, PreviewCell cell) {
    PreviewGrid g;
    g.columns = columns;
    g.rows = rows;
    // Zero columns or zero rows give an empty cell list.
    g.cells.assign(columns * rows, cell);
    return g;
}

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    // Opens with truncation, and write errors are not reported.
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// A fresh folder under the build tree, removed with the object.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& tag) {
        static int counter = 0;
        // The process id and a per-process counter keep apart the folders of parallel runs and of
        // several TempDirs with the same tag. remove_all clears a leftover folder of the same
        // name.
        path = std::filesystem::path(TAZU_BINARY_DIR) / "test_tmp" /
               (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

}  // namespace tazu::testing
