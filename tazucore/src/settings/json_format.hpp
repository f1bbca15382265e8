// Number and string layout shared by the JSON writer and the reader's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tazu {

// Shortest digits that read back as the same float; plain notation for decimal
// exponents -6..12 (always with a fractional digit), scientific otherwise.
// Non-finite values give "null".
std::string format_json_f32(float v);

// The reader's description of a double: shortest round-trip digits, plain for
// exponents -5..15, otherwise scientific, laid out as the float writer does.
std::string format_json_f64(double v);

// Appends one Unicode code point as UTF-8.
void append_utf8(std::string& out, uint32_t cp);

// JSON string body escapes: \" \\ \b \t \n \f \r, other controls as \u00xx,
// everything else (UTF-8 included) as its bytes.
void append_json_escaped(std::string& out, std::string_view s);
std::string json_quoted(std::string_view s);

}  // namespace tazu
