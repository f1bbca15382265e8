// Script-free hooks: the engine runs complete without the script host.
#include "engine/script_hooks.hpp"

namespace tazu {

// With no script host, no source filter runs, so the colour depth, settings, size and cancel flag
// go unused.
std::vector<uint8_t> apply_source_plugin_rgba(uint8_t, const ConversionSettings&, uint32_t, uint32_t,
                                              const std::vector<uint8_t>& rgba, const CancelFlag*) {
    // Returns a copy of the input, so the conversion goes on with the unchanged image at the same
    // width and height.
    return rgba;
}

std::unique_ptr<ScriptedCellSampler> maybe_create_scripted_cell_sampler(const ConversionSettings&, uint32_t,
                                                                        uint32_t, const std::vector<uint8_t>&,
                                                                        const std::vector<PaletteEntry>&,
                                                                        const CancelFlag*) {
    // No sampler ever exists here, so cells use only the built-in sampling methods.
    return nullptr;
}

}  // namespace tazu
