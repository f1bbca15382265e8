// Menu actions that go through a dialog or the clipboard: images, profiles, the Mode 4 font, Save entries.
#include "app/app_state.hpp"

namespace tazu {

void TazuApp::load_image_dialog() {}
void TazuApp::load_profile_dialog() {}
void TazuApp::save_profile_dialog() {}
void TazuApp::load_mode4_font_dialog() {}
void TazuApp::use_builtin_mode4_font() {}
void TazuApp::activate_save_entry(SaveEntry) {}

}  // namespace tazu
