/*
 * Exercises parse_mode4_font, which takes a path and its bytes and returns either a 4096-byte
 * FontBank or an error text. Also covers load_mode4_font_file, which reads the file and turns that
 * result into a font pointer and a status line. Accepted inputs are raw 4096-byte banks, ArtWorx
 * ADF files chosen by extension, and XBIN files recognised by their magic whatever the extension.
 * The failure cases pin both the messages and the order in which the XBIN checks run.
 */
#include <gtest/gtest.h>

#include <random>

#include "app/font_import.hpp"
#include "export_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::testing;

// Byte i is i * 31 + seed modulo 256, so banks taken from offsets that differ by anything but a
// multiple of 256 do not match.
std::vector<uint8_t> patterned(std::size_t n, uint8_t seed = 0) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
    return v;
}

std::vector<uint8_t> xbin_file(uint8_t height, uint8_t flags, std::size_t total) {
    std::vector<uint8_t> v = patterned(total, 5);
    // Width 80 and height 25 are fixed, and only font height and flags vary. A file shorter than
    // 11 bytes keeps only the start of this header.
    const uint8_t header[11] = {'X', 'B', 'I', 'N', 0x1A, 80, 0, 25, 0, height, flags};
    for (std::size_t i = 0; i < 11 && i < total; ++i) v[i] = header[i];
    return v;
}

FontBank expect_bank(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
    auto r = parse_mode4_font(p, bytes);
    // Prints the parser's error text when it refuses.
    EXPECT_TRUE(std::holds_alternative<FontBank>(r)) << (std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "");
    return std::holds_alternative<FontBank>(r) ? std::get<FontBank>(r) : FontBank{};
}

// The caller must pass bytes at least offset + 4096 long.
bool bank_is(const FontBank& bank, const std::vector<uint8_t>& bytes, std::size_t offset) {
    return std::equal(bank.begin(), bank.end(), bytes.begin() + std::ptrdiff_t(offset));
}

TEST(Mode4FontParse, AcceptedSources) {
    const auto raw = patterned(4096);
    EXPECT_TRUE(bank_is(expect_bank("/f/a.fnt", raw), raw, 0));
    // An ADF file is 4289 bytes with the bank at 193, and the upper-case extension is accepted.
    const auto adf = patterned(4289, 9);
    EXPECT_TRUE(bank_is(expect_bank("/f/A.ADF", adf), adf, 193));
    // Flags 0x03 put a 48-byte palette before the font, which then starts at 59. With 0x02 the
    // font starts right after the header at 11, and a font height of 0 is accepted in that case.
    const auto with_palette = xbin_file(16, 0x03, 4155);
    EXPECT_TRUE(bank_is(expect_bank("/f/x.xb", with_palette), with_palette, 59));
    const auto no_palette = xbin_file(0, 0x02, 4107);
    EXPECT_TRUE(bank_is(expect_bank("/f/x.xb", no_palette), no_palette, 11));
    // The magic wins over the extension, "adf" included.
    const auto magic = xbin_file(16, 0x02, 4400);
    // With flags 0x02 and 4400 bytes, trailing bytes past the bank are allowed.
    EXPECT_TRUE(bank_is(expect_bank("/f/odd.adf", magic), magic, 11));
}

TEST(Mode4FontParse, FailureMessagesInOrder) {
    const std::string sizes =
        " bytes. Mode 4 accepts raw 8x16 / 4096-byte font banks, XBIN files with embedded 8x16 fonts, and ArtWorx "
        "ADF files.";
    std::mt19937 rng(7);
    std::vector<uint8_t> random_bytes(5000);
    for (auto& b : random_bytes) b = uint8_t(rng());
    // A first byte of 'Q' rules out the XBIN magic.
    random_bytes[0] = 'Q';
    struct Case {
        const char* what;
        std::string path;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // Sizes other than 4096 fall through to the generic message. XBIN needs its full 11-byte
    // header, then height 16, then the font flag 0x02, then no 512-character flag 0x10, then
    // enough bytes for the bank (4155 with a palette, 4107 without). ADF, chosen by a
    // case-insensitive extension, needs 4289 bytes. "XBIN!" lacks 0x1A and is treated as raw.
    const std::vector<Case> cases = {
        {"empty", "/f/e.fnt", {}, "/f/e.fnt is 0" + sizes},
        {"4095", "/f/a.fnt", patterned(4095), "/f/a.fnt is 4095" + sizes},
        {"4097", "/f/a.fnt", patterned(4097), "/f/a.fnt is 4097" + sizes},
        {"random", "/f/r.bin", random_bytes, "/f/r.bin is 5000" + sizes},
        {"magic only", "/f/x.xb", xbin_file(16, 0x03, 5), "/f/x.xb is too small to be a valid XBIN file."},
        {"ten bytes", "/f/x.xb", xbin_file(16, 0x03, 10), "/f/x.xb is too small to be a valid XBIN file."},
        {"height 8", "/f/x.xb", xbin_file(8, 0x03, 5000),
         "/f/x.xb uses an 8-scanline XBIN font. Mode 4 currently supports 8x16 fonts only."},
        // Height is checked before the flags.
        {"height 14 no font", "/f/x.xb", xbin_file(14, 0x00, 20),
         "/f/x.xb uses an 14-scanline XBIN font. Mode 4 currently supports 8x16 fonts only."},
        {"font flag missing", "/f/x.xb", xbin_file(16, 0x01, 5000), "/f/x.xb does not embed a custom XBIN font bank."},
        {"512 characters", "/f/x.xb", xbin_file(16, 0x13, 9000),
         "/f/x.xb contains a 512-character XBIN font. Mode 4 currently imports 256-character banks only."},
        {"truncated with palette", "/f/x.xb", xbin_file(16, 0x03, 4154),
         "/f/x.xb ends before the embedded XBIN font bank is complete."},
        {"truncated no palette", "/f/x.xb", xbin_file(16, 0x02, 4106),
         "/f/x.xb ends before the embedded XBIN font bank is complete."},
        {"adf 4288", "/f/a.adf", patterned(4288), "/f/a.adf is too small to be a valid ArtWorx ADF file."},
        {"adf empty", "/f/a.Adf", {}, "/f/a.Adf is too small to be a valid ArtWorx ADF file."},
        // A nearly-magic file is not XBIN.
        {"magic without 1A", "/f/x.xb", bytes_of("XBIN!"), "/f/x.xb is 5" + sizes},
    };
    for (const Case& c : cases) {
        auto r = parse_mode4_font(c.path, c.bytes);
        // ASSERT stops at the first case that parses, because std::get would throw on it.
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.what;
        EXPECT_EQ(std::get<std::string>(r), c.message) << c.what;
    }
}

TEST(Mode4FontLoad, ReadsTheFileAndReportsFailures) {
    TempDir dir("font");
    const auto raw = patterned(4096, 3);
    write_bytes(dir / "good.fnt", raw);
    write_bytes(dir / "bad.fnt", patterned(4097));

    // A good load keeps the parsed bank and reports the path.
    const Mode4FontLoad good = load_mode4_font_file(dir / "good.fnt");
    ASSERT_NE(good.font, nullptr);
    EXPECT_TRUE(std::equal(good.font->begin(), good.font->end(), raw.begin()));
    EXPECT_EQ(good.status, "Loaded Mode 4 font: " + (dir / "good.fnt").string());

    const Mode4FontLoad bad = load_mode4_font_file(dir / "bad.fnt");
    EXPECT_EQ(bad.font, nullptr);
    // A parser refusal is reported after the load-failure prefix.
    EXPECT_EQ(bad.status, "Failed to load Mode 4 font: " + (dir / "bad.fnt").string() +
                              " is 4097 bytes. Mode 4 accepts raw 8x16 / 4096-byte font banks, XBIN files with "
                              "embedded 8x16 fonts, and ArtWorx ADF files.");

    const Mode4FontLoad missing = load_mode4_font_file(dir / "missing.fnt");
    EXPECT_EQ(missing.font, nullptr);
    // Read failures carry the system's error text, here for a missing file and for a directory.
    EXPECT_EQ(missing.status,
              "Failed to load Mode 4 font: Failed to read " + (dir / "missing.fnt").string() + ": No such file or directory");

    const Mode4FontLoad folder = load_mode4_font_file(dir.path);
    EXPECT_EQ(folder.font, nullptr);
    EXPECT_EQ(folder.status, "Failed to load Mode 4 font: Failed to read " + dir.path.string() + ": Is a directory");
}

}  // namespace
}  // namespace tazu
