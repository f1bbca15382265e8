// The Settings window's body: tab bar, tab pages, effect presets.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "settings/enums.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// The whole body: text style, tab bar, separator and the page under it.
void settings_window_body(TazuApp& app, UiContext& ui);

// The five tab buttons with the underline of the selected one.
void settings_tab_bar(TazuApp& app);
// The page of the selected tab, with its undo and render rule.
void settings_tab_contents(TazuApp& app, UiContext& ui);

// Pages of tabs 1 to 4. The Pre-Color page reports a pressed eyedropper button in
// pick_request (None when untouched); the Pre-FX page its Save and Delete buttons.
void render_style_tab(TazuApp& app);
void pre_render_colors_tab(TazuApp& app, bool can_pick_source, ColorPickTarget armed, ColorPickTarget& pick_request);
void pre_render_effects_tab(TazuApp& app, bool& store_requested, bool& delete_requested);
void pre_fx_artistic_section(PreRenderEffectsSettings& fx);
void post_render_tab(TazuApp& app);

// The dithers each quantiser offers, in list order (empty: no dither row).
std::span<const QuantizationDither> quantize_dithers_for(QuantizationMethod method);
// The render label of each tab 1..4 for the current settings.
std::string settings_tab_render_label(std::size_t tab, const ConversionSettings& settings);

// Labels of the tab buttons, in index order.
inline constexpr std::string_view SETTINGS_TAB_LABELS[5] = {"Controls", "Render Style", "Pre-Color", "Pre-FX",
                                                            "Post-FX"};

}  // namespace tazu::ui
