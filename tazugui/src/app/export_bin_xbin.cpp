/*
 * Encodes a preview grid as BIN, which is pairs of code and attribute bytes, or as XBIN, which is
 * a header, a 16-colour palette, a font and then the same pairs, and writes either through
 * write_file_replacing. For a colour depth of 2 or more, reduce_ansi256_palette gives the 16 most
 * used palette indices their own slots and maps the rest to the nearest slot colour. encode_xbin
 * then builds each attribute from those slots. Otherwise the standard VGA colours are used with
 * the cells' own indices. The non-blink flag is set whenever a background needs slot 8 or higher.
 */
#include "app/export_bin_xbin.hpp"

#include <algorithm>
#include <limits>

#include "app/atomic_write.hpp"
#include "app/raster.hpp"

namespace tazu {

namespace {

// A code of 0 is written as a space (32).
uint8_t stored_code(uint8_t code) { return code == 0 ? 32 : code; }

float weighted_distance(const Rgb8& a, const Rgb8& b) {
    // Squared RGB differences weighted 0.3, 0.59 and 0.11. The square root is skipped because the
    // values are only compared with each other.
    const float dr = float(a[0]) - float(b[0]), dg = float(a[1]) - float(b[1]), db = float(a[2]) - float(b[2]);
    return 0.3f * dr * dr + 0.59f * dg * dg + 0.11f * db * db;
}

}  // namespace

uint8_t dos_attr_from_preview_cell(uint8_t fg_index, uint8_t bg_index) noexcept {
    // Example: foreground 12 on background 1 gives 0x1C. Bits above 15 are dropped, so index 200
    // acts as 8.
    return static_cast<uint8_t>(((bg_index & 15) << 4) | (fg_index & 15));
}

ReducedPalette reduce_ansi256_palette(const std::vector<PreviewCell>& cells) {
    std::unordered_map<uint8_t, uint64_t> counts;
    std::unordered_map<uint8_t, Rgb8> first_color;
    for (const PreviewCell& cell : cells) {
        // Foregrounds count twice, so a foreground colour beats an equally frequent background for
        // a slot. Each index keeps the RGB of the first cell that uses it.
        counts[cell.fg_index] += 2;
        first_color.try_emplace(cell.fg_index, unpack_rgb(cell.fg));
        counts[cell.bg_index] += 1;
        first_color.try_emplace(cell.bg_index, unpack_rgb(cell.bg));
    }
    std::vector<std::pair<uint8_t, uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        // Ties go to the lower index, so the order does not depend on the hash maps' iteration
        // order.
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });

    ReducedPalette out;
    std::array<uint8_t, 16> slot_index{};
    const std::size_t used = std::min<std::size_t>(ranked.size(), 16);
    for (std::size_t k = 0; k < used; ++k) {
        slot_index[k] = ranked[k].first;
        out.colors[k] = first_color[ranked[k].first];
    }
    // Unused slots take the VGA colour of the same number.
    for (std::size_t k = used; k < 16; ++k) {
        slot_index[k] = static_cast<uint8_t>(k);
        out.colors[k] = VGA16_RGB[k];
    }
    // A filler slot whose number equals a used index replaces that entry; both hold the same colour.
    for (std::size_t k = 0; k < 16; ++k) out.slot_of_index[slot_index[k]] = static_cast<uint8_t>(k);

    // The remaining indices, in rank order, go to the nearest slot colour. Only a strictly smaller
    // distance replaces the best, so ties keep the lower slot.
    for (std::size_t i = used; i < ranked.size(); ++i) {
        const Rgb8& want = first_color[ranked[i].first];
        std::size_t best = 0;
        float best_d = weighted_distance(want, out.colors[0]);
        for (std::size_t k = 1; k < 16; ++k) {
            const float d = weighted_distance(want, out.colors[k]);
            if (d < best_d) {
                best_d = d;
                best = k;
            }
        }
        out.slot_of_index[ranked[i].first] = static_cast<uint8_t>(best);
    }
    return out;
}

std::vector<uint8_t> encode_bin(const PreviewGrid& grid) {
    std::vector<uint8_t> out;
    // There is no header; two bytes per cell in grid.cells order, so 80x25 gives 4000 bytes.
    out.reserve(grid.cells.size() * 2);
    for (const PreviewCell& cell : grid.cells) {
        out.push_back(stored_code(cell.code));
        out.push_back(dos_attr_from_preview_cell(cell.fg_index, cell.bg_index));
    }
    return out;
}

std::variant<std::vector<uint8_t>, std::string> encode_xbin(const PreviewGrid& grid, uint8_t color_depth) {
    // The header has 16 bits per dimension; a larger grid would be read back as a different picture.
    constexpr std::size_t max_dim = std::numeric_limits<uint16_t>::max();
    if (grid.columns > max_dim || grid.rows > max_dim)
        return std::string("XBIN stores at most 65535 columns and 65535 rows");

    std::array<Rgb8, 16> palette{};
    std::vector<uint8_t> attrs;
    attrs.reserve(grid.cells.size());
    bool non_blink = false;
    if (color_depth >= 2) {
        const ReducedPalette reduced = reduce_ansi256_palette(grid.cells);
        palette = reduced.colors;
        for (const PreviewCell& cell : grid.cells) {
            // Every foreground and background index in the cells was counted during the reduction,
            // so each one has a slot.
            const uint8_t a = static_cast<uint8_t>(reduced.slot_of_index.at(cell.fg_index) |
                                                   (reduced.slot_of_index.at(cell.bg_index) << 4));
            // Bit 7 means a background in slots 8..15, which is only shown as a bright colour when
            // non-blink is set.
            non_blink = non_blink || (a & 0x80) != 0;
            attrs.push_back(a);
        }
    } else {
        palette = VGA16_RGB;
        for (const PreviewCell& cell : grid.cells) {
            non_blink = non_blink || cell.bg_index >= 8;
            attrs.push_back(static_cast<uint8_t>((cell.bg_index << 4) | (cell.fg_index & 15)));
        }
    }

    std::vector<uint8_t> out;
    out.reserve(XBIN_HEADER_BYTES + XBIN_PALETTE_BYTES + FONT_BANK_BYTES + 2 * grid.cells.size());
    for (char ch : {'X', 'B', 'I', 'N'}) out.push_back(static_cast<uint8_t>(ch));
    // The 0x1A after "XBIN" belongs to the XBIN signature; width and height follow as 16-bit
    // little-endian values.
    out.push_back(0x1A);
    const auto put16 = [&](std::size_t v) {
        out.push_back(static_cast<uint8_t>(v & 0xFF));
        out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    put16(grid.columns);
    put16(grid.rows);
    // The font height is 16 lines.
    out.push_back(16);
    out.push_back(static_cast<uint8_t>(XBIN_FLAG_PALETTE | XBIN_FLAG_FONT | (non_blink ? XBIN_FLAG_NONBLINK : 0)));
    for (const Rgb8& c : palette) {
        // 8-bit channels become 6-bit VGA values, so 255 becomes 63.
        for (uint8_t channel : c) out.push_back(channel >> 2);
    }
    // The font flag is always set, so the grid's font bank is always embedded.
    const FontBank& font = grid_font(grid);
    out.insert(out.end(), font.begin(), font.end());
    for (std::size_t i = 0; i < grid.cells.size(); ++i) {
        out.push_back(stored_code(grid.cells[i].code));
        out.push_back(attrs[i]);
    }
    return out;
}

std::optional<std::string> write_bin(const std::filesystem::path& path, const PreviewGrid& grid) {
    return write_file_replacing(path, encode_bin(grid));
}

std::optional<std::string> write_xbin(const std::filesystem::path& path, const PreviewGrid& grid,
                                      uint8_t color_depth) {
    auto encoded = encode_xbin(grid, color_depth);
    if (auto* error = std::get_if<std::string>(&encoded)) return *error;
    return write_file_replacing(path, std::get<std::vector<uint8_t>>(encoded));
}

std::string xbin_saved_status(const PreviewGrid& grid, uint8_t color_depth, const std::filesystem::path& path) {
    // The custom-font message takes priority over the palette note.
    if (grid.uses_xbin_font) return "Saved XBIN with custom font: " + path.string();
    if (color_depth == 2)
        return "Saved XBIN: " + path.string() + " (ANSI-256 reduced to a custom 16-color palette)";
    return "Saved XBIN: " + path.string();
}

}  // namespace tazu
