// Names of the current presets, and the user's saved effect presets.
#include "app/effect_presets.hpp"

#include <algorithm>
#include <cstdint>

#include "app/app_state.hpp"
#include "settings/presets.hpp"

namespace tazu {

namespace {

// Length of the white-space code point at the start of s, or 0.
std::size_t leading_space(std::string_view s) {
    // Returns the byte length of the space at the front: 1 for an ASCII space or tab through
    // carriage return (0x09..0x0D), and 2 or 3 for the UTF-8 forms of the listed Unicode spaces.
    // at() yields 0 past the end, so a cut-off sequence never matches.
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    if (c0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, no-break space
    if (c0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // ogham space
    if (c0 == 0xE2 && at(1) == 0x80) {
        const unsigned c2 = at(2);
        // These are U+2000..U+200A, the line and paragraph separators U+2028 and U+2029, and the
        // narrow no-break space U+202F.
        if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) return 3;
    }
    if (c0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // medium mathematical space
    if (c0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // ideographic space
    return 0;
}

// Length of the white-space code point at the end of s, or 0.
std::size_t trailing_space(std::string_view s) {
    // Tries suffixes of 1, 2 and 3 bytes, and accepts one only when leading_space consumes exactly
    // that suffix. Example: a text ending in C2 A0 fails at n=1, because A0 alone is no space, and
    // returns 2 at n=2.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (leading_space(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// Only A..Z change, so bytes of multi-byte UTF-8 characters are compared exactly as stored.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string saved_status(std::string_view verb, const std::string& name, const std::string& note) {
    std::string s = std::string(verb) + " pre-render effects preset '" + name + "'.";
    // The note is appended only when the save produced one.
    if (!note.empty()) s += " " + note;
    return s;
}

}  // namespace

// The loops repeat, so runs of mixed ASCII and Unicode spaces are all removed; a text of only
// spaces becomes empty.
std::string trim_preset_name(std::string_view text) {
    while (std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return std::string(text);
}

bool preset_names_match(std::string_view a, std::string_view b) {
    // Lower-casing never changes the length, so unequal sizes can be rejected first. "Warm"
    // matches "WARM", but "É" and "é" do not match.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool has_saved_preset_named(const std::vector<SavedEffectsPreset>& list, std::string_view text) {
    const std::string name = trim_preset_name(text);
    // An empty trimmed name matches nothing, even if a stored name is empty.
    if (name.empty()) return false;
    return std::any_of(list.begin(), list.end(),
                       [&](const SavedEffectsPreset& p) { return preset_names_match(p.name, name); });
}

std::string TazuApp::current_render_style_name() const {
    return std::string(preset_label_or_custom(render_style_preset_for_settings(current_settings.render_style)));
}

std::string TazuApp::current_post_render_name() const {
    return std::string(preset_label_or_custom(post_render_preset_for_settings(current_settings.post_render)));
}

std::string TazuApp::current_effect_preset_name() const {
    // A saved preset whose settings are exactly the current effects wins over the built-in label.
    // The first such preset in list order is named.
    for (const SavedEffectsPreset& p : saved_effect_presets)
        if (p.settings == current_settings.pre_render_effects) return "Saved: " + p.name;
    return std::string(
        preset_label_or_custom(pre_render_effects_preset_for_settings(current_settings.pre_render_effects)));
}

void TazuApp::store_effect_preset() {
    const std::string name = trim_preset_name(effect_preset_name);
    if (name.empty()) {
        status_text = "Enter a preset name first.";
        return;
    }
    // Matching ignores ASCII case, so saving "glow" over a stored "Glow" updates that entry
    // instead of adding a second one.
    auto it = std::find_if(saved_effect_presets.begin(), saved_effect_presets.end(),
                           [&](const SavedEffectsPreset& p) { return preset_names_match(p.name, name); });
    if (it != saved_effect_presets.end()) {
        // The entry keeps its place; only its letter case follows the latest save.
        it->name = name;
        it->settings = current_settings.pre_render_effects;
    } else {
        saved_effect_presets.push_back(SavedEffectsPreset{name, current_settings.pre_render_effects});
        // Only a newly added entry triggers sorting, and a single-entry list is left alone.
        if (saved_effect_presets.size() >= 2) sort_saved_effect_presets(saved_effect_presets);
    }
    std::string note;
    // The list in memory is already changed before this save. If the save fails, its error text
    // replaces the status and the change is still kept in memory.
    if (std::optional<std::string> err = save_effect_presets(&note)) {
        status_text = *err;
        return;
    }
    status_text = saved_status("Saved", name, note);
}

void TazuApp::delete_effect_preset() {
    const std::string name = trim_preset_name(effect_preset_name);
    if (!has_saved_preset_named(saved_effect_presets, name)) {
        status_text = "No saved preset matched that name.";
        return;
    }
    // Every entry that matches the name is removed, not just the first.
    std::erase_if(saved_effect_presets, [&](const SavedEffectsPreset& p) { return preset_names_match(p.name, name); });
    std::string note;
    if (std::optional<std::string> err = save_effect_presets(&note)) {
        status_text = *err;
        return;
    }
    status_text = saved_status("Deleted", name, note);
    // The name field is cleared only after the save succeeds, so after a failure the text stays
    // for a retry.
    effect_preset_name.clear();
}

}  // namespace tazu
