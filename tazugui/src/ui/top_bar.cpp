// The top bar: title, profile and mode chips, the six menus, and the Save popup.
#include "ui/top_bar.hpp"

#include "ui/items.hpp"

namespace tazu::ui {

void toolbar_panel(TazuApp&, UiContext&) { ui::text("tazu"); }
void show_save_popup(TazuApp&, UiContext&) {}
bool save_menu_contents(TazuApp&, UiContext&) { return false; }
void set_interface_zoom_factor(TazuApp& app, UiContext& ui, float zoom) {
    app.interface_zoom_factor = zoom;
    ui.zoom_factor = zoom;
}

}  // namespace tazu::ui
