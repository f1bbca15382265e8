// The source and preview panes of the central panel.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void central_panel_contents(TazuApp& app, UiContext& ui);

// A framed box over the rest of the region with the text centred in it.
void empty_pane_message(std::string_view text);

// A pointer position as image pixels (floats), clamped into the image.
ImVec2 source_pos_to_image_pos(ImVec2 pointer, ImVec2 origin, float zoom, float width, float height);
// Normalised (min and max of each axis) and clamped into the bounds.
SelectionRect clamp_rect_to_image(const SelectionRect& rect, const SelectionRect& bounds);

// Handle grab radius in image pixels at a source zoom.
float selection_hit_radius(float zoom);
// What a press at p does to an existing selection: resize by a handle (mode 2, handle 1..8),
// move (mode 1, handle 0), or nothing (mode 3: a new selection starts).
struct SelectionGrab {
    uint8_t mode = 3;
    uint8_t handle = 0;
};
SelectionGrab grab_selection(const SelectionRect& rect, ImVec2 p, float zoom);
// The rectangle while a drag of the given mode and handle has moved from the anchor to q.
SelectionRect dragged_selection(const SelectionDrag& drag, ImVec2 q, float image_width, float image_height);

// The eyedropper's hue (degrees) and saturation of an 8-bit colour.
struct PickedHue {
    float hue = 0;
    float saturation = 0;
};
PickedHue picked_hue(uint8_t r, uint8_t g, uint8_t b);
std::string_view color_pick_target_name(ColorPickTarget target);
// The status text of a successful sample.
std::string sampled_color_text(ColorPickTarget target, std::size_t x, std::size_t y, std::array<uint8_t, 3> rgb,
                               const PickedHue& hue);

// Preview zoom buttons and the wheel.
float preview_zoom_in(float zoom);
float preview_zoom_out(float zoom);
float preview_wheel_zoom(float zoom, float scroll_points);
std::string preview_zoom_label(float zoom);
// Heading colour of the preview at a time while a render runs.
ImU32 busy_heading_color(double time);

}  // namespace tazu::ui
