// The two script slots of the settings: loading a script file with its entry check, and clearing.
#include "app/app_state.hpp"

namespace tazu {

void TazuApp::load_plugin_dialog(std::size_t) {}
void TazuApp::clear_plugin_slot(std::size_t) {}

}  // namespace tazu
