// Long randomised runs over the readers of outside files: damaged images,
// damaged profile text and damaged font files never crash and always give a
// consistent result or an error text. Bounded and seeded, so runs repeat.
#include <gtest/gtest.h>

#include <random>

#include <webp/encode.h>

#include "app/font_import.hpp"
#include "app/image_loading.hpp"
#include "app/persist.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;

// Applies 1 to 8 random edits: replace a byte, truncate, insert, delete a run of 1 to 16 bytes, or
// flip one bit. Edits stop early once the string is empty. The caller's generator advances with
// every call, so a fixed seed gives the same series of damaged inputs on each run.
std::string mutate(std::string s, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 4);
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % s.size();
        switch (op(rng)) {
            case 0: s[at] = static_cast<char>(rng()); break;                 // replace a byte
            case 1: s.resize(at); break;                                     // truncate
            case 2: s.insert(at, 1, static_cast<char>(rng())); break;         // insert
            // erase stops at the end of the string when the run reaches past it.
            case 3: s.erase(at, 1 + rng() % 16); break;                       // delete a run
            case 4: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;  // flip a bit
        }
    }
    return s;
}

// A 12x7 lossy WebP at quality 80, whose bytes are i * 37 truncated. It gives a lossy seed
// alongside the lossless one in the loading tests.
std::string small_webp() {
    std::vector<uint8_t> px(12 * 7 * 4, 0);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 37);
    uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeRGBA(px.data(), 12, 7, 12 * 4, 80.0f, &out);
    std::string s(reinterpret_cast<char*>(out), n);
    WebPFree(out);
    return s;
}

// Each seed yields 2000 damaged copies from one shared generator. A decoded image must have a
// nonzero width, tightly packed RGBA and a size within the decode limit. A refusal must carry
// error text.
TEST(RandomisedInput, DamagedImagesDecodeOrFail) {
    const std::pair<std::string, std::string> seeds[] = {
        {"png", read_file(SKIMAGE / "foo3x5x4indexed.png")},
        {"png", read_file(SKIMAGE / "palette_color.png")},
        {"jpg", read_file(SKIMAGE / "truncated.jpg")},
        {"gif", read_file(SKIMAGE / "no_time_for_that_tiny.gif")},
        {"webp", small_webp()},
    };
    std::mt19937 rng(1234);
    for (const auto& [ext, bytes] : seeds) {
        ASSERT_FALSE(bytes.empty()) << ext;
        for (int i = 0; i < 2000; ++i) {
            const std::string damaged = mutate(bytes, rng);
            const auto* p = reinterpret_cast<const uint8_t*>(damaged.data());
            DecodeResult r = decode_image_bytes(std::span<const uint8_t>(p, damaged.size()), ext);
            if (r.image) {
                EXPECT_GT(r.image->width, 0u);
                EXPECT_EQ(r.image->rgba.size(), r.image->width * r.image->height * 4);
                EXPECT_LE(r.image->rgba.size(), IMAGE_DECODE_LIMIT_BYTES);
            } else {
                EXPECT_FALSE(r.error.empty());
            }
        }
    }
}

TEST(RandomisedInput, DamagedProfilesLoadOrFail) {
    // The script and three ramp entries give the mutations more fields to land in.
    AppProfile p;
    p.settings.source_plugin_script = "function main() {}";
    p.settings.coverage_ramp.entries.resize(3);
    const std::string text = app_profile_to_json(p);
    std::mt19937 rng(99);
    int loaded = 0;
    for (int i = 0; i < 2000; ++i) {
        auto r = app_profile_from_text(mutate(text, rng), "random.json");
        if (r.value) {
            ++loaded;
            // Any profile that still loads must report version 1.
            EXPECT_EQ(r.value->version, 1u);
        } else {
            EXPECT_FALSE(r.error.empty());
        }
    }
    EXPECT_GT(loaded, 0);  // some single-byte edits keep a valid profile
    // Deep nesting is refused, not a stack overflow.
    const std::string deep = "{\"version\":1,\"selected_profile\":0,\"settings\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_FALSE(app_profile_from_text(deep, "deep.json").value);
}

TEST(RandomisedInput, DamagedPresetFilesAndFontsParseOrFail) {
    std::vector<SavedEffectsPreset> list(2);
    list[0].name = "one";
    list[1].name = "two";
    const std::string presets = saved_effect_presets_to_json(list);
    std::mt19937 rng(7);
    // Only refusals are checked, and each must carry error text.
    for (int i = 0; i < 1000; ++i) {
        auto r = saved_effect_presets_from_json_text(mutate(presets, rng));
        if (!r.ok()) {
            EXPECT_FALSE(r.error.empty());
        }
    }

    // An XBIN file with a font, and a raw bank, damaged.
    std::string xbin = "XBIN\x1a";
    xbin += std::string("\x02\0\x01\0\x10\x02", 6);  // 2x1 cells, font height 16, font flag
    // A 4096-byte font block of 256 glyphs at 16 rows each, then 4 bytes of cell data for the 2x1
    // grid at two bytes per cell.
    xbin += std::string(4096, '\x55');
    xbin += std::string(4, '\0');
    // A bare 4096-byte font bank with no header.
    const std::string raw(4096, '\x3c');
    for (const auto& [name, seed] : {std::pair<std::string, std::string>{"f.xb", xbin}, {"f.bin", raw}}) {
        for (int i = 0; i < 500; ++i) {
            const std::string damaged = mutate(seed, rng);
            const auto* p = reinterpret_cast<const uint8_t*>(damaged.data());
            auto r = parse_mode4_font(name, std::span<const uint8_t>(p, damaged.size()));
            // The parser returns a variant whose string alternative is the error text.
            if (auto* msg = std::get_if<std::string>(&r)) {
                EXPECT_FALSE(msg->empty());
            }
        }
    }
}

}  // namespace
}  // namespace tazu
