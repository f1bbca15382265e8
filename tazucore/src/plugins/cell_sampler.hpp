// The scripted cell sampler: a cell-sampler script's sample_cell supplies each cell's samples.
// maybe_create_scripted_cell_sampler itself is declared in engine/script_hooks.hpp.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "plugins/runtime.hpp"

namespace tazu {

// The text names the field anywhere, comments and longer words included.
bool script_references_cell_field(std::string_view script, std::string_view field);

void clear_current_cell(const PluginRuntimeHandle& state);

// Reads sample_cell's answer (JSON text) against the palette: one item (a palette index, an
// object with "palette_index"/"index", or an RGB colour) or an array of items. `unusable` is set
// when the answer has the wrong shape; an empty array gives nothing without it.
std::optional<std::vector<Rgbf>> read_sample_answer(std::string_view json,
                                                    const std::vector<PluginPaletteEntry>& palette, bool& unusable);

}  // namespace tazu
