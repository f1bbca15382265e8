/*
 * Unit tests for the plugin runtime's building blocks. validate_plugin_entrypoint is checked
 * against missing, non-function and broken entry points, against runaway top levels, and against
 * the globals it exposes over its one-pixel image. The host prelude and host object are then
 * inspected through ScriptHarness, followed by the bounds of pixel_index, how runtime states are
 * built, how global functions are looked up and how errors are formatted. Each test builds its own
 * state or context, so no test depends on another's order.
 */
#include <gtest/gtest.h>

#include "plugin_test_util.hpp"
#include "plugins/host_functions.hpp"
#include "plugins/runtime.hpp"

namespace tazu {
namespace {

using test::ScriptHarness;

// These are passed as the missing-entry message; validation hands back exactly this string when
// the named global is absent, null or undefined.
const char* SOURCE_MISSING = "Source filter scripts must define main()";
const char* SAMPLER_MISSING = "Cell sampler scripts must define sample_cell(cell)";

// rfind with a start position of 0 can only match at position 0, so this is a prefix test that
// never scans the rest of s.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// A null or undefined binding counts as missing and gives the caller's message. A defined value
// that is not a function gives a TypeError instead, and an arrow function is accepted like a
// declared one.
TEST(PluginValidation, EntryPoints) {
    EXPECT_EQ(validate_plugin_entrypoint("function main() {}", "main", SOURCE_MISSING), std::nullopt);
    EXPECT_EQ(validate_plugin_entrypoint("function main() {}", "sample_cell", SAMPLER_MISSING),
              std::optional<std::string>(SAMPLER_MISSING));
    EXPECT_EQ(validate_plugin_entrypoint("var sample_cell = null;", "sample_cell", SAMPLER_MISSING),
              std::optional<std::string>(SAMPLER_MISSING));
    EXPECT_EQ(validate_plugin_entrypoint("var sample_cell = undefined;", "sample_cell", SAMPLER_MISSING),
              std::optional<std::string>(SAMPLER_MISSING));
    EXPECT_EQ(validate_plugin_entrypoint("var sample_cell = 5;", "sample_cell", SAMPLER_MISSING),
              std::optional<std::string>("JavaScript error: TypeError: sample_cell is not a function"));
    EXPECT_EQ(validate_plugin_entrypoint("var sample_cell = (c) => c;", "sample_cell", SAMPLER_MISSING), std::nullopt);
}

// Only the start of each error is compared, because the text after the error type comes from the
// engine.
TEST(PluginValidation, ScriptErrors) {
    struct Case {
        const char* script;
        const char* prefix;
    };
    // Assigning to width gives a TypeError and redeclaring it with const gives a SyntaxError, so
    // the prelude's width is a binding scripts can read but not replace. Unbounded recursion must
    // surface as an error, not crash the process.
    const Case cases[] = {
        {"function main( {", "JavaScript error: SyntaxError: "},
        {"width = 3; function main() {}", "JavaScript error: TypeError: "},
        {"const width = 3; function main() {}", "JavaScript error: SyntaxError: "},
        {"throw new Error('top level'); function main() {}", "JavaScript error: Error: top level"},
        {"function f() { f(); } f(); function main() {}", "JavaScript error: InternalError: "},
        {"\xff\xfe function main() {}", "JavaScript error: SyntaxError: "},
    };
    for (const Case& c : cases) {
        auto err = validate_plugin_entrypoint(c.script, "main", SOURCE_MISSING);
        ASSERT_TRUE(err.has_value()) << c.script;
        EXPECT_TRUE(starts_with(*err, c.prefix)) << c.script << " gave " << *err;
    }
}

// The validation runtime is a 1×1 opaque black image, not a preview, with an empty palette and no
// current cell. get_current_cell is reachable only through __tazuhost, never as a bare global, and
// any failed check throws at top level and turns into an error.
TEST(PluginValidation, RunsAgainstOneBlackPixel) {
    const char* script =
        "if (width !== 1 || height !== 1 || is_preview !== false) throw new Error('size');\n"
        "if (get_pixel(0, 0).join() !== '0,0,0,255') throw new Error('pixel');\n"
        "if (ansi.active_palette().length !== 0) throw new Error('palette');\n"
        "if (__tazuhost.get_current_cell() !== null) throw new Error('cell');\n"
        "if (typeof get_current_cell !== 'undefined') throw new Error('global');\n"
        "function main() {}";
    EXPECT_EQ(validate_plugin_entrypoint(script, "main", SOURCE_MISSING), std::nullopt);
}

// An endless top-level loop must come back as an error instead of hanging the test.
TEST(PluginValidation, RunawayTopLevelGivesUp) {
    auto err = validate_plugin_entrypoint("for (;;) {}\nfunction main() {}", "main", SOURCE_MISSING);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(starts_with(*err, "JavaScript error: ")) << *err;
    // A getter that never returns is stopped the same way.
    err = validate_plugin_entrypoint("Object.defineProperty(globalThis, 'main', { get() { for (;;) {} } });", "main",
                                     SOURCE_MISSING);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(starts_with(*err, "JavaScript error: ")) << *err;
}

TEST(PluginRuntime, PreludeAndHostObject) {
    // Pins the prelude's exact length and first line, so any edit to the prelude text must update
    // both expectations.
    EXPECT_EQ(PLUGIN_HOST_PRELUDE.size(), 281u);
    EXPECT_EQ(PLUGIN_HOST_PRELUDE.substr(0, 33), "\nconst width = __tazuhost.width;\n");
    ScriptHarness h(2, 1, std::vector<uint8_t>(8, 7));
    ASSERT_EQ(h.setup_error, "");
    // Object.keys follows property creation order, so reordering the host object's definitions
    // changes this string.
    EXPECT_EQ(h.probe("Object.keys(__tazuhost)"),
              R"(["width","height","is_preview","print","get_pixel","set_pixel","math","ansi","get_current_cell"])");
    EXPECT_EQ(h.probe("Object.keys(math).concat(Object.keys(ansi))"),
              R"(["rgb_distance","luminance","clamp","color_distance","nearest_color","active_palette"])");
    // Function.length counts declared parameters, so these are the host functions' arities; for
    // example, set_pixel takes x, y and four channel values, giving 6.
    EXPECT_EQ(h.probe("[print, get_pixel, set_pixel, math.rgb_distance, math.luminance, math.clamp, "
                      "ansi.color_distance, ansi.nearest_color, ansi.active_palette, __tazuhost.get_current_cell]"
                      ".map(f => f.length)"),
              "[0,2,6,6,3,3,3,2,0,0]");
    // The host object's members are plain data properties that a script may overwrite, enumerate
    // or delete.
    EXPECT_EQ(h.probe("['width', 'math', 'get_pixel'].map(k => { const d = Object.getOwnPropertyDescriptor("
                      "__tazuhost, k); return d.writable && d.enumerable && d.configurable; })"),
              "[true,true,true]");
    // The harness passed true for is_preview, and the prelude's width equals the host object's
    // copy.
    EXPECT_EQ(h.probe("[width, height, is_preview, __tazuhost.width]"), "[2,1,true,2]");
    // The copies in the host object do not follow later changes of the state.
    h.state->width = 9;
    EXPECT_EQ(h.probe("__tazuhost.width"), "2");
}

// pixel_index(w, h, x, y) gives the byte offset (y * w + x) * 4; for example, (3, 2, 2, 1) gives
// (1 * 3 + 2) * 4 = 20. An x equal to w, a y equal to h, and any negative coordinate, INT32_MIN
// included, give nullopt.
TEST(PluginRuntime, PixelIndex) {
    EXPECT_EQ(PluginRuntimeState::pixel_index(3, 2, 0, 0), std::optional<std::size_t>(0));
    EXPECT_EQ(PluginRuntimeState::pixel_index(3, 2, 2, 1), std::optional<std::size_t>(20));
    EXPECT_EQ(PluginRuntimeState::pixel_index(3, 2, 3, 0), std::nullopt);
    EXPECT_EQ(PluginRuntimeState::pixel_index(3, 2, 0, 2), std::nullopt);
    EXPECT_EQ(PluginRuntimeState::pixel_index(3, 2, -1, 0), std::nullopt);
    EXPECT_EQ(PluginRuntimeState::pixel_index(3, 2, 0, INT32_MIN), std::nullopt);
}

TEST(PluginRuntime, StatesAreBuiltAsGiven) {
    // The validation runtime uses the WeightedRgb metric, and its output buffer starts as a copy
    // of its input.
    auto v = PluginRuntimeState::validation_runtime();
    EXPECT_EQ(v->width, 1u);
    EXPECT_EQ(v->height, 1u);
    EXPECT_EQ(v->input_pixels, (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(v->output_pixels, v->input_pixels);
    EXPECT_FALSE(v->is_preview);
    EXPECT_TRUE(v->palette.empty());
    EXPECT_EQ(v->metric, ColorMetric::WeightedRgb);

    auto pal = test::make_palette({{1, 2, 3}, {4, 5, 6}});
    // create keeps what it is given: here three bytes stand for a 1×1 image, and each palette
    // entry keeps its own index and channels.
    auto s = PluginRuntimeState::create(1, 1, {9, 8, 7}, true, pal, ColorMetric::Oklab);
    EXPECT_EQ(s->input_pixels, (std::vector<uint8_t>{9, 8, 7}));  // no length check
    ASSERT_EQ(s->palette.size(), 2u);
    EXPECT_EQ(s->palette[1].index, 1u);
    EXPECT_EQ(s->palette[1].b, 6);
    EXPECT_FALSE(s->current_cell.has_value());
}

// Absent and null globals both give no function and no error. A non-function value gives a
// TypeError, and a let binding is not found because it is not a property of the global object.
TEST(PluginRuntime, LookupOptionalFunction) {
    ScriptHarness h(1, 1, {0, 0, 0, 255}, {}, ColorMetric::Rgb,
                    "function f() {} var n = null; var num = 3; let lexical = () => 1;");
    ASSERT_EQ(h.setup_error, "");
    EXPECT_TRUE(lookup_optional_function(*h.ctx, "f").function);
    EXPECT_FALSE(lookup_optional_function(*h.ctx, "n").function);
    EXPECT_FALSE(lookup_optional_function(*h.ctx, "n").error);
    EXPECT_FALSE(lookup_optional_function(*h.ctx, "absent").function);
    EXPECT_EQ(lookup_optional_function(*h.ctx, "num").error,
              std::optional<std::string>("JavaScript error: TypeError: num is not a function"));
    // Only properties of the global object count.
    EXPECT_FALSE(lookup_optional_function(*h.ctx, "lexical").function);
}

// The label and the message are joined with ": ".
TEST(PluginRuntime, FormatJsError) {
    EXPECT_EQ(format_js_error("JavaScript error", "TypeError: x"), "JavaScript error: TypeError: x");
}

}  // namespace
}  // namespace tazu
