/*
 * Tests the JSON side of the settings: JsonWriter and the float formatters that produce saved
 * profiles, and the readers that turn a parsed nlohmann::json value or raw text back into settings
 * records. Output is compared against a golden file and exact layouts. Reads are checked for their
 * defaulting rules and for the exact text of each error. A seeded randomised pass requires that
 * write, read, write gives back both the same value and the same text. The value path reports
 * errors without positions. The text reader for effects settings appends line and column and
 * refuses duplicate keys.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "settings/json.hpp"
#include "settings/json_format.hpp"

namespace tazu {
namespace {

// Serialises one ConversionSettings record with the writer and returns the text, which has no
// trailing newline.
std::string write_settings(const ConversionSettings& s) {
    JsonWriter w;
    conversion_settings_to_json(w, s);
    return w.take();
}

std::string read_file(const std::string& path) {
    // Binary mode keeps the golden file's bytes, line endings included, so the comparison is
    // exact. A missing file yields an empty string, which then fails the comparison.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads {"settings-ish" object} through the parsed-value path.
JsonResult<ConversionSettings> read_value(const std::string& text) {
    // nlohmann::json::parse throws on malformed text, so this helper takes only well-formed JSON;
    // syntax errors are tested through the text reader.
    return conversion_settings_from_json(nlohmann::json::parse(text));
}

TEST(JsonWriter, DefaultSettingsMatchGoldenText) {
    const std::string golden = read_file(std::string(TAZU_SOURCE_DIR) + "/tests/settings/data/default_settings.json");
    // The writer emits no final newline, but the golden file ends with one.
    EXPECT_EQ(write_settings(ConversionSettings{}) + "\n", golden);
}

TEST(JsonWriter, FloatLayout) {
    struct Case {
        float v;
        const char* text;
    };
    // Integral values keep a ".0" suffix and the sign is kept, including on -0.0. The digits are
    // those of the float, not of its widened double: 0.35f prints as 0.35. For f32, 0.000001 stays
    // plain but 1e-7 uses an exponent, and 1e12 stays plain while 1e13 does not. Infinity and NaN
    // become null.
    const Case cases[] = {
        {0.0f, "0.0"},           {-0.0f, "-0.0"},         {1.0f, "1.0"},          {0.5f, "0.5"},
        {0.35f, "0.35"},         {1.05f, "1.05"},         {36.0f, "36.0"},        {180.0f, "180.0"},
        {0.01f, "0.01"},         {0.000001f, "0.000001"}, {0.0000001f, "1e-7"},   {2.5e-9f, "2.5e-9"},
        {10000000000000.0f, "1e+13"}, {123456.0f, "123456.0"}, {-2.75f, "-2.75"}, {0.8f, "0.8"},
        {FLT_MAX, "3.4028235e+38"}, {1e12f, "1000000000000.0"},
        {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_f32(c.v), c.text) << c.text;
    // The f64 formatter switches at different points: 1e16 and 0.000001 use exponents, while
    // 0.00001 stays plain.
    EXPECT_EQ(format_json_f64(80.0), "80.0");
    EXPECT_EQ(format_json_f64(1e16), "1e+16");
    EXPECT_EQ(format_json_f64(0.00001), "0.00001");
    EXPECT_EQ(format_json_f64(0.000001), "1e-6");
}

TEST(JsonWriter, StringEscapesAndNesting) {
    JsonWriter w;
    w.begin_object();
    w.key("s");
    w.string("a\"b\\c\b\t\n\f\r\x01 \xce\x94");
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("list");
    w.begin_array();
    w.unsigned_int(1);
    w.null();
    w.end_array();
    w.end_object();
    // Layout is a two-space indent per level with one element per line. An empty array stays [],
    // and there is no trailing newline.
    EXPECT_EQ(w.text(),
              "{\n  \"s\": \"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001 \xce\x94\",\n  \"empty\": [],\n  \"list\": [\n    1,\n"
              "    null\n  ]\n}");
}

TEST(JsonRead, MissingKeysTakeDefaults) {
    // An empty object yields exactly the defaults.
    auto empty = read_value("{}");
    ASSERT_TRUE(empty.ok()) << empty.error;
    EXPECT_EQ(*empty.value, ConversionSettings{});
    EXPECT_TRUE(empty.value->use_ice);

    // Keys are matched case-sensitively and unknown keys are ignored, so "Columns" changes
    // nothing.
    auto cols = read_value(R"({"columns": 120, "Columns": 7})");
    ASSERT_TRUE(cols.ok()) << cols.error;
    ConversionSettings want;
    want.columns = 120;
    EXPECT_EQ(*cols.value, want);

    // A partial nested object overrides only the keys it names; the rest keep their defaults.
    auto geo = read_value(R"({"geometric_scan": {"edge_mode": "None"}})");
    ASSERT_TRUE(geo.ok()) << geo.error;
    EXPECT_EQ(geo.value->geometric_scan.edge_mode, EdgeMode::None);
    EXPECT_TRUE(geo.value->geometric_scan.adaptive_split_fallback);
    EXPECT_EQ(geo.value->geometric_scan.high_intensity_policy, HighIntensityPolicy::DemoteBackground);

    // A ramp entry may be a positional array with code at index 1 or an object, in which an
    // unknown key such as "x" is skipped.
    auto ramp = read_value(R"({"coverage_ramp": {"entries": [[true, 219, 100], {"enabled": false, "code": 32, "coverage_percent": 0, "x": [1]}]}})");
    ASSERT_TRUE(ramp.ok()) << ramp.error;
    ASSERT_EQ(ramp.value->coverage_ramp.entries.size(), 2u);
    EXPECT_EQ(ramp.value->coverage_ramp.entries[0].code, 219);
    EXPECT_FALSE(ramp.value->coverage_ramp.entries[1].enabled);

    auto no_entries = read_value(R"({"coverage_ramp": {"entries": []}})");
    ASSERT_TRUE(no_entries.ok());
    EXPECT_TRUE(no_entries.value->coverage_ramp.entries.empty());

    // A positional array may be shorter than the record: its one value fills outline_priority and
    // the later fields keep their defaults.
    auto positional = read_value(R"({"render_style": [0.5]})");
    ASSERT_TRUE(positional.ok()) << positional.error;
    EXPECT_EQ(positional.value->render_style.outline_priority, 0.5f);
    EXPECT_EQ(positional.value->render_style.black_separator_bias, RenderStyleSettings{}.black_separator_bias);

    // An integer is accepted for an f32 field, and rows takes the full u64 range, here 2^64 - 1.
    auto numbers = read_value(R"({"pre_render_colors": {"contrast": 2}, "rows": 18446744073709551615})");
    ASSERT_TRUE(numbers.ok()) << numbers.error;
    EXPECT_EQ(numbers.value->pre_render_colors.contrast, 2.0f);
    EXPECT_EQ(numbers.value->rows, UINT64_MAX);
}

TEST(JsonRead, EnumerationForms) {
    // Enum values may also be written as a single-key map. A unit variant takes null as its
    // payload, and Custom takes its four sizes as an array.
    auto obj = read_value(R"({"geometric_scan": {"edge_mode": {"XDoG": null}, "scan_resolution": {"Custom": [8, 16, 4, 4]}}})");
    ASSERT_TRUE(obj.ok()) << obj.error;
    EXPECT_EQ(obj.value->geometric_scan.edge_mode, EdgeMode::XDoG);
    EXPECT_EQ(obj.value->geometric_scan.scan_resolution, ScanResolution::custom(8, 16, 4, 4));

    ConversionSettings s;
    // Bytes 0 and 255 are the u8 extremes. The writer's form for Custom must read back to the same
    // value.
    s.geometric_scan.scan_resolution = ScanResolution::custom(0, 255, 3, 1);
    auto back = read_value(write_settings(s));
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(back.value->geometric_scan.scan_resolution, s.geometric_scan.scan_resolution);
}

// Each case: a settings object read as a parsed value, and the exact error text.
TEST(JsonRead, ValueErrorMessages) {
    struct Case {
        const char* json;
        const char* error;
    };
    // Out-of-range integers (-1 for usize, 300 for u8) report "invalid value", while wrong JSON
    // kinds report "invalid type". Fixed-size arrays report a short array against the exact length
    // and a long one as "fewer elements". The entries of coverage_ramp and the code of an entry
    // are required fields. In the post_render case, the unknown "x" is skipped before the bad
    // clutter_cull is reached.
    const Case cases[] = {
        {R"({"columns": -1})", "invalid value: integer `-1`, expected usize"},
        {R"({"columns": 80.0})", "invalid type: floating point `80.0`, expected usize"},
        {R"({"columns": "80"})", "invalid type: string \"80\", expected usize"},
        {R"({"pre_render_colors": {"posterize_levels": 300}})", "invalid value: integer `300`, expected u8"},
        {R"({"pre_render_colors": {"posterize_levels": 2.5}})", "invalid type: floating point `2.5`, expected u8"},
        {R"({"pre_render_colors": {"contrast": null}})", "invalid type: null, expected f32"},
        {R"({"pre_render_colors": {"contrast": true}})", "invalid type: boolean `true`, expected f32"},
        {R"({"auto_rows": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"pre_render_colors": {"colorize_dark": [1, 2]}})", "invalid length 2, expected an array of length 3"},
        {R"({"pre_render_colors": {"colorize_dark": [1, 2, 3, 4]}})", "invalid length 4, expected fewer elements in array"},
        {R"({"pre_render_colors": {"colorize_dark": {}}})", "invalid type: map, expected an array of length 3"},
        {R"({"geometric_scan": {"edge_mode": "xdog"}})",
         "unknown variant `xdog`, expected one of `None`, `Sobel`, `Laplacian`, `XDoG`"},
        {R"({"pre_render_effects": null})", "invalid type: null, expected struct PreRenderEffectsSettings"},
        {R"({"geometric_scan": {"edge_mode": {"XDoG": 1}}})", "invalid type: integer `1`, expected unit"},
        {R"({"geometric_scan": {"edge_mode": {}}})", "invalid value: map, expected map with a single key"},
        {R"({"geometric_scan": {"edge_mode": 3}})", "invalid type: integer `3`, expected string or map"},
        {R"({"geometric_scan": {"scan_resolution": "Custom"}})", "invalid type: unit variant, expected tuple variant"},
        {R"({"geometric_scan": {"scan_resolution": {"Custom": 8}}})", "invalid type: integer `8`, expected tuple variant"},
        {R"({"geometric_scan": {"scan_resolution": {"Custom": []}}})",
         "invalid type: null, expected tuple variant ScanResolution::Custom"},
        {R"({"geometric_scan": {"scan_resolution": {"Custom": [8, 16, 4]}}})",
         "invalid length 3, expected tuple variant ScanResolution::Custom with 4 elements"},
        {R"({"geometric_scan": {"scan_resolution": {"Custom": [8, 16, 4, 4, 1]}}})",
         "invalid length 5, expected fewer elements in array"},
        {R"({"geometric_scan": {"scan_resolution": {"Custom": [8, 16, 4, 256]}}})",
         "invalid value: integer `256`, expected u8"},
        {R"({"post_render": {"enabled": false, "x": 1, "clutter_cull": "a"}})", "invalid type: string \"a\", expected f32"},
        {R"({"coverage_ramp": {}})", "missing field `entries`"},
        {R"({"coverage_ramp": {"entries": 5}})", "invalid type: integer `5`, expected a sequence"},
        {R"({"coverage_ramp": []})", "invalid length 0, expected struct CoverageRampSettings with 1 element"},
        {R"({"coverage_ramp": {"entries": [{"enabled": true, "coverage_percent": 1}]}})", "missing field `code`"},
        {R"({"coverage_ramp": {"entries": [[true, 219]]}})", "invalid length 2, expected struct CoverageRampEntry with 3 elements"},
        {R"({"source_plugin_script": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"output_color_space": "srgb"})",
         "unknown variant `srgb`, expected one of `Srgb`, `DciP3D65`, `AcesCg`, `Aces`"},
        {R"({"render_style": [1, 2, 3, 4, 5, 6, 7]})", "invalid length 7, expected fewer elements in array"},
        {R"(5)", "invalid type: integer `5`, expected struct ConversionSettings"},
        {R"({"mode": {"GeometricScan": null, "XbinFont": null}})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        auto r = read_value(c.json);
        // Every case must fail and its message must match in full, so any change to an error's
        // wording shows up here.
        EXPECT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error, c.error) << c.json;
    }
}

TEST(JsonRead, EffectsRequireEveryKey) {
    JsonWriter w;
    pre_render_effects_settings_to_json(w, PreRenderEffectsSettings{});
    auto full = nlohmann::json::parse(w.text());
    auto ok = pre_render_effects_settings_from_json(full);
    ASSERT_TRUE(ok.ok()) << ok.error;
    EXPECT_EQ(*ok.value, PreRenderEffectsSettings{});

    // Effects settings have no per-key defaults: removing any one key fails the whole read.
    full.erase("row_col_upscale");
    auto missing = pre_render_effects_settings_from_json(full);
    EXPECT_EQ(missing.error, "missing field `row_col_upscale`");

    nlohmann::json profile = {{"pre_render_effects", full}};
    // The same error passes unchanged through the top-level reader, so one missing effects key
    // rejects a whole profile.
    EXPECT_EQ(conversion_settings_from_json(profile).error, "missing field `row_col_upscale`");

    // The positional form must hold all 39 fields.
    auto short_array = pre_render_effects_settings_from_json(nlohmann::json::parse("[0.0, 0.0]"));
    EXPECT_EQ(short_array.error, "invalid length 2, expected struct PreRenderEffectsSettings with 39 elements");
}

// The in-place text reader: key order of the text, duplicates refused, positions appended.
TEST(JsonRead, TextErrorsCarryPositions) {
    JsonWriter w;
    pre_render_effects_settings_to_json(w, PreRenderEffectsSettings{});
    const std::string good = w.text();
    auto ok = pre_render_effects_settings_from_json_text(good);
    ASSERT_TRUE(ok.ok()) << ok.error;

    // A repeated key: reported where the second key ends.
    std::string dup = good;
    dup.insert(2, "\"box_blur\": 1.0,\n");
    auto d = pre_render_effects_settings_from_json_text(dup);
    EXPECT_EQ(d.error, "duplicate field `box_blur` at line 3 column 12");

    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and point at the last character read when the error is found. In
    // {"box_blur": "x"}, the value's closing quote is column 16; 300's last digit is column 26; a
    // missing field is reported at the closing brace. In the "zz" case, the "}" after "tru" is
    // column 21. Empty input reports column 0.
    const Case cases[] = {
        {"{\"box_blur\": \"x\"}", "invalid type: string \"x\", expected f32 at line 1 column 16"},
        {"{\"median_blur_radius\": 300}", "invalid value: integer `300`, expected u8 at line 1 column 26"},
        {"{\"box_blur\": 1.0}", "missing field `gaussian_blur` at line 1 column 17"},
        {"{\"box_blur\" 1.0}", "expected `:` at line 1 column 13"},
        {"{\"box_blur\": 1.0,}", "trailing comma at line 1 column 18"},
        {"{\"box_blur\": 1.0", "EOF while parsing an object at line 1 column 16"},
        {"{\"color_look\": \"lofi\"}", nullptr},
        {"{\"morphology\": 7}", "expected value at line 1 column 16"},
        {"{\"morphology\": {\"None\": 2}}", "invalid type: integer `2`, expected unit at line 1 column 25"},
        {"[1.0]", "invalid length 1, expected struct PreRenderEffectsSettings with 39 elements at line 1 column 5"},
        {"{\"zz\": [1, {\"a\": tru}]}", "expected ident at line 1 column 21"},
        {"7", "invalid type: integer `7`, expected struct PreRenderEffectsSettings at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        auto r = pre_render_effects_settings_from_json_text(c.text);
        EXPECT_FALSE(r.ok()) << c.text;
        // A null expectation requires only failure. The unknown-variant message is checked by
        // prefix below, so its list of accepted names is not pinned.
        if (c.error) {
            EXPECT_EQ(r.error, c.error) << c.text;
        }
    }
    auto unknown = pre_render_effects_settings_from_json_text("{\"color_look\": \"lofi\"}");
    EXPECT_EQ(unknown.error.substr(0, 28), "unknown variant `lofi`, expe");

    // Content after a complete object is refused rather than ignored.
    auto trailing = pre_render_effects_settings_from_json_text(good + " x");
    EXPECT_NE(trailing.error.find("trailing characters"), std::string::npos);
}

// A finite number beyond float range is kept as the largest float, so that a saved
// profile always loads back.
TEST(JsonRead, FloatOverflowSaturatesAndRoundTrips) {
    // 1e39 is beyond float range and -1e300 far beyond it; both clamp to the signed largest float
    // instead of failing.
    auto big = read_value(R"({"pre_render_colors": {"contrast": 1e39, "gamma": -1e300}})");
    ASSERT_TRUE(big.ok()) << big.error;
    EXPECT_EQ(big.value->pre_render_colors.contrast, FLT_MAX);
    EXPECT_EQ(big.value->pre_render_colors.gamma, -FLT_MAX);
    // The clamped values are written as FLT_MAX's digits, which read back unchanged.
    auto again = read_value(write_settings(*big.value));
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(*again.value, *big.value);

    // An infinite value is written as null, and null is refused for f32. So unlike an overflowing
    // finite number, it does not survive a save and load.
    ConversionSettings inf;
    inf.pre_render_colors.contrast = std::numeric_limits<float>::infinity();
    EXPECT_NE(write_settings(inf).find("\"contrast\": null"), std::string::npos);
    EXPECT_EQ(read_value(write_settings(inf)).error, "invalid type: null, expected f32");
}

TEST(JsonRead, RandomisedRoundTrip) {
    // The fixed seed makes every iteration reproducible, so a failing text can be generated again.
    std::mt19937 rng(12345);
    auto rand_float = [&]() {
        // Random bit patterns reach subnormals, negative zero and the extremes. Infinities and
        // NaNs are replaced by 0.25 because they serialise as null, which the reader refuses, and
        // NaN would never compare equal anyway.
        uint32_t bits = rng();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return std::isfinite(f) ? f : 0.25f;
    };
    for (int iter = 0; iter < 200; ++iter) {
        ConversionSettings s;
        // The top-level visit fills only float, u64 and bool fields. The nested records go through
        // randomise, which also fills u8 and enum fields.
        s.visit_fields([&](std::string_view, auto& field) {
            using T = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<T, float>) field = rand_float();
            if constexpr (std::is_same_v<T, uint64_t>) field = (uint64_t(rng()) << 32) | rng();
            if constexpr (std::is_same_v<T, bool>) field = rng() & 1;
        });
        auto randomise = [&](auto& rec) {
            rec.visit_fields([&](std::string_view, auto& field) {
                using T = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<T, float>) field = rand_float();
                if constexpr (std::is_same_v<T, uint8_t>) field = static_cast<uint8_t>(rng());
                if constexpr (std::is_same_v<T, bool>) field = rng() & 1;
                // Picks a valid variant by index, so no out-of-range discriminant is generated.
                if constexpr (SettingsEnum<T>) field = all_variants<T>()[rng() % variant_count<T>];
            });
        };
        randomise(s.pre_render_colors);
        randomise(s.pre_render_effects);
        randomise(s.geometric_scan);
        randomise(s.render_style);
        randomise(s.post_render);
        s.geometric_scan.scan_resolution = ScanResolution::custom(rng(), rng(), rng(), rng());
        // Zero to four entries, so the empty list is exercised too.
        s.coverage_ramp.entries.resize(rng() % 5);
        for (auto& e : s.coverage_ramp.entries) randomise(e);
        // The script contains a tab, a newline, quotes, a backslash and a control byte, so every
        // escape must round-trip.
        if (rng() & 1) s.source_plugin_script = std::string("function main() {\n\t\"x\"\\ \x01 }");
        // A non-ASCII name checks that UTF-8 passes through unchanged.
        if (rng() & 1) s.sampler_plugin_name = std::string("n\xc3\xa9");
        const std::string text = write_settings(s);
        auto back = read_value(text);
        ASSERT_TRUE(back.ok()) << back.error;
        EXPECT_EQ(*back.value, s) << text;
        // Beyond value equality, a second write must produce byte-identical text, so the writer's
        // output depends only on the value.
        EXPECT_EQ(write_settings(*back.value), text);
    }
}

}  // namespace
}  // namespace tazu
