// The script engine is a module of its own: a program finds the one beside it first, so a copy
// of the program with its module runs scripts wherever it stands, whatever became of the build.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "child_process.hpp"

namespace tazu {
namespace {

namespace fs = std::filesystem;
using namespace tazu::test;
using namespace std::chrono_literals;

struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "tazu_module_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// "module=<path> ran=<0|1>" of one run of the helper at `program`.
struct EngineRun {
    ChildResult child;
    std::string module;
    bool ran = false;
};

EngineRun run_engine_job(const fs::path& program) {
    EngineRun r;
    r.child = run_child({program.string(), "engine-module"}, 120s);
    const std::string& out = r.child.out;
    const std::size_t at = out.find("module="), ran = out.find(" ran=");
    if (at != std::string::npos && ran != std::string::npos) {
        r.module = out.substr(at + 7, ran - at - 7);
        r.ran = out.compare(ran, 7, " ran=1\n") == 0;
    }
    return r;
}

TEST(EngineModule, TheModuleBesideTheProgramIsLoadedBeforeTheBuildsOwn) {
    // Where the helper stands in the build there is no module beside it: the build's own serves.
    const EngineRun built = run_engine_job(test_child_path());
    ASSERT_TRUE(built.child.exited) << built.child.err;
    ASSERT_TRUE(built.ran) << built.child.out << built.child.err;
    ASSERT_FALSE(built.module.empty()) << built.child.out;
    const fs::path build_module = built.module;
    const std::string name = build_module.filename().string();

    // A copy of the program and its module: the copy's own module runs the script.
    TempFolder copy;
    ASSERT_FALSE(copy.path.empty());
    fs::copy_file(test_child_path(), copy.path / "tazu_test_child");
    fs::copy_file(build_module, copy.path / name);
    const EngineRun moved = run_engine_job(copy.path / "tazu_test_child");
    ASSERT_TRUE(moved.child.exited) << moved.child.err;
    EXPECT_EQ(moved.module, (copy.path / name).string());
    EXPECT_TRUE(moved.ran) << moved.child.out << moved.child.err;
    EXPECT_EQ(moved.child.err, "");
}

// The build's own module, as the helper where it stands in the build maps it.
const fs::path& build_module() {
    static const fs::path path = run_engine_job(test_child_path()).module;
    return path;
}

TEST(EngineModule, AProgramRunThroughALinkLooksBesideItsRealFileNotBesideTheLink) {
    // The link stands beside a stray file under the module's name; the real program has no module
    // beside it, so the build's own serves.
    const fs::path& module = build_module();
    ASSERT_FALSE(module.empty());
    TempFolder links;
    ASSERT_FALSE(links.path.empty());
    fs::create_symlink(test_child_path(), links.path / "tazu_test_child");
    std::ofstream(links.path / module.filename()) << "not a library";
    const EngineRun run = run_engine_job(links.path / "tazu_test_child");
    ASSERT_TRUE(run.child.exited) << run.child.err;
    EXPECT_EQ(run.module, module.string());
    EXPECT_TRUE(run.ran) << run.child.out << run.child.err;
    EXPECT_EQ(run.child.err, "");
}

TEST(EngineModule, ABrokenModuleBesideTheProgramIsReportedNotPassedOverAndTheProgramGoesOn) {
    const fs::path& module = build_module();
    ASSERT_FALSE(module.empty());
    std::string whole;
    {
        std::ifstream in(module, std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    constexpr std::size_t CUT = 4096;  // as a partial copy or a full disk leaves it
    ASSERT_GT(whole.size(), CUT);

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"cut short", [&](const fs::path& p) { std::ofstream(p, std::ios::binary).write(whole.data(), CUT); }},
        {"empty", [](const fs::path& p) { std::ofstream{p}; }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"text", [](const fs::path& p) { std::ofstream(p) << "not a library"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        ASSERT_FALSE(dir.path.empty());
        fs::copy_file(test_child_path(), dir.path / "tazu_test_child");
        const fs::path beside = dir.path / module.filename();
        c.make(beside);
        const EngineRun run = run_engine_job(dir.path / "tazu_test_child");
        EXPECT_TRUE(run.child.exited) << "signal " << run.child.signal << "\n" << run.child.err;
        // The job without a script after the failed one renders, and the helper ends as usual.
        EXPECT_EQ(run.child.exit_status, 0) << run.child.err;
        EXPECT_EQ(run.child.out, "module= ran=0\n");
        EXPECT_NE(run.child.err.find("Failed to load the script engine: " + beside.string()), std::string::npos)
            << run.child.err;
    }
}

}  // namespace
}  // namespace tazu
