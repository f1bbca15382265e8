/*
 * Tests the functions a script can call on the host, through ScriptHarness, which sets up a state
 * over an RGBA image, an optional palette and a default metric. probe evaluates one expression and
 * returns its JSON text, an empty string for undefined, or "!" followed by the thrown error. Pixel
 * reads come from input_pixels and writes go to output_pixels, which starts as a copy of the
 * input. The ansi functions compare colours with the metrics that color_metric_distance_rgb
 * provides, so expected distances are computed in C++ and formatted as probe prints numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/color.hpp"
#include "plugin_test_util.hpp"
#include "plugins/host_functions.hpp"

namespace tazu {
namespace {

using test::ScriptHarness;

// 3 x 2 image; pixel (x, y) holds (10x + y, 100 + x, 200 - y, 250 + x).
std::vector<uint8_t> small_image() {
    // Row-major with 4 bytes per pixel, so pixel (x, y) starts at byte (3y + x) * 4; pixel (1, 0)
    // is bytes 4..7.
    std::vector<uint8_t> px;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            px.push_back(uint8_t(10 * x + y));
            px.push_back(uint8_t(100 + x));
            px.push_back(uint8_t(200 - y));
            px.push_back(uint8_t(250 + x));
        }
    }
    return px;
}

// %.17g prints enough digits to round-trip a double, letting a C++ distance compare as text with
// the script's number.
std::string num(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

struct ExprCase {
    const char* expr;
    const char* expected;  // JSON, or "!" followed by the error text
};

// Streams the expression with any failure so the failing case is named.
void check_cases(ScriptHarness& h, const std::vector<ExprCase>& cases) {
    for (const ExprCase& c : cases) EXPECT_EQ(h.probe(c.expr), c.expected) << c.expr;
}

// Coordinates truncate toward zero (2.9 to 2, -0.5 to 0) and strings convert; anything outside the
// image reads as zeros. A missing or non-finite argument throws a TypeError naming its zero-based
// position, and errors from valueOf pass through.
TEST(HostFunctions, GetPixelArguments) {
    ScriptHarness h(3, 2, small_image());
    ASSERT_EQ(h.setup_error, "");
    check_cases(h, {
                       {"get_pixel(0, 0)", "[0,100,200,250]"},
                       {"get_pixel(2, 1)", "[21,102,199,252]"},
                       {"get_pixel(-1, 0)", "[0,0,0,0]"},
                       {"get_pixel(3, 0)", "[0,0,0,0]"},
                       {"get_pixel(0, 2)", "[0,0,0,0]"},
                       {"get_pixel(2.9, 0)", "[20,102,200,252]"},
                       {"get_pixel(-0.5, 0)", "[0,100,200,250]"},
                       {"get_pixel('1', 1)", "[11,101,199,251]"},
                       {"get_pixel(1e20, 0)", "[0,0,0,0]"},
                       {"get_pixel(0)", "!TypeError: argument 1 must be a finite number"},
                       {"get_pixel(NaN, 0)", "!TypeError: argument 0 must be a finite number"},
                       {"get_pixel(0, Infinity)", "!TypeError: argument 1 must be a finite number"},
                       {"get_pixel({ valueOf() { throw new Error('conv'); } }, 0)", "!Error: conv"},
                       {"(() => { try { get_pixel(); } catch (e) { return e instanceof TypeError; } })()", "true"},
                   });
}

// set_pixel clamps and rounds channels (300 to 255, -4 to 0, 127.5 to 128) and writes only the
// output buffer.
TEST(HostFunctions, SetPixelWritesOutputOnly) {
    ScriptHarness h(3, 2, small_image());
    ASSERT_EQ(h.setup_error, "");
    EXPECT_EQ(h.probe("set_pixel(1, 0, 300, -4, 127.5, 10)"), "");  // undefined
    EXPECT_EQ(std::vector<uint8_t>(h.state->output_pixels.begin() + 4, h.state->output_pixels.begin() + 8),
              (std::vector<uint8_t>{255, 0, 128, 10}));
    // Reads keep seeing the input.
    EXPECT_EQ(h.probe("get_pixel(1, 0)"), "[10,101,200,251]");
    // Five arguments: the missing alpha throws and nothing is written.
    EXPECT_EQ(h.probe("set_pixel(1, 0, 1, 2, 3)"), "!TypeError: argument 5 must be a finite number");
    // The failed five-argument call left the earlier 255 in place.
    EXPECT_EQ(h.state->output_pixels[4], 255);
    // Outside the image nothing happens.
    EXPECT_EQ(h.probe("set_pixel(-1, 0, 1, 2, 3, 4)"), "");
    EXPECT_EQ(h.probe("set_pixel(3, 1, 1, 2, 3, 4)"), "");
    EXPECT_EQ(h.state->input_pixels, small_image());
    // The output is the input with only pixel (1, 0) replaced.
    std::vector<uint8_t> expected = small_image();
    expected[4] = 255;
    expected[5] = 0;
    expected[6] = 128;
    expected[7] = 10;
    EXPECT_EQ(h.state->output_pixels, expected);
}

// A state claiming 4 x 4 over 8 bytes: the second pixel reads normally, pixels past the buffer
// read as zeros, and writes there are skipped without growing it.
TEST(HostFunctions, ShortPixelBufferIsGuarded) {
    // The state claims 4 x 4 but holds two pixels.
    ScriptHarness h(4, 4, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(h.setup_error, "");
    EXPECT_EQ(h.probe("get_pixel(1, 0)"), "[5,6,7,8]");
    EXPECT_EQ(h.probe("get_pixel(3, 3)"), "[0,0,0,0]");
    EXPECT_EQ(h.probe("set_pixel(3, 3, 9, 9, 9, 9)"), "");
    EXPECT_EQ(h.state->output_pixels.size(), 8u);
}

// clamp(5, 10, 0) with reversed bounds yields 0; luminance(100, 0, 0) is 29.9, a red weight of
// 0.299; rgb_distance is Euclidean and unclamped, so -300 to 300 is 600.
TEST(HostFunctions, MathFunctions) {
    ScriptHarness h(1, 1, {0, 0, 0, 255});
    ASSERT_EQ(h.setup_error, "");
    check_cases(h, {
                       {"math.clamp(5, 10, 0)", "0"},
                       {"math.clamp(-3, 0, 10)", "0"},
                       {"math.clamp(4.5, 0, 10)", "4.5"},
                       {"math.rgb_distance(0, 0, 0, 3, 4, 0)", "5"},
                       {"math.rgb_distance(-300, 0, 0, 300, 0, 0)", "600"},
                       {"math.luminance(100, 0, 0)", "29.9"},
                       {"math.clamp('a', 0, 1)", "!TypeError: argument 0 must be a finite number"},
                       {"math.luminance(1, 2)", "!TypeError: argument 2 must be a finite number"},
                       {"print('a', 1, {})", ""},
                       {"print()", ""},
                   });
    // Compared within a tolerance because the weighted sum for white need not come out exactly
    // 255.
    EXPECT_NEAR(std::stod(h.probe("math.luminance(255, 255, 255)")), 255.0, 1e-9);
}

TEST(HostFunctions, MetricNames) {
    // Walks every metric from value 0 through AnsiDos, relying on the enum being contiguous, and
    // checks that each id reads back as the same metric.
    for (int i = 0; i <= static_cast<int>(ColorMetric::AnsiDos); ++i) {
        auto m = static_cast<ColorMetric>(i);
        EXPECT_EQ(color_metric_from_script_name(color_metric_id(m)), std::optional<ColorMetric>(m)) << i;
    }
    struct Alias {
        const char* text;
        ColorMetric metric;
    };
    const Alias aliases[] = {
        {"legacy", ColorMetric::None},       {"weightedrgb", ColorMetric::WeightedRgb},
        {"deltae76", ColorMetric::Cie76},    {"deltae94", ColorMetric::Cie94},
        {"deltae2000", ColorMetric::Ciede2000}, {"l*u*v", ColorMetric::Luv},
        {"l_u_v", ColorMetric::Luv},         {"L U V", ColorMetric::Luv},
        {"grey", ColorMetric::Gray},         {"autofamily", ColorMetric::AutoFamily},
        {"Auto-Family", ColorMetric::AutoFamily}, {" Weighted RGB ", ColorMetric::WeightedRgb},
        {"OKLAB_euclidean", ColorMetric::OklabEuclidean}, {"cmclc", ColorMetric::CmcLc},
        {"ciede2000ae", ColorMetric::Ciede2000Ae}, {"ansidos", ColorMetric::AnsiDos},
        {"\tcie94_ae\n", ColorMetric::Cie94Ae},
    };
    for (const Alias& a : aliases) {
        EXPECT_EQ(color_metric_from_script_name(a.text), std::optional<ColorMetric>(a.metric)) << a.text;
    }
    // The spaced "CIEDE 2000" is rejected although several other spaced and punctuated spellings
    // are accepted.
    EXPECT_EQ(color_metric_from_script_name("CIEDE 2000"), std::nullopt);
    EXPECT_EQ(color_metric_from_script_name(""), std::nullopt);
    EXPECT_EQ(color_metric_id(ColorMetric::WeightedRgb), "weighted_rgb");
    EXPECT_EQ(color_metric_id(ColorMetric::HyAB), "hyab");
}

// A colour may be an array (a fourth element ignored), {rgb: [...]} or {r, g, b}, or six numbers;
// a null or undefined metric uses the default, and an object metric is read through toString.
TEST(HostFunctions, ColorDistanceForms) {
    ScriptHarness h(1, 1, {0, 0, 0, 255}, {}, ColorMetric::Rgb);
    ASSERT_EQ(h.setup_error, "");
    // Computes the expected distance in C++ and formats it the way probe prints numbers.
    auto d = [](PackedColor a, PackedColor b, ColorMetric m) {
        return num(static_cast<double>(color_metric_distance_rgb(a, b, m)));
    };
    // Packed colours hold red in the low byte, so RGB 10, 20, 30 packs to 0x1E140A.
    const PackedColor white = 0xFFFFFF;
    check_cases(h, {
                       {"ansi.color_distance([255, 0, 0], [255, 0, 0])", "0"},
                       {"ansi.color_distance([255, 0, 0, 7], {rgb: [255, 0, 0]}, null)", "0"},
                       {"ansi.color_distance({r: 255, g: 0, b: 0}, [255, 0, 0], undefined)", "0"},
                       {"ansi.color_distance([0, 0, 0], [0, 0, 0], 'CIEDE 2000')",
                        "!TypeError: unknown color metric 'CIEDE 2000'"},
                       {"ansi.color_distance([0, 0, 0], [0, 0, 0], 'Oklab \u0394E')",
                        "!TypeError: unknown color metric 'Oklab \u0394E'"},
                       {"ansi.color_distance([0, 0, 0], [0, 0, 0], 'x'.repeat(40))",
                        "!TypeError: unknown color metric 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'"},
                       {"ansi.color_distance([0, 0, 0], [0, 0, 0], { toString() { return 'OKLAB'; } })", "0"},
                       {"ansi.color_distance(1, 2, 3, 4, 5)", "!TypeError: argument 5 must be a finite number"},
                       {"ansi.color_distance([1, 2, 3])", "!TypeError: argument 0 must be a finite number"},
                   });
    // Fractions up to 1 scale to bytes in the colour form but not in the channel form.
    EXPECT_EQ(h.probe("ansi.color_distance([1, 1, 1], [0, 0, 0])"), d(white, 0, ColorMetric::Rgb));
    // Six separate channels are not scaled, so 1, 1, 1 stays 0x010101 while [1, 1, 1] became
    // white.
    EXPECT_EQ(h.probe("ansi.color_distance(1, 1, 1, 0, 0, 0)"), d(0x010101, 0, ColorMetric::Rgb));
    // Per channel: 0.5 scales to 128, 2 stays 2, 300 clamps to 255, giving 0xFF0280.
    EXPECT_EQ(h.probe("ansi.color_distance([0.5, 2, 300], [0, 0, 0], ' Weighted RGB ')"),
              d(0xFF0280, 0, ColorMetric::WeightedRgb));
    EXPECT_EQ(h.probe("ansi.color_distance(10, 20, 30, 40, 50, 60, 'Auto-Family')"),
              d(0x1E140A, 0x3C3228, ColorMetric::AutoFamily));
    // Sample first, candidate second.
    EXPECT_EQ(h.probe("ansi.color_distance([200, 30, 10], [10, 60, 220], 'hyab')"),
              d(0x0A1EC8, 0xDC3C0A, ColorMetric::HyAB));
    // A cyclic colour argument throws the engine's JSON error.
    EXPECT_EQ(h.probe("(() => { const a = [1, 2, {}]; a[2].self = a; a.push(a); "
                      "return ansi.color_distance(a, [0, 0, 0]); })()"),
              "!TypeError: cyclic object value");
}

TEST(HostFunctions, NearestColorAndPalette) {
    // Red appears at indices 1 and 3, so the tie in the first case shows the earlier index wins.
    auto pal = test::make_palette({{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {255, 0, 0}, {255, 255, 255}});
    ScriptHarness h(1, 1, {0, 0, 0, 255}, pal, ColorMetric::Rgb);
    ASSERT_EQ(h.setup_error, "");
    // 240, 0, 0 packs to 0x0000F0, compared with the palette's red 0x0000FF.
    const std::string red_distance = num(static_cast<double>(color_metric_distance_rgb(0x0000F0, 0x0000FF, ColorMetric::Rgb)));
    check_cases(h, {
                       {"ansi.nearest_color([250, 10, 5, 255]).index", "1"},  // ties keep the first
                       {"ansi.nearest_color(250, 10, 5).index", "1"},
                       {"ansi.nearest_color({rgb: [0, 0, 250]}, 'rgb').index", "2"},
                       {"ansi.nearest_color([1, 1, 1]).index", "4"},  // fractions: white
                       {"Object.keys(ansi.nearest_color([0, 0, 0]))", R"(["index","rgb","bright","distance","metric"])"},
                       {"ansi.nearest_color([0, 0, 0], 'grey').metric", R"("gray")"},
                       {"ansi.nearest_color([0, 0, 0]).metric", R"("rgb")"},
                       {"ansi.nearest_color(1, 2)", "!TypeError: argument 2 must be a finite number"},
                       {"ansi.nearest_color([0, 0, 0], 'nope')", "!TypeError: unknown color metric 'nope'"},
                       {"ansi.active_palette().length", "5"},
                       {"ansi.active_palette()[1]", R"({"index":1,"rgb":[255,0,0],"bright":false})"},
                   });
    EXPECT_EQ(h.probe("ansi.nearest_color([240, 0, 0])"),
              R"({"index":1,"rgb":[255,0,0],"bright":false,"distance":)" + red_distance + R"(,"metric":"rgb"})");

    // A harness built without a palette has an empty one: nearest_color gives null and
    // active_palette gives [].
    ScriptHarness empty(1, 1, {0, 0, 0, 255});
    EXPECT_EQ(empty.probe("ansi.nearest_color([1, 2, 3])"), "null");
    EXPECT_EQ(empty.probe("ansi.active_palette()"), "[]");
}

// With no metric argument, both nearest_color and color_distance use the state's metric, here
// Oklab.
TEST(HostFunctions, DefaultMetricComesFromTheState) {
    auto pal = test::make_palette({{0, 0, 0}, {255, 255, 255}});
    ScriptHarness h(1, 1, {0, 0, 0, 255}, pal, ColorMetric::Oklab);
    EXPECT_EQ(h.probe("ansi.nearest_color([9, 9, 9]).metric"), R"("oklab")");
    EXPECT_EQ(h.probe("ansi.color_distance([200, 0, 0], [0, 0, 0])"),
              num(static_cast<double>(color_metric_distance_rgb(0xC8, 0, ColorMetric::Oklab))));
}

// get_current_cell is null until the state holds a cell; it then serialises the fields, adds a
// bounds array built from x0, y0, x1, y1, and reports default_metric and is_preview.
TEST(HostFunctions, CurrentCell) {
    ScriptHarness h(8, 8, std::vector<uint8_t>(8 * 8 * 4, 0));
    EXPECT_EQ(h.probe("__tazuhost.get_current_cell()"), "null");
    PluginCellInvocation cell;
    cell.cell_x = 1;
    cell.cell_y = 2;
    cell.cols = 4;
    cell.rows = 3;
    cell.sample_w = 2;
    cell.sample_h = 2;
    cell.x0 = 2;
    cell.y0 = 4;
    cell.x1 = 4;
    cell.y1 = 6;
    cell.average_rgb = {1, 2, 3};
    cell.filtered_average_rgb = {4, 5, 6};
    cell.default_samples = {{7, 8, 9}};
    cell.default_palette_indices = {3, 11};
    h.state->current_cell = cell;
    EXPECT_EQ(h.probe("__tazuhost.get_current_cell()"),
              R"({"cell_x":1,"cell_y":2,"cols":4,"rows":3,"sample_w":2,"sample_h":2,"bounds":[2,4,4,6],)"
              R"("x0":2,"y0":4,"x1":4,"y1":6,"average_rgb":[1,2,3],"filtered_average_rgb":[4,5,6],)"
              R"("default_samples":[[7,8,9]],"default_palette_indices":[3,11],"default_metric":"rgb",)"
              R"("is_preview":true})");
}

// print returns undefined and writes nothing to stdout or stderr.
TEST(HostFunctions, PrintIsSilent) {
    ScriptHarness h(1, 1, {0, 0, 0, 255});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(h.probe("print('hello', 42)"), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tazu
