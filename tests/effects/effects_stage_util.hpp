// Small image fixtures shared by the colour, effects and tone/look stage tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace tazu::stage_test {

inline const float kNan = std::numeric_limits<float>::quiet_NaN();
inline const float kInf = std::numeric_limits<float>::infinity();

using Bytes = std::vector<uint8_t>;

inline Bytes flat(std::size_t w, std::size_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    Bytes v;
    for (std::size_t i = 0; i < w * h; ++i) v.insert(v.end(), {r, g, b, a});
    return v;
}

inline Bytes grey(std::size_t w, std::size_t h, uint8_t v, uint8_t a = 255) { return flat(w, h, v, v, v, a); }

inline Bytes random_rgba(std::size_t w, std::size_t h, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes v(w * h * 4);
    for (auto& b : v) b = static_cast<uint8_t>(rng() & 0xFF);
    return v;
}

inline Bytes pixel(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return {r, g, b, a}; }

// Runs a stage on a copy of the image with default settings changed by `set`.
template <class Settings, class Stage>
Bytes run_stage(Stage&& stage, Bytes img, std::size_t w, std::size_t h,
                const std::function<void(Settings&)>& set) {
    Settings s;
    set(s);
    stage(w, h, img, s);
    return img;
}

}  // namespace tazu::stage_test
