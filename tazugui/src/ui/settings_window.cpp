// The Settings window's body: tab bar, tab pages, effect presets.
#include "ui/settings_window.hpp"

#include "ui/items.hpp"

namespace tazu::ui {

void settings_window_body(TazuApp&, UiContext&) {}

}  // namespace tazu::ui
