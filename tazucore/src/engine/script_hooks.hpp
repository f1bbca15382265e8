// The two places where a conversion reaches the script host. Without scripts they give the
// unchanged image and no sampler.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/scripted_sampler.hpp"
#include "settings/types.hpp"

namespace tazu {

struct ConversionSettings;
struct PaletteEntry;

// Runs the settings' source-filter script over the image (Modes 5 and 6) and returns the bytes to
// convert, same width and height; a copy of `rgba` when there is no script or it fails.
std::vector<uint8_t> apply_source_plugin_rgba(uint8_t color_depth, const ConversionSettings& settings,
                                              uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba,
                                              const CancelFlag* cancel = nullptr);

// A sampler when the sampling method is Scripted, a cell-sampler script is set and it defines
// sample_cell; nullptr otherwise.
std::unique_ptr<ScriptedCellSampler> maybe_create_scripted_cell_sampler(const ConversionSettings& settings,
                                                                        uint32_t width, uint32_t height,
                                                                        const std::vector<uint8_t>& rgba,
                                                                        const std::vector<PaletteEntry>& palette,
                                                                        const CancelFlag* cancel = nullptr);

}  // namespace tazu
