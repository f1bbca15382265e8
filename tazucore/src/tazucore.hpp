// The one public entry header of the conversion library.
#pragma once

#include "settings/num.hpp"

namespace tazu {
const char* version() noexcept;
}  // namespace tazu
