// Names of the current presets, and the user's saved effect presets.
#include "app/app_state.hpp"

namespace tazu {

std::string TazuApp::current_render_style_name() const { return "Custom"; }
std::string TazuApp::current_post_render_name() const { return "Custom"; }
std::string TazuApp::current_effect_preset_name() const { return "Custom"; }
void TazuApp::store_effect_preset() {}
void TazuApp::delete_effect_preset() {}

}  // namespace tazu
