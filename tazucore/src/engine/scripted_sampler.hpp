// The handle through which cell sampling asks a cell-sampler script for the samples of one cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "settings/types.hpp"

namespace tazu {

using Rgb8 = std::array<uint8_t, 3>;

// One cell as the sampling code describes it to a script. Float colours become bytes as
// clamp(v, 0, 1) * 255 rounded half away from zero.
struct PluginCellInvocation {
    std::vector<Rgb8> default_samples;              // built-in Average samples; empty unless asked for
    std::vector<std::size_t> default_palette_indices;  // their nearest palette indices; empty unless asked for
    std::size_t cell_x = 0;
    std::size_t cell_y = 0;
    std::size_t cols = 0;
    std::size_t rows = 0;
    std::size_t sample_w = 0;
    std::size_t sample_h = 0;
    std::size_t x0 = 0;
    std::size_t y0 = 0;
    std::size_t x1 = 0;  // exclusive
    std::size_t y1 = 0;  // exclusive
    Rgb8 average_rgb{};
    Rgb8 filtered_average_rgb{};
};

// One per conversion, used from one thread only: while one exists the driver converts cells serially.
class ScriptedCellSampler {
public:
    virtual ~ScriptedCellSampler() = default;

    // The script's samples for the cell, or nothing (the caller then uses the built-in samples).
    // Called only while has_sample_cell() is true and script_failed() is false.
    virtual std::optional<std::vector<Rgbf>> sample(const PluginCellInvocation& cell) = 0;

    // The script defines a callable sample_cell.
    virtual bool has_sample_cell() const = 0;
    // Set once a cell's answer failed; every later cell of the conversion skips the script.
    virtual bool script_failed() const = 0;
    // The script text mentions "default_samples" / "default_palette_indices".
    virtual bool uses_default_samples() const = 0;
    virtual bool uses_default_palette_indices() const = 0;
};

}  // namespace tazu
