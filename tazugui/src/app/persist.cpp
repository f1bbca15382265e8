/*
 * Turns UI state, saved effect presets and profiles into JSON and back, with one size bound,
 * SETTINGS_FILE_LIMIT, for both writing and reading. Each save encodes through record_to_json or a
 * JsonWriter and then goes through write_json_file, which refuses oversized text and non-regular
 * files, creates the folder and then replaces the file. The two start-up readers share
 * load_json_file, where a missing file is not an error. After that they check the UI state version
 * or sort the presets by name. Profiles are parsed with a depth limit, must carry exactly version
 * 1, and have legacy single-slot script keys moved into the source and sampler script slots.
 */
#include "app/persist.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/atomic_write.hpp"
#include "app/file_read.hpp"
#include "app/folders.hpp"

namespace tazu {

namespace {

// Encodes any record that write_json_value accepts through a fresh writer and hands back its text.
template <class R>
std::string record_to_json(const R& r) {
    JsonWriter w;
    write_json_value(w, r);
    return w.take();
}

// `what` names the record in the encoding error ("profile", "UI state", "effect presets").
std::optional<std::string> write_json_file(const fs::path& path, const std::string& text, std::string_view what,
                                           const BeforeReplace& before_replace = {}) {
    // Every file written here is read back under the same bound: a larger one would be saved
    // only to fail at its next load. Nothing is written then.
    if (text.size() > SETTINGS_FILE_LIMIT)
        return "Failed to encode " + std::string(what) + ": the file would be larger than " +
               byte_size_text(SETTINGS_FILE_LIMIT) + ", the most that is read back";
    // Someone put it there on purpose (a link to /dev/null keeps a file from being saved): neither
    // write through it nor replace it.
    struct stat st {};
    // stat follows links, so a link to a FIFO or device is caught too. A path that does not exist
    // yet makes stat fail and goes on, and directories are not refused by this check.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return "Failed to write " + path.string() + ": not a regular file";
    // The parent folder is created first, and its error text is returned unchanged.
    if (path.has_parent_path())
        if (auto e = ensure_directory(path.parent_path())) return e;
    // Write errors get the path put in front, e.g. "Failed to write /x/ui.json: " followed by the
    // reason.
    if (auto e = write_file_replacing(path, std::string_view(text), before_replace))
        return "Failed to write " + path.string() + ": " + *e;
    return std::nullopt;
}

}  // namespace

std::string ui_state_to_json(const UiState& s) { return record_to_json(s); }
std::string app_profile_to_json(const AppProfile& p) { return record_to_json(p); }
std::string saved_effect_presets_to_json(const std::vector<SavedEffectsPreset>& list) {
    JsonWriter w;
    write_json_value(w, list);
    return w.take();
}

// Our writer cannot fail on any value; the "Failed to encode" texts arise only from the bound.
std::optional<std::string> save_ui_state(const UiState& s, const fs::path& path) {
    return write_json_file(path, ui_state_to_json(s), "UI state");
}
std::optional<std::string> save_saved_effect_presets(const std::vector<SavedEffectsPreset>& list,
                                                     const fs::path& path, const BeforeReplace& before_replace) {
    return write_json_file(path, saved_effect_presets_to_json(list), "effect presets", before_replace);
}
std::optional<std::string> save_profile_file(const fs::path& path, const AppProfile& p) {
    return write_json_file(path, app_profile_to_json(p), "profile");
}

// The read is bounded by `limit`. On failure `text` stays empty, and the reason is passed on
// together with not_regular.
FileText read_file_text(const fs::path& path, std::size_t limit) {
    FileText out;
    FileRead r = read_regular_file(path, limit);
    if (!r.bytes) {
        out.error = "Failed to read " + path.string() + ": " + file_read_error(r, limit);
        out.not_regular = r.not_regular;
        return out;
    }
    out.text = std::move(r.bytes);
    return out;
}

// s starts at its defaults. The version is not checked here; load_ui_state does that.
JsonResult<UiState> ui_state_from_json_text(std::string_view text) {
    UiState s;
    JsonResult<UiState> r;
    if (auto e = read_json_text(text, s)) {
        r.error = e->message;
        return r;
    }
    r.value = s;
    return r;
}

// The list comes back in file order; load_saved_effect_presets sorts it.
JsonResult<std::vector<SavedEffectsPreset>> saved_effect_presets_from_json_text(std::string_view text) {
    std::vector<SavedEffectsPreset> list;
    JsonResult<std::vector<SavedEffectsPreset>> r;
    if (auto e = read_json_text(text, list)) {
        r.error = e->message;
        return r;
    }
    r.value = std::move(list);
    return r;
}

namespace {

// Reads and parses one start-up file; a missing file is not an error.
template <class T, class Parse>
LoadResult<T> load_json_file(const fs::path& path, Parse&& parse) {
    LoadResult<T> r;
    std::error_code ec;
    // fs::exists with an error code also returns false when the check itself fails, so a path that
    // cannot be checked is reported as missing too.
    if (!fs::exists(path, ec)) {
        r.missing = true;
        return r;
    }
    FileText f = read_file_text(path, SETTINGS_FILE_LIMIT);
    if (!f.text) {
        r.error = f.error;
        r.not_regular = f.not_regular;
        return r;
    }
    // Only bad_alloc is caught here, so a file within the bound that still needs too much memory
    // becomes an error message and does not end the program.
    try {
        auto parsed = parse(*f.text);
        if (!parsed.ok()) {
            r.error = "Failed to parse " + path.string() + ": " + parsed.error;
            return r;
        }
        r.value = std::move(parsed.value);
    } catch (const std::bad_alloc&) {
        r.error = "Failed to parse " + path.string() + ": out of memory";
    }
    return r;
}

}  // namespace

LoadResult<UiState> load_ui_state(const fs::path& path) {
    auto r = load_json_file<UiState>(path, ui_state_from_json_text);
    // Only newer versions are refused: version 3 gives an error and drops the value, while
    // versions 1 and 2 load.
    if (r.value && r.value->version > UI_STATE_VERSION) {
        r.error = "Unsupported UI state version " + std::to_string(r.value->version) + " in " + path.string();
        r.value.reset();
    }
    return r;
}

LoadResult<std::vector<SavedEffectsPreset>> load_saved_effect_presets(const fs::path& path) {
    auto r = load_json_file<std::vector<SavedEffectsPreset>>(path, saved_effect_presets_from_json_text);
    // The presets are sorted on load, so the list follows the names and not the order in the file.
    if (r.value) sort_saved_effect_presets(*r.value);
    return r;
}

namespace {

bool is_scripted(const ConversionSettings& s) {
    return s.geometric_scan.char_detection_method == CharDetectionMethod::Scripted;
}

// Fills only empty slots, so a profile that already has the new keys keeps them. The legacy name
// is copied only when one was given and the slot has none.
void fill_slot(std::optional<std::string>& script, std::optional<std::string>& name, const std::string& legacy_script,
               const std::optional<std::string>& legacy_name) {
    if (!script) script = legacy_script;
    if (!name && legacy_name) name = legacy_name;
}

// Older profiles had one script slot, `plugin_script` with `plugin_name`.
void migrate_legacy_script(const nlohmann::json& raw_settings, ConversionSettings& s) {
    if (!raw_settings.is_object()) return;
    auto script_it = raw_settings.find("plugin_script");
    if (script_it == raw_settings.end() || !script_it->is_string()) return;
    const std::string script = script_it->get<std::string>();
    std::optional<std::string> name;
    auto name_it = raw_settings.find("plugin_name");
    if (name_it != raw_settings.end() && name_it->is_string()) name = name_it->get<std::string>();

    // In a plugin mode the script fills the source slot, and also the sampler slot when detection
    // is scripted. Outside a plugin mode, scripted detection fills the sampler slot and anything
    // else the source slot. For example, PluginRender with Scripted detection fills both slots.
    const bool plugin_mode =
        s.mode == AnsiConversionMode::PluginRender || s.mode == AnsiConversionMode::PluginCoverageRamp;
    if (plugin_mode) {
        fill_slot(s.source_plugin_script, s.source_plugin_name, script, name);
        if (is_scripted(s)) fill_slot(s.sampler_plugin_script, s.sampler_plugin_name, script, name);
    } else if (is_scripted(s)) {
        fill_slot(s.sampler_plugin_script, s.sampler_plugin_name, script, name);
    } else {
        fill_slot(s.source_plugin_script, s.source_plugin_name, script, name);
    }
}

}  // namespace

LoadResult<AppProfile> app_profile_from_text(std::string_view text, const fs::path& path) {
    LoadResult<AppProfile> r;
    const std::string where = path.string();
    nlohmann::json v;
    // A profile nests a few levels; a file of nothing but brackets would otherwise build
    // millions of empty arrays before failing.
    constexpr int kMaxDepth = 256;
    struct TooDeep {};
    // nlohmann calls this for each parse event with the current depth. Throwing stops the parse
    // once the depth passes 256, and returning true keeps every value.
    const auto limit_depth = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxDepth) throw TooDeep{};
        return true;
    };
    try {
        v = nlohmann::json::parse(text, limit_depth);
    } catch (const nlohmann::json::exception& e) {
        r.error = "Failed to parse " + where + ": " + json_parser_message(e);
        return r;
    } catch (const TooDeep&) {
        r.error = "Failed to parse " + where + ": nested deeper than " + std::to_string(kMaxDepth) + " levels";
        return r;
    } catch (const std::bad_alloc&) {
        // A small file can still be many values; the action fails, the program goes on.
        r.error = "Failed to parse " + where + ": out of memory";
        return r;
    }
    AppProfile p;
    ValueSource src(v);
    // A default AppProfile is passed as the fallback record.
    if (auto e = read_json_record(src, p, AppProfile{})) {
        r.error = "Failed to parse " + where + ": " + e->message;
        return r;
    }
    // Unlike UI state, a profile must match the version exactly, so both 0 and 2 are refused.
    if (p.version != APP_PROFILE_VERSION) {
        r.error = "Unsupported profile version " + std::to_string(p.version) + " in " + where;
        return r;
    }
    // The legacy keys are looked up in the raw JSON: in the settings member of an object, or in
    // the fourth element of an array, since settings is the fourth field of AppProfile.
    if (v.is_object()) {
        auto it = v.find("settings");
        if (it != v.end()) migrate_legacy_script(*it, p.settings);
    } else if (v.is_array() && v.size() >= 4) {
        migrate_legacy_script(v[3], p.settings);
    }
    r.value = std::move(p);
    return r;
}

LoadResult<AppProfile> load_profile_file(const fs::path& path) {
    // There is no missing-file case here; any read failure becomes the error.
    FileText f = read_file_text(path, SETTINGS_FILE_LIMIT);
    if (!f.text) {
        LoadResult<AppProfile> r;
        r.error = f.error;
        return r;
    }
    return app_profile_from_text(*f.text, path);
}

std::string unicode_lower(std::string_view utf8) {
    // ICU takes an int32_t length, so the size is capped at INT32_MAX. The root locale gives
    // language-neutral lower case, e.g. "ÄB" becomes "äb".
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(
                                                                                          std::min<std::size_t>(utf8.size(), INT32_MAX))));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

void sort_saved_effect_presets(std::vector<SavedEffectsPreset>& list) {
    // Each name is lowered once and paired with its index. The stable sort keeps file order among
    // equal keys, such as "Glow" and "glow", and the presets are then moved into place by index.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(unicode_lower(list[i].name), i);
    // std::string compares by unsigned bytes (char_traits<char>::compare uses memcmp).
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SavedEffectsPreset> sorted;
    sorted.reserve(list.size());
    for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
    list = std::move(sorted);
}

}  // namespace tazu
