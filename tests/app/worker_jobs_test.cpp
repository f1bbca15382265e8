// The render worker and the job protocol against the real worker thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/render_worker.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;

// rfind with position 0 can match only at the start, so this is a prefix test. An empty vector
// gives false.
bool any_starts_with(const std::vector<std::string>& texts, const std::string& prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

TEST(RenderJobs, NewestOfThreeQueuedWhileOneIsHeldIsTheOnlyOneApplied) {
    TempDir dir;
    auto gate = std::make_shared<StageGate>();
    TazuApp app({}, temp_paths(dir), gated_stages(gate));
    install_source(app, 64, 48);

    // The first job is queued while the worker is idle, so the cancel flag stays lowered.
    app.queue_render_job("A");
    EXPECT_EQ(app.status_text, "A: queued.");
    EXPECT_FALSE(app.cancel_flag->load());  // nothing was in flight
    // Waits until the gated stage has been entered once, then drains, so the status shows A's
    // progress.
    gate->wait_entries(1);
    app.drain_render_events();
    EXPECT_EQ(app.status_text, "A: applying pre-render colors and effects...");

    // Queuing B while A is held raises the cancel flag for A.
    app.queue_render_job("B");
    EXPECT_TRUE(app.cancel_flag->load());
    app.queue_render_job("C");
    EXPECT_EQ(app.status_text, "C: queued.");
    // Every queued job takes a new id: A, B and C make 3.
    EXPECT_EQ(app.latest_job_id, 3u);
    // A continues from here and meets the raised flag.
    gate->release();

    const auto seen = pump_until_idle(app);
    ASSERT_FALSE(app.render_busy);
    // The held job saw the newer job's flag through the stage's cancel pointer.
    EXPECT_TRUE(gate->saw_cancel_while_held);
    // A stops after its source stages; B, waiting behind C, never starts; C is applied.
    EXPECT_EQ(gate->color_entries, 2);
    // Only C reaches conversion.
    EXPECT_EQ(gate->convert_calls, 1);
    // No text of A or B is seen from here on, so progress of superseded jobs is dropped when
    // drained.
    EXPECT_FALSE(any_starts_with(seen, "A:"));
    EXPECT_FALSE(any_starts_with(seen, "B"));
    const std::string done = "C complete: " + std::to_string(app.preview_grid.columns) + "x" +
                             std::to_string(app.preview_grid.rows) + " cells from full image.";
    EXPECT_EQ(app.status_text, done);
    // Each text of C appears in the protocol's order.
    std::vector<std::string> c_texts;
    for (const auto& t : seen)
        if (t.rfind("C", 0) == 0) c_texts.push_back(t);
    ASSERT_FALSE(c_texts.empty());
    EXPECT_EQ(c_texts.front(), "C: queued.");
    EXPECT_EQ(c_texts.back(), done);
    // Between its queued and complete texts, C shows only the two progress texts.
    for (std::size_t i = 1; i + 1 < c_texts.size(); ++i)
        EXPECT_TRUE(c_texts[i] == "C: applying pre-render colors and effects..." ||
                    c_texts[i] == "C: building ANSI preview...")
            << c_texts[i];
}

// A stage that runs until a newer job raises the flag: the newer job never waits for it to finish.
TEST(RenderJobs, LongStageStopsWhenNewerJobRaisesTheFlag) {
    TempDir dir;
    // Shared with the stage lambda. Only the first call, the Long job's, spins; fetch_add returns
    // the earlier count, so any later call returns at once.
    auto entered = std::make_shared<std::atomic<int>>(0);
    auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
    RenderStages stages = default_render_stages();
    stages.effects = [entered, saw_cancel](std::size_t, std::size_t, std::span<uint8_t>,
                                           const PreRenderEffectsSettings&, const CancelFlag* cancel) {
        if (entered->fetch_add(1) != 0) return;
        // The 30-second bound ends the loop even if the flag never rises, so a failure cannot hang
        // the test.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!is_cancelled(cancel) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // True only if the loop ended because the flag rose, not because the bound ran out.
        saw_cancel->store(is_cancelled(cancel));
    };
    TazuApp app({}, temp_paths(dir), stages);
    install_source(app, 16, 16);
    app.queue_render_job("Long");
    while (entered->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Queued while Long's stage is still spinning; the flag it raises is what ends that loop.
    app.queue_render_job("Short");
    pump_until_idle(app);
    EXPECT_TRUE(saw_cancel->load());
    EXPECT_EQ(app.status_text.rfind("Short complete: ", 0), 0u) << app.status_text;
}

TEST(RenderJobs, AppliedResultInstallsProcessedSourceTexturesAndSelectionText) {
    TempDir dir;
    auto log = std::make_shared<UploadLog>();
    RenderStages stages = default_render_stages();
    // A visible stage change: invert every colour byte.
    stages.color = [](std::size_t, std::size_t, std::span<uint8_t> px, const PreRenderColorSettings&,
                      const CancelFlag*) {
        // Inverts every byte except alpha (index % 4 == 3), so a first byte of 10 becomes 245.
        for (std::size_t i = 0; i < px.size(); ++i)
            if (i % 4 != 3) px[i] = static_cast<uint8_t>(255 - px[i]);
    };
    // The source steps do nothing, so only the colour stage changes the pixels.
    stages.source_steps = [](std::size_t, std::size_t, std::span<uint8_t>, const GeometricScanSettings&) {};
    TazuApp app(recording_ports(log), temp_paths(dir), stages);
    // The checks below expect the first source byte to be 10.
    install_source(app, 20, 10, 10);
    // Whole pixels run from the floor of the minimum to the ceiling of the maximum: x 3 to 9 and y
    // 2 to 5. That gives the "6x3 at 3,2" in the status below.
    app.selection_rect = SelectionRect{3.5f, 2.0f, 8.2f, 5.0f};
    app.queue_render_job("Updating selection");
    pump_until_idle(app);

    ASSERT_TRUE(app.processed_rgba);
    EXPECT_EQ(app.processed_rgba->size(), 20u * 10 * 4);
    // The processed buffer keeps the full 20x10 size despite the selection, and its first byte is
    // the inverted 10.
    EXPECT_EQ((*app.processed_rgba)[0], 245);  // full size, after the stages
    EXPECT_EQ((*app.source_rgba)[0], 10);      // the shared source is never written
    EXPECT_EQ(app.source_size, std::make_pair(std::size_t{20}, std::size_t{10}));
    ASSERT_TRUE(app.source_texture && app.preview_texture);
    EXPECT_EQ(app.source_texture->name, "source_image");
    EXPECT_EQ(app.source_texture->filter, TextureFilter::Linear);
    EXPECT_EQ(app.preview_texture->name, "ansi_preview");
    EXPECT_EQ(app.preview_texture->filter, TextureFilter::Nearest);
    // The source texture is uploaded before the preview, and nothing else is uploaded.
    EXPECT_EQ(log->names, (std::vector<std::string>{"source_image", "ansi_preview"}));
    EXPECT_EQ(app.status_text, "Updating selection complete: " + std::to_string(app.preview_grid.columns) + "x" +
                                   std::to_string(app.preview_grid.rows) + " cells from selection 6x3 at 3,2.");
}

// A change of the cells alone keeps the processed buffer, and with it the source texture; a
// change that reruns an image stage uploads the new pixels.
TEST(RenderJobs, SourceTextureUploadedOnlyWhenTheProcessedPixelsChange) {
    TempDir dir;
    auto log = std::make_shared<UploadLog>();
    TazuApp app(recording_ports(log), temp_paths(dir));
    install_source(app, 40, 30, 90);
    app.queue_render_job("Updating ANSI preview");
    pump_until_idle(app);
    EXPECT_EQ(log->names, (std::vector<std::string>{"source_image", "ansi_preview"}));

    // The second job changes only the column count, so just the preview is uploaded and the source
    // texture is kept.
    log->names.clear();
    app.current_settings.columns = 17;
    app.queue_render_job("Applying conversion controls");
    pump_until_idle(app);
    EXPECT_EQ(log->names, (std::vector<std::string>{"ansi_preview"}));
    EXPECT_TRUE(app.source_texture);

    log->names.clear();
    // Contrast reruns an image stage, so both textures are uploaded again.
    app.current_settings.pre_render_colors.contrast = 1.4f;
    app.queue_render_job("Applying pre-render colors (Contrast)");
    pump_until_idle(app);
    EXPECT_EQ(log->names, (std::vector<std::string>{"source_image", "ansi_preview"}));
}

TEST(RenderJobs, DrainKeepsOnlyTheNewestJobsEvents) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // A hand-made channel replaces the app's receiver, so the test sends events itself in a chosen
    // order.
    auto [tx, rx] = make_channel<RenderEvent>();
    app.render_event_receiver = std::move(rx);
    // Only events carrying id 7 may change the app.
    app.latest_job_id = 7;
    app.render_busy = true;
    auto result = [](uint64_t id, std::size_t cols) {
        RenderJobResult r;
        r.job_id = id;
        r.label = "Job" + std::to_string(id);
        r.preview_grid.columns = cols;
        r.preview_grid.rows = 2;
        r.preview_grid.cells.resize(cols * 2);
        r.source_width = 2;
        r.source_height = 1;
        // 8 bytes for the 2x1 source at 4 bytes per pixel.
        r.processed_rgba = std::make_shared<const std::vector<uint8_t>>(8, 0);
        return r;
    };
    // Job 6's progress, job 7's result, job 6's result, then job 7's progress, all drained in one
    // frame. Only job 7's result is applied. The later progress text of job 7 does not replace the
    // complete status, and busy is cleared.
    tx.send(RenderProgress{"old progress", 6});
    tx.send(result(7, 3));
    tx.send(result(6, 9));  // older result in the same frame
    tx.send(RenderProgress{"Job7: building ANSI preview...", 7});
    app.drain_render_events();
    EXPECT_FALSE(app.render_busy);
    EXPECT_EQ(app.preview_grid.columns, 3u);
    EXPECT_EQ(app.status_text, "Job7 complete: 3x2 cells from full image.");

    // Progress of an old job after that changes nothing.
    tx.send(RenderProgress{"stale", 5});
    app.drain_render_events();
    EXPECT_EQ(app.status_text, "Job7 complete: 3x2 cells from full image.");
    EXPECT_FALSE(app.render_busy);
}

TEST(RenderJobs, QueueingWithoutSourceOrWorker) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    app.status_text = "unchanged";
    // With no source, queuing is a no-op: no status change, no job id, not busy.
    app.queue_render_job("Nothing");
    EXPECT_EQ(app.status_text, "unchanged");
    EXPECT_EQ(app.next_job_id, 0u);
    EXPECT_FALSE(app.render_busy);

    install_source(app, 4, 4);
    {
        // The channel's receiving end is dropped when this block ends, so sends through the new
        // sender have no receiver.
        auto [tx, rx] = make_channel<RenderRequest>();
        app.render_job_sender = std::move(tx);
    }  // the receiving end is gone: the worker has ended
    // A failed send still uses up an id, so next and latest are both 1; the status reports the
    // worker as unavailable and busy stays false.
    app.queue_render_job("Gone");
    EXPECT_EQ(app.status_text, "Render worker unavailable.");
    EXPECT_FALSE(app.render_busy);
    EXPECT_EQ(app.next_job_id, 1u);
    EXPECT_EQ(app.latest_job_id, 1u);
    // Each further attempt keeps counting ids.
    app.queue_render_job("Gone again");
    EXPECT_EQ(app.status_text, "Render worker unavailable.");
    EXPECT_EQ(app.latest_job_id, 2u);
}

TEST(RenderJobs, ShortSourceSkipsStagesAndStillCompletes) {
    TempDir dir;
    auto gate = std::make_shared<StageGate>();
    gate->holding = false;
    TazuApp app({}, temp_paths(dir), gated_stages(gate));
    // 10 bytes stand where an 8x8 image needs 256. Both image stages are skipped, conversion still
    // runs once, and the processed buffer is the same 10 bytes.
    app.source_rgba = std::make_shared<const std::vector<uint8_t>>(10, 0);  // far fewer than 8*8*4 bytes
    app.source_size = std::make_pair(std::size_t{8}, std::size_t{8});
    app.queue_render_job("Short");
    pump_until_idle(app);
    EXPECT_EQ(gate->color_entries, 0);
    EXPECT_EQ(gate->convert_calls, 1);
    ASSERT_TRUE(app.processed_rgba);
    EXPECT_EQ(app.processed_rgba->size(), 10u);
    EXPECT_EQ(app.status_text.rfind("Short complete: ", 0), 0u);
}

TEST(RenderJobs, WholePixelSelection) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // No source size and no selection: no pixel selection.
    EXPECT_FALSE(app.active_selection_px());
    app.source_size = std::make_pair(std::size_t{100}, std::size_t{50});
    // A source size alone is not enough; a selection rectangle is needed too.
    EXPECT_FALSE(app.active_selection_px());
    struct Case {
        SelectionRect rect;
        std::optional<PixelSelection> want;
    };
    // Minimum corners are floored and maximum corners are ceiled, with at least one pixel in each
    // direction, then clamped to the image. A rectangle starting at or past the right or bottom
    // edge gives nullopt; x 100 equals the width, for example.
    const Case cases[] = {
        {{10.0f, 5.0f, 20.0f, 15.0f}, PixelSelection{10, 5, 20, 15}},
        {{20.0f, 15.0f, 10.0f, 5.0f}, PixelSelection{10, 5, 20, 15}},   // corners in any order
        {{10.3f, 5.0f, 10.5f, 9.0f}, PixelSelection{10, 5, 11, 9}},     // 0.2 pixels wide: one pixel
        {{12.0f, 5.0f, 12.0f, 9.0f}, PixelSelection{12, 5, 13, 9}},     // zero width: one pixel
        {{-30.0f, -4.0f, 400.0f, 90.0f}, PixelSelection{0, 0, 100, 50}},  // beyond the image
        {{100.0f, 5.0f, 120.0f, 9.0f}, std::nullopt},                   // on the right border
        {{10.0f, 50.0f, 20.0f, 80.0f}, std::nullopt},                   // below the image
        {{0.5f, 0.5f, 0.7f, 0.6f}, PixelSelection{0, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        app.selection_rect = c.rect;
        EXPECT_EQ(app.active_selection_px(), c.want) << c.rect[0] << "," << c.rect[1] << " " << c.rect[2] << ","
                                                     << c.rect[3];
    }
}

TEST(RenderJobs, SelectionCutOutAndDownsampling) {
    // 7 x 4 source; each pixel's red byte is x, green y.
    const std::size_t W = 7, H = 4;
    std::vector<uint8_t> src(W * H * 4);
    for (std::size_t y = 0; y < H; ++y)
        for (std::size_t x = 0; x < W; ++x) {
            // Red holds x and green holds y, so every output pixel shows which source pixel it
            // came from.
            src[(y * W + x) * 4] = static_cast<uint8_t>(x);
            src[(y * W + x) * 4 + 1] = static_cast<uint8_t>(y);
        }
    // Columns 1 to 5 and rows 1 to 3 of the source.
    const PixelSelection sel{1, 1, 6, 4};  // 5 x 3
    struct Case {
        SelectionDownsampleMode mode;
        std::size_t w, h;
        std::vector<std::pair<int, int>> pixels;  // cut-out coordinates
    };
    // Positions are in cut-out coordinates. DropRows keeps rows 0 and 2 of the 5x3 cut-out,
    // DropCols keeps columns 0, 2 and 4, and DropBoth keeps both sets. None keeps every pixel.
    const Case cases[] = {
        {SelectionDownsampleMode::None, 5, 3, {}},
        {SelectionDownsampleMode::DropRows, 5, 2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}},
        {SelectionDownsampleMode::DropCols, 3, 3, {{0, 0}, {2, 0}, {4, 0}, {0, 1}, {2, 1}, {4, 1}, {0, 2}, {2, 2}, {4, 2}}},
        {SelectionDownsampleMode::DropBoth, 3, 2, {{0, 0}, {2, 0}, {4, 0}, {0, 2}, {2, 2}, {4, 2}}},
    };
    for (const Case& c : cases) {
        CroppedRgba out = crop_selection_rgba(src, W, H, sel, c.mode);
        ASSERT_EQ(out.width, c.w);
        ASSERT_EQ(out.height, c.h);
        ASSERT_EQ(out.pixels.size(), c.w * c.h * 4);
        for (std::size_t i = 0; i < c.w * c.h; ++i) {
            // With no list given, pixel i is column i % 5 and row i / 5 of the 5-wide cut-out.
            std::pair<int, int> at = c.pixels.empty() ? std::pair<int, int>(int(i % 5), int(i / 5)) : c.pixels[i];
            EXPECT_EQ(out.pixels[i * 4], sel.x0 + at.first);
            EXPECT_EQ(out.pixels[i * 4 + 1], sel.y0 + at.second);
        }
    }
    // A selection past the source is clamped; nothing is read beyond the buffer.
    CroppedRgba edge = crop_selection_rgba(src, W, H, PixelSelection{5, 2, 50, 40}, SelectionDownsampleMode::None);
    EXPECT_EQ(edge.width, 2u);
    EXPECT_EQ(edge.height, 2u);
    EXPECT_EQ(edge.pixels[0], 5);
}

TEST(RenderJobs, ResetToDefaults) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    app.current_settings.columns = 160;
    app.set_output_profile_internal(2);
    app.selection_rect = SelectionRect{1, 1, 2, 2};
    app.custom_font = std::make_shared<const FontBank>();
    // A preview texture is set beforehand, so the reset can be seen to clear it.
    app.preview_texture = GuiTexture{"ansi_preview", 1, 1, TextureFilter::Nearest, nullptr};
    app.preview_grid = PreviewGrid{};
    app.reset_to_defaults();
    EXPECT_EQ(app.current_settings, settings_for_profile());
    EXPECT_EQ(app.selected_profile, 0u);
    EXPECT_FALSE(app.custom_font);
    EXPECT_FALSE(app.selection_rect);
    EXPECT_FALSE(app.preview_texture);
    // With no source, the grid goes back to the first profile's mock preview, compared by size
    // only.
    const PreviewGrid mock = mock_preview(OUTPUT_PROFILES[0]);
    EXPECT_EQ(app.preview_grid.columns, mock.columns);
    EXPECT_EQ(app.preview_grid.rows, mock.rows);
    EXPECT_EQ(app.preview_grid.cells.size(), mock.cells.size());
    EXPECT_EQ(app.status_text, "Reset conversion settings to defaults.");
    EXPECT_TRUE(app.undo_history.empty());

    // With a source, a reset also queues a render under the "Resetting to defaults" label.
    install_source(app, 8, 8);
    app.reset_to_defaults();
    EXPECT_EQ(app.status_text, "Resetting to defaults: queued.");
    pump_until_idle(app);
    EXPECT_EQ(app.status_text.rfind("Resetting to defaults complete: ", 0), 0u);
}

TEST(RenderJobs, ClosingTheAppStopsAndJoinsTheWorker) {
    TempDir dir;
    auto gate = std::make_shared<StageGate>();
    // Declared outside the block so the thread outlives the app and is joined only after the
    // destructor has returned.
    std::thread releaser;
    {
        TazuApp app({}, temp_paths(dir), gated_stages(gate));
        install_source(app, 8, 8);
        app.queue_render_job("Closing");
        gate->wait_entries(1);
        app.queue_render_job("Waiting");  // still in the channel when the app goes
        // Let the held job go only once the destructor is under way, which it shows by raising the
        // flag: lowered here first (the held job reads it only once it is let go).
        std::shared_ptr<CancelFlag> flag = app.cancel_flag;
        flag->store(false);
        // A raw pointer, so the releaser holds no count on the gate; the use_count check below
        // depends on that.
        StageGate* raw = gate.get();
        releaser = std::thread([raw, flag] {
            // The 60-second bound lets the releaser end even if the destructor never raises the
            // flag.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!is_cancelled(flag.get()) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            raw->release();
        });
    }
    // The destructor returned only after the worker thread had ended: its copy of the stages
    // (which hold the gate) is gone.
    EXPECT_EQ(gate.use_count(), 1);
    releaser.join();
    // The held job stopped at its next check and the queued one never started.
    EXPECT_EQ(gate->color_entries, 1);
    EXPECT_EQ(gate->convert_calls, 0);
}

// Scripts that use promises, run by the worker: every job completes and the worker lives on.
TEST(RenderJobs, PromiseScriptsInWorkerJobs) {
    struct Case {
        bool filter;  // a source filter in Mode 5, else a Scripted cell sampler in Mode 1
        const char* script;
        const char* err;
    };
    const Case cases[] = {
        {true, "function main() { Promise.resolve(7).then(v => set_pixel(0, 0, v, 0, 0, 255)); }", ""},
        {true, "async function main() { await null; set_pixel(0, 0, 8, 0, 0, 255); }", ""},
        {true, "function main() { new Promise(() => {}); }", ""},
        {true, "function main() { Promise.reject(new Error('nope')); }",
         "Plugin runtime error: JavaScript error: unhandled promise rejection: Error: nope\n"},
        {false, "var v = 0; Promise.resolve(4).then(x => { v = x; }); function sample_cell(c) { return v; }", ""},
        {false, "function sample_cell(c) { Promise.resolve().then(() => {}); return 2; }", ""},
        {false, "async function sample_cell(c) { return 3; }",
         "Scripted cell sampling error: sample_cell() must return RGB samples or palette indexes\n"},
    };
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    install_source(app, 16, 8);
    for (const Case& c : cases) {
        // Settings are rebuilt for each case, so one case's script never carries into the next.
        app.current_settings = settings_for_profile();
        app.current_settings.columns = 4;
        if (c.filter) {
            app.current_settings.mode = AnsiConversionMode::PluginRender;
            app.current_settings.source_plugin_script = c.script;
        } else {
            app.current_settings.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
            app.current_settings.sampler_plugin_script = c.script;
        }
        // Each case's stderr is captured and must equal its expected error text, or be empty.
        testing::internal::CaptureStderr();
        app.queue_render_job("Promise job");
        pump_until_idle(app);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.script;
        // Every case completes, including those that write an error, so one script's failure does
        // not stop later jobs.
        EXPECT_EQ(app.status_text.rfind("Promise job complete: ", 0), 0u) << c.script << ": " << app.status_text;
    }
}

TEST(RenderWorkerDeathTest, FaultInAStageWritesThePanicLine) {
    // The threadsafe style starts the child by running the test binary again, which matters here
    // because the app starts a worker thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exception from the effects stage is not reported as a job error. It ends the process,
    // and the child's stderr must hold the panic line.
    EXPECT_DEATH(
        {
            TempDir dir;
            RenderStages stages = default_render_stages();
            stages.effects = [](std::size_t, std::size_t, std::span<uint8_t>, const PreRenderEffectsSettings&,
                                const CancelFlag*) { throw std::runtime_error("stage failure"); };
            TazuApp app({}, temp_paths(dir), stages);
            install_source(app, 4, 4);
            app.queue_render_job("Faulty");
            pump_until_idle(app, std::chrono::seconds(10));
        },
        "Render worker thread panicked: uncaught exception of type std::runtime_error");
}

}  // namespace
}  // namespace tazu
