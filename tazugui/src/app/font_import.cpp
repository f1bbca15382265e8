/*
 * Extracts a Mode 4 font bank of FONT_BANK_BYTES from the first bytes of a file.
 * load_mode4_font_file reads only a head of MODE4_FONT_HEAD_BYTES, together with the file's real
 * size. parse_mode4_font then picks the source by content, then by extension, then by size: XBIN
 * magic first, then an ".adf" name, else a file exactly one bank long. Every bank is taken only
 * after both the file size and the head length are checked to hold it, so a short head is never
 * read past its end.
 */
#include "app/font_import.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "app/file_read.hpp"

namespace tazu {

namespace {

// An ADF bank starts at byte 193. An XBIN bank follows the 11-byte header, or, when the palette
// flag is set, the header and its 48-byte palette (11 + 48 = 59).
constexpr std::size_t ADF_FONT_OFFSET = 193;
constexpr std::size_t XBIN_FONT_OFFSET_NO_PALETTE = 11, XBIN_FONT_OFFSET_WITH_PALETTE = 59;

// Precondition: offset + FONT_BANK_BYTES must not exceed bytes.size(). No check is made here;
// callers test has_bank first.
FontBank bank_at(std::span<const uint8_t> bytes, std::size_t offset) {
    FontBank bank{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), FONT_BANK_BYTES, bank.begin());
    return bank;
}

bool has_adf_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The comparison ignores case, so ".ADF" matches too. The cast to unsigned char keeps tolower
    // defined for bytes above 127.
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".adf";
}

}  // namespace

std::variant<FontBank, std::string> parse_mode4_font(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes) {
    // With the whole file in memory, its size is simply the span's length.
    return parse_mode4_font(path, bytes, bytes.size());
}

std::variant<FontBank, std::string> parse_mode4_font(const std::filesystem::path& path,
                                                     std::span<const uint8_t> head, uint64_t size) {
    const std::string name = path.string();
    // The sizes in the messages are the file's; a bank is taken only when the head holds it.
    auto has_bank = [&](std::size_t offset) {
        // The file-size test keeps the messages consistent with the file's size, and the head test
        // keeps the copy within the bytes actually read.
        return size >= offset + FONT_BANK_BYTES && head.size() >= offset + FONT_BANK_BYTES;
    };
    static constexpr uint8_t magic[5] = {'X', 'B', 'I', 'N', 0x1A};
    // The magic check comes before the extension check, so a file named ".adf" that begins with
    // the XBIN magic is parsed as XBIN.
    if (size >= 5 && head.size() >= 5 && std::equal(magic, magic + 5, head.begin())) {
        // Bytes 9 (font height) and 10 (flags) must both be present before they are read.
        if (size <= 10 || head.size() <= 10) return name + " is too small to be a valid XBIN file.";
        const unsigned height = head[9];
        const uint8_t flags = head[10];
        // A height of 0 is accepted alongside 16; any other scanline count is refused, with the
        // height given in the message.
        if (height != 0 && height != 16)
            return name + " uses an " + std::to_string(height) +
                   "-scanline XBIN font. Mode 4 currently supports 8x16 fonts only.";
        // The flag bits are those of XBIN_FLAG_FONT (0x02), XBIN_FLAG_512 (0x10) and
        // XBIN_FLAG_PALETTE (0x01).
        if ((flags & 0x02) == 0) return name + " does not embed a custom XBIN font bank.";
        if ((flags & 0x10) != 0)
            return name + " contains a 512-character XBIN font. Mode 4 currently imports 256-character banks only.";
        const std::size_t offset = (flags & 0x01) ? XBIN_FONT_OFFSET_WITH_PALETTE : XBIN_FONT_OFFSET_NO_PALETTE;
        if (!has_bank(offset)) return name + " ends before the embedded XBIN font bank is complete.";
        return bank_at(head, offset);
    }
    if (has_adf_extension(path)) {
        // The bank runs from byte 193 to 193 + FONT_BANK_BYTES - 1, so the file needs at least 193
        // + FONT_BANK_BYTES bytes: with MODE4_FONT_HEAD_BYTES of 4289, a 4289-byte file passes and
        // a 4288-byte one fails.
        if (size > ADF_FONT_OFFSET + FONT_BANK_BYTES - 1 && has_bank(ADF_FONT_OFFSET))
            return bank_at(head, ADF_FONT_OFFSET);
        return name + " is too small to be a valid ArtWorx ADF file.";
    }
    // A raw bank must be exactly one bank long; any other size falls through to the message, which
    // gives the file's size.
    if (size == FONT_BANK_BYTES && has_bank(0)) return bank_at(head, 0);
    return name + " is " + std::to_string(size) +
           " bytes. Mode 4 accepts raw 8x16 / 4096-byte font banks, XBIN files with embedded 8x16 fonts, "
           "and ArtWorx ADF files.";
}

Mode4FontLoad load_mode4_font_file(const std::filesystem::path& path) {
    Mode4FontLoad result;
    // Every accepted source has its bank within the first bytes; the rest of the file (the
    // artwork of an XBIN or ADF file, however large) is never read.
    const FileRead read = read_regular_file_head(path, MODE4_FONT_HEAD_BYTES);
    if (!read.bytes) {
        result.status = "Failed to load Mode 4 font: Failed to read " + path.string() + ": " +
                        file_read_error(read, MODE4_FONT_HEAD_BYTES, false);
        return result;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(read.bytes->data());
    auto parsed = parse_mode4_font(path, std::span<const uint8_t>(data, read.bytes->size()), read.file_size);
    if (auto* message = std::get_if<std::string>(&parsed)) {
        result.status = "Failed to load Mode 4 font: " + *message;
        return result;
    }
    // The parsed bank is copied into a new shared, immutable bank, which the caller takes as the
    // loaded font.
    result.font = std::make_shared<const FontBank>(std::get<FontBank>(parsed));
    result.status = "Loaded Mode 4 font: " + path.string();
    return result;
}

}  // namespace tazu
