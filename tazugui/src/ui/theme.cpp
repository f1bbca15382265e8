// Theme, zoom, floating-surface text styles and the colour chip.
#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

#include "ui/items.hpp"

namespace tazu::ui {

void apply_theme(UiContext& ui, float zoom) {
    if (std::fabs(ui.zoom_factor - zoom) > 1.1920929e-7f) ui.zoom_factor = zoom;
}

TextStyles floating_surface_text_styles(float size) {
    const float s = std::min(std::max(size, 11.0f), 26.0f);
    TextStyles t;
    t.heading = {Family::Proportional, s + 6};
    t.body = {Family::Proportional, s};
    t.button = {Family::Proportional, s};
    t.monospace = {Family::Monospace, std::max(s - 1, 10.0f)};
    t.small = {Family::Proportional, std::max(s - 2, 9.0f)};
    return t;
}

FloatingSurfaceTextStyle::FloatingSurfaceTextStyle(float size)
    : styles_(floating_surface_text_styles(size)), body_(TextStyle::Body) {}

ImU32 color_chip_border(ImU32 fill) {
    auto ch = [](ImU32 c, int shift) {
        const float v = static_cast<float>((c >> shift) & 0xFF) * 0.55f + 0.5f;
        return static_cast<ImU32>(std::clamp(static_cast<int>(v), 0, 255));
    };
    return ch(fill, IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT | ch(fill, IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT |
           ch(fill, IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT | ImU32{140} << IM_COL32_A_SHIFT;
}

void color_chip(std::string_view text, ImU32 fill) { ui::text(text, fill, TextStyle::Monospace); }

}  // namespace tazu::ui
