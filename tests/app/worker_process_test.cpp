// Whole processes around the render worker: how they end after a job, while a job runs, and on
// a fault. Each case runs the test helper program as a child process.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using namespace std::chrono_literals;

// Runs the helper `runs` times, `parallel` at a time.
std::vector<ChildResult> run_helper(const std::string& mode, int runs, int parallel) {
    std::vector<ChildResult> results;
    for (int done = 0; done < runs;) {
        std::vector<std::future<ChildResult>> batch;
        for (int k = 0; k < parallel && done < runs; ++k, ++done)
            batch.push_back(std::async(std::launch::async, [&] { return run_child({test_child_path(), mode}, 120s); }));
        for (auto& f : batch) results.push_back(f.get());
    }
    return results;
}

void expect_clean_exits(const std::string& mode, int runs) {
    const auto results = run_helper(mode, runs, 5);
    int clean = 0;
    for (const ChildResult& r : results) {
        ASSERT_TRUE(r.started) << mode;
        const bool ok = r.exited && r.exit_status == 0 && r.err.empty();
        if (!ok) {
            ADD_FAILURE() << mode << ": exited " << r.exited << " status " << r.exit_status << " signal " << r.signal
                          << " timed out " << r.timed_out << "\nstdout: " << r.out << "\nstderr: " << r.err;
        }
        clean += ok;
    }
    EXPECT_EQ(clean, runs) << mode;
}

TEST(WorkerProcess, ModeFiveJobThenReturnFromMainEndsCleanly) { expect_clean_exits("mode5-exit", 50); }

// The app goes while its worker is busy: the job is cancelled, the worker joined, and nothing of
// it runs while the process exits.
TEST(WorkerProcess, ReturnFromMainDuringAJobEndsCleanly) {
    for (const char* mode : {"exit-converting", "exit-script"}) expect_clean_exits(mode, 10);
}

// The script engine is a large library: a process maps it only when a script first runs.
TEST(WorkerProcess, ScriptEngineIsLoadedOnlyForAScript) {
    const ChildResult r = run_child({test_child_path(), "engine-on-demand"}, 120s);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "mapped=0 0 1\n") << r.err;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// The script engine chains its own fault handlers to ours, and std::abort follows a terminate
// report: still one line, then the process ends by the fault's signal. In a sanitizer build a
// fatal signal is the sanitizer's to report, with its stack; the process ends by its rule.
TEST(WorkerProcess, OneFaultWritesOneReport) {
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool sanitized = true;
#else
    constexpr bool sanitized = false;
#endif
    struct Case {
        const char* mode;
        int signal;
        const char* line;
        bool sanitizer_reports;
    };
    const Case cases[] = {
        {"panic-signal", SIGSEGV, "Render worker thread panicked: signal SIGSEGV at address 0x", true},
        {"panic-throw", SIGABRT, "Render worker thread panicked: uncaught exception of type std::runtime_error\n", false},
    };
    for (const Case& c : cases) {
        const ChildResult r = run_child({test_child_path(), c.mode}, 60s, 64 << 10);
        ASSERT_TRUE(r.started) << c.mode;
        EXPECT_FALSE(r.timed_out) << c.mode;
        const std::string err = r.err.substr(0, 2000);
        if (sanitized && c.sanitizer_reports) {
            EXPECT_FALSE(r.exited && r.exit_status == 0) << c.mode;
            EXPECT_EQ(count_of(r.err, "Render worker thread panicked: "), 0u) << c.mode << "\n" << err;
            EXPECT_NE(r.err.find("ERROR: AddressSanitizer: SEGV"), std::string::npos) << c.mode << "\n" << err;
            continue;
        }
        EXPECT_FALSE(r.exited) << c.mode << " status " << r.exit_status;
        EXPECT_EQ(r.signal, c.signal) << c.mode;
        EXPECT_EQ(count_of(r.err, "Render worker thread panicked: "), 1u) << c.mode << "\n" << err;
        EXPECT_NE(r.err.find(c.line), std::string::npos) << c.mode << "\n" << err;
    }
}

}  // namespace
}  // namespace tazu
