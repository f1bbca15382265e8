// First start (folders, sample plugins, guide, first status) and the two script slots.
#include <gtest/gtest.h>

#include <deque>

#include "app/app_state.hpp"
#include "app_fixtures.hpp"
#include "plugins/samples.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;

// Two starts run against the same temporary paths. The first runs from nothing. The second runs
// after one sample is edited, another is deleted and the guide is overwritten. Start-up must fill
// in what is missing, restore the guide and leave the edited sample as it is.
TEST(StartUp, FirstStartCreatesFoldersSamplesAndGuide) {
    TempDir dir;
    const AppPaths paths = temp_paths(dir);
    {
        // The app lives only inside this block, so the folder and file checks below run after it
        // has been destroyed. On a clean start the status carries no setup warning.
        TazuApp app({}, paths);
        EXPECT_EQ(app.status_text, "Load a source image to begin.");
    }
    // The output, settings and plugins folders must all exist after the first start. The streamed
    // path names whichever one is missing.
    for (const fs::path& d : {paths.output(), paths.settings(), paths.plugins()}) EXPECT_TRUE(fs::is_directory(d)) << d;
    std::size_t files = 0;
    // Only regular files are counted, so a subfolder inside plugins would not change the total.
    for (const auto& e : fs::directory_iterator(paths.plugins())) files += e.is_regular_file();
    // One file per sample plus README.md, so start-up writes nothing else into the plugins folder.
    EXPECT_EQ(files, SAMPLE_PLUGINS.size() + 1);
    for (const SamplePlugin& s : SAMPLE_PLUGINS) EXPECT_EQ(read_file(paths.plugins() / s.file_name), s.text);
    EXPECT_EQ(read_file(paths.plugins() / "README.md"), PLUGINS_GUIDE);

    // The user's edit of a sample survives the next start; the guide is written again.
    const fs::path edited = paths.plugins() / SAMPLE_PLUGINS[3].file_name;
    // An edited sample, a stale guide and a deleted sample set up the second start.
    write_file(edited, "function main() {} // mine\n");
    write_file(paths.plugins() / "README.md", "old guide");
    fs::remove(paths.plugins() / SAMPLE_PLUGINS[0].file_name);
    {
        // The second start also ends with its block, so the checks below see the files as it left
        // them.
        TazuApp app({}, paths);
        EXPECT_EQ(app.status_text, "Load a source image to begin.");
    }
    // The edited sample keeps the user's text, while the guide is rewritten and the deleted sample
    // is written again from its built-in text.
    EXPECT_EQ(read_file(edited), "function main() {} // mine\n");
    EXPECT_EQ(read_file(paths.plugins() / "README.md"), PLUGINS_GUIDE);
    EXPECT_EQ(read_file(paths.plugins() / SAMPLE_PLUGINS[0].file_name), SAMPLE_PLUGINS[0].text);
}

// The first failing step becomes the warning and every later step is skipped.
TEST(StartUp, FirstSetUpFailureBecomesTheWarning) {
    // Each case blocks one folder with a regular file and names the folder the warning should
    // report.
    struct Case {
        const char* blocker;  // a regular file put where set-up wants a folder
        const char* failing;  // the folder named in the warning
        bool plugins_created;
    };
    // plugins_created is false in every case. A blocked output or settings folder skips the later
    // steps, plugins included, and a blocked plugins folder cannot become a directory at all.
    const Case cases[] = {
        {"output", "output", false},
        {"settings", "settings", false},
        {"plugins", "plugins", false},
    };
    // Each case gets a fresh TempDir, so a blocker from one case never affects the next.
    for (const Case& c : cases) {
        TempDir dir;
        const AppPaths paths = temp_paths(dir);
        write_file(paths.base / c.blocker, "not a folder");
        TazuApp app({}, paths);
        // The warning is appended to the usual first status and names the full path of the blocked
        // folder. The text after the colon varies with the system, so only the "(os error " part
        // is checked.
        const std::string prefix = "Load a source image to begin. Directory setup warning: Failed to create " +
                                   (paths.base / c.failing).string() + ": ";
        EXPECT_TRUE(app.status_text.starts_with(prefix)) << app.status_text;
        EXPECT_NE(app.status_text.find("(os error "), std::string::npos) << app.status_text;
        // Expected true only if the plugins step ran, which none of these cases allows.
        EXPECT_EQ(fs::is_directory(paths.plugins()), c.plugins_created) << c.blocker;
        // The worker thread and the preview grid are still set up, so a setup failure changes only
        // the status text.
        EXPECT_TRUE(app.render_worker_thread.joinable());  // the rest of the start-up still ran
        EXPECT_EQ(app.preview_grid.columns, 40u);
    }

    // The guide's own failure names the folder and README.md; the samples were written before it.
    TempDir dir;
    const AppPaths paths = temp_paths(dir);
    // A folder with a child sits at the guide's path, so writing the guide fails even though the
    // plugins folder itself is made.
    fs::create_directories(paths.plugins() / "README.md" / "in_the_way");
    TazuApp app({}, paths);
    // The guide's failure reads "Failed to write" and names the file, not "Failed to create" and a
    // folder.
    const std::string prefix = "Load a source image to begin. Directory setup warning: Failed to write " +
                               paths.plugins().string() + "/README.md: ";
    EXPECT_TRUE(app.status_text.starts_with(prefix)) << app.status_text;
    // Every sample exists despite the guide failing, so the samples step runs before the guide
    // step.
    for (const SamplePlugin& s : SAMPLE_PLUGINS) EXPECT_TRUE(fs::exists(paths.plugins() / s.file_name));
}

// A TazuApp whose open-file dialog answers from a queue and records its calls.
struct SlotFixture {
    // Members are destroyed in reverse order of declaration, so the app goes first, then the call
    // record and answer queue its dialog lambda uses, and the temporary folder last.
    TempDir dir;
    // Consumed front first, one per dialog call. When the queue is empty the dialog returns
    // nullopt, which the app treats as a cancel.
    std::deque<std::optional<fs::path>> answers;
    // Every dialog call's filter and start folder, in call order, whether or not an answer was
    // queued.
    std::vector<std::pair<FileFilter, std::optional<fs::path>>> calls;
    std::unique_ptr<TazuApp> app;

    SlotFixture() {
        GuiPorts ports;
        // The lambda captures this, so it reads and writes the fixture's own queue and record for
        // as long as the app calls it.
        ports.open_file_dialog = [this](const FileFilter& f, const std::optional<fs::path>& start) {
            calls.emplace_back(f, start);
            std::optional<fs::path> a;
            if (!answers.empty()) {
                a = answers.front();
                answers.pop_front();
            }
            return a;
        };
        // The ports are moved into the app, so the dialog lambda is reachable only through the
        // app.
        app = std::make_unique<TazuApp>(std::move(ports), temp_paths(dir));
    }
    // Writes a script under the temporary folder's scripts subfolder and returns its path, ready
    // to be queued as a dialog answer.
    fs::path script(const std::string& name, const std::string& text) {
        const fs::path p = dir / ("scripts/" + name);
        write_file(p, text);
        return p;
    }
};

TEST(ScriptSlots, DialogFilterAndStartFolder) {
    SlotFixture f;
    // No answer is queued, so the dialog returns nothing; the status must stay at its start-up
    // text.
    f.app->load_plugin_dialog(0);  // cancelled
    ASSERT_EQ(f.calls.size(), 1u);
    EXPECT_EQ(f.calls[0].first.name, "JavaScript Plugin");
    EXPECT_EQ(f.calls[0].first.extensions, std::vector<std::string>{"js"});
    // While the plugins folder exists, the dialog opens there.
    EXPECT_EQ(f.calls[0].second, f.app->paths().plugins());
    EXPECT_EQ(f.app->status_text, "Load a source image to begin.");

    // The plugins folder cannot be made: the image folder, then the dialog's own default.
    fs::remove_all(f.app->paths().plugins());
    // A regular file now stands where the plugins folder belongs, so the app cannot make that
    // folder.
    write_file(f.app->paths().plugins(), "blocker");
    f.app->load_plugin_dialog(1);
    // With no image folder or plugin folder recorded either, the start folder is nullopt, leaving
    // the choice to the dialog.
    EXPECT_EQ(f.calls[1].second, std::nullopt);
    f.app->last_image_dir = f.dir / "pictures";
    f.app->load_plugin_dialog(1);
    // The last image folder is the first fallback.
    EXPECT_EQ(f.calls[2].second, f.dir / "pictures");
    f.app->last_plugin_dir = f.dir / "mine";
    f.app->load_plugin_dialog(1);
    // With both folders now set, the last plugin folder wins over the image folder.
    EXPECT_EQ(f.calls[3].second, f.dir / "mine");
}

TEST(ScriptSlots, FailuresLeaveTheSlotAndFoldersAlone) {
    SlotFixture f;
    // A snapshot of the settings, compared against after every failed load below.
    const ConversionSettings before = f.app->current_settings;
    struct Case {
        std::size_t slot;
        std::string file, text;
        std::string status;  // empty: only the prefix is checked
    };
    // Slot 0 needs main() and slot 1 needs sample_cell(cell); each status names its slot as the
    // source filter or the cell sampler. The syntax-error case checks only the prefix.
    const Case cases[] = {
        {0, "no_main.js", "function sample_cell(cell) { return []; }",
         "Failed to load source filter: Source filter scripts must define main()"},
        {1, "no_sampler.js", "function main() {}",
         "Failed to load cell sampler: Cell sampler scripts must define sample_cell(cell)"},
        {0, "broken.js", "function main( {", ""},
        {0, "binary.js", std::string("function main() {}\n// \xff\xfe", 24),
         "Failed to load source filter: stream did not contain valid UTF-8"},
    };
    // Each failed load leaves the settings equal to the snapshot and last_plugin_dir unset, so a
    // failure neither fills a slot nor records the folder.
    for (const Case& c : cases) {
        f.answers.push_back(f.script(c.file, c.text));
        f.app->load_plugin_dialog(c.slot);
        if (c.status.empty())
            EXPECT_TRUE(f.app->status_text.starts_with("Failed to load source filter: ")) << f.app->status_text;
        else
            EXPECT_EQ(f.app->status_text, c.status);
        EXPECT_EQ(f.app->current_settings, before) << c.file;
        EXPECT_FALSE(f.app->last_plugin_dir) << c.file;
    }
    // A path that was never written: reading the file fails and the status carries the system's
    // error text.
    f.answers.push_back(f.dir / "scripts/missing.js");
    f.app->load_plugin_dialog(1);
    EXPECT_EQ(f.app->status_text, "Failed to load cell sampler: No such file or directory (os error 2)");
    EXPECT_EQ(f.app->current_settings, before);
}

TEST(ScriptSlots, LoadAndClearSetTextsAndQueueOnlyWhenInUse) {
    SlotFixture f;
    TazuApp& app = *f.app;
    const std::string filter_text = "function main() { }\n";
    // A name with a space and a .js ending: the slot name drops the extension but keeps the space.
    const fs::path filter = f.script("warm tint.js", filter_text);
    f.answers.push_back(filter);
    app.load_plugin_dialog(0);
    EXPECT_EQ(app.status_text, "Loaded source filter: " + filter.string() + " (main())");
    EXPECT_EQ(app.current_settings.source_plugin_script, filter_text);
    EXPECT_EQ(app.current_settings.source_plugin_name, "warm tint");
    EXPECT_EQ(app.last_plugin_dir, filter.parent_path());
    // Without a source image, loading a script never queues a job, so no job id is taken.
    EXPECT_EQ(app.next_job_id, 0u);  // no source image: nothing to render

    // With a source, only a slot the mode uses renders.
    install_source(app, 8, 8);
    // A file with no extension loads too, and its name is kept as it is.
    const fs::path sampler = f.script("centre", "function sample_cell(cell) { return []; }");
    f.answers.push_back(sampler);
    app.load_plugin_dialog(1);
    EXPECT_EQ(app.status_text, "Loaded cell sampler: " + sampler.string() + " (sample_cell(cell))");
    EXPECT_EQ(app.current_settings.sampler_plugin_name, "centre");
    // A source is installed now, but the current mode does not use the sampler slot, so still no
    // job.
    EXPECT_EQ(app.next_job_id, 0u);

    // This mode uses the source filter, so loading into slot 0 queues a job and the status shows
    // the queued text instead of "Loaded".
    app.current_settings.mode = AnsiConversionMode::PluginCoverageRamp;
    f.answers.push_back(filter);
    app.load_plugin_dialog(0);
    EXPECT_EQ(app.status_text, "Applying source filter: queued.");
    // The queued job finishes before the next step, so its events cannot overwrite the statuses
    // checked below.
    pump_until_idle(app);

    // Scripted character detection puts the sampler slot in use, so clearing it queues a job.
    app.current_settings.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    app.clear_plugin_slot(1);
    EXPECT_EQ(app.status_text, "Clearing cell sampler: queued.");
    EXPECT_FALSE(app.current_settings.sampler_plugin_script);
    EXPECT_FALSE(app.current_settings.sampler_plugin_name);
    pump_until_idle(app);

    // An empty slot: nothing at all.
    const uint64_t jobs = app.next_job_id;
    app.status_text = "unchanged";
    // The sampler slot is already empty: status and job ids stay as they were.
    app.clear_plugin_slot(1);
    EXPECT_EQ(app.status_text, "unchanged");
    EXPECT_EQ(app.next_job_id, jobs);

    // This mode does not use the source filter, so clearing slot 0 only sets the status.
    app.current_settings.mode = AnsiConversionMode::GeometricScan;
    app.clear_plugin_slot(0);
    EXPECT_EQ(app.status_text, "Cleared source filter script.");
    EXPECT_EQ(app.next_job_id, jobs);
    EXPECT_TRUE(app.undo_history.empty());  // neither slot operation records undo
}

}  // namespace
}  // namespace tazu
