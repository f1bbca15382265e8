/*
 * Builds and drives a plugin's script context around a shared PluginRuntimeState, whose input and
 * output pixels both start as copies of the caller's RGBA buffer. A context is made from that
 * state (registering the host global), then the script is evaluated behind PLUGIN_HOST_PRELUDE and
 * named functions are looked up, all under RunLimits. After a failure, a context whose run the
 * engine stopped hard is discarded and script memory is released. validate_plugin_entrypoint runs
 * this whole sequence on a one-pixel runtime to check that a script defines its entry function.
 */
#include "plugins/runtime.hpp"

#include "plugins/host_functions.hpp"

namespace tazu {

// Copies index, r, g, b and bright of each entry, keeping the palette's order.
std::vector<PluginPaletteEntry> plugin_palette(const std::vector<PaletteEntry>& palette) {
    std::vector<PluginPaletteEntry> out;
    out.reserve(palette.size());
    for (const PaletteEntry& e : palette) out.push_back({e.index, e.r, e.g, e.b, e.bright});
    return out;
}

std::shared_ptr<PluginRuntimeState> PluginRuntimeState::create(std::size_t width, std::size_t height,
                                                               const std::vector<uint8_t>& rgba, bool is_preview,
                                                               const std::vector<PaletteEntry>& palette,
                                                               ColorMetric metric) {
    auto state = std::make_shared<PluginRuntimeState>();
    state->input_pixels = rgba;
    state->output_pixels = rgba;
    state->palette = plugin_palette(palette);
    state->width = width;
    state->height = height;
    state->is_preview = is_preview;
    state->metric = metric;
    return state;
}

std::shared_ptr<PluginRuntimeState> PluginRuntimeState::validation_runtime() {
    // A single opaque black pixel, no palette and not a preview: just enough state for a script to
    // load.
    return create(1, 1, {0, 0, 0, 255}, false, {}, ColorMetric::WeightedRgb);
}

std::optional<std::size_t> PluginRuntimeState::pixel_index(std::size_t width, std::size_t height, int32_t x,
                                                           int32_t y) {
    // The bounds compare as signed 32-bit values (a machine word narrowed the way a cast does).
    const auto w = static_cast<int32_t>(static_cast<uint32_t>(width));
    const auto h = static_cast<int32_t>(static_cast<uint32_t>(height));
    // Example: width 3, height 2, x 2, y 1 gives (1*3 + 2)*4 = 20, the byte offset of that pixel's
    // four bytes; x 3 or y -1 gives nullopt.
    if (x < 0 || y < 0 || x >= w || y >= h) return std::nullopt;
    return (static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * 4;
}

std::string format_js_error(std::string_view context, std::string_view engine_error) {
    std::string out(context);
    out += ": ";
    out += engine_error;
    return out;
}

std::unique_ptr<PluginContext> create_plugin_context(std::size_t width, std::size_t height,
                                                     PluginRuntimeHandle state, std::string& error) {
    bool is_preview = false;
    {
        // The lock is held only to copy the flag, not while the engine builds the context.
        std::lock_guard<std::mutex> lock(state->mutex);
        is_preview = state->is_preview;
    }
    std::string engine_error;
    // The script sees the host as the global __tazuhost, whose members are built for this width,
    // height and preview flag.
    auto js_ctx = js::JsContext::create(std::make_unique<PluginHostData>(state), "__tazuhost",
                                        plugin_host_members(width, height, is_preview), engine_error);
    if (!js_ctx) {
        error = format_js_error("Failed to register plugin host", engine_error);
        return nullptr;
    }
    auto ctx = std::make_unique<PluginContext>();
    ctx->js = std::move(js_ctx);
    ctx->runtime = std::move(state);
    return ctx;
}

std::optional<std::string> eval_plugin_script(PluginContext& ctx, std::string_view script,
                                              const js::RunLimits& limits) {
    std::string text;
    // The newline keeps the script's first line apart from the prelude's last line; the script is
    // evaluated together with the prelude as one source.
    text.reserve(PLUGIN_HOST_PRELUDE.size() + 1 + script.size());
    text += PLUGIN_HOST_PRELUDE;
    text += '\n';
    text += script;
    if (auto err = ctx.js->eval(text, limits)) return format_js_error("JavaScript error", *err);
    return std::nullopt;
}

FunctionLookup lookup_optional_function(PluginContext& ctx, const char* name, const js::RunLimits& limits) {
    FunctionLookup out;
    std::string err;
    // Only Lookup::Error sets an error; a function that is merely absent leaves out.function null,
    // so callers can tell missing from failed.
    if (ctx.js->lookup_function(name, out.function, err, limits) == js::JsContext::Lookup::Error) {
        out.error = format_js_error("JavaScript error", err);
    }
    return out;
}

void drop_context_if_stopped_hard(std::unique_ptr<PluginContext>& ctx) {
    if (!js::last_run_stopped_hard()) return;
    // The context is destroyed before the engine's script memory is released.
    ctx.reset();
    js::release_script_memory();
}

std::optional<std::string> validate_plugin_entrypoint(std::string_view script, const char* entry,
                                                      std::string_view missing_message,
                                                      std::chrono::steady_clock::duration time_limit) {
    // The interface thread waits for this; a top level that never returns must not hang it. The
    // engine of this thread is started first, so that its start-up takes none of the script's time.
    js::prepare_thread();
    js::RunLimits limits;
    // One deadline covers both the evaluation and the lookup, so their time together is bounded by
    // time_limit.
    limits.deadline = std::chrono::steady_clock::now() + time_limit;
    std::string error;
    auto ctx = create_plugin_context(1, 1, PluginRuntimeState::validation_runtime(), error);
    if (!ctx) return error;
    if (auto err = eval_plugin_script(*ctx, script, limits)) {
        drop_context_if_stopped_hard(ctx);
        return err;
    }
    FunctionLookup found = lookup_optional_function(*ctx, entry, limits);
    if (found.error) {
        drop_context_if_stopped_hard(ctx);
        return found.error;
    }
    // The script ran cleanly but has no entry function, so the caller's message becomes the error.
    if (!found.function) return std::string(missing_message);
    return std::nullopt;
}

}  // namespace tazu
