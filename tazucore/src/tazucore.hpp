// The one public entry header of the conversion library.
#pragma once

#include "settings/num.hpp"
#include "settings/types.hpp"

namespace tazu {
const char* version() noexcept;
}  // namespace tazu
