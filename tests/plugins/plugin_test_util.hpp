// Helpers shared by the plugin host tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/runtime.hpp"

namespace tazu::test {

// A few palette entries with consecutive indices.
inline std::vector<PaletteEntry> make_palette(const std::vector<Rgb8>& colours) {
    std::vector<PaletteEntry> out;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const Rgb8& c = colours[i];
        PaletteEntry e{};
        e.index = i;
        e.rgba = uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | 0xFF000000u;
        e.r = c[0];
        e.g = c[1];
        e.b = c[2];
        e.bright = i >= 8;
        out.push_back(e);
    }
    return out;
}

// A context whose script has been evaluated; `probe` evaluates an expression in it and gives
// "json" of the value or "!" + the error text.
class ScriptHarness {
public:
    ScriptHarness(std::size_t w, std::size_t h, std::vector<uint8_t> rgba, std::vector<PaletteEntry> palette = {},
                  ColorMetric metric = ColorMetric::Rgb, const std::string& script = "") {
        state = PluginRuntimeState::create(w, h, rgba, true, palette, metric);
        std::string error;
        ctx = create_plugin_context(w, h, state, error);
        if (!ctx) {
            setup_error = error;
            return;
        }
        if (auto err = eval_plugin_script(*ctx, script)) setup_error = *err;
    }

    std::string probe(const std::string& expr) {
        if (auto err = ctx->js->eval("function __probe() { return (" + expr + "); }", {})) return "!" + *err;
        FunctionLookup f = lookup_optional_function(*ctx, "__probe");
        if (!f.function) return "!no probe";
        js::CallOutcome out = ctx->js->call(f.function, nullptr, nullptr, true, {});
        return out.ok ? out.json : "!" + out.error;
    }

    PluginRuntimeHandle state;
    std::unique_ptr<PluginContext> ctx;
    std::string setup_error;
};

}  // namespace tazu::test
