// UTF-8 checks for names and paths that come from the file system.
#pragma once

#include <string>
#include <string_view>

namespace tazu {

bool is_valid_utf8(std::string_view s);
// `s` with each byte that does not decode replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace tazu
