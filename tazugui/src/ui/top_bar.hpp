// The top bar: title, profile and mode chips, the six menus, and the Save popup.
#pragma once

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void toolbar_panel(TazuApp& app, UiContext& ui);
void show_save_popup(TazuApp& app, UiContext& ui);
// The Save entries; true when one was pressed.
bool save_menu_contents(TazuApp& app, UiContext& ui);
// In the top bar's window, after its menus: writes the UI state a sizing slider changed while it
// was held, once no slider holds it (let go, or its menu closed under it).
void write_held_sizing_state(TazuApp& app);
// Clamps and sets the interface zoom (the toolkit takes it before the next frame) and writes the UI state.
void set_interface_zoom_factor(TazuApp& app, UiContext& ui, float zoom);
// The same without writing the UI state (while the Scale slider is dragged).
void apply_interface_zoom_factor(TazuApp& app, UiContext& ui, float zoom);

}  // namespace tazu::ui
