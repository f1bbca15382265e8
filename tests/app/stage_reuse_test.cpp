// The worker keeps each image stage's output for the next job and runs only from the first
// stage whose inputs changed; the result is always the one a fresh worker gives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/render_worker.hpp"
#include "app_fixtures.hpp"
#include "engine/fonts.hpp"
#include "settings/presets.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using Stage = RenderStages::ImageStage;
// Short names for the three image stages, in the order a full run reports them.
constexpr Stage COLOR = Stage::Color, EFFECTS = Stage::Effects, STEPS = Stage::SourceSteps;

// Which image stages ran, in order, as the worker reports them.
struct StageLog {
    // Guards `ran`, `conversions` and `also`, since the worker thread writes them while the test
    // thread reads.
    std::mutex m;
    std::vector<Stage> ran;
    int conversions = 0;
    std::function<void(Stage)> also;  // runs on the worker thread, before the stage
    // Returns the stages logged since the last call and empties the log.
    std::vector<Stage> take() {
        std::lock_guard lock(m);
        return std::exchange(ran, {});
    }
};

// Default stages with two hooks that record each image stage and each conversion into `log`.
RenderStages logged_stages(std::shared_ptr<StageLog> log) {
    RenderStages s = default_render_stages();
    s.on_image_stage = [log](Stage st) {
        // `also` is copied under the lock and called after it is released, so a callback that
        // blocks or takes other locks never holds `m`.
        std::function<void(Stage)> also;
        {
            std::lock_guard lock(log->m);
            log->ran.push_back(st);
            also = log->also;
        }
        if (also) also(st);
    };
    s.on_conversion = [log] {
        std::lock_guard lock(log->m);
        ++log->conversions;
    };
    return s;
}

// Returns the conversions since the last call and resets the count to 0.
int take_conversions(StageLog& log) {
    std::lock_guard lock(log.m);
    return std::exchange(log.conversions, 0);
}

// Keeps the last preview image the app uploads.
struct PreviewBytes {
    std::vector<uint8_t> bytes;
};
// Ports whose texture upload keeps only the "ansi_preview" bytes and returns an empty handle.
GuiPorts preview_ports(std::shared_ptr<PreviewBytes> out) {
    GuiPorts ports;
    ports.upload_texture = [out](const std::string& name, std::size_t, std::size_t, std::span<const uint8_t> rgba,
                                 TextureFilter) -> std::shared_ptr<void> {
        if (name == "ansi_preview") out->bytes.assign(rgba.begin(), rgba.end());
        return nullptr;
    };
    return ports;
}

// A structured picture: gradients, a few hard edges and some noise.
SharedBytes picture(std::size_t w, std::size_t h, uint32_t seed) {
    // Seeded, so the same seed always yields the same picture.
    std::mt19937 rng(seed);
    auto px = std::make_shared<std::vector<uint8_t>>(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            // Rows of `w` pixels, 4 bytes each (RGBA).
            uint8_t* p = px->data() + (y * w + x) * 4;
            // A box spanning x from w/3 to w/2 and y from h/4 to 3h/4 (exclusive) gets flat red
            // 230, green 20; elsewhere red and green follow x and y.
            const bool box = x > w / 3 && x < w / 2 && y > h / 4 && y < 3 * h / 4;
            p[0] = uint8_t(box ? 230 : x * 255 / w);
            p[1] = uint8_t(box ? 20 : y * 255 / h);
            // Blue alternates between 0 and 160 over 9×7-pixel blocks, plus 0 to 59 of noise.
            p[2] = uint8_t(((x / 9 + y / 7) % 2) * 160 + rng() % 60);
            p[3] = 255;
        }
    return px;
}

// Every stage active: contrast, a box blur and the default edge outline.
ConversionSettings base_settings() {
    // Contrast makes the colour stage non-neutral and the blur does the same for the effects
    // stage.
    ConversionSettings s = settings_for_profile();
    s.pre_render_colors.contrast = 1.25f;
    s.pre_render_effects.box_blur = 0.2f;
    return s;
}

// The app holds the source of w x h pixels and the settings every stage runs with.
void hold_source(TazuApp& app, const SharedBytes& source, std::size_t w, std::size_t h) {
    // Setting `source_rgba`, `source_size` and the settings is all a job needs to run.
    app.source_rgba = source;
    app.source_size = std::make_pair(w, h);
    app.current_settings = base_settings();
}

// Everything a job yields; the defaulted `==` compares every field, status included.
struct Outcome {
    std::size_t columns = 0, rows = 0;
    std::vector<PreviewCell> cells;
    std::vector<uint8_t> preview;
    std::vector<uint8_t> processed;
    std::string status;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Queues a job, pumps the app until it is idle, and captures grid, preview, processed image and
// status.
Outcome run_job(TazuApp& app, const PreviewBytes& preview, const std::string& label = "Updating ANSI preview") {
    app.queue_render_job(label);
    pump_until_idle(app);
    EXPECT_FALSE(app.render_busy);
    // `processed` is left empty here and filled next, only when a processed image exists.
    Outcome o{app.preview_grid.columns, app.preview_grid.rows, app.preview_grid.cells, preview.bytes, {}, app.status_text};
    if (app.processed_rgba) o.processed = *app.processed_rgba;
    return o;
}

// The job as a worker with nothing kept runs it.
Outcome fresh_job(const TempDir& dir, const SharedBytes& source, std::size_t w, std::size_t h,
                  const std::function<void(TazuApp&)>& setup) {
    auto preview = std::make_shared<PreviewBytes>();
    // A new app with default stages and its own paths, so it starts with nothing kept from earlier
    // jobs.
    TazuApp app(preview_ports(preview), AppPaths{dir / "fresh", dir / "legacy"});
    hold_source(app, source, w, h);
    // `setup` applies the same changes the tested app received.
    setup(app);
    return run_job(app, *preview);
}

// Each case changes one settings family after a full first job and lists the image stages that
// must rerun, and whether conversion runs.
TEST(StageReuse, EachSettingsFamilyRunsFromTheFirstChangedStageAndMatchesAFreshJob) {
    const std::size_t W = 240, H = 180;
    const SharedBytes source = picture(W, H, 1);
    struct Case {
        const char* family;
        std::function<void(TazuApp&)> change;
        std::vector<Stage> runs;
        bool converts = true;
    };
    const std::vector<Case> cases = {
        {"columns", [](TazuApp& a) { a.current_settings.columns = 61; }, {}},
        {"rows", [](TazuApp& a) { a.current_settings.auto_rows = false, a.current_settings.rows = 17; }, {}},
        {"mode", [](TazuApp& a) { a.current_settings.mode = AnsiConversionMode::CoverageRamp; }, {}},
        {"metric", [](TazuApp& a) { a.current_settings.geometric_scan.color_metric = ColorMetric::Ciede2000; }, {}},
        {"sampling",
         [](TazuApp& a) { a.current_settings.geometric_scan.char_detection_method = CharDetectionMethod::EdgeAdaptive; },
         {}},
        {"coverage ramp", [](TazuApp& a) { a.current_settings.coverage_ramp.entries.pop_back(); }, {}},
        {"render style", [](TazuApp& a) { a.current_settings.render_style.outline_priority = 0.3f; }, {}},
        {"cleanup",
         [](TazuApp& a) {
             // Cleanup settings alone need no new conversion; the kept cells are cleaned again.
             a.current_settings.post_render.enabled = true;
             a.current_settings.post_render.clutter_cull = 0.6f;
         },
         {},
         false},
        {"preview raster",
         [](TazuApp& a) {
             // Raster scale and colour space only change how the cells are drawn, so conversion is
             // skipped too.
             a.current_settings.preview_scale_x = 12;
             a.current_settings.output_color_space = OutputColorSpace::DciP3D65;
         },
         {},
         false},
        {"output profile", [](TazuApp& a) { a.set_output_profile_internal(2); }, {}},
        {"selection",
         [](TazuApp& a) {
             a.selection_rect = SelectionRect{20.0f, 10.0f, 150.0f, 120.0f};
             a.current_settings.selection_downsample = SelectionDownsampleMode::DropCols;
         },
         {}},
        {"auto-normalise on load", [](TazuApp& a) { a.current_settings.pre_render_colors.auto_normalize_strength = 0.2f; },
         {}},
        {"source steps", [](TazuApp& a) { a.current_settings.geometric_scan.edge_outline_strength = 1.1f; }, {STEPS}},
        {"artistic mode", [](TazuApp& a) { a.current_settings.geometric_scan.artistic_mode = ArtisticMode::LogoText; },
         {STEPS}},
        {"effects", [](TazuApp& a) { a.current_settings.pre_render_effects.vignette = 0.5f; }, {EFFECTS, STEPS}},
        {"colours", [](TazuApp& a) { a.current_settings.pre_render_colors.saturation = 1.6f; }, {COLOR, EFFECTS, STEPS}},
        {"colour math", [](TazuApp& a) { a.current_settings.colorspace_corrected = false; }, {COLOR, EFFECTS, STEPS}},
    };
    // Each case gets a new folder and app, so nothing kept carries over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        TempDir dir;
        auto log = std::make_shared<StageLog>();
        auto preview = std::make_shared<PreviewBytes>();
        TazuApp app(preview_ports(preview), temp_paths(dir), logged_stages(log));
        hold_source(app, source, W, H);
        run_job(app, *preview);
        // A first job always runs all three stages, in order, and converts once.
        EXPECT_EQ(log->take(), (std::vector<Stage>{COLOR, EFFECTS, STEPS}));
        EXPECT_EQ(take_conversions(*log), 1);
        const SharedBytes first_processed = app.processed_rgba;

        c.change(app);
        const Outcome second = run_job(app, *preview);
        // An empty list means no image stage reran; changing a stage reruns it and every later
        // one.
        EXPECT_EQ(log->take(), c.runs);
        EXPECT_EQ(take_conversions(*log), c.converts ? 1 : 0);
        // Reused outputs must give exactly what a fresh worker gives for the changed settings.
        EXPECT_EQ(second, fresh_job(dir, source, W, H, c.change));
        // Unchanged stages hand on the very same processed buffer.
        if (c.runs.empty()) {
            // No stage reran, so the processed image is the same buffer, not an equal copy.
            EXPECT_EQ(app.processed_rgba, first_processed);
        }
    }
}

// The cells before their cleanup serve a later job only while everything they were made from
// is the same; each result equals a fresh worker's.
TEST(StageReuse, KeptCellsServeOnlyChangesOfTheCleanupOrTheRaster) {
    // One app takes each change in turn; whether it converts shows when the kept cells served.
    const std::size_t W = 200, H = 150;
    const SharedBytes source = picture(W, H, 4);
    TempDir dir;
    auto log = std::make_shared<StageLog>();
    auto preview = std::make_shared<PreviewBytes>();
    TazuApp app(preview_ports(preview), temp_paths(dir), logged_stages(log));
    hold_source(app, source, W, H);
    run_job(app, *preview);
    EXPECT_EQ(take_conversions(*log), 1);

    struct Step {
        const char* what;
        std::function<void(TazuApp&)> change;
        bool converts;
    };
    const std::vector<Step> steps = {
        {"cleanup on", [](TazuApp& a) { a.current_settings.post_render = post_render_settings_from_preset("toon_face"); }, false},
        {"cleanup slider", [](TazuApp& a) { a.current_settings.post_render.clutter_cull = 0.9f; }, false},
        {"raster", [](TazuApp& a) { a.current_settings.preview_scale_y = 20; }, false},
        {"selection", [](TazuApp& a) { a.selection_rect = SelectionRect{10.0f, 5.0f, 120.0f, 90.0f}; }, true},
        {"cleanup under the selection", [](TazuApp& a) { a.current_settings.post_render.focus_boost = 0.7f; }, false},
        {"downsampling", [](TazuApp& a) { a.current_settings.selection_downsample = SelectionDownsampleMode::DropRows; }, true},
        {"profile depth", [](TazuApp& a) { a.set_output_profile_internal(1); }, true},
        {"Mode 4 font",
         [](TazuApp& a) {
             a.current_settings.mode = AnsiConversionMode::XbinFont;
             a.sync_output_profile_for_mode();
         },
         true},
        {"another font", [](TazuApp& a) { a.custom_font = std::make_shared<const FontBank>(cp437_font_8x16()); }, true},
        {"back to Mode 1",
         [](TazuApp& a) {
             a.custom_font.reset();
             a.current_settings.mode = AnsiConversionMode::GeometricScan;
             a.sync_output_profile_for_mode();
         },
         true},
        {"neutral stages, whole image",
         [](TazuApp& a) {
             a.selection_rect.reset();
             a.current_settings.pre_render_colors = PreRenderColorSettings{};
             a.current_settings.pre_render_effects = PreRenderEffectsSettings{};
             a.current_settings.geometric_scan.edge_mode = EdgeMode::None;
         },
         true},
        // The working image is then the source itself: the same bytes read at another size.
        {"transposed size", [](TazuApp& a) { a.source_size = std::make_pair(a.source_size->second, a.source_size->first); },
         true},
        {"a script loaded", [](TazuApp& a) { a.current_settings.sampler_plugin_script = "function sample_cell(c) {}"; }, true},
        {"cleanup with a script", [](TazuApp& a) { a.current_settings.post_render.clutter_cull = 0.2f; }, true},
    };
    // All changes applied so far, replayed on a fresh app for comparison.
    std::vector<std::function<void(TazuApp&)>> so_far;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.what);
        st.change(app);
        so_far.push_back(st.change);
        const Outcome got = run_job(app, *preview);
        // Changes to cleanup or raster reuse the kept cells; any change to the conversion's inputs
        // converts again.
        EXPECT_EQ(take_conversions(*log), st.converts ? 1 : 0);
        // Mode 4 results are not compared with a fresh job.
        if (app.current_settings.mode == AnsiConversionMode::XbinFont) continue;  // its graph is random
        EXPECT_EQ(got, fresh_job(dir, source, W, H, [&](TazuApp& a) {
                      // Replays every step so far, in order, so the fresh app holds the same
                      // state.
                      for (const auto& f : so_far) f(a);
                  }));
    }
}

// Kept outputs are tied to the exact source buffer and size, not to equal pixel contents.
TEST(StageReuse, ANewSourceOrSizeRunsEveryStage) {
    const std::size_t W = 120, H = 90;
    TempDir dir;
    auto log = std::make_shared<StageLog>();
    auto preview = std::make_shared<PreviewBytes>();
    TazuApp app(preview_ports(preview), temp_paths(dir), logged_stages(log));
    app.current_settings = base_settings();
    app.source_rgba = picture(W, H, 2);
    app.source_size = std::make_pair(W, H);
    const Outcome first = run_job(app, *preview);
    // Base settings make all three stages run.
    EXPECT_EQ(log->take().size(), 3u);

    // The same pixels in a new buffer are a new source.
    app.source_rgba = std::make_shared<const std::vector<uint8_t>>(*app.source_rgba);
    EXPECT_EQ(run_job(app, *preview), first);
    EXPECT_EQ(log->take(), (std::vector<Stage>{COLOR, EFFECTS, STEPS}));

    // The same buffer read at another size is too.
    app.source_size = std::make_pair(H, W);
    // The same buffer read as H×W reruns all stages and matches a fresh H×W job.
    const Outcome turned = run_job(app, *preview);
    EXPECT_EQ(log->take(), (std::vector<Stage>{COLOR, EFFECTS, STEPS}));
    EXPECT_EQ(turned, fresh_job(dir, app.source_rgba, H, W, [](TazuApp&) {}));

    // After a colour change, going back to the first colours runs from the colour stage again.
    app.source_size = std::make_pair(W, H);
    run_job(app, *preview);
    // Clears the log from the job back at W×H.
    log->take();
    app.current_settings.pre_render_colors.gamma = 1.4f;
    run_job(app, *preview);
    app.current_settings = base_settings();
    // Each stage keeps only its latest output, so returning to the first colours reruns all three
    // stages, giving six entries with the gamma job's.
    EXPECT_EQ(run_job(app, *preview), first);
    EXPECT_EQ(log->take(), (std::vector<Stage>{COLOR, EFFECTS, STEPS, COLOR, EFFECTS, STEPS}));
}

// Neutral built-in stages copy nothing: with every stage neutral the processed image is the
// source buffer itself.
TEST(StageReuse, NeutralStagesPassTheirInputOn) {
    TempDir dir;
    auto log = std::make_shared<StageLog>();
    auto preview = std::make_shared<PreviewBytes>();
    TazuApp app(preview_ports(preview), temp_paths(dir), logged_stages(log));
    app.source_rgba = picture(64, 48, 3);
    app.source_size = std::make_pair(std::size_t{64}, std::size_t{48});
    // With defaults and no edge mode, every stage is neutral, so none is logged.
    app.current_settings.geometric_scan.edge_mode = EdgeMode::None;
    run_job(app, *preview);
    EXPECT_TRUE(log->take().empty());
    // Pointer equality: the processed image is the source buffer itself.
    EXPECT_EQ(app.processed_rgba, app.source_rgba);

    app.current_settings.pre_render_effects.noise = 0.3f;
    run_job(app, *preview);
    // Only the effects stage is non-neutral, so the neutral stages around it do not run.
    EXPECT_EQ(log->take(), (std::vector<Stage>{EFFECTS}));
    EXPECT_NE(*app.processed_rgba, *app.source_rgba);
}

// A stage that ran while a newer job had raised the flag may have stopped early: the job is
// dropped, and its output is not kept for the next one.
TEST(StageReuse, OutputMadeUnderARaisedFlagIsNotKept) {
    const std::size_t W = 160, H = 120;
    const SharedBytes source = picture(W, H, 4);
    TempDir dir;
    auto log = std::make_shared<StageLog>();
    auto preview = std::make_shared<PreviewBytes>();
    TazuApp app(preview_ports(preview), temp_paths(dir), logged_stages(log));
    hold_source(app, source, W, H);
    run_job(app, *preview);
    log->take();

    // The bilateral blur stops at its next row when it sees the flag.
    const auto change = [](TazuApp& a) { a.current_settings.pre_render_effects.bilateral_strength = 0.7f; };
    change(app);
    // Taken before queueing: the callback raises the flag the dropped job uses.
    std::shared_ptr<CancelFlag> flag = app.cancel_flag;
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
    log->also = [&](Stage st) {
        // `raised` limits this to the first effects run, so the next job's effects run is not
        // stopped.
        if (st != EFFECTS || raised) return;
        flag->store(true);
        std::lock_guard lock(m);
        raised = true;
        cv.notify_all();
    };
    app.queue_render_job("Dropped");
    {
        std::unique_lock lock(m);
        // Waits up to 20 seconds for the worker to reach the effects stage and raise the flag.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return raised; }));
    }
    const Outcome kept = run_job(app, *preview, "Next");
    // The colour stage is reused, but the dropped job's effects output is not, so effects and
    // steps run twice.
    EXPECT_EQ(log->take(), (std::vector<Stage>{EFFECTS, STEPS, EFFECTS, STEPS}));
    EXPECT_EQ(kept.status.rfind("Next complete: ", 0), 0u) << kept.status;
    Outcome want = fresh_job(dir, source, W, H, change);
    // A fresh job carries another label, so its status is copied before comparing.
    want.status = kept.status;
    EXPECT_EQ(kept, want);
}

// A job dropped after its stages finished (a newer one came during its conversion) leaves
// their outputs for the newer job, which runs no image stage; only its result is applied.
TEST(StageReuse, AJobDroppedAfterItsStagesLeavesThemToTheNextJob) {
    const std::size_t W = 160, H = 120;
    const SharedBytes source = picture(W, H, 5);
    TempDir dir;
    auto log = std::make_shared<StageLog>();
    auto preview = std::make_shared<PreviewBytes>();
    RenderStages stages = logged_stages(log);
    // Starts open, so the first job's conversion passes straight through.
    auto gate = std::make_shared<StageGate>();
    gate->holding = false;
    // The wrapped conversion delegates to the default one.
    auto real_convert = stages.convert;
    std::atomic<bool> hold_next{false};
    stages.convert = [gate, real_convert, &hold_next](const OutputProfile& p, const ConversionSettings& c,
                                                      std::size_t w, std::size_t h, std::span<const uint8_t> px,
                                                      SharedFontBank f, const CancelFlag* cancel) {
        // `exchange` lets exactly one conversion call be held: the first after `hold_next` is set.
        if (hold_next.exchange(false)) {
            std::unique_lock lock(gate->m);
            ++gate->color_entries;  // counts the held entries here
            gate->cv.notify_all();
            // Blocks the worker until the test releases the gate.
            gate->cv.wait(lock, [&] { return !gate->holding; });
        }
        return real_convert(p, c, w, h, px, std::move(f), cancel);
    };
    TazuApp app(preview_ports(preview), temp_paths(dir), stages);
    hold_source(app, source, W, H);
    run_job(app, *preview);
    log->take();

    const auto change = [](TazuApp& a) { a.current_settings.pre_render_colors.hue_rotate_deg = 40.0f; };
    change(app);
    gate->holding = true;
    hold_next = true;
    app.queue_render_job("Held");
    // Waits on the gate for the held call's entry, so its image stages have finished.
    gate->wait_entries(1);
    app.queue_render_job("Newer");
    // Queueing the newer job raised the held job's cancel flag.
    EXPECT_TRUE(app.cancel_flag->load());
    gate->release();
    const std::vector<std::string> seen = pump_until_idle(app);
    // No status shows the held job completing; its result is dropped.
    for (const std::string& t : seen) EXPECT_NE(t.rfind("Held complete", 0), 0u) << t;
    // The newer job reuses the held job's stage outputs, so the stages ran only once.
    EXPECT_EQ(log->take(), (std::vector<Stage>{COLOR, EFFECTS, STEPS}));  // the held job's, once
    EXPECT_EQ(app.status_text.rfind("Newer complete: ", 0), 0u) << app.status_text;
    Outcome got{app.preview_grid.columns, app.preview_grid.rows, app.preview_grid.cells, preview->bytes,
                *app.processed_rgba, app.status_text};
    Outcome want = fresh_job(dir, source, W, H, change);
    want.status = got.status;
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tazu
