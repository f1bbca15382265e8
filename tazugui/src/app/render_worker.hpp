// The render worker: one background thread that turns numbered jobs into
// preview grids, and the messages it exchanges with the GUI thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/channels.hpp"
#include "app/raster.hpp"
#include "settings/preview_grid.hpp"
#include "settings/profiles.hpp"
#include "settings/records.hpp"
#include "settings/types.hpp"

namespace tazu {

using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Whole source pixels, x1 and y1 exclusive.
struct PixelSelection {
    std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const PixelSelection&, const PixelSelection&) = default;
};

struct RenderRequest {
    uint64_t job_id = 0;
    std::string label;
    ConversionSettings conversion_settings;
    OutputProfile profile;
    std::optional<PixelSelection> selection;
    SharedFontBank font;
    SharedBytes source_rgba;
    std::size_t source_width = 0;
    std::size_t source_height = 0;
};

struct RenderJobResult {
    uint64_t job_id = 0;
    std::string label;
    std::optional<PixelSelection> selection;
    std::size_t source_width = 0;
    std::size_t source_height = 0;
    SharedBytes processed_rgba;
    PreviewGrid preview_grid;
    RgbaImage preview_image;
};

struct RenderProgress {
    std::string text;
    uint64_t job_id = 0;
};
using RenderEvent = std::variant<RenderProgress, RenderJobResult>;

// The pipeline stages the worker runs, in its order. The defaults are the real
// stages; tests replace one to hold a job at a known point. The worker keeps the
// output of a built-in image stage for later jobs whose inputs to it are the same,
// and the built-in conversion's cells before their cleanup, for a later job that
// differs from them in the cleanup or the raster settings alone (never while a
// script takes part); the output of a replaced stage is never kept.
struct RenderStages {
    std::function<void(std::size_t w, std::size_t h, std::span<uint8_t> rgba, const PreRenderColorSettings&,
                       const CancelFlag*)>
        color;
    std::function<void(std::size_t w, std::size_t h, std::span<uint8_t> rgba, const PreRenderEffectsSettings&,
                       const CancelFlag*)>
        effects;
    // Edge outline, edge enhance, artistic mode.
    std::function<void(std::size_t w, std::size_t h, std::span<uint8_t> rgba, const GeometricScanSettings&)>
        source_steps;
    // None means the conversion saw the cancel flag.
    std::function<std::optional<PreviewGrid>(const OutputProfile&, const ConversionSettings&, std::size_t w,
                                             std::size_t h, std::span<const uint8_t> rgba, SharedFontBank,
                                             const CancelFlag*)>
        convert;
    std::function<RgbaImage(const PreviewGrid&, const ConversionSettings&)> raster;

    // Told on the worker thread just before an image stage runs; not when the stage's kept
    // output is reused or a built-in stage is passed over because its settings are neutral.
    enum class ImageStage { Color, Effects, SourceSteps };
    std::function<void(ImageStage)> on_image_stage;
    // Told on the worker thread just before the conversion runs; not when the built-in
    // conversion's kept cells are reused (a change to the cleanup or the raster alone).
    std::function<void()> on_conversion;
    // Told on the worker thread just before it gives freed memory back to the system, once it
    // has rested after a job.
    std::function<void()> on_release;
};
RenderStages default_render_stages();

struct RenderWorkerHandles {
    Sender<RenderRequest> requests;
    Receiver<RenderEvent> events;
    std::shared_ptr<CancelFlag> cancel_flag;
    std::thread thread;  // owned by the caller, ended with stop_render_worker
};

// Creates both channels and the flag and starts the worker thread.
RenderWorkerHandles start_render_worker(RenderStages stages = default_render_stages());

// Ends the worker and waits for it: no queued job starts, the running one stops at its next
// check (scripts are interrupted), and nothing is sent. Closes both channel ends.
void stop_render_worker(Sender<RenderRequest>& requests, Receiver<RenderEvent>& events, CancelFlag* cancel_flag,
                        std::thread& thread);

// The worker thread's body; returns when either channel closes.
void render_worker_loop(Receiver<RenderRequest> requests, Sender<RenderEvent> events,
                        std::shared_ptr<CancelFlag> cancel_flag, const RenderStages& stages);

// Installs the process-wide fault report (terminate handler and fatal signals). In a sanitizer
// build the fatal signals are left to the sanitizer, which reports them with a stack.
void install_worker_panic_hook();

// The conversion input for a selection: the cut-out of the working copy
// (stride = source width) with the selection downsampling applied.
// Selections outside the source are clamped to it.
struct CroppedRgba {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<uint8_t> pixels;
};
CroppedRgba crop_selection_rgba(std::span<const uint8_t> rgba, std::size_t source_width, std::size_t source_height,
                                const PixelSelection& selection, SelectionDownsampleMode mode);

}  // namespace tazu
