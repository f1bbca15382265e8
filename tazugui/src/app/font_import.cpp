#include "app/font_import.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <memory>
#include <vector>

namespace tazu {

namespace {

constexpr std::size_t ADF_FONT_OFFSET = 193;
constexpr std::size_t XBIN_FONT_OFFSET_NO_PALETTE = 11, XBIN_FONT_OFFSET_WITH_PALETTE = 59;

FontBank bank_at(std::span<const uint8_t> bytes, std::size_t offset) {
    FontBank bank{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), FONT_BANK_BYTES, bank.begin());
    return bank;
}

bool has_adf_extension(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return ext == ".adf";
}

}  // namespace

std::variant<FontBank, std::string> parse_mode4_font(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes) {
    const std::string name = path.string();
    static constexpr uint8_t magic[5] = {'X', 'B', 'I', 'N', 0x1A};
    if (bytes.size() >= 5 && std::equal(magic, magic + 5, bytes.begin())) {
        if (bytes.size() <= 10) return name + " is too small to be a valid XBIN file.";
        const unsigned height = bytes[9];
        const uint8_t flags = bytes[10];
        if (height != 0 && height != 16)
            return name + " uses an " + std::to_string(height) +
                   "-scanline XBIN font. Mode 4 currently supports 8x16 fonts only.";
        if ((flags & 0x02) == 0) return name + " does not embed a custom XBIN font bank.";
        if ((flags & 0x10) != 0)
            return name + " contains a 512-character XBIN font. Mode 4 currently imports 256-character banks only.";
        const std::size_t offset = (flags & 0x01) ? XBIN_FONT_OFFSET_WITH_PALETTE : XBIN_FONT_OFFSET_NO_PALETTE;
        if (bytes.size() < offset + FONT_BANK_BYTES)
            return name + " ends before the embedded XBIN font bank is complete.";
        return bank_at(bytes, offset);
    }
    if (has_adf_extension(path)) {
        if (bytes.size() > ADF_FONT_OFFSET + FONT_BANK_BYTES - 1)
            return bank_at(bytes, ADF_FONT_OFFSET);
        return name + " is too small to be a valid ArtWorx ADF file.";
    }
    if (bytes.size() == FONT_BANK_BYTES) return bank_at(bytes, 0);
    return name + " is " + std::to_string(bytes.size()) +
           " bytes. Mode 4 accepts raw 8x16 / 4096-byte font banks, XBIN files with embedded 8x16 fonts, "
           "and ArtWorx ADF files.";
}

Mode4FontLoad load_mode4_font_file(const std::filesystem::path& path) {
    Mode4FontLoad result;
    std::vector<uint8_t> bytes;
    std::string read_error;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        read_error = std::strerror(errno);
    } else {
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                read_error = std::strerror(errno);
                break;
            }
            if (n == 0) break;
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
        ::close(fd);
    }
    if (!read_error.empty()) {
        result.status = "Failed to load Mode 4 font: Failed to read " + path.string() + ": " + read_error;
        return result;
    }
    auto parsed = parse_mode4_font(path, bytes);
    if (auto* message = std::get_if<std::string>(&parsed)) {
        result.status = "Failed to load Mode 4 font: " + *message;
        return result;
    }
    result.font = std::make_shared<const FontBank>(std::get<FontBank>(parsed));
    result.status = "Loaded Mode 4 font: " + path.string();
    return result;
}

}  // namespace tazu
