/*
 * Tests the scripted cell sampler, which runs a script's sample_cell function once per character
 * cell and turns its JSON answer into colour samples. read_sample_answer is checked on its own
 * against a table of answer shapes. The sampler is then built from settings through
 * maybe_create_scripted_cell_sampler, which decides whether a sampler exists at all. Each sampler
 * reports which cell fields the script mentions and stays failed after its first bad answer or
 * cancellation. The make helper captures stderr while the sampler is created, so tests can check
 * both the result and the one creation message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/script_hooks.hpp"
#include "plugins/cell_sampler.hpp"
#include "plugins/js_engine.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// Selects scripted character detection with the RGB metric; the 'rgb' default_metric that the
// per-cell script checks comes from this setting.
ConversionSettings sampler_settings(const std::string& script) {
    ConversionSettings s;
    s.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    s.geometric_scan.color_metric = ColorMetric::Rgb;
    s.sampler_plugin_script = script;
    return s;
}

// Cell 1 of a 2 x 1 grid covering x 4..8 and y 0..8; the averages give the script numbers to
// combine, as in average_rgb[2] 30 plus filtered_average_rgb[0] 11 giving 41.
PluginCellInvocation some_cell() {
    PluginCellInvocation c;
    c.cell_x = 1;
    c.cell_y = 0;
    c.cols = 2;
    c.rows = 1;
    c.sample_w = 2;
    c.sample_h = 2;
    c.x0 = 4;
    c.y0 = 0;
    c.x1 = 8;
    c.y1 = 8;
    c.average_rgb = {10, 20, 30};
    c.filtered_average_rgb = {11, 21, 31};
    return c;
}

// Expected samples are compared as 0..1 floats, so byte channels are divided by 255 here.
Rgbf unit(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }

// The expected sample for an answer that names palette index i.
Rgbf vga(std::size_t i) {
    const PaletteEntry e = vga16_palette()[i];
    return unit(e.r, e.g, e.b);
}

// Builds a sampler over an 8 x 8 RGBA image whose every byte is 100, and puts whatever creation
// writes to stderr into err.
std::unique_ptr<ScriptedCellSampler> make(const std::string& script, std::string& err,
                                          const CancelFlag* cancel = nullptr) {
    std::vector<uint8_t> px(8 * 8 * 4, 100);
    testing::internal::CaptureStderr();
    auto sampler =
        maybe_create_scripted_cell_sampler(sampler_settings(script), 8, 8, px, vga16_palette(), cancel);
    err = testing::internal::GetCapturedStderr();
    return sampler;
}

// Rules shown by the table: a bare in-range integer is a palette index and 300 is unusable;
// palette_index wins over index, and a non-numeric one falls back to rgb; each channel up to 1
// scales by 255 (0.5 to 128, 1 to 255), larger ones clamp and round (-4 to 0, 300 to 255, 127.5 to
// 128); a fourth number is dropped; arrays may mix entries; [] gives no samples but is not
// unusable.
TEST(CellSampler, AnswerShapes) {
    const auto palette = plugin_palette(vga16_palette());
    using Samples = std::optional<std::vector<Rgbf>>;
    struct Case {
        const char* json;
        Samples expected;
        bool unusable;
    };
    const Case cases[] = {
        {"3", Samples({vga(3)}), false},
        {"300", std::nullopt, true},
        {R"({"index":4})", Samples({vga(4)}), false},
        {R"({"palette_index":4})", Samples({vga(4)}), false},
        {R"({"palette_index":4,"index":5})", Samples({vga(4)}), false},
        {R"({"palette_index":"x","rgb":[1,2,3]})", Samples({unit(255, 2, 3)}), false},
        {"[0.5,0.5,0.5]", Samples({unit(128, 128, 128)}), false},
        {"[1,1,1]", Samples({unit(255, 255, 255)}), false},
        {"[2,2,2]", Samples({unit(2, 2, 2)}), false},
        {"[3,5,9,77]", Samples({unit(3, 5, 9)}), false},
        {"[-4,300,127.5]", Samples({unit(0, 255, 128)}), false},
        {R"({"rgb":[10,20,30]})", Samples({unit(10, 20, 30)}), false},
        {R"({"r":10,"g":20,"b":30})", Samples({unit(10, 20, 30)}), false},
        {R"([[255,0,0],4])", Samples({unit(255, 0, 0), vga(4)}), false},
        {R"([{"index":1},[0,0,0]])", Samples({vga(1), unit(0, 0, 0)}), false},
        {"[]", std::nullopt, false},
        {"null", std::nullopt, true},
        {R"("red")", std::nullopt, true},
        {"true", std::nullopt, true},
        {"2.5", std::nullopt, true},
        {"-1", std::nullopt, true},
        {R"({"g":1})", std::nullopt, true},
        {R"([[255,0,0],"x"])", std::nullopt, true},
        {R"([1,2])", Samples({vga(1), vga(2)}), false},  // two palette indices, not a colour
    };
    for (const Case& c : cases) {
        bool unusable = false;
        // The unusable flag is an out-parameter, reset to false before each call so cases cannot
        // leak into one another.
        Samples got = read_sample_answer(c.json, palette, unusable);
        EXPECT_EQ(got, c.expected) << c.json;
        EXPECT_EQ(unusable, c.unusable) << c.json;
    }
}

// No sampler is made when detection is not Scripted, when no script is set, or when the script
// defines no callable sample_cell; only load errors print a line.
TEST(CellSampler, WhenThereIsNoSampler) {
    std::string err;
    ConversionSettings average = sampler_settings("function sample_cell(c) { return 1; }");
    average.geometric_scan.char_detection_method = CharDetectionMethod::Average;
    // A single opaque black pixel is enough, since creation should stop before any sampling.
    EXPECT_EQ(maybe_create_scripted_cell_sampler(average, 1, 1, {0, 0, 0, 255}, vga16_palette()), nullptr);
    ConversionSettings none;
    none.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    EXPECT_EQ(maybe_create_scripted_cell_sampler(none, 1, 1, {0, 0, 0, 255}, vga16_palette()), nullptr);

    // A script without sample_cell is silently passed over, so err stays empty.
    EXPECT_EQ(make("function main() {}", err), nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(make("var sample_cell = null;", err), nullptr);
    EXPECT_EQ(err, "");
    // The top-level throw happens while the script loads and is reported with the creation prefix.
    EXPECT_EQ(make("throw new Error('top'); function sample_cell() {}", err), nullptr);
    EXPECT_EQ(err, "Scripted cell sampler error: JavaScript error: Error: top\n");
    EXPECT_EQ(make("var sample_cell = 4;", err), nullptr);
    EXPECT_EQ(err, "Scripted cell sampler error: JavaScript error: TypeError: sample_cell is not a function\n");
}

// The script checks that get_current_cell() matches its argument and throws otherwise, then
// answers differently on each call.
TEST(CellSampler, CallsTheScriptPerCell) {
    std::string err;
    const char* script =
        "var calls = 0;\n"
        "function sample_cell(cell) {\n"
        "  calls++;\n"
        "  if (JSON.stringify(__tazuhost.get_current_cell()) !== JSON.stringify(cell)) throw new Error('cell');\n"
        "  if (calls === 1) return [cell.cell_x, cell.x0, cell.average_rgb[2] + cell.filtered_average_rgb[0]];\n"
        "  if (calls === 2) return undefined;\n"
        "  if (calls === 3) return [];\n"
        "  return [calls, cell.default_samples.length, cell.default_metric === 'rgb' ? 9 : 0];\n"
        "}\n";
    auto sampler = make(script, err);
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(sampler->has_sample_cell());
    // The flags follow the script text: it names default_samples but never
    // default_palette_indices.
    EXPECT_TRUE(sampler->uses_default_samples());
    EXPECT_FALSE(sampler->uses_default_palette_indices());
    const auto cell = some_cell();
    // cell_x 1 reads as a fraction: 255.
    EXPECT_EQ(sampler->sample(cell), (std::optional<std::vector<Rgbf>>({unit(255, 4, 41)})));
    // An undefined answer gives no samples.
    EXPECT_EQ(sampler->sample(cell), std::nullopt);
    // An empty array also gives no samples, and neither answer marks the script failed.
    EXPECT_EQ(sampler->sample(cell), std::nullopt);
    EXPECT_FALSE(sampler->script_failed());
    // Fourth call: calls 4, default_samples is empty for this cell, and the metric is 'rgb', so
    // [4, 0, 9].
    EXPECT_EQ(sampler->sample(cell), (std::optional<std::vector<Rgbf>>({unit(4, 0, 9)})));
}

// Field use is found by a text search, so a mention inside a comment or inside a longer identifier
// counts, but a shorter prefix does not.
TEST(CellSampler, FieldFlagsFollowTheText) {
    std::string err;
    auto sampler = make("// uses default_samples and default_palette_indices\nfunction sample_cell(c) { return 1; }", err);
    ASSERT_NE(sampler, nullptr);
    EXPECT_TRUE(sampler->uses_default_samples());
    EXPECT_TRUE(sampler->uses_default_palette_indices());
    EXPECT_TRUE(script_references_cell_field("my_default_samplesX", "default_samples"));
    EXPECT_FALSE(script_references_cell_field("default_sample", "default_samples"));
}

// Each bad answer prints exactly one stderr line on the first call; the sampler then stays failed
// and the second call prints nothing more.
TEST(CellSampler, FailuresAreStickyWithOneLine) {
    struct Case {
        const char* answer;
        const char* line;
    };
    const Case cases[] = {
        {"return null;", "Scripted cell sampling error: sample_cell() must return RGB samples or palette indexes\n"},
        {"return 'red';", "Scripted cell sampling error: sample_cell() must return RGB samples or palette indexes\n"},
        {"return 300;", "Scripted cell sampling error: sample_cell() must return RGB samples or palette indexes\n"},
        {"throw new Error('nope');", "Scripted cell sampling error: JavaScript error: Error: nope\n"},
        {"const a = []; a.push(a); return a;", "Scripted cell sampling error: JavaScript error: TypeError: cyclic object value\n"},
        {"return { toJSON() { throw new TypeError('bad json'); } };",
         "Scripted cell sampling error: JavaScript error: TypeError: bad json\n"},
        {"return ansi.nearest_color(1);", "Scripted cell sampling error: JavaScript error: TypeError: argument 1 must be a finite number\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        // Wraps each answer as the body of sample_cell.
        auto sampler = make(std::string("var calls = 0; function sample_cell(cell) { calls++; ") + c.answer + " }", err);
        ASSERT_NE(sampler, nullptr) << c.answer;
        // Captured after creation, so only sampling messages are compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(sampler->sample(some_cell()), std::nullopt);
        EXPECT_TRUE(sampler->script_failed());
        EXPECT_EQ(sampler->sample(some_cell()), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.answer;
    }
}

// An answer of 100000 entries is read in full, every entry being palette index 2.
TEST(CellSampler, HugeAnswerIsUsedAsItIs) {
    std::string err;
    auto sampler = make("function sample_cell(c) { return new Array(100000).fill({ index: 2 }); }", err);
    ASSERT_NE(sampler, nullptr);
    auto got = sampler->sample(some_cell());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 100000u);
    EXPECT_EQ(got->back(), vga(2));
}

// An endless sample_cell must return when the cancel flag is raised from another thread after 100
// ms.
TEST(CellSampler, RunawayCellIsInterrupted) {
    js::prepare_thread();
    std::string err;
    CancelFlag cancel{false};
    auto sampler = make("function sample_cell(c) { for (;;) {} }", err, &cancel);
    ASSERT_NE(sampler, nullptr);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(sampler->sample(some_cell()), std::nullopt);
    // Joined before reading stderr so the raising thread has finished.
    raiser.join();
    // Cancellation still marks the sampler failed, unlike an empty or undefined answer.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // a cancelled conversion leaves no trace
    EXPECT_TRUE(sampler->script_failed());

    // The next conversion gets a fresh sampler and runs normally.
    cancel.store(false);
    // The same flag, lowered again, lets a new sampler answer palette index 5.
    auto next = make("function sample_cell(c) { return 5; }", err, &cancel);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->sample(some_cell()), (std::optional<std::vector<Rgbf>>({vga(5)})));
}

}  // namespace
}  // namespace tazu
