// The Help window's shortcut and settings reference, and the About window with its HTML page.
#pragma once

#include <string>

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void help_window_body(TazuApp& app, UiContext& ui);
void about_window_body(TazuApp& app, UiContext& ui);
// The About page as one self-contained HTML document.
std::string about_page_html();

}  // namespace tazu::ui
