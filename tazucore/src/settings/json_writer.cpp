/*
 * Appends indented JSON to one string. Value calls run before_value, which writes an array
 * element's comma and newline. key does the same for object members and sets after_key_, so the
 * next value follows ": " directly. stack_ holds one Level per open container, and calls in the
 * wrong order abort the process.
 */
#include "settings/json_writer.hpp"

#include <cstdio>
#include <cstdlib>

#include "settings/json_format.hpp"

namespace tazu {

void JsonWriter::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Level& top = stack_.back();
    if (top.is_object) {
        std::fputs("JsonWriter: value inside an object without a key\n", stderr);
        std::abort();
    }
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    // Depth is stack_.size(), so an element of a top-level array gets two spaces.
    newline_indent(stack_.size());
}

void JsonWriter::key(std::string_view k) {
    if (stack_.empty() || !stack_.back().is_object || after_key_) {
        std::fputs("JsonWriter: key outside an object\n", stderr);
        std::abort();
    }
    Level& top = stack_.back();
    if (!top.empty) out_.push_back(',');
    top.empty = false;
    newline_indent(stack_.size());
    out_ += json_quoted(k);
    out_ += ": ";
    after_key_ = true;
}

void JsonWriter::open(char c) {
    before_value();
    out_.push_back(c);
    stack_.push_back(Level{c == '{'});
}

void JsonWriter::close(char c) {
    // A close must match its opener's kind and may not follow a key that still lacks its value.
    if (stack_.empty() || stack_.back().is_object != (c == '}') || after_key_) {
        std::fputs("JsonWriter: unbalanced close\n", stderr);
        std::abort();
    }
    const bool empty = stack_.back().empty;
    stack_.pop_back();
    // The closer is indented at the parent's depth, taken after the pop; an empty container prints
    // as {} or [].
    if (!empty) newline_indent(stack_.size());
    out_.push_back(c);
}

void JsonWriter::null() {
    before_value();
    out_ += "null";
}

void JsonWriter::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void JsonWriter::unsigned_int(uint64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::signed_int(int64_t v) {
    before_value();
    out_ += std::to_string(v);
}

void JsonWriter::f32(float v) {
    before_value();
    out_ += format_json_f32(v);
}

void JsonWriter::string(std::string_view s) {
    before_value();
    out_ += json_quoted(s);
}

}  // namespace tazu
