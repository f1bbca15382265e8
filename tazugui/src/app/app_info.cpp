/*
 * Supplies the product name shown by the workbench interface.
 */
#include "app/app_info.hpp"

namespace tazu {
// A string literal, so callers may keep the pointer for the program's lifetime.
const char* product_name() noexcept { return "tazukelvaron"; }
}  // namespace tazu
