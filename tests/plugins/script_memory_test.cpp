// The script memory budget: a script that allocates without end is stopped with an
// out-of-memory error, its context is dropped and its memory goes back, and the program goes on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "plugins/js_engine.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using namespace std::chrono_literals;

TEST(ScriptMemory, DefaultBudgetIsTwoGibOrAQuarterOfTheMemory) {
    const std::size_t physical =
        static_cast<std::size_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
    EXPECT_EQ(js::script_memory_budget(), std::min<std::size_t>(std::size_t{2} << 30, physical / 4));
    js::set_script_memory_budget(64 << 20);
    EXPECT_EQ(js::script_memory_budget(), std::size_t{64} << 20);
    js::set_script_memory_budget(0);
    EXPECT_EQ(js::script_memory_budget(), std::min<std::size_t>(std::size_t{2} << 30, physical / 4));
}

// Each case runs in a child process under a 96 MiB budget and, in the plain build, an
// address-space limit of 1 GiB beyond what the process had mapped. Only the budget can stop
// them: the entry-point check is given a time limit no run reaches, however slow the machine.
TEST(ScriptMemory, AllocationLoopsAreStoppedAndTheirMemoryGoesBack) {
    struct Where {
        const char* name;
        const char* prefix;  // the error line
    };
    const Where places[] = {
        {"filter", "Plugin runtime error: JavaScript error: "},
        {"sampler", "Scripted cell sampling error: JavaScript error: "},
        {"check", "JavaScript error: "},
    };
    const char* kinds[] = {"typed-arrays", "strings", "arrays", "wasm"};
    struct Run {
        const Where* where;
        const char* kind;
        ChildResult result;
    };
    std::vector<Run> runs;
    for (const Where& w : places)
        for (const char* kind : kinds) runs.push_back({&w, kind, {}});
    // A few at a time, to keep the machine's memory in use within bounds.
    for (std::size_t first = 0; first < runs.size(); first += 3) {
        std::vector<std::future<ChildResult>> batch;
        for (std::size_t i = first; i < std::min(first + 3, runs.size()); ++i)
            batch.push_back(std::async(std::launch::async, [&run = runs[i]] {
                return run_child({test_child_path(), "memory", run.where->name, run.kind}, 120s);
            }));
        for (std::size_t i = 0; i < batch.size(); ++i) runs[first + i].result = batch[i].get();
    }
    for (Run& run : runs) {
        const ChildResult& r = run.result;
        const std::string label = std::string(run.where->name) + " " + run.kind;
        ASSERT_TRUE(r.started) << label;
        EXPECT_TRUE(r.exited && r.exit_status == 0)
            << label << ": status " << r.exit_status << " signal " << r.signal << "\n" << r.err;
        // One error line: the budget's, or the engine's own when the address space ran out first.
        EXPECT_EQ(r.err.rfind(run.where->prefix, 0), 0u) << label << "\n" << r.err;
        EXPECT_NE(r.err.find("out of memory"), std::string::npos) << label << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << label << "\n" << r.err;

        std::size_t before = 0, peak = 0, after = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "before=%zu peak=%zu after=%zu", &before, &peak, &after), 3)
            << label << "\n" << r.out;
        if (std::string(run.kind) != "wasm") {
            // The loop did reach the budget (a wasm memory may be refused by the limit sooner).
            EXPECT_GT(peak, before + (std::size_t{80} << 20)) << label;
        }
        EXPECT_LT(after, before + (std::size_t{40} << 20)) << label << ": " << before << " -> " << after;
    }
}

// A check stopped for its time gives back what its top level took, as a memory stop does. The
// stop comes at the time limit whether or not the loop got through its 160 MiB by then.
TEST(ScriptMemory, ACheckStoppedForItsTimeGivesItsMemoryBack) {
    const ChildResult r = run_child({test_child_path(), "memory", "timed-check", "typed-arrays"}, 120s);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.exited && r.exit_status == 0) << "status " << r.exit_status << " signal " << r.signal << "\n" << r.err;
    EXPECT_EQ(r.err, "JavaScript error: script ran too long and was stopped\n");
    std::size_t before = 0, peak = 0, after = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "before=%zu peak=%zu after=%zu", &before, &peak, &after), 3) << r.out;
    EXPECT_LT(after, before + (std::size_t{40} << 20)) << before << " -> " << peak << " -> " << after;
}

}  // namespace
}  // namespace tazu
