// Input widgets shared by the panels: the arrow-key slider, RGB triplets,
// channel source combos and the hue picker with its eyedropper button.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/enums.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

struct SliderResponse {
    bool changed = false;
    bool hovered = false;
};

// A clamping slider over float, byte or size values that also steps with Up/Down while focused.
template <class T>
class WindowsSlider {
public:
    WindowsSlider(T& value, T start, T end) : value_(value), start_(start), end_(end) {}
    WindowsSlider& text(std::string_view label) {
        label_ = std::string(label);
        return *this;
    }
    WindowsSlider& show_value(bool on) {
        show_value_ = on;
        return *this;
    }
    // The slider and its label take `points` across (a share of a row); by default the slider
    // keeps the toolkit's item width, narrowed (to MIN_SLIDER_WIDTH at least) so its label
    // and `reserve` points of later items on the line stay inside the window.
    WindowsSlider& width(float points) {
        total_width_ = points;
        return *this;
    }
    WindowsSlider& reserve(float points) {
        reserve_ = points;
        return *this;
    }
    // Draws the slider in the current panel.
    SliderResponse add();

private:
    T& value_;
    T start_, end_;
    std::string label_;
    bool show_value_ = true;
    float total_width_ = 0.0f;
    float reserve_ = 0.0f;
};

// The width the room of a row gives a slider whose label takes `label_width` beside it.
float fitted_slider_width(float wanted, float room, float label_width);

extern template class WindowsSlider<float>;
extern template class WindowsSlider<uint8_t>;
extern template class WindowsSlider<std::size_t>;

// The arrow-key step of the float slider (in double) and the stepped values of each instance.
double windows_slider_float_step(double start, double end, double widget_width);
float windows_slider_step_value(float value, int n, float start, float end, double widget_width);
uint8_t windows_slider_step_value(uint8_t value, int n, uint8_t start, uint8_t end);
std::size_t windows_slider_step_value(std::size_t value, int n, std::size_t start, std::size_t end);

void rgb_triplet_editor(std::string_view label, std::array<uint8_t, 3>& rgb, bool& changed);
void channel_source_combo(std::string_view label, ChannelSource& value, bool& changed);
// True when the pick button was pressed this frame.
bool hue_picker_row_with_source_pick(std::string_view label, float& hue, bool& changed, bool can_pick, bool armed);

}  // namespace tazu::ui
