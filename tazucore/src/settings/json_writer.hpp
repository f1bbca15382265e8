// The one indented JSON writer of every file the program stores.
// Two spaces a level, each key and each array element on its own line,
// keys in the order they are written, floats in the shortest form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tazu {

class JsonWriter {
public:
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Starts an object member; the next value call writes its value.
    void key(std::string_view k);

    void null();
    void boolean(bool v);
    void unsigned_int(uint64_t v);
    void signed_int(int64_t v);
    void f32(float v);
    void string(std::string_view s);
    void optional_string(const std::optional<std::string>& s) {
        if (s) string(*s); else null();
    }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Level {
        bool is_object;
        bool empty = true;
    };
    void before_value();
    void open(char c);
    void close(char c);
    void newline_indent(std::size_t depth);

    std::string out_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

}  // namespace tazu
