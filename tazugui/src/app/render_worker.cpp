#include "app/render_worker.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <tbb/task_arena.h>

#include "app/allocator.hpp"
#include "effects/color_stage.hpp"
#include "effects/effects_stage.hpp"
#include "effects/pixels.hpp"
#include "effects/post_render.hpp"
#include "effects/source_steps.hpp"
#include "engine/driver.hpp"
#include "engine/color.hpp"
#include "plugins/source_plugins.hpp"

namespace tazu {

namespace {

uint32_t to_u32(std::size_t v) {
    return static_cast<uint32_t>(std::min<std::size_t>(v, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

namespace {

// The built-in image stages. Their output depends on their inputs alone, so the worker may
// keep it for the next job; a stand-in a test puts in their place may depend on anything.
struct BuiltInColorStage {
    void operator()(std::size_t w, std::size_t h, std::span<uint8_t> rgba, const PreRenderColorSettings& c,
                    const CancelFlag* cancel) const {
        apply_pre_render_color_space(w, h, rgba, c, cancel);
    }
};
struct BuiltInEffectsStage {
    void operator()(std::size_t w, std::size_t h, std::span<uint8_t> rgba, const PreRenderEffectsSettings& e,
                    const CancelFlag* cancel) const {
        apply_pre_render_effects(w, h, rgba, e, cancel);
    }
};
struct BuiltInConvert {
    std::optional<PreviewGrid> operator()(const OutputProfile& profile, const ConversionSettings& settings,
                                          std::size_t w, std::size_t h, std::span<const uint8_t> rgba,
                                          SharedFontBank font, const CancelFlag* cancel) const {
        return render_preview_from_rgba(profile, settings, to_u32(w), to_u32(h), rgba, std::move(font), cancel);
    }
};
struct BuiltInSourceSteps {
    void operator()(std::size_t w, std::size_t h, std::span<uint8_t> rgba, const GeometricScanSettings& g) const {
        apply_edge_outline(w, h, rgba, g);
        apply_edge_enhance(w, h, rgba, g);
        apply_artistic_mode(w, h, rgba, g);
    }
};

}  // namespace

RenderStages default_render_stages() {
    RenderStages s;
    s.color = BuiltInColorStage{};
    s.effects = BuiltInEffectsStage{};
    s.source_steps = BuiltInSourceSteps{};
    s.convert = BuiltInConvert{};
    s.raster = [](const PreviewGrid& grid, const ConversionSettings& settings) {
        return preview_image_for_settings(grid, settings);
    };
    return s;
}

// ------------------------------------------------------------------ fault report

namespace {

constexpr char PANIC_PREFIX[] = "Render worker thread panicked: ";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool FAULT_SIGNALS_TO_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool FAULT_SIGNALS_TO_SANITIZER = true;
#else
constexpr bool FAULT_SIGNALS_TO_SANITIZER = false;
#endif
#else
constexpr bool FAULT_SIGNALS_TO_SANITIZER = false;
#endif

void write_stderr(const char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0) {
        const ssize_t k = ::write(STDERR_FILENO, s, n);
        if (k <= 0) return;
        s += k;
        n -= static_cast<std::size_t>(k);
    }
}

// One fault report per process: the engine's own fault handler chains to ours, a fault may
// repeat when its instruction runs again, and std::abort raises SIGABRT after a terminate report.
std::atomic<bool> panic_line_written{false};

bool claim_panic_line() { return !panic_line_written.exchange(true); }

// Ends the process with `sig`'s default action, whoever called the handler (the kernel, or the
// engine's handler chaining to it, in which case `sig` is still blocked here).
[[noreturn]] void end_process_with(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void panic_terminate() {
    if (claim_panic_line()) {
        // The type of the escaping exception names the fault; its message is not repeated.
        std::string where = "std::terminate called";
        if (std::type_info* t = abi::__cxa_current_exception_type()) {
            int status = 0;
            char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
            where = std::string("uncaught exception of type ") + (status == 0 && name ? name : t->name());
            std::free(name);
        }
        std::fprintf(stderr, "%s%s\n", PANIC_PREFIX, where.c_str());
        std::fflush(stderr);
    }
    end_process_with(SIGABRT);
}

void panic_signal(int sig, siginfo_t* info, void*) {
    // Only async-signal-safe calls here.
    if (claim_panic_line()) {
        const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                         : sig == SIGILL  ? "SIGILL"
                                          : "SIGABRT";
        char addr[2 + 16 + 1] = "0x";
        uintptr_t a = info != nullptr ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
        for (int i = 0; i < 16; ++i) addr[2 + i] = "0123456789abcdef"[(a >> (60 - 4 * i)) & 0xF];
        addr[18] = '\0';
        write_stderr(PANIC_PREFIX);
        write_stderr("signal ");
        write_stderr(name);
        write_stderr(" at address ");
        write_stderr(addr);
        write_stderr("\n");
    }
    end_process_with(sig);
}

}  // namespace

void install_worker_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::set_terminate(panic_terminate);
        // A sanitizer's own handlers report a fault with its stack: one line of ours in their
        // place would hide it.
        if (FAULT_SIGNALS_TO_SANITIZER) return;
        struct sigaction sa {};
        sa.sa_sigaction = panic_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    });
}

// ------------------------------------------------------------------ cut-out

CroppedRgba crop_selection_rgba(std::span<const uint8_t> rgba, std::size_t source_width, std::size_t source_height,
                                const PixelSelection& selection, SelectionDownsampleMode mode) {
    // Clamp into the source so that no row reads past the buffer.
    const std::size_t x0 = std::min(selection.x0, source_width);
    const std::size_t y0 = std::min(selection.y0, source_height);
    const std::size_t x1 = std::clamp(selection.x1, x0, source_width);
    const std::size_t y1 = std::clamp(selection.y1, y0, source_height);
    const std::size_t w = std::max<std::size_t>(x1 - x0, 1);
    const std::size_t h = std::max<std::size_t>(y1 - y0, 1);

    const bool drop_rows = mode == SelectionDownsampleMode::DropRows || mode == SelectionDownsampleMode::DropBoth;
    const bool drop_cols = mode == SelectionDownsampleMode::DropCols || mode == SelectionDownsampleMode::DropBoth;
    const std::size_t step_x = drop_cols ? 2 : 1;
    const std::size_t step_y = drop_rows ? 2 : 1;

    CroppedRgba out;
    out.width = (w + step_x - 1) / step_x;
    out.height = (h + step_y - 1) / step_y;
    out.pixels.assign(out.width * out.height * 4, 0);
    const std::size_t stride = source_width * 4;
    for (std::size_t oy = 0; oy < out.height; ++oy) {
        const std::size_t sy = y0 + oy * step_y;
        for (std::size_t ox = 0; ox < out.width; ++ox) {
            const std::size_t sx = x0 + ox * step_x;
            const std::size_t src = sy * stride + sx * 4;
            // An empty selection (clamped to the border) or a short buffer leaves zero pixels.
            if (sx >= x1 || sy >= y1 || src + 4 > rgba.size()) continue;
            std::memcpy(&out.pixels[(oy * out.width + ox) * 4], &rgba[src], 4);
        }
    }
    return out;
}

// ------------------------------------------------------------------ worker

namespace {

// What each image stage reads besides its input image. The colour stage ignores the two
// auto-normalise fields (they act when an image loads).
PreRenderColorSettings color_stage_key(PreRenderColorSettings c) {
    const PreRenderColorSettings neutral{};
    c.auto_normalize_on_load = neutral.auto_normalize_on_load;
    c.auto_normalize_strength = neutral.auto_normalize_strength;
    return c;
}

// The output of each image stage from earlier jobs, with the inputs it was made from. An entry
// is valid only while every entry before it is: each stage's input is the output before it.
struct KeptStages {
    SharedBytes source;  // held, so its address names this image while it is kept
    std::size_t width = 0, height = 0;
    bool corrected = false;
    SharedBytes source_view;  // the source's first width*height*4 bytes
    std::optional<PreRenderColorSettings> color;
    SharedBytes after_color;
    std::optional<PreRenderEffectsSettings> effects;
    SharedBytes after_effects;
    std::optional<SourceStepSettings> steps;
    SharedBytes after_steps;

    // Drops the outputs of stage `from` (1 colour, 2 effects, 3 source steps) and those after it.
    void drop_from(int from) {
        if (from <= 1) color.reset(), after_color.reset();
        if (from <= 2) effects.reset(), after_effects.reset();
        if (from <= 3) steps.reset(), after_steps.reset();
    }
};

SharedBytes copy_of(const std::vector<uint8_t>& bytes, std::size_t count) {
    return std::make_shared<const std::vector<uint8_t>>(bytes.begin(),
                                                        bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Runs the colour stage, the effects stage and the source steps on the request's usable source,
// from the first stage whose inputs differ from the kept ones. A stage the settings leave
// neutral passes its input on unchanged; any other runs on a copy. What ran without the
// cancel flag raised is kept for the next job.
SharedBytes run_image_stages(const RenderRequest& req, std::size_t need, const RenderStages& stages,
                             const CancelFlag* cancel, KeptStages& kept) {
    const ConversionSettings& settings = req.conversion_settings;
    const std::size_t w = req.source_width, h = req.source_height;
    if (kept.source != req.source_rgba || kept.width != w || kept.height != h ||
        kept.corrected != settings.colorspace_corrected) {
        kept = KeptStages{};
        kept.source = req.source_rgba;
        kept.width = w;
        kept.height = h;
        kept.corrected = settings.colorspace_corrected;
        // Extra bytes past the image are not part of the working image.
        kept.source_view = req.source_rgba->size() == need ? req.source_rgba : copy_of(*req.source_rgba, need);
    }

    const PreRenderColorSettings color_key = color_stage_key(settings.pre_render_colors);
    const SourceStepSettings steps_key = source_step_settings(settings.geometric_scan);
    const bool builtin_color = stages.color.target_type() == typeid(BuiltInColorStage);
    const bool builtin_effects = stages.effects.target_type() == typeid(BuiltInEffectsStage);
    const bool builtin_steps = stages.source_steps.target_type() == typeid(BuiltInSourceSteps);
    int from = 4;  // the first stage that runs
    if (!builtin_steps || !kept.steps || !(*kept.steps == steps_key)) from = 3;
    if (!builtin_effects || !kept.effects || !(*kept.effects == settings.pre_render_effects)) from = 2;
    if (!builtin_color || !kept.color || !(*kept.color == color_key)) from = 1;
    kept.drop_from(from);

    using Stage = RenderStages::ImageStage;
    // One stage: its output is its input when it is built in and neutral, else a changed copy.
    auto run = [&](Stage which, const SharedBytes& in, bool builtin, bool active, auto&& stage) -> SharedBytes {
        if (builtin && !active) return in;
        if (stages.on_image_stage) stages.on_image_stage(which);
        return std::make_shared<const std::vector<uint8_t>>(stage(*in));
    };
    // Runs an in-place stage on a copy.
    auto on_copy = [](auto&& in_place) {
        return [in_place](const std::vector<uint8_t>& in) {
            std::vector<uint8_t> out = copy_for_writing(in);
            in_place(std::span<uint8_t>(out));
            return out;
        };
    };
    bool keep = true;  // false from the first stage that is not kept on
    SharedBytes image = from > 1 ? kept.after_color : kept.source_view;
    if (from <= 1) {
        image = run(Stage::Color, image, builtin_color, pre_render_colors_active(settings.pre_render_colors),
                    on_copy([&](std::span<uint8_t> px) { stages.color(w, h, px, settings.pre_render_colors, cancel); }));
        keep = builtin_color && !is_cancelled(cancel);
        if (keep) kept.color = color_key, kept.after_color = image;
    }
    if (from <= 2) {
        if (from == 2) image = kept.after_color;
        image = run(Stage::Effects, image, builtin_effects, pre_render_effects_active(settings.pre_render_effects),
                    on_copy([&](std::span<uint8_t> px) { stages.effects(w, h, px, settings.pre_render_effects, cancel); }));
        keep = keep && builtin_effects && !is_cancelled(cancel);
        if (keep) kept.effects = settings.pre_render_effects, kept.after_effects = image;
    }
    if (from <= 3) {
        if (from == 3) image = kept.after_effects;
        const auto in_place =
            on_copy([&](std::span<uint8_t> px) { stages.source_steps(w, h, px, settings.geometric_scan); });
        image = run(Stage::SourceSteps, image, builtin_steps, source_steps_active(steps_key),
                    [&](const std::vector<uint8_t>& in) {
                        // The built-in steps copy only once the outline's edge map is released.
                        return builtin_steps ? source_steps_on_copy(w, h, in, settings.geometric_scan, cancel)
                                             : in_place(in);
                    });
        keep = keep && builtin_steps && !is_cancelled(cancel);
        if (keep) kept.steps = steps_key, kept.after_steps = image;
    }
    return from <= 3 ? image : kept.after_steps;
}

// The built-in conversion's cells before their cleanup, with what they were made from: the
// working image (held, so its address names it) with the size it was read at (neutral stages
// hand on the source itself, which a job may read at another size), the cut-out, the profile's
// depths, the font and the settings with the cleanup and raster fields left out.
struct KeptCells {
    SharedBytes image;
    std::size_t width = 0, height = 0;
    std::optional<PixelSelection> selection;
    uint8_t color_depth = 0, background_depth = 0;
    SharedFontBank font;
    ConversionSettings settings;
    std::optional<ConvertedCells> cells;
};

ConversionSettings cells_key(ConversionSettings s) {
    const ConversionSettings neutral;
    s.post_render = neutral.post_render;
    s.preview_scale_x = neutral.preview_scale_x;
    s.preview_scale_y = neutral.preview_scale_y;
    s.output_color_space = neutral.output_color_space;
    return s;
}

// A script may answer differently on every run: its cells are never kept.
bool scripted(const ConversionSettings& s) {
    return s.source_plugin_script.has_value() || s.sampler_plugin_script.has_value();
}

// The built-in conversion of the request's working image, from the kept cells when only the
// cleanup or the raster settings changed since they were made.
std::optional<PreviewGrid> convert_keeping_cells(const RenderRequest& req, const SharedBytes& working,
                                                 const RenderStages& stages, const CancelFlag* cancel,
                                                 KeptCells& kept) {
    const ConversionSettings& settings = req.conversion_settings;
    const ConversionSettings key = cells_key(settings);
    const std::size_t w = req.source_width, h = req.source_height;
    const bool same = kept.cells && kept.image == working && kept.width == w && kept.height == h &&
                      kept.selection == req.selection &&
                      kept.color_depth == req.profile.color_depth &&
                      kept.background_depth == req.profile.background_depth && kept.font == req.font &&
                      kept.settings == key;
    if (!same) {
        kept = KeptCells{};
        if (stages.on_conversion) stages.on_conversion();
        std::optional<ConvertedCells> cells;
        if (req.selection) {
            CroppedRgba cut = crop_selection_rgba(*working, w, h, *req.selection, settings.selection_downsample);
            cells = render_cells_from_rgba(req.profile, settings, to_u32(cut.width), to_u32(cut.height), cut.pixels,
                                           req.font, cancel);
        } else {
            cells = render_cells_from_rgba(req.profile, settings, to_u32(w), to_u32(h), *working, req.font, cancel);
        }
        if (!cells) return std::nullopt;
        // The placeholder grid shows the profile's label, which the key leaves out.
        if (scripted(settings) || is_cancelled(cancel) || !cells->cleanup_applies) {
            if (cells->cleanup_applies)
                apply_post_render(req.profile.color_depth, req.profile.background_depth, settings, cells->grid);
            return std::move(cells->grid);
        }
        kept = KeptCells{working, w, h, req.selection, req.profile.color_depth, req.profile.background_depth,
                         req.font, key, std::move(cells)};
    } else {
        // The driver sets the colour-math switch; the cleanup reads it too.
        set_colorspace_corrected(settings.colorspace_corrected);
    }
    PreviewGrid grid = kept.cells->grid;
    if (kept.cells->cleanup_applies)
        apply_post_render(req.profile.color_depth, req.profile.background_depth, settings, grid);
    return grid;
}

// Freed job buffers stay with the allocator for the next job while requests keep coming (a user
// tuning a photo); after a job with no request for this long, they go back to the system.
constexpr std::chrono::milliseconds REST_BEFORE_RELEASE{1000};

}  // namespace


void render_worker_loop(Receiver<RenderRequest> requests, Sender<RenderEvent> events,
                        std::shared_ptr<CancelFlag> cancel_flag, const RenderStages& stages) {
    install_worker_panic_hook();
    // The tables of a first conversion, built while the interface thread starts up or loads an image.
    prepare_conversion_tables(0, ConversionSettings{}.geometric_scan.color_metric);
    // The pool's one-time set-up (its allocator and thread-server libraries, this thread's
    // arena) is done here too, off the first job's path. No work is queued, so no pool
    // thread starts and none spins while the first image loads.
    tbb::this_task_arena::isolate([] {});
    CancelFlag* cancel = cancel_flag.get();
    KeptStages kept;
    KeptCells kept_cells;
    const bool builtin_convert = stages.convert.target_type() == typeid(BuiltInConvert);
    bool job_ran = false;
    for (;;) {
        // The rest starts at the end of the last job, and a request or the close ends it. Once
        // the memory is given back the worker waits without a limit: nothing more is freed
        // before the next job.
        if (job_ran && !requests.wait_for(REST_BEFORE_RELEASE)) {
            if (stages.on_release) stages.on_release();
            release_free_memory();
        }
        std::optional<RenderRequest> next = requests.recv();
        if (!next) return;
        job_ran = true;
        // A drag queues a job every frame; the GUI keeps only the newest job's result, so the
        // requests waiting behind a newer one are not worth starting.
        while (std::optional<RenderRequest> newer = requests.try_recv()) next = std::move(newer);
        RenderRequest req = std::move(*next);
        cancel->store(false);

        if (!events.send(RenderProgress{req.label + ": applying pre-render colors and effects...", req.job_id}))
            return;
        if (cancel->load()) continue;

        const ConversionSettings& settings = req.conversion_settings;
        set_colorspace_corrected(settings.colorspace_corrected);

        const std::vector<uint8_t> empty;
        const std::vector<uint8_t>& source = req.source_rgba ? *req.source_rgba : empty;
        const std::size_t w = req.source_width, h = req.source_height;
        std::size_t need = 0;
        const bool usable = w != 0 && h != 0 && !__builtin_mul_overflow(w, h, &need) &&
                            !__builtin_mul_overflow(need, std::size_t{4}, &need) && source.size() >= need;
        SharedBytes working;
        // Cells of another source are no use any more: let its working image go now.
        if (kept_cells.image && kept.source != req.source_rgba) kept_cells = KeptCells{};
        if (usable) {
            working = run_image_stages(req, need, stages, cancel, kept);
        } else {
            kept = KeptStages{};
            working = std::make_shared<const std::vector<uint8_t>>(source);
        }
        if (cancel->load()) continue;

        if (!events.send(RenderProgress{req.label + ": building ANSI preview...", req.job_id})) return;

        std::optional<PreviewGrid> grid;
        if (builtin_convert) {
            grid = convert_keeping_cells(req, working, stages, cancel, kept_cells);
        } else {
            if (stages.on_conversion) stages.on_conversion();
            if (req.selection) {
                CroppedRgba cut = crop_selection_rgba(*working, w, h, *req.selection, settings.selection_downsample);
                grid = stages.convert(req.profile, settings, cut.width, cut.height, cut.pixels, req.font, cancel);
            } else {
                grid = stages.convert(req.profile, settings, w, h, *working, req.font, cancel);
            }
        }
        if (!grid || cancel->load()) continue;

        RgbaImage image = stages.raster(*grid, settings);
        if (cancel->load()) continue;

        RenderJobResult result;
        result.job_id = req.job_id;
        result.label = std::move(req.label);
        result.selection = req.selection;
        result.source_width = w;
        result.source_height = h;
        result.processed_rgba = std::move(working);
        result.preview_grid = std::move(*grid);
        result.preview_image = std::move(image);
        if (!events.send(std::move(result))) return;
    }
}

RenderWorkerHandles start_render_worker(RenderStages stages) {
    auto [req_tx, req_rx] = make_channel<RenderRequest>();
    auto [ev_tx, ev_rx] = make_channel<RenderEvent>();
    auto flag = std::make_shared<CancelFlag>(false);
    std::thread thread([rx = std::move(req_rx), tx = std::move(ev_tx), flag, stages = std::move(stages)]() mutable {
        render_worker_loop(std::move(rx), std::move(tx), std::move(flag), stages);
        // The thread's script contexts and engine go before the owner's join returns.
        end_script_thread();
    });
    return RenderWorkerHandles{std::move(req_tx), std::move(ev_rx), std::move(flag), std::move(thread)};
}

void stop_render_worker(Sender<RenderRequest>& requests, Receiver<RenderEvent>& events, CancelFlag* cancel_flag,
                        std::thread& thread) {
    // The event end goes first: a job the worker takes from the queue after this fails at its
    // first send, even if taking it cleared the flag raised below.
    events.close();
    requests.close();
    if (cancel_flag != nullptr) cancel_flag->store(true);
    if (thread.joinable()) thread.join();
}

}  // namespace tazu
