// The native functions behind `__tazuhost` and the script names of colour metrics.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "engine/scripted_sampler.hpp"
#include "engine/color.hpp"
#include "plugins/js_engine.hpp"

namespace tazu {

// The id scripts use for a metric ("weighted_rgb").
std::string_view color_metric_id(ColorMetric metric);

// The metric a script names: trimmed, ASCII lower-cased, spaces and hyphens made underscores,
// then matched against the ids and their aliases.
std::optional<ColorMetric> color_metric_from_script_name(std::string_view name);

// A colour value from a script's JSON: [r, g, b, ...], {"rgb": [...]} or {"r", "g", "b"}
// ("rgb" first). Channels up to 1 are fractions, larger ones byte values.
std::optional<Rgb8> rgb_from_json(const nlohmann::json& j);

// The members of `__tazuhost` in their fixed order.
std::vector<js::HostMember> plugin_host_members(std::size_t width, std::size_t height, bool is_preview);

// The cell object handed to sample_cell and returned by get_current_cell.
void write_cell_object(js::ValueWriter& w, const PluginCellInvocation& cell, ColorMetric metric, bool is_preview);

}  // namespace tazu
