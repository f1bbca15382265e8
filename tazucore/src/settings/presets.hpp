// Named presets of the render-style, post-render, effects and coverage-ramp settings.
//
// A row of the first three tables names a preset; its values come from the matching
// *_settings_from_preset(id). The reverse lookups find the first row whose values equal a record
// exactly (no tolerance); no match is shown as CUSTOM_PRESET_LABEL.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "settings/records.hpp"

namespace tazu {

// Each string is a view into a literal, so every row and its text last for the whole program. id
// is the key given to the *_settings_from_preset functions, and label is what
// preset_label_or_custom returns for the row.
struct NamedPreset {
    std::string_view id;
    std::string_view label;
    std::string_view description;
};
using RenderStylePreset = NamedPreset;
using PostRenderPreset = NamedPreset;
using PreRenderEffectsPreset = NamedPreset;

// Shown in place of a label when a reverse lookup finds no row, meaning the record matches none of
// the table's rows exactly.
inline constexpr std::string_view CUSTOM_PRESET_LABEL = "Custom";

// Row order matters: the reverse lookup returns the first row whose values match, so if two ids
// ever produced equal records, the earlier row's label would be shown for both.
inline constexpr std::array<RenderStylePreset, 6> RENDER_STYLE_PRESETS{{
    {"neutral", "Neutral", "Minimal style bias. Let the raw converter speak first."},
    {"classic_scene_clean", "Classic Scene Clean",
     "Strong separation, safer pairs, and restrained backgrounds for oldschool ANSI scenes."},
    {"quorvell_grit", "Quorvell Grit", "Looser pair discipline, darker separation, and more texture-friendly shading."},
    {"toon_face", "Toon Face",
     "Heavy outline bias, clean shadows, and simpler readable planes for faces and figures."},
    {"folded_font", "Folded Font", "Favor stronger edges and halfblock curves for stylized logo and font work."},
    {"metal_split", "Metal Split", "Push dark separators and edge fades for metallic split-shaded logos."},
}};

// The ids quorvell_grit, toon_face and metal_split also occur in RENDER_STYLE_PRESETS. Each table
// is resolved only by its own lookup functions, so sharing an id does not link the two records.
inline constexpr std::array<PostRenderPreset, 6> POST_RENDER_PRESETS{{
    {"off", "Off", "No cell-space cleanup after conversion."},
    {"clean_contrast", "Clean Contrast", "Tight cleanup, stronger separation, and restrained backgrounds."},
    {"quorvell_grit", "Quorvell Grit", "Keep texture, dark borders, and rougher transition energy."},
    {"toon_face", "Toon Face", "Bold contours, cleaned clutter, and extra focal contrast."},
    {"smooth_character", "Smooth Character", "Reduce chatter, protect focus, and keep curves readable."},
    {"metal_split", "Metal Split", "Push black separators and contrast in split-shaded logos."},
}};

// The 11 in the type must track the row count: with fewer initialisers, std::array fills the
// remaining rows with empty views instead of failing to compile.
inline constexpr std::array<PreRenderEffectsPreset, 11> PRE_RENDER_EFFECTS_PRESETS{{
    {"clean", "Clean", "No image effects. Keep only the pre-render color operations."},
    {"toon_ink", "Toon Ink", "Flatten colors, tighten edges, and push a comic-style outlined render."},
    {"cartoon_flat", "Cartoon Flat", "Flat color blocks with clean edges and light ink definition."},
    {"comic_ink", "Comic Ink", "Bold outlines with strong inked edges for high-contrast drawings."},
    {"cartoon_clean", "Cartoon Clean", "Clean cel-like color blocks with mild sharpening and restrained ink."},
    {"comic_ink_plus", "Comic Ink+", "Heavier ink lines with punchy contrast for stylized comics."},
    {"line_art_ink", "Line Art Ink", "Aggressive edge emphasis for line art and monochrome-style ink."},
    {"coloring_book", "Coloring Book", "Flat regions with strong ink edges and reduced saturation."},
    {"soft_watercolor", "Soft Watercolor",
     "Smooth detail and blend color transitions into a paint-like source image."},
    {"halftone_print", "Halftone Print", "Print-style dots with a little grain and vignette for poster textures."},
    {"glitch_scanline", "Glitch Scanline", "RGB split, grain, and scanline distortion for noisy terminal energy."},
}};

// Exact, case-sensitive ids; an unknown id gives the record's default.
RenderStyleSettings render_style_settings_from_preset(std::string_view id);
// An unknown id gives PostRenderSettings{}, which is the record with enabled false and all eight
// strengths at zero.
PostRenderSettings post_render_settings_from_preset(std::string_view id);
PreRenderEffectsSettings pre_render_effects_settings_from_preset(std::string_view id);

// The first row whose values equal the record field by field, or nullptr.
const RenderStylePreset* render_style_preset_for_settings(const RenderStyleSettings& s);
// Float fields compare with ==, so a value one bit away from the preset's, or any NaN, gives
// nullptr, and preset_label_or_custom then shows the row as Custom.
const PostRenderPreset* post_render_preset_for_settings(const PostRenderSettings& s);
const PreRenderEffectsPreset* pre_render_effects_preset_for_settings(const PreRenderEffectsSettings& s);

// The row's label, or "Custom" for no row.
constexpr std::string_view preset_label_or_custom(const NamedPreset* row) noexcept {
    // A non-null row's label view is returned as is, so the row must outlive the result; rows of
    // the tables above do.
    return row ? row->label : CUSTOM_PRESET_LABEL;
}

// Coverage-ramp presets: fixed entry lists, in the user's order (not sorted).
struct CoverageRampPreset {
    std::string_view id;
    std::string_view label;
    std::string_view glyphs;  // button caption (UTF-8)
    // A non-owning view into a static array (a ramp_entries table or
    // DEFAULT_COVERAGE_RAMP_ENTRIES); coverage_ramp_settings_from_preset copies it into an owning
    // vector.
    std::span<const CoverageRampEntry> entries;
};

namespace ramp_entries {
// Each entry is {enabled, code, coverage_percent} in CoverageRampEntry's field order. Several
// codes may share one coverage, as the four entries at 50 do here.
inline constexpr CoverageRampEntry TOON_BLOCKS[] = {
    {true, 32, 0}, {true, 223, 50}, {true, 220, 50}, {true, 221, 50}, {true, 222, 50}, {true, 219, 100},
};
inline constexpr CoverageRampEntry EXTENDED_CP437[] = {
    {true, 32, 0},   {true, 250, 10}, {true, 58, 18},  {true, 176, 25}, {true, 22, 38},  {true, 177, 50},
    {true, 223, 50}, {true, 220, 50}, {true, 221, 50}, {true, 222, 50}, {true, 178, 75}, {true, 219, 100},
};
// Coverage rises strictly here (0, 8, 16 and so on up to 100), unlike the block ramps, which have
// ties at 50.
inline constexpr CoverageRampEntry ASCII_CLEAN[] = {
    {true, 32, 0},  {true, 46, 8},  {true, 58, 16}, {true, 45, 24}, {true, 61, 34},
    {true, 43, 46}, {true, 42, 58}, {true, 35, 72}, {true, 37, 86}, {true, 64, 100},
};
inline constexpr CoverageRampEntry ASCII_SOFT[] = {
    {true, 32, 0},   {true, 96, 4},   {true, 46, 8},  {true, 44, 12}, {true, 58, 18}, {true, 59, 24},
    {true, 111, 38}, {true, 120, 55}, {true, 37, 74}, {true, 35, 88}, {true, 64, 100},
};
}  // namespace ramp_entries

// toon_shades uses DEFAULT_COVERAGE_RAMP_ENTRIES itself, so choosing it yields exactly the entries
// of a default-constructed ramp.
inline constexpr std::array<CoverageRampPreset, 5> COVERAGE_RAMP_PRESETS{{
    {"toon_blocks", "Toon Blocks", " \u2588\u2580\u2584\u258C\u2590", ramp_entries::TOON_BLOCKS},
    {"toon_shades", "Toon + Shades", " \u2591\u2592\u2593\u2588\u2580\u2584\u258C\u2590",
     DEFAULT_COVERAGE_RAMP_ENTRIES},
    {"extended_cp437", "Extended CP437", " \u00B7:\u2591\u25AC\u2592\u2580\u2584\u258C\u2590\u2593\u2588",
     ramp_entries::EXTENDED_CP437},
    {"ascii_clean", "ASCII Clean", " .:-=+*#%@", ramp_entries::ASCII_CLEAN},
    {"ascii_soft", "ASCII Soft", " `.,:;ox%#@", ramp_entries::ASCII_SOFT},
}};

// A ramp holding a copy of the given entries, in the same order.
inline CoverageRampSettings coverage_ramp_settings_from_preset(std::span<const CoverageRampEntry> entries) {
    // The copy lets the ramp be edited without touching the static preset arrays. An empty span
    // gives a ramp with no entries, not the default ramp.
    return CoverageRampSettings{{entries.begin(), entries.end()}};
}

}  // namespace tazu
