/*
 * Builds a scripted cell sampler and runs it. maybe_create_scripted_cell_sampler evaluates the
 * conversion's sampler script in a fresh plugin context and, if the script defines sample_cell,
 * wraps that function in JsCellSampler. For each cell, sample() puts the cell into the shared
 * runtime state under its mutex so get_current_cell can see it, calls the function with a cell
 * object, then clears the cell again. The JSON answer goes through read_sample_answer, which turns
 * palette indexes and colours into 0..1 RGB samples. The first script error or unusable answer
 * marks the sampler failed, and from then on sample() returns nothing for every cell.
 */
#include "plugins/cell_sampler.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "engine/script_hooks.hpp"
#include "plugins/host_functions.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

using nlohmann::json;

void report_sampling_error(const std::string& text) {
    std::string line = "Scripted cell sampling error: " + text + "\n";
    std::fputs(line.c_str(), stderr);
}

// Byte to 0..1: 255 gives 1.0 and 128 gives about 0.502.
float byte_unit(uint8_t v) { return static_cast<float>(v) / 255.0f; }

// Only non-negative integers count, so -1, 2.5, strings and booleans give nothing and the caller
// goes on to try the other answer shapes.
std::optional<uint64_t> palette_index_value(const json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    if (j.is_number_integer() && j.get<int64_t>() >= 0) return static_cast<uint64_t>(j.get<int64_t>());
    return std::nullopt;
}

// Matches the entry's own index field, not its position in the list, so a sparse palette still
// works. An index no entry has gives nothing, and with duplicate indexes the first entry wins.
std::optional<Rgbf> palette_sample(uint64_t index, const std::vector<PluginPaletteEntry>& palette) {
    for (const PluginPaletteEntry& e : palette) {
        if (e.index == index) return Rgbf{byte_unit(e.r), byte_unit(e.g), byte_unit(e.b)};
    }
    return std::nullopt;
}

std::optional<Rgbf> rgb_colour(const json& j) {
    auto c = rgb_from_json(j);
    if (!c) return std::nullopt;
    return Rgbf{byte_unit((*c)[0]), byte_unit((*c)[1]), byte_unit((*c)[2])};
}

// A bare number is always read as a palette index, never as a channel. In an object,
// "palette_index" is tried before "index". An index that names no entry gives nothing rather than
// falling back to the object's colour fields, but a key whose value is not an index does fall
// through to rgb_colour.
std::optional<Rgbf> answer_item(const json& j, const std::vector<PluginPaletteEntry>& palette) {
    if (auto index = palette_index_value(j)) return palette_sample(*index, palette);
    if (j.is_object()) {
        auto key = j.find("palette_index");
        if (key == j.end()) key = j.find("index");
        if (key != j.end()) {
            if (auto index = palette_index_value(*key)) return palette_sample(*index, palette);
        }
    }
    return rgb_colour(j);
}

// Owns the plugin context the function lives in; limits_ carries the cancel flag into every call.
class JsCellSampler final : public ScriptedCellSampler {
public:
    JsCellSampler(std::unique_ptr<PluginContext> ctx, js::JsFunction fn, bool uses_samples, bool uses_indices,
                  const CancelFlag* cancel)
        : context_(std::move(ctx)),
          sample_cell_(std::move(fn)),
          uses_default_samples_(uses_samples),
          uses_default_palette_indices_(uses_indices) {
        limits_.cancel = cancel;
    }

    ~JsCellSampler() override {
        sample_cell_ = js::JsFunction();  // before the context it belongs to
    }

    bool has_sample_cell() const override { return static_cast<bool>(sample_cell_); }
    bool script_failed() const override { return script_failed_; }
    bool uses_default_samples() const override { return uses_default_samples_; }
    bool uses_default_palette_indices() const override { return uses_default_palette_indices_; }

    // Gives nothing in each of these cases: the sampler already failed, there is no function, the
    // script threw, it returned undefined, or its answer was empty or unusable.
    std::optional<std::vector<Rgbf>> sample(const PluginCellInvocation& cell) override {
        if (script_failed_ || !sample_cell_) return std::nullopt;
        PluginRuntimeState& state = *context_->runtime;
        CellArgument arg;
        {
            // The cell is published and is_preview and metric are read under one lock, so the
            // argument matches what get_current_cell reports during the call.
            std::lock_guard<std::mutex> lock(state.mutex);
            state.current_cell = cell;
            arg.is_preview = state.is_preview;
            arg.metric = state.metric;
        }
        arg.cell = &cell;
        // The cell object is written by write_argument from arg, which lives on this frame only
        // for the length of the call.
        js::CallOutcome out = context_->js->call(sample_cell_, write_argument, &arg, true, limits_);
        // Cleared before the outcome is checked, so get_current_cell returns null outside a sample
        // call, even after a script error.
        clear_current_cell(context_->runtime);
        if (!out.ok) {
            fail(format_js_error("JavaScript error", out.error));
            if (js::last_run_stopped_hard()) {
                // Nothing calls the script again in this conversion: give its memory back now.
                sample_cell_ = js::JsFunction();
                drop_context_if_stopped_hard(context_);
            }
            return std::nullopt;
        }
        if (out.json.empty()) return std::nullopt;  // undefined: this cell only, no message

        // The palette is copied under the lock and parsed without it.
        std::vector<PluginPaletteEntry> palette;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            palette = state.palette;
        }
        bool unusable = false;
        // An empty array gives nothing with `unusable` left false, so only that cell goes without
        // samples and the sampler keeps running.
        auto samples = read_sample_answer(out.json, palette, unusable);
        if (unusable) fail("sample_cell() must return RGB samples or palette indexes");
        return samples;
    }

private:
    struct CellArgument {
        const PluginCellInvocation* cell = nullptr;
        ColorMetric metric = ColorMetric::WeightedRgb;
        bool is_preview = true;
    };

    // Static so it fits the writer callback, which receives the argument as const void*.
    static void write_argument(js::ValueWriter& w, const void* data) {
        const auto& arg = *static_cast<const CellArgument*>(data);
        write_cell_object(w, *arg.cell, arg.metric, arg.is_preview);
    }

    // One message, then the rest of the conversion uses the built-in samples. A cancelled
    // conversion is dropped without a message.
    void fail(const std::string& text) {
        // Set before the message so that a cancelled run also stops calling the script.
        script_failed_ = true;
        if (!is_cancelled(limits_.cancel)) report_sampling_error(text);
    }

    std::unique_ptr<PluginContext> context_;
    js::JsFunction sample_cell_;
    js::RunLimits limits_;
    bool uses_default_samples_ = false;
    bool uses_default_palette_indices_ = false;
    bool script_failed_ = false;
};

}  // namespace

// Plain substring test: a mention inside a comment or inside a longer name counts, and an empty
// field matches every script.
bool script_references_cell_field(std::string_view script, std::string_view field) {
    return script.find(field) != std::string_view::npos;
}

void clear_current_cell(const PluginRuntimeHandle& state) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->current_cell.reset();
}

// Parsing never throws: bad text becomes a discarded value that matches no item shape and is not
// an array, so it ends as unusable. Examples: "3" gives palette entry 3;
// "[[255,0,0],{\"index\":1}]" gives two samples; "[]" gives nothing without unusable; "[1,\"x\"]"
// is unusable.
std::optional<std::vector<Rgbf>> read_sample_answer(std::string_view text,
                                                    const std::vector<PluginPaletteEntry>& palette, bool& unusable) {
    unusable = false;
    json j = json::parse(text, nullptr, false);
    // Tried before the array case, so an array of three or more numbers is one colour: [1,2,3] is
    // RGB (255,2,3), because channel 1 counts as a full fraction, and not three palette indexes.
    if (auto one = answer_item(j, palette)) return std::vector<Rgbf>{*one};
    if (j.is_array()) {
        std::vector<Rgbf> samples;
        samples.reserve(j.size());
        for (const json& item : j) {
            auto s = answer_item(item, palette);
            if (!s) {
                unusable = true;
                return std::nullopt;
            }
            samples.push_back(*s);
        }
        if (samples.empty()) return std::nullopt;
        return samples;
    }
    unusable = true;
    return std::nullopt;
}

// Returns null silently when the method is not Scripted, when there is no script, or when the
// script lacks sample_cell. Failures in context creation, evaluation or lookup return null with
// one stderr line, unless the conversion was cancelled.
std::unique_ptr<ScriptedCellSampler> maybe_create_scripted_cell_sampler(const ConversionSettings& settings,
                                                                        uint32_t width, uint32_t height,
                                                                        const std::vector<uint8_t>& rgba,
                                                                        const std::vector<PaletteEntry>& palette,
                                                                        const CancelFlag* cancel) {
    if (settings.geometric_scan.char_detection_method != CharDetectionMethod::Scripted ||
        !settings.sampler_plugin_script) {
        return nullptr;
    }
    const std::string& script = *settings.sampler_plugin_script;
    js::RunLimits limits;
    limits.cancel = cancel;
    // Returns nullptr so every error path can return fail(...) directly as an empty unique_ptr.
    auto fail = [cancel](const std::string& text) {
        if (is_cancelled(cancel)) return nullptr;
        std::string line = "Scripted cell sampler error: " + text + "\n";
        std::fputs(line.c_str(), stderr);
        return nullptr;
    };

    auto state = PluginRuntimeState::create(width, height, rgba, true, palette, settings.geometric_scan.color_metric);
    std::string error;
    auto ctx = create_plugin_context(width, height, state, error);
    if (!ctx) return fail(error);
    if (auto err = eval_plugin_script(*ctx, script, limits)) {
        drop_context_if_stopped_hard(ctx);
        return fail(*err);
    }
    FunctionLookup found = lookup_optional_function(*ctx, "sample_cell", limits);
    if (found.error) {
        // Released before the context may be dropped, the same order the destructor keeps.
        found.function = js::JsFunction();
        drop_context_if_stopped_hard(ctx);
        return fail(*found.error);
    }
    // A script without sample_cell is not an error: there is no sampler and no message.
    if (!found.function) return nullptr;
    return std::make_unique<JsCellSampler>(std::move(ctx), std::move(found.function),
                                           script_references_cell_field(script, "default_samples"),
                                           script_references_cell_field(script, "default_palette_indices"), cancel);
}

}  // namespace tazu
