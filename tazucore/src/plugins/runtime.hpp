// The common ground of source filters and cell samplers: the data a script works on, its
// context with the host object `__tazuhost`, evaluation, entry lookup and error wording.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/color.hpp"
#include "engine/scripted_sampler.hpp"
#include "plugins/js_engine.hpp"

namespace tazu {

// A palette colour as scripts see it.
struct PluginPaletteEntry {
    std::size_t index = 0;
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool bright = false;
};

// What one script context works on. Shared by the context's owner and its host functions;
// every access goes through `mutex`.
struct PluginRuntimeState {
    std::vector<uint8_t> input_pixels;   // read by get_pixel, never written by the script
    std::vector<uint8_t> output_pixels;  // written by set_pixel; starts equal to input_pixels
    std::vector<PluginPaletteEntry> palette;
    std::optional<PluginCellInvocation> current_cell;
    std::size_t width = 0;
    std::size_t height = 0;
    bool is_preview = false;
    ColorMetric metric = ColorMetric::WeightedRgb;
    std::mutex mutex;

    // Both pixel lists copy `rgba` as it is (no length check; pixel access guards it).
    static std::shared_ptr<PluginRuntimeState> create(std::size_t width, std::size_t height,
                                                      const std::vector<uint8_t>& rgba, bool is_preview,
                                                      const std::vector<PaletteEntry>& palette, ColorMetric metric);
    // The state scripts are checked against: one opaque black pixel, no palette.
    static std::shared_ptr<PluginRuntimeState> validation_runtime();
    // Byte offset of (x, y), or none outside the image.
    static std::optional<std::size_t> pixel_index(std::size_t width, std::size_t height, int32_t x, int32_t y);
};

using PluginRuntimeHandle = std::shared_ptr<PluginRuntimeState>;

std::vector<PluginPaletteEntry> plugin_palette(const std::vector<PaletteEntry>& palette);

// The context's host data: one handle to its state and no script values.
struct PluginHostData final : js::HostCall::HostData {
    explicit PluginHostData(PluginRuntimeHandle s) : state(std::move(s)) {}
    PluginRuntimeHandle state;
};

// A script context with its host object. Used and dropped on the thread that made it.
struct PluginContext {
    std::unique_ptr<js::JsContext> js;
    PluginRuntimeHandle runtime;
};

// The text placed before every script: binds the host members to constant global names.
inline constexpr std::string_view PLUGIN_HOST_PRELUDE =
    "\n"
    "const width = __tazuhost.width;\n"
    "const height = __tazuhost.height;\n"
    "const is_preview = __tazuhost.is_preview;\n"
    "const print = __tazuhost.print;\n"
    "const get_pixel = __tazuhost.get_pixel;\n"
    "const set_pixel = __tazuhost.set_pixel;\n"
    "const math = __tazuhost.math;\n"
    "const ansi = __tazuhost.ansi;\n";
static_assert(PLUGIN_HOST_PRELUDE.size() == 281);

// How long the entry-point check may run a script's top level before giving up.
inline constexpr std::chrono::seconds VALIDATION_TIME_LIMIT{5};

// "{context}: {engine error}".
std::string format_js_error(std::string_view context, std::string_view engine_error);

std::unique_ptr<PluginContext> create_plugin_context(std::size_t width, std::size_t height,
                                                     PluginRuntimeHandle state, std::string& error);

// Runs the prelude and the script in the context; an error text on failure.
std::optional<std::string> eval_plugin_script(PluginContext& ctx, std::string_view script,
                                              const js::RunLimits& limits = {});

struct FunctionLookup {
    js::JsFunction function;  // empty when the global is undefined or null
    std::optional<std::string> error;
};
FunctionLookup lookup_optional_function(PluginContext& ctx, const char* name, const js::RunLimits& limits = {});

// After a failed run: when it ran out of memory or out of time, the context is dropped (it may
// hold what the script took) and the engine heap collected, so the memory goes back before
// anything else runs.
void drop_context_if_stopped_hard(std::unique_ptr<PluginContext>& ctx);

// Nothing when the script evaluates and defines `entry`; else the error text or `missing_message`.
// The script's top level and the lookup may run for `time_limit` together.
std::optional<std::string> validate_plugin_entrypoint(
    std::string_view script, const char* entry, std::string_view missing_message,
    std::chrono::steady_clock::duration time_limit = VALIDATION_TIME_LIMIT);

}  // namespace tazu
