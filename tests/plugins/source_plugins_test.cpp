/*
 * Exercises apply_source_plugin_rgba, which runs a JavaScript filter named in ConversionSettings
 * over an RGBA buffer and returns the resulting bytes. Each test builds settings with with_filter,
 * passes a small image through run, and checks both the returned pixels and whatever the call
 * printed to stderr. The plugin manager is process-wide state shared by all tests here. Its
 * entries are keyed by plugin name and carry a cache_id that changes with the script text. Each
 * thread keeps its own compiled context for an entry, tied to the image size. Every test uses a
 * distinct plugin name, so one test's cached globals never reach another's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/script_hooks.hpp"
#include "plugins/js_engine.hpp"
#include "plugins/source_plugins.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// Builds default settings carrying only the script and the plugin name. A nullopt name makes the
// plugin manager file the script under its shared "active" entry, as
// UnnamedScriptsShareTheActiveEntry shows.
ConversionSettings with_filter(const std::string& script, std::optional<std::string> name) {
    ConversionSettings s;
    s.source_plugin_script = script;
    s.source_plugin_name = std::move(name);
    return s;
}

// Fills w*h pixels with four different channel patterns so that any unexpected write shows up.
// Values wrap modulo 256: pixel 0 is {0, 1, 255, 200} and pixel 1 is {7, 14, 254, 201}.
std::vector<uint8_t> gradient(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; ++i) {
        px.push_back(uint8_t(i * 7));
        px.push_back(uint8_t(i * 13 + 1));
        px.push_back(uint8_t(255 - i));
        px.push_back(uint8_t(200 + i));
    }
    return px;
}

// Runs the filter and returns its bytes; the error stream's text goes to `err`.
std::vector<uint8_t> run(const ConversionSettings& s, uint32_t w, uint32_t h, const std::vector<uint8_t>& px,
                         std::string& err, uint8_t depth = 0, const CancelFlag* cancel = nullptr) {
    // Capture starts before the call, so the load and runtime error lines printed during the call
    // land in err rather than in the test log.
    testing::internal::CaptureStderr();
    auto out = apply_source_plugin_rgba(depth, s, w, h, px, cancel);
    err = testing::internal::GetCapturedStderr();
    return out;
}

TEST(SourcePlugins, NoScriptPassesTheImageThrough) {
    std::string err;
    auto px = gradient(3, 2);
    // With no script the output must equal the input byte for byte, and nothing may be printed.
    EXPECT_EQ(run(ConversionSettings{}, 3, 2, px, err), px);
    EXPECT_EQ(err, "");
}

TEST(SourcePlugins, FilterOnATinyImage) {
    const char* invert =
        "function main() {\n"
        "  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {\n"
        "    const p = get_pixel(x, y);\n"
        "    set_pixel(x, y, 255 - p[0], 255 - p[1], 255 - p[2], p[3]);\n"
        "  }\n"
        "}\n";
    std::string err;
    // Traced on the first pixel, {0, 10, 20, 255} becomes {255, 245, 235, 255}. Alpha is passed
    // through, so pixel 2 keeps its alpha of 0 and pixel 3 keeps 4.
    const std::vector<uint8_t> px = {0, 10, 20, 255, 30, 40, 50, 128, 255, 254, 253, 0, 1, 2, 3, 4};
    auto out = run(with_filter(invert, "invert_tiny"), 2, 2, px, err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, (std::vector<uint8_t>{255, 245, 235, 255, 225, 215, 205, 128, 0, 1, 2, 0, 254, 253, 252, 4}));
}

TEST(SourcePlugins, ScriptSeesPreviewSizeAndProfilePalette) {
    const char* probe =
        "function main() {\n"
        "  set_pixel(0, 0, width, height, is_preview ? 1 : 0, ansi.active_palette().length / 16);\n"
        "}\n";
    std::string err;
    auto px = gradient(5, 3);
    // The probe writes its environment into pixel 0: width 5, height 3, is_preview as 1, and the
    // active palette length divided by 16. At depth 0 that last channel is 1 and at depth 2 it is
    // 16, so the palette the script sees depends on the depth argument. Both runs report
    // is_preview as 1 in this call path.
    auto out = run(with_filter(probe, "probe_env"), 5, 3, px, err, 0);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{5, 3, 1, 1}));
    out = run(with_filter(probe, "probe_env"), 5, 3, px, err, 2);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 4), (std::vector<uint8_t>{5, 3, 1, 16}));
    // err holds only the second run's output, because every call to run overwrites it.
    EXPECT_EQ(err, "");
}

// The script counts its runs on the global object, which lives as long as its cached context.
const char* RUN_COUNTER =
    "globalThis.runs = (globalThis.runs || 0) + 1;\n"
    "function main() { set_pixel(0, 0, runs, 0, 0, 255); }\n";

TEST(SourcePlugins, CachedContextFollowsTheImageSize) {
    auto s = with_filter(RUN_COUNTER, "counter");
    std::string err;
    auto small = gradient(2, 2);
    auto big = gradient(3, 3);
    // The first output byte is the run count that the script wrote into pixel 0's red channel.
    EXPECT_EQ(run(s, 2, 2, small, err)[0], 1);
    EXPECT_EQ(run(s, 2, 2, small, err)[0], 2);  // same size: same context
    EXPECT_EQ(run(s, 3, 3, big, err)[0], 1);    // new size: fresh context
    EXPECT_EQ(run(s, 2, 2, small, err)[0], 1);  // the 2 x 2 context was replaced
    EXPECT_EQ(err, "");

    // Settings changes alone keep the plugin; a changed text gets a new cache id.
    const std::size_t id = plugin_manager().plugins.at("counter").cache_id;
    s.geometric_scan.color_metric = ColorMetric::Oklab;
    // The 2 x 2 context from the previous run is reused, so the count goes from 1 to 2 even though
    // the color metric changed.
    EXPECT_EQ(run(s, 2, 2, small, err)[0], 2);
    EXPECT_EQ(plugin_manager().plugins.at("counter").cache_id, id);
    // Appending a comment changes the script text. That gives the entry a larger cache_id and a
    // fresh context, so counting restarts at 1.
    auto changed = with_filter(std::string(RUN_COUNTER) + "// edited\n", "counter");
    EXPECT_EQ(run(changed, 2, 2, small, err)[0], 1);
    EXPECT_GT(plugin_manager().plugins.at("counter").cache_id, id);
}

TEST(SourcePlugins, CachedContextsArePerThread) {
    auto s = with_filter(RUN_COUNTER, "per_thread");
    std::string err;
    auto px = gradient(2, 2);
    EXPECT_EQ(run(s, 2, 2, px, err)[0], 1);
    uint8_t other = 0;
    // A second thread running the same plugin gets its own context and starts its count at 1. The
    // main thread's context is untouched and counts 2 on its next run.
    std::thread([&] { other = apply_source_plugin_rgba(0, s, 2, 2, px, nullptr)[0]; }).join();
    EXPECT_EQ(other, 1);
    EXPECT_EQ(run(s, 2, 2, px, err)[0], 2);
}

TEST(SourcePlugins, UnnamedScriptsShareTheActiveEntry) {
    std::string err;
    auto px = gradient(1, 1);
    run(with_filter("function main() {}", std::nullopt), 1, 1, px, err);
    const std::size_t first = plugin_manager().plugins.at("active").cache_id;
    // Unnamed scripts are recorded with the author "Unknown".
    EXPECT_EQ(plugin_manager().plugins.at("active").author, "Unknown");
    // The two scripts differ only by a space inside main, which is enough to count as new text:
    // the shared entry gets a new cache_id and stores the new source.
    run(with_filter("function main() { }", std::nullopt), 1, 1, px, err);
    EXPECT_NE(plugin_manager().plugins.at("active").cache_id, first);
    EXPECT_EQ(plugin_manager().plugins.at("active").source, "function main() { }");
}

TEST(SourcePlugins, FailuresLeaveTheImageUnchanged) {
    auto px = gradient(3, 2);
    std::string err;

    // A throw after some writes: nothing of the run is used, and the next run starts afresh.
    const char* half =
        "function main() {\n"
        "  set_pixel(0, 0, 1, 2, 3, 4);\n"
        "  if (globalThis.fail_next !== false) { globalThis.fail_next = false; throw new Error('boom'); }\n"
        "  set_pixel(1, 0, 9, 9, 9, 9);\n"
        "}\n";
    auto s = with_filter(half, "half");
    // The first run throws after writing pixel 0. The output is still the untouched input, and
    // exactly one runtime error line is printed.
    EXPECT_EQ(run(s, 3, 2, px, err), px);
    EXPECT_EQ(err, "Plugin runtime error: JavaScript error: Error: boom\n");
    // fail_next was set on the global object before the throw and survives in the cached context,
    // so this run completes. Its writes start from the original input, not from the failed run's
    // pixel 0.
    auto out = run(s, 3, 2, px, err);
    EXPECT_EQ(err, "");
    std::vector<uint8_t> expected = px;
    // Only pixels 0 and 1 differ from the input: bytes 0 to 3 become 1, 2, 3, 4, and bytes 4 to 7
    // become 9.
    expected[0] = 1, expected[1] = 2, expected[2] = 3, expected[3] = 4;
    expected[4] = 9, expected[5] = 9, expected[6] = 9, expected[7] = 9;
    EXPECT_EQ(out, expected);

    // A top level that throws is never accepted.
    auto bad = with_filter("throw new Error('top'); function main() {}", "bad_top");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(run(bad, 3, 2, px, err), px);
        EXPECT_EQ(err, "Plugin load error: JavaScript error: Error: top\n");
    }
    // The failed load left no entry behind under the plugin's name.
    EXPECT_EQ(plugin_manager().plugins.count("bad_top"), 0u);

    struct Case {
        const char* script;
        const char* line;
    };
    // Each case gives only a message prefix. The set_pixel case calls with three arguments and is
    // reported as "argument 3", so arguments are counted from 0. Unbounded recursion is reported
    // as an InternalError rather than ending the process.
    const Case cases[] = {
        {"function main( {", "Plugin load error: JavaScript error: SyntaxError: "},
        {"function main() { null.x; }", "Plugin runtime error: JavaScript error: TypeError: "},
        {"function main() { set_pixel(0, 0, 1); }",
         "Plugin runtime error: JavaScript error: TypeError: argument 3 must be a finite number\n"},
        {"function main() { function f() { f(); } f(); }", "Plugin runtime error: JavaScript error: InternalError: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each script gets its own name, so no case reuses another case's cached entry.
        EXPECT_EQ(run(with_filter(c.script, "case" + std::to_string(n++)), 3, 2, px, err), px) << c.script;
        // rfind(prefix, 0) == 0 is a starts-with test; the next check requires the message to end
        // with a newline.
        EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.script << " wrote " << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST(SourcePlugins, ScriptWithoutMainRunsItsBody) {
    std::string err;
    auto px = gradient(2, 1);
    auto out = run(with_filter("set_pixel(1, 0, 5, 6, 7, 8);", "no_main"), 2, 1, px, err);
    EXPECT_EQ(err, "");
    // Without a main function, the top-level body is the filter, so pixel 1 becomes {5, 6, 7, 8}.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 4, out.end()), (std::vector<uint8_t>{5, 6, 7, 8}));
}

TEST(SourcePlugins, ShortBufferKeepsItsLength) {
    std::string err;
    const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6};  // claims 4 x 4
    auto out = run(with_filter("function main() { for (let i = 0; i < 16; i++) set_pixel(i % 4, i >> 2, 9, 9, 9, 9); "
                               "get_pixel(3, 3); }",
                               "short"),
                   4, 4, px, err);
    EXPECT_EQ(err, "");
    // Of the 16 writes, only pixel 0, which lies wholly inside the six bytes, is stored. The
    // partial pixel 1 keeps bytes 5 and 6, the length stays 6, and reading the absent pixel (3, 3)
    // prints no error.
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 9, 9, 9, 5, 6}));
}

TEST(SourcePlugins, RunawayScriptIsInterruptedByTheCancelFlag) {
    // The image, not a run count, decides whether main never returns: the flag may be
    // raised before the script starts on a loaded machine, and the next run must still end.
    const char* script =
        "globalThis.runs = (globalThis.runs || 0) + 1;\n"
        "function main() { if (get_pixel(0, 0)[0] === 9) { for (;;) {} } set_pixel(0, 0, runs, 0, 0, 255); }\n";
    auto s = with_filter(script, "runaway");
    auto px = gradient(2, 2);
    auto stuck = px;
    // A red byte of 9 in pixel 0 sends main into an endless loop.
    stuck[0] = 9;
    js::prepare_thread();  // engine start-up is slow; the flag is meant for the running script
    CancelFlag cancel{false};
    // Another thread raises the flag after 100 ms, and the running loop has to notice it and stop.
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    std::string err;
    auto out = run(s, 2, 2, stuck, err, 0, &cancel);
    raiser.join();
    // The interrupted job returns the input unchanged.
    EXPECT_EQ(out, stuck);
    EXPECT_EQ(err, "");  // a cancelled job leaves no trace

    // The next job runs normally in a still usable context.
    cancel.store(false);
    out = run(s, 2, 2, px, err, 0, &cancel);
    EXPECT_EQ(err, "");
    // The exact count depends on when the flag went up during the first run, so only a lower bound
    // is checked. The other three channels must be exactly 0, 0, 255.
    EXPECT_GE(out[0], 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.begin() + 4), (std::vector<uint8_t>{0, 0, 255}));

    // A job already cancelled does not start the script.
    cancel.store(true);
    // With the flag already set, the script is not started and the input comes back as it was.
    EXPECT_EQ(run(s, 2, 2, px, err, 0, &cancel), px);
    EXPECT_EQ(err, "");
}

TEST(SourcePlugins, RunawayTopLevelIsInterruptedDuringTheCheck) {
    auto s = with_filter("for (;;) {}", "runaway_top");
    CancelFlag cancel{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.store(true);
    });
    std::string err;
    auto px = gradient(1, 1);
    // The top level alone never ends, so the interrupt has to reach it while the plugin is being
    // loaded. Cancellation at this stage prints no load error either.
    EXPECT_EQ(run(s, 1, 1, px, err, 0, &cancel), px);
    raiser.join();
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace tazu
