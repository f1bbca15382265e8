// The Controls tab of the Settings window: mode, output target, grid size,
// sampling, colour math, detection, ramp or Mode 4 font, edges, matching,
// artistic options and the status block; changes are recorded for undo and rendered.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "app/app_state.hpp"
#include "settings/presets.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// What the controls ask of the frame's change rule besides the settings comparison.
struct ControlsRequests {
    bool force_render = false;    // queue even when nothing compares as changed
    bool controls_label = false;  // "Applying conversion controls" instead of "Updating ANSI preview"
};

// Draws the whole tab and applies the change rule (undo snapshot, render job).
void controls_panel_contents(TazuApp& app, UiContext& ui);

// The body inside the tab's scroll area.
void controls_panel_sections(TazuApp& app, UiContext& ui, ControlsRequests& requests);

// "{label}  {glyphs}" of a coverage-ramp preset.
std::string ramp_preset_text(const CoverageRampPreset& preset);

// The display text of one CP437 code in the ramp editor ("065 ASCII 'A'", "007 0x07", ...).
std::string cp437_combo_label(uint8_t code);

// The four lines of the status block.
std::array<std::string, 4> controls_status_lines(const TazuApp& app);

}  // namespace tazu::ui
