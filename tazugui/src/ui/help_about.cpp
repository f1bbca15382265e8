// The Help window's shortcut and settings reference, and the About window with its HTML page.
#include "ui/help_about.hpp"

#include "ui/items.hpp"

namespace tazu::ui {

void help_window_body(TazuApp&, UiContext&) {}
void about_window_body(TazuApp&, UiContext&) {}
std::string about_page_html() { return {}; }

}  // namespace tazu::ui
