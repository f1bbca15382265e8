/*
 * Builds the readers' error texts and implements the two sources behind the record readers.
 * ValueSource inspects an already parsed nlohmann value, so its reads consume nothing.
 * JsonTextCursor walks raw JSON text byte by byte, keeping a position and a nesting depth, and
 * parses numbers, strings and literals itself. TextSource sits on a cursor: each read first
 * consumes any pending member colon, then parses a scalar or closes a container. Text errors end
 * with a line and column computed from the cursor's position.
 */
#include "settings/json_read.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "settings/json_format.hpp"

namespace tazu {

std::string json_invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string json_invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string json_invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// With names A, B and C the result is "unknown variant `X`, expected one of `A`, `B`, `C`". Two
// names are joined with "or".
std::string json_unknown_variant(std::string_view given, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(given) + "`, expected ";
    auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) {
        out += "there are no variants";
    } else if (names.size() == 1) {
        out += quoted(names[0]);
    } else if (names.size() == 2) {
        out += quoted(names[0]) + " or " + quoted(names[1]);
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += quoted(names[i]);
        }
    }
    return out;
}

std::string json_parser_message(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    constexpr std::string_view code = "[json.exception.";
    // Only a prefix that starts with "[json.exception." and is closed by "] " is removed; any
    // other text passes through unchanged.
    if (text.substr(0, code.size()) == code)
        if (const std::size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    return std::string(text);
}

float json_number_to_f32(double v) noexcept {
    // NaN stays NaN, and out-of-range magnitudes saturate rather than become infinity: 1e39 gives
    // FLT_MAX. In-range values are rounded by the cast.
    if (std::isnan(v)) return std::nanf("");
    if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(v);
}

namespace {

std::string found_integer(uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
std::string found_integer(int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string found_float(double f) { return "floating point `" + format_json_f64(f) + "`"; }
std::string found_string(std::string_view s) { return "string " + json_quoted(s); }

}  // namespace

// ---------------------------------------------------------------- ValueSource

std::string ValueSource::found() const {
    // Builds the "found" part of an invalid-type message: 5 gives "integer `5`" and 2.5 gives
    // "floating point `2.5`". Every type not listed falls to "map".
    switch (v_->type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return v_->get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::json::value_t::number_integer: return found_integer(v_->get<int64_t>());
        case nlohmann::json::value_t::number_unsigned: return found_integer(v_->get<uint64_t>());
        case nlohmann::json::value_t::number_float: return found_float(v_->get<double>());
        case nlohmann::json::value_t::string: return found_string(v_->get_ref<const std::string&>());
        case nlohmann::json::value_t::array: return "sequence";
        default: return "map";
    }
}

JsonStatus ValueSource::read_bool(bool& out) {
    if (!v_->is_boolean()) return invalid_type("a boolean");
    out = v_->get<bool>();
    return std::nullopt;
}

// Both integer kinds are accepted. A negative or too-large value is an invalid value, not an
// invalid type: 300 read as u8 gives "invalid value: integer `300`, expected u8". Floats, even
// whole ones like 3.0, are an invalid type.
JsonStatus ValueSource::read_uint(uint64_t max, std::string_view expected, uint64_t& out) {
    if (v_->is_number_unsigned()) {
        const uint64_t u = v_->get<uint64_t>();
        if (u > max) return json_error(json_invalid_value(found_integer(u), expected));
        out = u;
        return std::nullopt;
    }
    if (v_->is_number_integer()) {
        const int64_t i = v_->get<int64_t>();
        if (i < 0 || static_cast<uint64_t>(i) > max) return json_error(json_invalid_value(found_integer(i), expected));
        out = static_cast<uint64_t>(i);
        return std::nullopt;
    }
    return invalid_type(expected);
}

// Any JSON number is accepted. Integers convert by cast, so large ones round; floats go through
// json_number_to_f32.
JsonStatus ValueSource::read_f32(float& out) {
    if (v_->is_number_float()) {
        out = json_number_to_f32(v_->get<double>());
        return std::nullopt;
    }
    if (v_->is_number_unsigned()) {
        out = static_cast<float>(v_->get<uint64_t>());
        return std::nullopt;
    }
    if (v_->is_number_integer()) {
        out = static_cast<float>(v_->get<int64_t>());
        return std::nullopt;
    }
    return invalid_type("f32");
}

JsonStatus ValueSource::read_string(std::string& out) {
    if (!v_->is_string()) return invalid_type("a string");
    out = v_->get_ref<const std::string&>();
    return std::nullopt;
}

// Never fails; the value is already parsed, so nothing is consumed.
JsonStatus ValueSource::read_null_or(bool& is_null) {
    is_null = v_->is_null();
    return std::nullopt;
}

// ------------------------------------------------------------- JsonTextCursor

int JsonTextCursor::peek_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++pos_;
    }
    return peek();
}

std::string JsonTextCursor::suffix_at(std::size_t index) const {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

std::string JsonTextCursor::position_suffix() const { return suffix_at(pos_); }

// pos_ + 1 makes the next byte's column 1-based. At the end of the text the position is the text's
// length.
std::string JsonTextCursor::peek_position_suffix() const {
    return suffix_at(pos_ < text_.size() ? pos_ + 1 : text_.size());
}

JsonStatus JsonTextCursor::expect_end() {
    // Any byte other than white space after the top-level value is refused.
    if (peek_ws() >= 0) return error_peek("trailing characters");
    return std::nullopt;
}

// Each byte is consumed before it is compared, so in "nulx" the error is placed just after the
// 'x'.
JsonStatus JsonTextCursor::parse_ident(std::string_view rest) {
    for (char want : rest) {
        const int c = peek();
        if (c < 0) return error_peek("EOF while parsing a value");
        eat();
        if (c != static_cast<unsigned char>(want)) return error_here("expected ident");
    }
    return std::nullopt;
}

JsonStatus JsonTextCursor::parse_number(Number& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        eat();
    }
    auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
    // A digit must follow the optional minus. A leading zero may not be followed by more digits,
    // so "01" fails as an invalid number while "0.1" passes.
    if (!is_digit(peek())) return peek() < 0 ? error_peek("EOF while parsing a value") : error_peek("invalid number");
    if (peek() == '0') {
        eat();
        if (is_digit(peek())) return error_peek("invalid number");
    } else {
        while (is_digit(peek())) eat();
    }
    bool is_float = false;
    if (peek() == '.') {
        is_float = true;
        eat();
        if (!is_digit(peek())) return peek() < 0 ? error_peek("EOF while parsing a value") : error_peek("invalid number");
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        eat();
        if (peek() == '+' || peek() == '-') eat();
        if (!is_digit(peek())) return peek() < 0 ? error_peek("EOF while parsing a value") : error_peek("invalid number");
        while (is_digit(peek())) eat();
    }
    const std::string lexeme(text_.substr(start, pos_ - start));
    // Integers without a fraction or exponent keep their exact 64-bit value. When a value does not
    // fit, strtoull or strtoll sets ERANGE and the lexeme falls through to strtod.
    if (!is_float) {
        errno = 0;
        if (!negative) {
            const unsigned long long u = std::strtoull(lexeme.c_str(), nullptr, 10);
            if (errno == 0) {
                out.kind = Number::Unsigned;
                out.u = u;
                return std::nullopt;
            }
        } else {
            const long long i = std::strtoll(lexeme.c_str(), nullptr, 10);
            // i != 0 sends "-0" down the double path, where it becomes -0.0.
            if (errno == 0 && i != 0) {
                out.kind = Number::Signed;
                out.i = i;
                return std::nullopt;
            }
        }
        // Beyond 64 bits, and negative zero, the value is kept as a double.
    }
    errno = 0;
    const double d = std::strtod(lexeme.c_str(), nullptr);
    // Values that overflow to infinity are refused; values that underflow are accepted.
    if (std::isinf(d)) return error_here("number out of range");
    out.kind = Number::Float;
    out.f = d;
    return std::nullopt;
}

namespace {

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

JsonStatus JsonTextCursor::parse_string(std::string& out) {
    // The closing quote is consumed and not stored. Bytes that are neither escapes nor controls
    // are copied as they are, so UTF-8 passes through.
    eat();  // opening quote
    auto read_hex4 = [&](uint32_t& v) -> JsonStatus {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = peek();
            if (c < 0) return error_peek("EOF while parsing a string");
            eat();
            const int h = hex_value(c);
            if (h < 0) return error_here("invalid escape");
            v = v * 16 + static_cast<uint32_t>(h);
        }
        return std::nullopt;
    };
    for (;;) {
        const int c = peek();
        if (c < 0) return error_peek("EOF while parsing a string");
        eat();
        if (c == '"') return std::nullopt;
        if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const int e = peek();
        if (e < 0) return error_peek("EOF while parsing a string");
        eat();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = 0;
                if (auto err = read_hex4(cp)) return err;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("invalid unicode code point");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (peek() != '\\') return error_here("lone leading surrogate in hex escape");
                    eat();
                    if (peek() != 'u') return error_here("lone leading surrogate in hex escape");
                    eat();
                    uint32_t low = 0;
                    if (auto err = read_hex4(low)) return err;
                    if (low < 0xDC00 || low > 0xDFFF) return error_here("invalid unicode code point");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return error_here("invalid escape");
        }
    }
}

JsonStatus JsonTextCursor::skip_value() {
    const int c = peek_ws();
    switch (c) {
        case -1: return error_peek("EOF while parsing a value");
        case 'n': eat(); return parse_ident("ull");
        case 't': eat(); return parse_ident("rue");
        case 'f': eat(); return parse_ident("alse");
        case '"': {
            std::string s;
            return parse_string(s);
        }
        case '[':
        case '{': {
            // Containers go through the record readers' own loops, so both report alike.
            TextSource src(*this);
            // child.skip consumes the pending colon of an object member before it skips the value.
            auto skip_child = [](auto&&, TextSource& child) { return child.skip(); };
            if (c == '{') return src.read_object(skip_child, []() -> JsonStatus { return std::nullopt; });
            // SIZE_MAX lifts the element cap, so arrays of any length are skipped.
            return src.read_seq(SIZE_MAX, skip_child, [](std::size_t) -> JsonStatus { return std::nullopt; });
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n{};
                return parse_number(n);
            }
            return error_peek("expected value");
    }
}

// Scalars are parsed and consumed so the message can quote them; for '[' and '{' nothing is
// consumed.
JsonStatus JsonTextCursor::describe_ahead(std::string& found) {
    const int c = peek_ws();
    switch (c) {
        case 'n':
            eat();
            if (auto e = parse_ident("ull")) return e;
            found = "null";
            return std::nullopt;
        case 't':
            eat();
            if (auto e = parse_ident("rue")) return e;
            found = "boolean `true`";
            return std::nullopt;
        case 'f':
            eat();
            if (auto e = parse_ident("alse")) return e;
            found = "boolean `false`";
            return std::nullopt;
        case '"': {
            std::string s;
            if (auto e = parse_string(s)) return e;
            found = found_string(s);
            return std::nullopt;
        }
        case '[': found = "sequence"; return std::nullopt;
        case '{': found = "map"; return std::nullopt;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number n{};
                if (auto e = parse_number(n)) return e;
                found = n.kind == Number::Unsigned ? found_integer(n.u)
                        : n.kind == Number::Signed ? found_integer(n.i)
                                                   : found_float(n.f);
                return std::nullopt;
            }
            if (c < 0) return error_peek("EOF while parsing a value");
            return error_peek("expected value");
    }
}

// ----------------------------------------------------------------- TextSource

JsonStatus TextSource::colon() {
    // pending_colon_ is set only on member children created by members and enum_body. It is
    // cleared before the check, so the colon is read at most once.
    if (!pending_colon_) return std::nullopt;
    pending_colon_ = false;
    const int c = c_->peek_ws();
    if (c == ':') {
        c_->eat();
        return std::nullopt;
    }
    return c_->error_peek(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

// The colon is consumed first so that describe_ahead sees the value. The error is then placed just
// after the offending scalar.
JsonStatus TextSource::invalid_type(std::string_view expected) {
    if (auto e = colon()) return e;
    std::string found;
    if (auto e = c_->describe_ahead(found)) return e;
    return c_->error_here(json_invalid_type(found, expected));
}

JsonStatus TextSource::read_bool(bool& out) {
    if (auto e = colon()) return e;
    const int c = c_->peek_ws();
    if (c == 't' || c == 'f') {
        c_->eat();
        if (auto e = c_->parse_ident(c == 't' ? "rue" : "alse")) return e;
        out = c == 't';
        return std::nullopt;
    }
    if (c < 0) return c_->error_peek("EOF while parsing a value");
    return invalid_type("a boolean");
}

// Over text, a negative integer is an invalid value and any float, such as 1.0, is an invalid
// type. Both errors are placed just after the number.
JsonStatus TextSource::read_uint(uint64_t max, std::string_view expected, uint64_t& out) {
    if (auto e = colon()) return e;
    const int c = c_->peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
        JsonTextCursor::Number n{};
        if (auto e = c_->parse_number(n)) return e;
        if (n.kind == JsonTextCursor::Number::Unsigned) {
            if (n.u > max) return c_->error_here(json_invalid_value(found_integer(n.u), expected));
            out = n.u;
            return std::nullopt;
        }
        if (n.kind == JsonTextCursor::Number::Signed)
            return c_->error_here(json_invalid_value(found_integer(n.i), expected));
        return c_->error_here(json_invalid_type(found_float(n.f), expected));
    }
    if (c < 0) return c_->error_peek("EOF while parsing a value");
    return invalid_type(expected);
}

JsonStatus TextSource::read_f32(float& out) {
    if (auto e = colon()) return e;
    const int c = c_->peek_ws();
    if (c == '-' || (c >= '0' && c <= '9')) {
        JsonTextCursor::Number n{};
        if (auto e = c_->parse_number(n)) return e;
        out = n.kind == JsonTextCursor::Number::Unsigned ? static_cast<float>(n.u)
              : n.kind == JsonTextCursor::Number::Signed ? static_cast<float>(n.i)
                                                         : json_number_to_f32(n.f);
        return std::nullopt;
    }
    if (c < 0) return c_->error_peek("EOF while parsing a value");
    return invalid_type("f32");
}

JsonStatus TextSource::read_string(std::string& out) {
    if (auto e = colon()) return e;
    const int c = c_->peek_ws();
    if (c == '"') {
        out.clear();
        return c_->parse_string(out);
    }
    if (c < 0) return c_->error_peek("EOF while parsing a value");
    return invalid_type("a string");
}

// Anything other than null is left unread for the next read.
JsonStatus TextSource::read_null_or(bool& is_null) {
    if (auto e = colon()) return e;
    is_null = false;
    if (c_->peek_ws() == 'n') {
        c_->eat();
        if (auto e = c_->parse_ident("ull")) return e;
        is_null = true;
    }
    return std::nullopt;
}

// The cursor must be at the opening quote. An unknown name is reported just after its closing
// quote.
JsonStatus TextSource::read_variant_name(std::span<const std::string_view> names, std::size_t& index) {
    std::string name;
    if (auto e = c_->parse_string(name)) return e;
    if (!ValueSource::find_name(names, name, index)) return c_->error_here(json_unknown_variant(name, names));
    return std::nullopt;
}

// read_object calls this even when the member loop failed, and then returns the loop's error in
// preference.
JsonStatus TextSource::end_map() {
    const int c = c_->peek_ws();
    if (c == '}') {
        c_->eat();
        return std::nullopt;
    }
    if (c == ',') return c_->error_peek("trailing comma");
    if (c < 0) return c_->error_peek("EOF while parsing an object");
    return c_->error_peek("trailing characters");
}

JsonStatus TextSource::end_seq() {
    const int c = c_->peek_ws();
    if (c == ']') {
        c_->eat();
        return std::nullopt;
    }
    // A comma here means elements stopped at its maximum with more input following. A ']' right
    // after the comma gives "trailing comma"; otherwise the error is "trailing characters".
    if (c == ',') {
        c_->eat();
        if (c_->peek_ws() == ']') return c_->error_peek("trailing comma");
        return c_->error_peek("trailing characters");
    }
    if (c < 0) return c_->error_peek("EOF while parsing a list");
    return c_->error_peek("trailing characters");
}

}  // namespace tazu
