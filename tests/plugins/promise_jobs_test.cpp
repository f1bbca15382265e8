// Promise jobs in every place a script runs: the entry-point check, a source filter, a cell
// sampler. The jobs a run queues are run after it under the same limits, and a rejection that
// nobody handles is a script error.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/script_hooks.hpp"
#include "plugins/js_engine.hpp"
#include "plugins/runtime.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// Whether the engine gives scripts queueMicrotask (a host function in browsers, not part of the
// language): its row expects either the job's effect or a ReferenceError.
bool engine_has_queue_microtask() {
    return !validate_plugin_entrypoint("if (typeof queueMicrotask !== 'function') throw 0; function main() {}",
                                       "main", "")
                .has_value();
}

TEST(PromiseJobs, EntryPointCheck) {
    struct Case {
        const char* script;
        std::optional<std::string> want;  // none: the script is usable
    };
    const Case cases[] = {
        {"Promise.resolve(1).then(v => { globalThis.seen = v; }); function main() {}", std::nullopt},
        // Jobs run before the entry is looked up: this main exists only once its job has run.
        {"Promise.resolve().then(() => { globalThis.main = function () {}; });", std::nullopt},
        {"async function main() { await null; }", std::nullopt},
        {"(async () => { await null; })(); function main() {}", std::nullopt},
        {"new Promise(() => {}); function main() {}", std::nullopt},
        {"Promise.reject(new Error('x')).catch(() => {}); function main() {}", std::nullopt},
        {"await Promise.resolve(1); function main() {}", "JavaScript error: SyntaxError: "},
        {"Promise.reject(new Error('nope')); function main() {}",
         "JavaScript error: unhandled promise rejection: Error: nope"},
        {"Promise.reject(5); function main() {}", "JavaScript error: unhandled promise rejection: 5"},
        {"(async () => { await null; throw new TypeError('late'); })(); function main() {}",
         "JavaScript error: unhandled promise rejection: TypeError: late"},
        {"Promise.resolve().then(() => { throw new RangeError('in a job'); }); function main() {}",
         "JavaScript error: unhandled promise rejection: RangeError: in a job"},
    };
    for (const Case& c : cases) {
        auto got = validate_plugin_entrypoint(c.script, "main", "Source filter scripts must define main()");
        if (!c.want) {
            EXPECT_EQ(got, std::nullopt) << c.script;
        } else {
            ASSERT_TRUE(got) << c.script;
            EXPECT_EQ(got->rfind(*c.want, 0), 0u) << c.script << "\n" << *got;
        }
    }
    auto micro = validate_plugin_entrypoint("queueMicrotask(() => {}); function main() {}", "main", "");
    if (engine_has_queue_microtask()) {
        EXPECT_EQ(micro, std::nullopt);
    } else {
        EXPECT_EQ(micro, std::optional<std::string>("JavaScript error: ReferenceError: queueMicrotask is not defined"));
    }
}

ConversionSettings with_filter(const std::string& script, const std::string& name) {
    ConversionSettings s;
    s.source_plugin_script = script;
    s.source_plugin_name = name;
    return s;
}

TEST(PromiseJobs, SourceFilter) {
    struct Case {
        const char* script;
        int red;              // first byte of the result; -1: the input unchanged
        const char* err;      // the error stream's text; a trailing '*' matches any rest
    };
    const Case cases[] = {
        {"function main() { Promise.resolve(7).then(v => set_pixel(0, 0, v, 0, 0, 255)); }", 7, ""},
        {"async function main() { await null; set_pixel(0, 0, 8, 0, 0, 255); }", 8, ""},
        // No main (accepted here): the top level's job runs within the same render.
        {"(async () => { await null; set_pixel(0, 0, 6, 0, 0, 255); })();", 6, ""},
        // The continuation after a promise that never settles never runs; the render goes on.
        {"async function main() { set_pixel(0, 0, 5, 0, 0, 255); await new Promise(() => {}); "
         "set_pixel(0, 0, 99, 0, 0, 255); }",
         5, ""},
        {"function main() { Promise.reject(new Error('x')).catch(() => set_pixel(0, 0, 4, 0, 0, 255)); }", 4, ""},
        {"await null; function main() {}", -1, "Plugin load error: JavaScript error: SyntaxError: *"},
        {"function main() { set_pixel(0, 0, 9, 0, 0, 255); Promise.reject(new Error('nope')); }", -1,
         "Plugin runtime error: JavaScript error: unhandled promise rejection: Error: nope\n"},
        {"async function main() { await null; throw new TypeError('bad'); }", -1,
         "Plugin runtime error: JavaScript error: unhandled promise rejection: TypeError: bad\n"},
    };
    std::vector<uint8_t> px = {1, 2, 3, 255, 10, 20, 30, 255};
    int n = 0;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        auto out = apply_source_plugin_rgba(0, with_filter(c.script, "promise_" + std::to_string(n++)), 2, 1, px);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), px.size()) << c.script;
        if (c.red < 0) {
            EXPECT_EQ(out, px) << c.script;
        } else {
            EXPECT_EQ(out[0], c.red) << c.script;
        }
        const std::string want = c.err;
        if (!want.empty() && want.back() == '*') {
            EXPECT_EQ(err.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.script << "\n" << err;
        } else {
            EXPECT_EQ(err, want) << c.script;
        }
    }

    testing::internal::CaptureStderr();
    auto out = apply_source_plugin_rgba(
        0, with_filter("function main() { queueMicrotask(() => set_pixel(0, 0, 3, 0, 0, 255)); }", "micro"), 2, 1, px);
    const std::string err = testing::internal::GetCapturedStderr();
    if (engine_has_queue_microtask()) {
        EXPECT_EQ(out[0], 3);
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(out, px);
        EXPECT_EQ(err, "Plugin runtime error: JavaScript error: ReferenceError: queueMicrotask is not defined\n");
    }
}

// A chain of jobs that never ends is a script that never returns: the cancel flag stops it, and
// what it left queued never runs in a later render.
TEST(PromiseJobs, EndlessJobChainStopsAtTheCancelFlag) {
    js::prepare_thread();
    const char* script =
        "function main() { if (get_pixel(0, 0)[0] === 9) { (function f() { globalThis.n = (globalThis.n || 0) + 1; "
        "Promise.resolve().then(f); })(); } else { set_pixel(0, 0, globalThis.n > 0 ? 1 : 2, 0, 0, 255); "
        "Promise.resolve().then(() => set_pixel(1, 0, 3, 0, 0, 255)); } }";
    auto s = with_filter(script, "endless_chain");
    // On a loaded machine the flag may come before main has started the chain: the stuck render
    // is then repeated, its flag later each time, until the next render sees that the chain ran.
    std::vector<uint8_t> out;
    for (std::chrono::milliseconds delay{100};; delay *= 2) {
        std::vector<uint8_t> stuck = {9, 0, 0, 255, 0, 0, 0, 255};
        CancelFlag cancel{false};
        std::thread raiser([&] {
            std::this_thread::sleep_for(delay);
            cancel.store(true);
        });
        testing::internal::CaptureStderr();
        EXPECT_EQ(apply_source_plugin_rgba(0, s, 2, 1, stuck, &cancel), stuck);
        raiser.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

        cancel.store(false);
        std::vector<uint8_t> px = {0, 0, 0, 255, 0, 0, 0, 255};
        testing::internal::CaptureStderr();
        out = apply_source_plugin_rgba(0, s, 2, 1, px, &cancel);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (out[0] != 2 || delay > std::chrono::seconds(30)) break;
    }
    EXPECT_EQ(out[0], 1);  // the chain ran in the stuck render
    EXPECT_EQ(out[4], 3);  // this render's own job ran, and nothing of the old chain
}

ConversionSettings sampler_settings(const std::string& script) {
    ConversionSettings s;
    s.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    s.sampler_plugin_script = script;
    return s;
}

PluginCellInvocation a_cell() {
    PluginCellInvocation c;
    c.cols = 1;
    c.rows = 1;
    c.sample_w = 1;
    c.sample_h = 1;
    c.x1 = 4;
    c.y1 = 4;
    return c;
}

Rgbf vga(std::size_t i) {
    const PaletteEntry e = vga16_palette()[i];
    return {e.r / 255.0f, e.g / 255.0f, e.b / 255.0f};
}

TEST(PromiseJobs, CellSampler) {
    using Samples = std::optional<std::vector<Rgbf>>;
    const std::string unusable =
        "Scripted cell sampling error: sample_cell() must return RGB samples or palette indexes\n";
    struct Case {
        const char* script;
        bool sampler;      // a sampler is made
        Samples first;     // the answers of two calls
        Samples second;
        std::string err;   // the error stream's text over both; a trailing '*' matches any rest
    };
    const std::vector<Case> cases = {
        // The top level's job has run before the first cell.
        {"var v = 0; Promise.resolve(4).then(x => { v = x; }); function sample_cell(c) { return v; }", true,
         Samples({vga(4)}), Samples({vga(4)}), ""},
        // A call's job runs after the call has answered, before the next one.
        {"var v = 0; function sample_cell(c) { Promise.resolve(5).then(x => { v = x; }); return v; }", true,
         Samples({vga(0)}), Samples({vga(5)}), ""},
        {"function sample_cell(c) { new Promise(() => {}); return 2; }", true, Samples({vga(2)}), Samples({vga(2)}),
         ""},
        // A promise is no answer.
        {"async function sample_cell(c) { return 3; }", true, std::nullopt, std::nullopt, unusable},
        {"function sample_cell(c) { Promise.reject(new Error('cell')); return 1; }", true, std::nullopt, std::nullopt,
         "Scripted cell sampling error: JavaScript error: unhandled promise rejection: Error: cell\n"},
        {"Promise.reject(new Error('top')); function sample_cell(c) { return 1; }", false, std::nullopt,
         std::nullopt, "Scripted cell sampler error: JavaScript error: unhandled promise rejection: Error: top\n"},
        {"await null; function sample_cell(c) { return 1; }", false, std::nullopt, std::nullopt,
         "Scripted cell sampler error: JavaScript error: SyntaxError: *"},
    };
    std::vector<uint8_t> px(4 * 4 * 4, 100);
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        auto sampler = maybe_create_scripted_cell_sampler(sampler_settings(c.script), 4, 4, px, vga16_palette());
        Samples first, second;
        if (sampler) {
            first = sampler->sample(a_cell());
            if (!sampler->script_failed()) second = sampler->sample(a_cell());
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sampler != nullptr, c.sampler) << c.script;
        EXPECT_EQ(first, c.first) << c.script;
        EXPECT_EQ(second, c.second) << c.script;
        if (!c.err.empty() && c.err.back() == '*') {
            EXPECT_EQ(err.rfind(c.err.substr(0, c.err.size() - 1), 0), 0u) << c.script << "\n" << err;
        } else {
            EXPECT_EQ(err, c.err) << c.script;
        }
    }

    testing::internal::CaptureStderr();
    auto sampler = maybe_create_scripted_cell_sampler(
        sampler_settings("var v = 0; function sample_cell(c) { queueMicrotask(() => { v = 6; }); return v; }"), 4, 4,
        px, vga16_palette());
    ASSERT_NE(sampler, nullptr);
    auto first = sampler->sample(a_cell());
    auto second = sampler->script_failed() ? std::nullopt : sampler->sample(a_cell());
    const std::string err = testing::internal::GetCapturedStderr();
    if (engine_has_queue_microtask()) {
        EXPECT_EQ(second, Samples({vga(6)}));
    } else {
        EXPECT_EQ(first, std::nullopt);
        EXPECT_EQ(err, "Scripted cell sampling error: JavaScript error: ReferenceError: queueMicrotask is not defined\n");
    }
}

}  // namespace
}  // namespace tazu
