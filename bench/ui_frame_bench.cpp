// One workbench frame without a renderer (fonts baked, 1560 x 980 points) with the retina
// photo as the source and a 500 x 500-cell preview, against an empty toolkit frame in the
// same run; counts allocations, heap growth over 1,000 frames and texture uploads. And the
// frames a second the frame scheduler draws when nothing happens, against the former loop
// that drew 60 a second whatever happened.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include <imgui.h>

#include "app/app_state.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_loop.hpp"
#include "ui/ui_context.hpp"

namespace {

std::atomic<uint64_t> g_allocs{0};

void* counted_alloc(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

const std::filesystem::path PHOTO = "/usr/lib/python3/dist-packages/skimage/data/retina.jpg";

void* imgui_alloc(std::size_t n, void*) { return counted_alloc(n); }
void imgui_free(void* p, void*) { std::free(p); }

// A toolkit context with the workbench fonts baked and no renderer.
struct HeadlessToolkit {
    ImGuiContext* ctx = nullptr;
    tazu::ui::FontBank fonts;
    tazu::ui::UiContext ui;
    double time = 0.0;
    bool real_time = false;  // input time from the clock, as the runner gives it
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
    std::string error;

    HeadlessToolkit() {
        ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free);
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        if (auto e = fonts.load_faces()) error = *e;
        ui.fonts = &fonts;
    }
    ~HeadlessToolkit() { ImGui::DestroyContext(ctx); }
    double clock() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }

    void begin_frame() {
        ImGuiIO& io = ImGui::GetIO();
        if (fonts.needs_rebuild(ui.zoom_factor)) {
            fonts.rebuild(*io.Fonts, ui.zoom_factor);
            unsigned char* px = nullptr;
            int w = 0, h = 0;
            io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
            io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t{1}));
        }
        io.DisplaySize = ImVec2(1560, 980);
        io.DeltaTime = 1.0f / 60.0f;
        time += io.DeltaTime;
        ui.input.time = real_time ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : time;
        io.MousePos = ImVec2(500, 500);  // over the source image
        ui.input.inner_rect = tazu::ui::ScreenRect{0, 0, 1560, 980};
        ui.input.outer_rect = ui.input.inner_rect;
        ImGui::NewFrame();
    }
    // Ends the frame; the digest of what it drew.
    uint64_t end_frame() {
        ImGui::Render();
        const uint64_t hash = tazu::ui::frame_output_hash(*ImGui::GetDrawData());
        ui.end_frame();
        return hash;
    }
    // The frame's wishes must be read before its input is cleared.
    uint64_t end_frame(const tazu::TazuApp& app, tazu::ui::FrameWishes& wishes) {
        ImGui::Render();
        wishes = tazu::ui::frame_wishes(app, ui);
        const uint64_t hash = tazu::ui::frame_output_hash(*ImGui::GetDrawData());
        ui.end_frame();
        return hash;
    }
};

struct Workbench {
    HeadlessToolkit tk;
    std::unique_ptr<tazu::TazuApp> app;
    std::atomic<uint64_t> uploads{0};

    Workbench() {
        tazu::GuiPorts ports;
        ports.upload_texture = [this](const std::string&, std::size_t, std::size_t, std::span<const uint8_t>,
                                      tazu::TextureFilter) -> std::shared_ptr<void> {
            uploads.fetch_add(1);
            return std::shared_ptr<void>(reinterpret_cast<void*>(intptr_t{2}), [](void*) {});
        };
        const auto base = std::filesystem::temp_directory_path() / "tazu_ui_frame_bench";
        app = std::make_unique<tazu::TazuApp>(std::move(ports), tazu::AppPaths{base, base / "legacy"});
        app->settings_window_open = false;
        app->load_source_path(PHOTO, "Loaded");
        while (app->render_busy) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A 500 x 500-cell preview at 8 x 16 pixels a cell.
        tazu::PreviewGrid grid;
        grid.columns = grid.rows = 500;
        grid.cells.resize(500 * 500);
        app->preview_grid = std::move(grid);
        app->preview_texture = tazu::GuiTexture{"ansi_preview", 4000, 8000, tazu::TextureFilter::Nearest,
                                                std::shared_ptr<void>(reinterpret_cast<void*>(intptr_t{3}),
                                                                      [](void*) {})};
        app->selection_rect = tazu::SelectionRect{100, 100, 900, 700};
        for (int i = 0; i < 100; ++i) frame();  // warm: every window and draw buffer exists
    }
    void frame() {
        tk.begin_frame();
        tazu::ui::update(*app, tk.ui);
        tk.end_frame();
    }
};

void BM_EmptyToolkitFrame(benchmark::State& state) {
    HeadlessToolkit tk;
    if (!tk.error.empty()) state.SkipWithError(tk.error.c_str());
    for (int i = 0; i < 10; ++i) {
        tk.begin_frame();
        tk.end_frame();
    }
    for (auto _ : state) {
        tk.begin_frame();
        tk.end_frame();
    }
}
BENCHMARK(BM_EmptyToolkitFrame)->Unit(benchmark::kMicrosecond);

// Argument 1: with the Settings window open as well.
void BM_WorkbenchFrame(benchmark::State& state) {
    Workbench wb;
    wb.app->settings_window_open = state.range(0) != 0;
    for (int i = 0; i < 50; ++i) wb.frame();
    if (!wb.tk.error.empty()) state.SkipWithError(wb.tk.error.c_str());
    if (!wb.app->source_texture) state.SkipWithError(wb.app->status_text.c_str());
    const uint64_t uploads_before = wb.uploads.load();
    const uint64_t allocs_before = g_allocs.load();
    uint64_t frames = 0;
    for (auto _ : state) {
        wb.frame();
        ++frames;
    }
    state.counters["allocs_per_frame"] =
        static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(std::max<uint64_t>(frames, 1));
    state.counters["uploads"] = static_cast<double>(wb.uploads.load() - uploads_before);
    state.SetLabel(std::to_string(wb.app->source_size->first) + "x" + std::to_string(wb.app->source_size->second) +
                   " source, 500x500-cell preview");
}
BENCHMARK(BM_WorkbenchFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Heap in use after 1,000 more frames, less before (bytes), and uploads meanwhile.
void BM_WorkbenchThousandFramesHeapGrowth(benchmark::State& state) {
    Workbench wb;
    if (!wb.tk.error.empty()) state.SkipWithError(wb.tk.error.c_str());
    double growth = 0, uploads = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        const uint64_t up = wb.uploads.load();
        for (int i = 0; i < 1000; ++i) wb.frame();
        growth = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
        uploads = static_cast<double>(wb.uploads.load() - up);
    }
    state.counters["heap_growth_bytes"] = growth;
    state.counters["uploads"] = uploads;
}
BENCHMARK(BM_WorkbenchThousandFramesHeapGrowth)->Iterations(3)->Unit(benchmark::kMillisecond);

// Frames drawn in four seconds of wall time with nothing happening, by the runner's policy
// (the frame scheduler, sleeping until a frame is wanted), against the former loop, which drew
// every 1/60 s. Argument: 0 nothing open, 1 Settings open (its periodic UI-state save), 2 a
// render running, 3 the former loop with nothing open. The CPU time is the GUI thread's.
void BM_IdleFramesPerSecond(benchmark::State& state) {
    Workbench wb;
    if (!wb.tk.error.empty()) state.SkipWithError(wb.tk.error.c_str());
    const int mode = static_cast<int>(state.range(0));
    wb.app->settings_window_open = mode == 1;
    wb.tk.real_time = true;
    constexpr double SECONDS = 4.0, FRAME = 1.0 / 60.0;
    double frames = 0;
    for (auto _ : state) {
        tazu::ui::FrameScheduler schedule;
        // The first frames after the start settle first; what counts is what follows.
        for (int i = 0; i < 10 && schedule.wants_frame(wb.tk.clock()); ++i) {
            wb.tk.begin_frame();
            tazu::ui::update(*wb.app, wb.tk.ui);
            tazu::ui::FrameWishes wishes;
            schedule.drawn(wishes, wb.tk.end_frame(*wb.app, wishes));
        }
        if (mode == 2) {
            wb.app->queue_render_job("Updating ANSI preview");
            schedule.input();
        }
        const double start = wb.tk.clock();
        double last = -1.0;
        long n = 0;
        for (double now = start; now - start < SECONDS; now = wb.tk.clock()) {
            const bool want = mode == 3 || schedule.wants_frame(now);
            const double at = want ? std::max(last + FRAME, now) : std::min(schedule.timer(), start + SECONDS);
            if (at > now) std::this_thread::sleep_for(std::chrono::duration<double>(at - now));
            if (!want && wb.tk.clock() < schedule.timer()) continue;
            last = wb.tk.clock();
            wb.tk.begin_frame();
            tazu::ui::update(*wb.app, wb.tk.ui);
            tazu::ui::FrameWishes wishes;
            const uint64_t hash = wb.tk.end_frame(*wb.app, wishes);
            schedule.drawn(wishes, hash);
            // One render after another, each as a change in the panel would queue it.
            if (mode == 2 && !wb.app->render_busy) {
                wb.app->queue_render_job("Updating ANSI preview");
                schedule.input();
            }
            ++n;
        }
        frames = static_cast<double>(n) / SECONDS;
    }
    state.counters["frames_per_second"] = frames;
    static const char* const LABELS[] = {"scheduler, idle", "scheduler, Settings open", "scheduler, render running",
                                         "former loop, idle"};
    state.SetLabel(LABELS[mode]);
}
BENCHMARK(BM_IdleFramesPerSecond)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

TAZU_BENCHMARK_MAIN()
