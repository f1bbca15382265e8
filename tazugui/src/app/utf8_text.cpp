/*
 * One decoder serves both entry points: is_valid_utf8 stops at the first bad sequence, while
 * lossy_utf8 runs to the end, copying good sequences and substituting bad bytes.
 */
#include "app/utf8_text.hpp"

#include <cstdint>

namespace tazu {

namespace {

// True when `s` is valid UTF-8. With `lossy`, also writes `s` there with each
// undecodable byte replaced by U+FFFD.
bool utf8_decode(std::string_view s, std::string* lossy) {
    bool valid = true;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        uint32_t cp = 0;
        if (b < 0x80) { len = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; }
        // A stray continuation byte or a lead of 0xF8 and up leaves len 0, and a sequence cut off
        // by the end of the text fails here.
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, e.g. C0 80 decodes to 0, below the 2-byte minimum 0x80, as well
        // as values past U+10FFFF and surrogates.
        ok = ok && cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!ok) {
            valid = false;
            if (!lossy) return false;
            lossy->append("\xEF\xBF\xBD");
            // Only the lead byte is skipped, so the bytes after it are decoded afresh and one bad
            // sequence can yield several replacements.
            ++i;
            continue;
        }
        if (lossy) lossy->append(s.substr(i, len));
        i += len;
    }
    return valid;
}

}  // namespace

bool is_valid_utf8(std::string_view s) { return utf8_decode(s, nullptr); }

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    utf8_decode(s, &out);
    return out;
}

}  // namespace tazu
