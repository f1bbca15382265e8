// Matching of saved effect preset names: the Save As text is trimmed and
// compared with the stored names ignoring ASCII letter case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/persist.hpp"

namespace tazu {

// The text without white space (ASCII and Unicode spaces) at either end.
std::string trim_preset_name(std::string_view text);
// Equal when the bytes are equal after ASCII lower-casing only.
bool preset_names_match(std::string_view a, std::string_view b);
// True when some saved preset's name matches the trimmed text.
bool has_saved_preset_named(const std::vector<SavedEffectsPreset>& list, std::string_view text);

}  // namespace tazu
