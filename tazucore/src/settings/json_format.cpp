/*
 * Turns floats into JSON number text and strings into escaped JSON string text. format_shortest
 * asks std::to_chars for the shortest round-trip digits in scientific form, drops the decimal
 * point and splits off the exponent. layout_digits then chooses plain or exponent notation from
 * the caller's range. append_json_escaped and append_utf8 build string bodies, and json_quoted
 * wraps an escaped body in quotes.
 */
#include "settings/json_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tazu {
namespace {

// Lays out a shortest digit string d1 d2 ... dn with decimal exponent e
// (value = d1.d2...dn × 10^e), plain inside [plain_lo, plain_hi].
std::string layout_digits(bool negative, std::string_view digits, int e, int plain_lo, int plain_hi) {
    std::string out;
    if (negative) out.push_back('-');
    const int n = static_cast<int>(digits.size());
    // Plain-form examples: digits "125" with e = -2 give "0.0125", with e = 4 give "12500.0", and
    // with e = 1 give "12.5".
    if (e >= plain_lo && e <= plain_hi) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += digits;
        } else if (e + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(e + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(e + 1));
        }
    } else {
        // Outside the range, digits "15" with e = 20 give "1.5e+20" and with e = -7 give "1.5e-7".
        // A single digit gets no point, as in "1e+20".
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        out += std::to_string(e < 0 ? -e : e);
    }
    return out;
}

template <typename F>
std::string format_shortest(F v, int plain_lo, int plain_hi) {
    // NaN and the infinities have no JSON number form, so they are written as null.
    if (!std::isfinite(v)) return "null";
    // Zero keeps its sign: negative zero is written as "-0.0".
    if (v == F(0)) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Shortest round-trip digits in scientific form: "d.ddde±XX".
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    // The exponent text after 'e' carries its own sign, so "e-07" parses to -7.
    const int e = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    return layout_digits(std::signbit(v), digits, e, plain_lo, plain_hi);
}

}  // namespace

std::string format_json_f32(float v) { return format_shortest(v, -6, 12); }

std::string format_json_f64(double v) { return format_shortest(v, -5, 15); }

// The lead bytes 0xC0, 0xE0 and 0xF0 mark the 2-, 3- and 4-byte forms. For example, U+00E9 gives
// 0xC3 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_json_escaped(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                    out += esc;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
}

std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    append_json_escaped(out, s);
    out.push_back('"');
    return out;
}

}  // namespace tazu
