// The program's JSON files: UI state, saved effect presets and profiles.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/atomic_write.hpp"
#include "settings/json.hpp"
#include "settings/records.hpp"

namespace tazu {

using OptionalPoint = std::optional<std::array<float, 2>>;

#define TAZU_UI_STATE_FIELDS(X)                     \
    X(uint32_t, version, 2, true)                   \
    X(float, interface_zoom_factor, 1.0f, false)    \
    X(float, floating_panel_font_size, 14.0f, false) \
    X(OptionalPoint, settings_window_pos, std::nullopt, false) \
    X(bool, settings_window_open, true, true)       \
    X(uint64_t, selected_settings_tab, 0, true)     \
    X(OptionalPoint, help_window_pos, std::nullopt, false) \
    X(bool, help_window_open, false, true)

#define TAZU_SAVED_EFFECTS_PRESET_FIELDS(X)                           \
    X(std::string, name, std::string{}, true)                         \
    X(PreRenderEffectsSettings, settings, PreRenderEffectsSettings{}, true)

#define TAZU_APP_PROFILE_FIELDS(X)                          \
    X(uint32_t, version, 1, true)                           \
    X(uint64_t, selected_profile, 0, true)                  \
    X(uint64_t, preferred_output_profile, 0, false)         \
    X(ConversionSettings, settings, ConversionSettings{}, true)

#define TAZU_PFIELD_DECL(type, name, def, req) type name = def;
#define TAZU_PFIELD_COUNT(type, name, def, req) +1
#define TAZU_PFIELD_VISIT(type, name, def, req) f(std::string_view{#name}, name);
#define TAZU_PFIELD_REQ(type, name, def, req) req,
#define TAZU_PERSIST_RECORD(R, LIST, LENGTH_TEXT)                                 \
    struct R {                                                                    \
        LIST(TAZU_PFIELD_DECL)                                                    \
        static constexpr std::string_view type_name = #R;                         \
        static constexpr std::size_t field_count = 0 LIST(TAZU_PFIELD_COUNT);     \
        template <class F>                                                        \
        void visit_fields(F&& f) {                                                \
            LIST(TAZU_PFIELD_VISIT)                                               \
        }                                                                         \
        template <class F>                                                        \
        void visit_fields(F&& f) const {                                          \
            LIST(TAZU_PFIELD_VISIT)                                               \
        }                                                                         \
        friend bool operator==(const R&, const R&) = default;                     \
    };                                                                            \
    template <>                                                                   \
    struct JsonRecordTraits<R> {                                                  \
        static constexpr bool has_defaults = true;                                \
        static constexpr std::string_view length_text = LENGTH_TEXT;             \
        static constexpr bool required_fields[] = {LIST(TAZU_PFIELD_REQ)};        \
    };

TAZU_PERSIST_RECORD(UiState, TAZU_UI_STATE_FIELDS, "struct UiState with 8 elements")
TAZU_PERSIST_RECORD(SavedEffectsPreset, TAZU_SAVED_EFFECTS_PRESET_FIELDS, "struct SavedEffectsPreset with 2 elements")
TAZU_PERSIST_RECORD(AppProfile, TAZU_APP_PROFILE_FIELDS, "struct AppProfile with 4 elements")

#undef TAZU_PERSIST_RECORD
#undef TAZU_PFIELD_DECL
#undef TAZU_PFIELD_COUNT
#undef TAZU_PFIELD_VISIT
#undef TAZU_PFIELD_REQ

inline constexpr uint32_t UI_STATE_VERSION = 2;
inline constexpr uint32_t APP_PROFILE_VERSION = 1;
inline constexpr std::string_view DEFAULT_PROFILE_FILE_NAME = "tazukelvaron.profile.json";

// Encoded text of each file (two-space indentation).
std::string ui_state_to_json(const UiState& s);
std::string saved_effect_presets_to_json(const std::vector<SavedEffectsPreset>& list);
std::string app_profile_to_json(const AppProfile& p);

// Writers: encode, folder, replace the file. Nothing or the error text. A FIFO or device in the
// file's place (or a link to one) is left alone: "Failed to write {}: not a regular file". A
// text larger than SETTINGS_FILE_LIMIT, which no reader would take, is not written at all.
std::optional<std::string> save_ui_state(const UiState& s, const std::filesystem::path& path);
// `before_replace`: see write_file_replacing.
std::optional<std::string> save_saved_effect_presets(const std::vector<SavedEffectsPreset>& list,
                                                     const std::filesystem::path& path,
                                                     const BeforeReplace& before_replace = {});
std::optional<std::string> save_profile_file(const std::filesystem::path& path, const AppProfile& p);

template <class T>
struct LoadResult {
    std::optional<T> value;
    std::string error;  // the message when value is none and the file existed
    bool missing = false;  // the file did not exist
    bool not_regular = false;  // a FIFO, device or socket (or a link to one) is in its place
};

// Readers of the two start-up files. A missing file is not an error.
LoadResult<UiState> load_ui_state(const std::filesystem::path& path);
LoadResult<std::vector<SavedEffectsPreset>> load_saved_effect_presets(const std::filesystem::path& path);

// Parsing alone (text already read); error texts without the file part.
JsonResult<UiState> ui_state_from_json_text(std::string_view text);
JsonResult<std::vector<SavedEffectsPreset>> saved_effect_presets_from_json_text(std::string_view text);

// A profile file: read, parsed, version 1, legacy script keys moved into the
// two script slots. Error texts are complete ("Failed to read ...", "Failed to
// parse ...", "Unsupported profile version ...").
LoadResult<AppProfile> load_profile_file(const std::filesystem::path& path);
// The same from text already read; `path` only names the file in messages.
LoadResult<AppProfile> app_profile_from_text(std::string_view text, const std::filesystem::path& path);

// Stable sort by full Unicode lower case, compared byte by byte.
void sort_saved_effect_presets(std::vector<SavedEffectsPreset>& list);
std::string unicode_lower(std::string_view utf8);

// Whole-file read of a regular file of at most `limit` bytes (see file_read.hpp): the bytes or
// "Failed to read {}: {}".
struct FileText {
    std::optional<std::string> text;
    std::string error;
    bool not_regular = false;
};
FileText read_file_text(const std::filesystem::path& path, std::size_t limit);

}  // namespace tazu
