/*
 * Runs a user source-filter script over an RGBA image. apply_source_plugin_rgba first registers
 * the script text in the process-wide registry, after a trial evaluation in a 1x1 validation
 * context. run_source_plugin then copies the registry entry under a shared lock, finds or builds
 * this thread's cached context for the entry's cache_id, calls the runner function and copies the
 * script's output pixels into the result. Cached contexts live in a thread_local SessionCache that
 * prepares the engine for its thread on first use. Any failure leaves the result as a copy of the
 * input and is printed to stderr unless the job was cancelled.
 */
#include "plugins/source_plugins.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/script_hooks.hpp"
#include "plugins/runtime.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// The ready context of one plugin on one thread.
struct SourcePluginSession {
    // The runtime state is shared between the host and the script context: the host fills in
    // pixels, palette and metric before each run and reads output_pixels afterwards.
    std::unique_ptr<PluginContext> context;
    PluginRuntimeHandle runtime;
    js::JsFunction runner;  // declared after the context: released first
    // The image size this context was built for; a cached session is reused only when both values
    // match the new call.
    std::size_t width = 0;
    std::size_t height = 0;
};

// Points to this thread's cache while it exists, so end_script_thread can clear it without
// building a cache on a thread that never ran a script.
struct SessionCache;
thread_local SessionCache* live_session_cache = nullptr;

struct SessionCache {
    // The engine context of this thread must outlive the cached script contexts.
    SessionCache() {
        // Runs on the first source_plugin_sessions call of each thread, so the engine is prepared
        // for a thread only when it first runs a source filter.
        js::prepare_thread();
        live_session_cache = this;
    }
    // Cleared on destruction so a later end_script_thread on this thread does not touch a
    // destroyed cache.
    ~SessionCache() { live_session_cache = nullptr; }
    std::unordered_map<std::size_t, SourcePluginSession> sessions;
};

// SOURCE_PLUGIN_SESSIONS: per thread, dropped with the thread.
std::unordered_map<std::size_t, SourcePluginSession>& source_plugin_sessions() {
    thread_local SessionCache cache;
    return cache.sessions;
}

// A cached context whose run ran out of memory or time goes, and the engine heap is collected.
void forget_session_if_stopped_hard(std::size_t cache_id) {
    // Ordinary script errors keep the cached context for the next run; only runs stopped by the
    // memory or time limit evict it.
    if (!js::last_run_stopped_hard()) return;
    // Destroying the session releases runner before context, because members are destroyed in
    // reverse declaration order.
    source_plugin_sessions().erase(cache_id);
    js::release_script_memory();
}

void report(const char* prefix, const std::string& text) {
    // The prefix, text and newline are joined first, so the whole line goes out in one fputs call.
    std::string line = prefix;
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

// Registers the script under `name` unless the same text is there already; an error text when
// the script fails its check run.
std::optional<std::string> register_source_plugin(const std::string& name, const std::string& script,
                                                  const js::RunLimits& limits) {
    PluginManager& manager = plugin_manager();
    // The write lock is held through the check run, so concurrent registrations are serialised and
    // readers in run_source_plugin wait until the entry is settled.
    std::unique_lock<std::shared_mutex> lock(manager.lock);
    auto it = manager.plugins.find(name);
    // Identical text keeps the existing entry and its cache_id, so every thread's cached context
    // stays usable. New text gets a fresh id, so contexts cached under the old id are no longer
    // looked up.
    if (it != manager.plugins.end() && it->second.source == script) return std::nullopt;

    std::string error;
    {
        // A throwaway 1x1 context only proves that the script evaluates within the limits; the
        // block scope destroys it before the entry is stored.
        auto check = create_plugin_context(1, 1, PluginRuntimeState::validation_runtime(), error);
        if (!check) return error;
        if (auto err = eval_plugin_script(*check, script, limits)) {
            drop_context_if_stopped_hard(check);
            return err;
        }
    }
    JsPlugin plugin;
    plugin.name = name;
    plugin.source = script;
    // Each accepted text gets its own id; author, version and description keep their defaults.
    plugin.cache_id = next_source_plugin_cache_id();
    manager.plugins[name] = std::move(plugin);
    return std::nullopt;
}

// Finds or builds this thread's context for the plugin and refreshes its state; an error text
// on failure.
std::optional<std::string> prepare_session(const JsPlugin& plugin, std::size_t width, std::size_t height,
                                           const std::vector<uint8_t>& rgba, const std::vector<PaletteEntry>& palette,
                                           ColorMetric metric, const js::RunLimits& limits,
                                           SourcePluginSession*& out) {
    auto& sessions = source_plugin_sessions();
    auto it = sessions.find(plugin.cache_id);
    // On reuse, both input and output are reset to the new pixels under the state mutex, so a
    // script that writes nothing yields the input unchanged and no cell or palette carries over
    // from the previous run.
    if (it != sessions.end() && it->second.width == width && it->second.height == height) {
        PluginRuntimeState& state = *it->second.runtime;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.input_pixels.assign(rgba.begin(), rgba.end());
        state.output_pixels.assign(rgba.begin(), rgba.end());
        state.palette = plugin_palette(palette);
        state.metric = metric;
        state.current_cell.reset();
        out = &it->second;
        return std::nullopt;
    }

    SourcePluginSession session;
    session.runtime = PluginRuntimeState::create(width, height, rgba, true, palette, metric);
    std::string error;
    session.context = create_plugin_context(width, height, session.runtime, error);
    if (!session.context) return error;
    // Evaluating the wrapper only defines the runner function; the script's own top-level code
    // runs later, when the runner is called.
    if (auto err = session.context->js->eval(source_plugin_runner_text(plugin.source), limits)) {
        return format_js_error("JavaScript error", *err);
    }
    FunctionLookup runner = lookup_optional_function(*session.context, SOURCE_PLUGIN_RUNNER_NAME, limits);
    if (runner.error) return runner.error;
    // The runner function was not found, although the lookup reported no error.
    if (!runner.function) return std::string("JavaScript error: source plugin runner was not created");
    session.runner = std::move(runner.function);
    session.width = width;
    session.height = height;
    // emplace does not replace an existing key. For example, a context cached for 80x25 is
    // destroyed here when the same plugin now runs at 160x50.
    sessions.erase(plugin.cache_id);
    auto placed = sessions.emplace(plugin.cache_id, std::move(session));
    out = &placed.first->second;
    return std::nullopt;
}

// Steps after registration; the filtered bytes, or an error text.
std::optional<std::string> run_source_plugin(const std::string& name, std::size_t width, std::size_t height,
                                             const std::vector<uint8_t>& rgba,
                                             const std::vector<PaletteEntry>& palette, ColorMetric metric,
                                             const js::RunLimits& limits, std::vector<uint8_t>& result) {
    // The entry is copied so the shared lock is released before the script runs; another thread
    // can re-register the name meanwhile without affecting this run.
    std::optional<JsPlugin> plugin;
    {
        PluginManager& manager = plugin_manager();
        std::shared_lock<std::shared_mutex> lock(manager.lock);
        auto it = manager.plugins.find(name);
        if (it != manager.plugins.end()) plugin = it->second;
    }
    if (!plugin) return "Plugin '" + name + "' is not loaded";

    SourcePluginSession* session = nullptr;
    if (auto err = prepare_session(*plugin, width, height, rgba, palette, metric, limits, session)) {
        forget_session_if_stopped_hard(plugin->cache_id);
        return err;
    }
    if (session == nullptr) return std::string("Plugin cache was not initialized");

    // The runner is called with no receiver and no arguments.
    js::CallOutcome run = session->context->js->call(session->runner, nullptr, nullptr, false, limits);
    if (!run.ok) {
        forget_session_if_stopped_hard(plugin->cache_id);
        return format_js_error("JavaScript error", run.error);
    }

    PluginRuntimeState& state = *session->runtime;
    std::lock_guard<std::mutex> lock(state.mutex);
    // The copy is bounded by the smaller size, so it never overruns result. If the output is
    // shorter, the tail of result keeps the input bytes it was initialised with.
    std::size_t n = std::min(state.output_pixels.size(), result.size());
    std::copy(state.output_pixels.begin(), state.output_pixels.begin() + static_cast<std::ptrdiff_t>(n),
              result.begin());
    return std::nullopt;
}

}  // namespace

PluginManager& plugin_manager() {
    // A function-local static is constructed on first use, and its initialisation is thread-safe.
    static PluginManager manager;
    return manager;
}

std::size_t next_source_plugin_cache_id() {
    static std::atomic<std::size_t> next{1};
    // fetch_add returns the value before the increment, so ids start at 1 and never equal the
    // JsPlugin default of 0.
    return next.fetch_add(1);
}

void end_script_thread() {
    // The cached contexts are cleared before the engine thread is released, which keeps the engine
    // context alive while they are destroyed.
    if (live_session_cache != nullptr) live_session_cache->sessions.clear();
    js::release_thread();
}

void shutdown_script_host() {
    end_script_thread();
    js::shutdown_engine();
}

// The script becomes a function body, so its top-level declarations are local to each call of the
// runner; main is called at the end only if the script defines it.
std::string source_plugin_runner_text(const std::string& source) {
    std::string text = "function ";
    text += SOURCE_PLUGIN_RUNNER_NAME;
    text += "() {\n";
    text += PLUGIN_HOST_PRELUDE;
    text += '\n';
    text += source;
    text += "\nif (typeof main === 'function') { main(); }\n}";
    return text;
}

std::vector<uint8_t> apply_source_plugin_rgba(uint8_t color_depth, const ConversionSettings& settings,
                                              uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                                              const CancelFlag* cancel) {
    // Without a script the input is returned as a copy.
    if (!settings.source_plugin_script) return rgba;
    const std::string& script = *settings.source_plugin_script;
    std::vector<uint8_t> result = rgba;
    const std::vector<PaletteEntry> palette = palette_for_profile(color_depth);
    // All unnamed scripts share the "active" entry, so switching between them replaces its text
    // and cache id.
    const std::string name = settings.source_plugin_name ? *settings.source_plugin_name : std::string("active");
    js::RunLimits limits;
    // The cancel flag is passed to both the check evaluation and the real run.
    limits.cancel = cancel;

    // A cancelled job is dropped without a trace: being stopped is not the script's failure.
    if (auto err = register_source_plugin(name, script, limits)) {
        if (!is_cancelled(cancel)) report("Plugin load error: ", *err);
        return result;
    }
    // The script's pixels are copied over the result only as the run's last step, so a failure
    // leaves the result unchanged.
    if (auto err = run_source_plugin(name, width, height, rgba, palette, settings.geometric_scan.color_metric, limits,
                                     result)) {
        if (!is_cancelled(cancel)) report("Plugin runtime error: ", *err);
    }
    return result;
}

}  // namespace tazu
