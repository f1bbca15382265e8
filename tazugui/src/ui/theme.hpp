// The dark theme and zoom, the floating-surface text styles, and the colour chip.
#pragma once

#include <string_view>

#include <imgui.h>

#include "ui/fonts.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// Writes the theme into the toolkit's style and sets the toolkit zoom when it differs.
void apply_theme(UiContext& ui, float zoom);

// The five text styles of a floating surface for a requested size (clamped to 11..26).
TextStyles floating_surface_text_styles(float size);

// Replaces the current panel's text styles (and its body font) until the object ends.
class FloatingSurfaceTextStyle {
public:
    explicit FloatingSurfaceTextStyle(float size);
    FloatingSurfaceTextStyle(const FloatingSurfaceTextStyle&) = delete;
    FloatingSurfaceTextStyle& operator=(const FloatingSurfaceTextStyle&) = delete;

private:
    TextStylesScope styles_;
    FontScope body_;
};
using apply_floating_surface_text_style = FloatingSurfaceTextStyle;

// The chip's border colour for a fill colour (alpha 140).
ImU32 color_chip_border(ImU32 fill);
void color_chip(std::string_view text, ImU32 fill);

}  // namespace tazu::ui
