// The one public entry header of the conversion library: settings and their JSON
// form, the conversion driver, the image stages, fonts and the script host.
#pragma once

#include "settings/enums.hpp"
#include "settings/json.hpp"
#include "settings/num.hpp"
#include "settings/palette.hpp"
#include "settings/presets.hpp"
#include "settings/preview_grid.hpp"
#include "settings/profiles.hpp"
#include "settings/records.hpp"
#include "settings/types.hpp"

#include "engine/color.hpp"
#include "engine/driver.hpp"
#include "engine/fonts.hpp"

#include "effects/color_stage.hpp"
#include "effects/effects_stage.hpp"
#include "effects/source_steps.hpp"

#include "plugins/runtime.hpp"
#include "plugins/samples.hpp"

namespace tazu {
const char* version() noexcept;
}  // namespace tazu
