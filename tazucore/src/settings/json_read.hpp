// Checked JSON readers for the settings records and the files that wrap them.
//
// Two sources feed the same record logic:
//  - ValueSource reads a parsed nlohmann value (profiles): keys in ascending byte
//    order, a repeated key already collapsed to its last value, no positions.
//  - TextSource reads JSON text in place (the saved effect presets file): keys in
//    the order they appear, repeated keys refused, every error ends with
//    " at line L column C" where the reader stood.
// A record type R takes part by offering R::type_name, R::field_count and
// visit_fields(f) calling f(key, field) in declaration order, plus a
// JsonRecordTraits<R> specialisation saying whether missing keys take defaults.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tazu {

// A reader failure. Errors of a text read get their position when they leave
// the construct that raised them, the way a streaming reader reports them.
struct JsonError {
    std::string message;
    bool positioned = false;
};
using JsonStatus = std::optional<JsonError>;

inline JsonError json_error(std::string message) { return JsonError{std::move(message), false}; }

std::string json_invalid_type(std::string_view found, std::string_view expected);
std::string json_invalid_value(std::string_view found, std::string_view expected);
std::string json_invalid_length(std::size_t n, std::string_view expected);
std::string json_unknown_variant(std::string_view given, std::span<const std::string_view> names);

// The parser's message of a failed parse without the library's bracketed code
// ("[json.exception.parse_error.101] "): what a user reads is where and why.
std::string json_parser_message(const nlohmann::json::exception& e);

// Magnitudes beyond float range saturate to the largest finite float of the same
// sign, so that everything read can be written and read back again.
float json_number_to_f32(double v) noexcept;

// ---------------------------------------------------------------- parsed value
class ValueSource {
public:
    explicit ValueSource(const nlohmann::json& v) : v_(&v) {}

    bool is_object() const { return v_->is_object(); }
    bool is_array() const { return v_->is_array(); }
    bool is_null() const { return v_->is_null(); }
    std::size_t array_size() const { return v_->size(); }

    std::string found() const;
    JsonStatus invalid_type(std::string_view expected) const {
        return json_error(json_invalid_type(found(), expected));
    }

    JsonStatus read_bool(bool& out);
    JsonStatus read_uint(uint64_t max, std::string_view expected, uint64_t& out);
    JsonStatus read_f32(float& out);
    JsonStatus read_string(std::string& out);
    JsonStatus read_null_or(bool& is_null);  // tests for null without consuming anything else
    JsonStatus skip() { return std::nullopt; }
    JsonStatus prepare() { return std::nullopt; }

    // on_member(std::string_view key, ValueSource& child) -> JsonStatus; on_end() -> JsonStatus.
    template <class OnMember, class OnEnd>
    JsonStatus read_object(OnMember&& on_member, OnEnd&& on_end) {
        for (auto it = v_->begin(); it != v_->end(); ++it) {
            ValueSource child(it.value());
            if (auto e = on_member(std::string_view(it.key()), child)) return e;
        }
        return on_end();
    }

    // Reads at most max elements; on_done(count) runs before the too-long check.
    template <class OnElem, class OnDone>
    JsonStatus read_seq(std::size_t max, OnElem&& on_elem, OnDone&& on_done) {
        const std::size_t n = v_->size();
        std::size_t i = 0;
        for (; i < n && i < max; ++i) {
            ValueSource child((*v_)[i]);
            if (auto e = on_elem(i, child)) return e;
        }
        if (auto e = on_done(i)) return e;
        if (n > max) return json_error(json_invalid_length(n, "fewer elements in array"));
        return std::nullopt;
    }

    // An enumeration: a name, or a one-key object {name: data}. on_data(index, child)
    // reads the data of tuple variants; is_tuple(index) tells which variants have data.
    template <class IsTuple, class OnData>
    JsonStatus read_enum(std::span<const std::string_view> names, std::size_t& index, IsTuple&& is_tuple,
                         OnData&& on_data) {
        if (v_->is_string()) {
            const auto& s = v_->get_ref<const std::string&>();
            if (!find_name(names, s, index)) return json_error(json_unknown_variant(s, names));
            if (is_tuple(index)) return json_error(json_invalid_type("unit variant", "tuple variant"));
            return std::nullopt;
        }
        if (v_->is_object()) {
            if (v_->size() != 1) return json_error(json_invalid_value("map", "map with a single key"));
            auto it = v_->begin();
            if (!find_name(names, it.key(), index)) return json_error(json_unknown_variant(it.key(), names));
            ValueSource child(it.value());
            if (is_tuple(index)) return on_data(index, child);
            if (!child.is_null()) return child.invalid_type("unit");
            return std::nullopt;
        }
        return invalid_type("string or map");
    }

    static bool find_name(std::span<const std::string_view> names, std::string_view s, std::size_t& index) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == s) {
                index = i;
                return true;
            }
        return false;
    }

private:
    const nlohmann::json* v_;
};

// ------------------------------------------------------------------- JSON text
class JsonTextCursor {
public:
    explicit JsonTextCursor(std::string_view text) : text_(text) {}

    // Skips white space and returns the next byte without consuming it (-1 at the end).
    int peek_ws();
    int peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    void eat() { ++pos_; }
    std::size_t pos() const { return pos_; }

    // " at line L column C" of the last consumed byte, or of the next one.
    std::string position_suffix() const;
    std::string peek_position_suffix() const;
    JsonError error_here(std::string msg) const { return JsonError{msg + position_suffix(), true}; }
    JsonError error_peek(std::string msg) const { return JsonError{msg + peek_position_suffix(), true}; }
    JsonStatus fix(JsonStatus e) const {
        if (e && !e->positioned) *e = error_here(e->message);
        return e;
    }

    // Scalars, after white space. The number forms keep integers exact.
    struct Number {
        enum Kind { Unsigned, Signed, Float } kind;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
    };
    JsonStatus parse_number(Number& out);
    JsonStatus parse_string(std::string& out);  // expects the opening quote next
    JsonStatus parse_ident(std::string_view rest);  // after the first letter was eaten

    // Parses and drops any value (syntax checked).
    JsonStatus skip_value();
    // The description of the value ahead for an invalid-type message; scalars are consumed.
    JsonStatus describe_ahead(std::string& found);

    bool enter() { return ++depth_ <= 128; }
    void leave() { --depth_; }

    // After the top-level value: only white space may follow.
    JsonStatus expect_end();

private:
    std::string suffix_at(std::size_t index) const;
    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

class TextSource {
public:
    explicit TextSource(JsonTextCursor& c) : c_(&c) {}

    bool is_object() { return c_->peek_ws() == '{'; }
    bool is_array() { return c_->peek_ws() == '['; }
    bool is_null() { return c_->peek_ws() == 'n'; }

    JsonStatus invalid_type(std::string_view expected);

    JsonStatus read_bool(bool& out);
    JsonStatus read_uint(uint64_t max, std::string_view expected, uint64_t& out);
    JsonStatus read_f32(float& out);
    JsonStatus read_string(std::string& out);
    JsonStatus read_null_or(bool& is_null);
    JsonStatus skip() {
        if (auto e = colon()) return e;
        return c_->skip_value();
    }
    // The colon after a key is read lazily, as a streaming reader does, so that a
    // repeated key is reported where the key ends.
    JsonStatus prepare() { return colon(); }

    template <class OnMember, class OnEnd>
    JsonStatus read_object(OnMember&& on_member, OnEnd&& on_end) {
        c_->eat();  // '{'
        if (!c_->enter()) return c_->error_here("recursion limit exceeded");
        JsonStatus result = members(on_member, on_end);
        c_->leave();
        JsonStatus end = end_map();
        if (result) return c_->fix(result);
        return end;
    }

    template <class OnElem, class OnDone>
    JsonStatus read_seq(std::size_t max, OnElem&& on_elem, OnDone&& on_done) {
        c_->eat();  // '['
        if (!c_->enter()) return c_->error_here("recursion limit exceeded");
        JsonStatus result = elements(max, on_elem, on_done);
        c_->leave();
        JsonStatus end = end_seq();
        if (result) return c_->fix(result);
        return end;
    }

    template <class IsTuple, class OnData>
    JsonStatus read_enum(std::span<const std::string_view> names, std::size_t& index, IsTuple&& is_tuple,
                         OnData&& on_data) {
        const int c = c_->peek_ws();
        if (c == '"') {
            if (auto e = read_variant_name(names, index)) return e;
            if (is_tuple(index)) return json_error(json_invalid_type("unit variant", "tuple variant"));
            return std::nullopt;
        }
        if (c == '{') {
            c_->eat();
            if (!c_->enter()) return c_->error_here("recursion limit exceeded");
            JsonStatus result = enum_body(names, index, is_tuple, on_data);
            c_->leave();
            return c_->fix(result);
        }
        if (c < 0) return c_->error_peek("EOF while parsing a value");
        return c_->error_peek("expected value");
    }

    JsonTextCursor& cursor() { return *c_; }
    JsonStatus colon();

private:
    template <class OnMember, class OnEnd>
    JsonStatus members(OnMember& on_member, OnEnd& on_end) {
        bool first = true;
        std::string key;
        for (;;) {
            int c = c_->peek_ws();
            if (c == '}') break;
            if (!first) {
                if (c == ',') {
                    c_->eat();
                    c = c_->peek_ws();
                    if (c == '}') return c_->error_peek("trailing comma");
                } else if (c < 0) {
                    return c_->error_peek("EOF while parsing an object");
                } else {
                    return c_->error_peek("expected `,` or `}`");
                }
            }
            first = false;
            if (c < 0) return c_->error_peek("EOF while parsing a value");
            if (c != '"') return c_->error_peek("key must be a string");
            key.clear();
            if (auto e = c_->parse_string(key)) return e;
            TextSource child(*c_);
            child.pending_colon_ = true;
            if (auto e = on_member(std::string_view(key), child)) return e;
        }
        return on_end();
    }

    template <class OnElem, class OnDone>
    JsonStatus elements(std::size_t max, OnElem& on_elem, OnDone& on_done) {
        std::size_t i = 0;
        for (; i < max; ++i) {
            int c = c_->peek_ws();
            if (c == ']') break;
            if (i > 0) {
                if (c == ',') {
                    c_->eat();
                    c = c_->peek_ws();
                    if (c == ']') return c_->error_peek("trailing comma");
                } else if (c < 0) {
                    return c_->error_peek("EOF while parsing a list");
                } else {
                    return c_->error_peek("expected `,` or `]`");
                }
            }
            TextSource child(*c_);
            if (auto e = on_elem(i, child)) return e;
        }
        return on_done(i);
    }

    template <class IsTuple, class OnData>
    JsonStatus enum_body(std::span<const std::string_view> names, std::size_t& index, IsTuple& is_tuple,
                         OnData& on_data) {
        const int c = c_->peek_ws();
        if (c != '"') {
            std::string found;
            if (auto e = c_->describe_ahead(found)) return e;
            return c_->error_here(json_invalid_type(found, "variant identifier"));
        }
        if (auto e = read_variant_name(names, index)) return c_->fix(e);
        TextSource child(*c_);
        child.pending_colon_ = true;
        if (is_tuple(index)) {
            if (auto e = on_data(index, child)) return e;
        } else {
            if (auto e = child.colon()) return e;
            bool null = false;
            if (auto e = child.read_null_or(null)) return e;
            if (!null) return child.invalid_type("unit");
        }
        const int d = c_->peek_ws();
        if (d == '}') {
            c_->eat();
            return std::nullopt;
        }
        if (d < 0) return c_->error_here("EOF while parsing an object");
        return c_->error_here("expected value");
    }

    JsonStatus read_variant_name(std::span<const std::string_view> names, std::size_t& index);
    JsonStatus end_map();
    JsonStatus end_seq();

    JsonTextCursor* c_;
    bool pending_colon_ = false;
};

// ---------------------------------------------------------------- record logic
template <class R>
struct JsonRecordTraits;  // static constexpr bool has_defaults; static constexpr std::string_view length_text;

template <class T>
concept JsonRecord = requires(T& t) {
    { T::type_name } -> std::convertible_to<std::string_view>;
    T::field_count;
};

template <class T>
struct JsonEnumNames;  // static std::span<const std::string_view> names(); static T from_index(size_t); static size_t index(T)

template <class Src, class T>
JsonStatus read_json_value(Src& src, T& out);

namespace json_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class Src, std::size_t N, class Elem>
JsonStatus read_fixed_array(Src& src, std::array<Elem, N>& out, std::string_view expected) {
    if (!src.is_array()) return src.invalid_type(expected);
    std::array<Elem, N> tmp{};
    return src.read_seq(
        N, [&](std::size_t i, Src& child) { return read_json_value(child, tmp[i]); },
        [&](std::size_t n) -> JsonStatus {
            if (n < N) return json_error(json_invalid_length(n, expected));
            out = tmp;
            return std::nullopt;
        });
}

template <class R, class Src>
JsonStatus read_field_at(R& rec, std::size_t index, Src& child) {
    std::size_t i = 0;
    JsonStatus result;
    rec.visit_fields([&](std::string_view, auto& field) {
        if (i++ == index) result = read_json_value(child, field);
    });
    return result;
}

template <class R>
const std::vector<std::string_view>& field_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        R r{};
        r.visit_fields([&](std::string_view k, auto&) { v.push_back(k); });
        return v;
    }();
    return names;
}

// A record is all-required or all-defaulted, unless its traits list
// required_fields (one bool per field in declaration order).
template <class Traits>
constexpr bool field_required(std::size_t i) {
    if constexpr (requires { Traits::required_fields[0]; })
        return Traits::required_fields[i];
    else
        return !Traits::has_defaults;
}

}  // namespace json_detail

// Reads a record into out (untouched on failure). start holds the values that
// missing keys take when the record has defaults.
template <class R, class Src>
JsonStatus read_json_record(Src& src, R& out, const R& start) {
    using Traits = JsonRecordTraits<R>;
    const auto& names = json_detail::field_names<R>();
    static_assert(R::field_count > 0);
    if (auto e = src.prepare()) return e;
    if (src.is_object()) {
        R tmp = start;
        std::vector<bool> seen(names.size(), false);
        JsonStatus e = src.read_object(
            [&](std::string_view key, Src& child) -> JsonStatus {
                std::size_t idx = names.size();
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (names[i] == key) {
                        idx = i;
                        break;
                    }
                if (idx == names.size()) return child.skip();
                if (seen[idx]) return json_error("duplicate field `" + std::string(key) + "`");
                seen[idx] = true;
                return json_detail::read_field_at(tmp, idx, child);
            },
            [&]() -> JsonStatus {
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (!seen[i] && json_detail::field_required<Traits>(i))
                        return json_error("missing field `" + std::string(names[i]) + "`");
                return std::nullopt;
            });
        if (!e) out = std::move(tmp);
        return e;
    }
    if (src.is_array()) {
        R tmp = start;
        JsonStatus e = src.read_seq(
            names.size(), [&](std::size_t i, Src& child) { return json_detail::read_field_at(tmp, i, child); },
            [&](std::size_t n) -> JsonStatus {
                for (std::size_t i = n; i < names.size(); ++i)
                    if (json_detail::field_required<Traits>(i))
                        return json_error(json_invalid_length(n, Traits::length_text));
                return std::nullopt;
            });
        if (!e) out = std::move(tmp);
        return e;
    }
    return src.invalid_type("struct " + std::string(R::type_name));
}

template <class Src, class T>
JsonStatus read_json_value(Src& src, T& out) {
    if (auto e = src.prepare()) return e;
    if constexpr (std::is_same_v<T, bool>) {
        return src.read_bool(out);
    } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>) {
        constexpr std::string_view expected = std::is_same_v<T, uint8_t>    ? "u8"
                                              : std::is_same_v<T, uint32_t> ? "u32"
                                                                            : "usize";
        uint64_t v = 0;
        if (auto e = src.read_uint(static_cast<uint64_t>(std::numeric_limits<T>::max()), expected, v)) return e;
        out = static_cast<T>(v);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, float>) {
        return src.read_f32(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return src.read_string(out);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        bool null = false;
        if (auto e = src.read_null_or(null)) return e;
        if (null) {
            out.reset();
            return std::nullopt;
        }
        std::string s;
        if (auto e = src.read_string(s)) return e;
        out = std::move(s);
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::array<uint8_t, 3>>) {
        return json_detail::read_fixed_array(src, out, "an array of length 3");
    } else if constexpr (std::is_same_v<T, std::optional<std::array<float, 2>>>) {
        bool null = false;
        if (auto e = src.read_null_or(null)) return e;
        if (null) {
            out.reset();
            return std::nullopt;
        }
        std::array<float, 2> pair{};
        if (auto e = json_detail::read_fixed_array(src, pair, "an array of length 2")) return e;
        out = pair;
        return std::nullopt;
    } else if constexpr (json_detail::is_vector<T>::value) {
        if (!src.is_array()) return src.invalid_type("a sequence");
        T tmp;
        auto e = src.read_seq(
            SIZE_MAX,
            [&](std::size_t, Src& child) -> JsonStatus {
                typename T::value_type item{};
                if (auto err = read_json_value(child, item)) return err;
                tmp.push_back(std::move(item));
                return std::nullopt;
            },
            [](std::size_t) -> JsonStatus { return std::nullopt; });
        if (!e) out = std::move(tmp);
        return e;
    } else if constexpr (JsonRecord<T>) {
        return read_json_record(src, out, out);
    } else {
        // Enumerations, including those with data, through their name tables.
        return JsonEnumNames<T>::read(src, out);
    }
}

// Reads one whole text as a value of T: white space only after it.
template <class T>
JsonStatus read_json_text(std::string_view text, T& out) {
    JsonTextCursor cursor(text);
    TextSource src(cursor);
    T tmp = out;
    if (auto e = cursor.fix(read_json_value(src, tmp))) return e;
    if (auto e = cursor.expect_end()) return e;
    out = std::move(tmp);
    return std::nullopt;
}

}  // namespace tazu
