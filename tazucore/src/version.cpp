/*
 * Holds the library's version string, returned by tazu::version().
 */
#include "tazucore.hpp"

namespace tazu {
// A string literal, so the pointer stays valid for the whole program.
const char* version() noexcept { return "0.1.0"; }
}  // namespace tazu
