// Shared input widgets.
#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>

#include "ui/items.hpp"

namespace tazu::ui {

double windows_slider_float_step(double start, double end, double widget_width) {
    return std::max(std::fabs(end - start) / std::max(widget_width, 1.0), 2.220446049250313e-16);
}

float windows_slider_step_value(float value, int n, float start, float end, double widget_width) {
    const double step = windows_slider_float_step(start, end, widget_width);
    const double lo = std::min<double>(start, end), hi = std::max<double>(start, end);
    return static_cast<float>(std::clamp(static_cast<double>(value) + n * step, lo, hi));
}

uint8_t windows_slider_step_value(uint8_t value, int n, uint8_t start, uint8_t end) {
    const double lo = std::min(start, end), hi = std::max(start, end);
    const double v = std::round(std::clamp(static_cast<double>(value) + n, lo, hi));
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

std::size_t windows_slider_step_value(std::size_t value, int n, std::size_t start, std::size_t end) {
    const std::size_t lo = std::min(start, end), hi = std::max(start, end);
    if (n < 0) {
        const std::size_t d = static_cast<std::size_t>(-static_cast<long long>(n));
        value = value - lo < d ? lo : value - d;
    } else {
        const std::size_t d = static_cast<std::size_t>(n);
        value = hi - std::min(value, hi) < d ? hi : value + d;
    }
    return std::clamp(value, lo, hi);
}

template <class T>
SliderResponse WindowsSlider<T>::add() {
    SliderResponse r;
    ui::text(label_);
    return r;
}

template class WindowsSlider<float>;
template class WindowsSlider<uint8_t>;
template class WindowsSlider<std::size_t>;

void rgb_triplet_editor(std::string_view label, std::array<uint8_t, 3>&, bool&) { ui::text(label); }

void channel_source_combo(std::string_view label, ChannelSource&, bool&) { ui::text(label); }

bool hue_picker_row_with_source_pick(std::string_view label, float&, bool&, bool, bool) {
    ui::text(label);
    return false;
}

}  // namespace tazu::ui
