/*
 * Maps preset ids to settings records and back, for three kinds of settings. Each kind pairs a row
 * table declared in the header with a value array of the same size, built once on first use as a
 * function-local static, so row i's id belongs to value i. Id lookups scan linearly and give
 * default settings for an unknown id. Reverse lookups compare whole records with == and return the
 * first matching row, or nullptr when the settings match no preset exactly.
 */
#include "settings/presets.hpp"

#include <cstddef>

namespace tazu {

namespace {

// Values of each table's rows, in row order. The default rows are the records' own defaults.
const std::array<RenderStyleSettings, RENDER_STYLE_PRESETS.size()>& render_style_values() {
    // The array is built on the first call, and C++ guarantees a single initialisation even with
    // concurrent callers. Its size comes from RENDER_STYLE_PRESETS, so entries must follow that
    // table's row order. A row with no entry here still compiles and gets RenderStyleSettings{},
    // because missing aggregate elements are initialised from {}.
    static const std::array<RenderStyleSettings, RENDER_STYLE_PRESETS.size()> v{{
        {.outline_priority = 0.45f, .black_separator_bias = 0.30f, .background_restraint = 0.35f,
         .safe_color_pairs = 0.35f, .edge_fade_bias = 0.40f, .halfblock_curve_bias = 0.35f},
        RenderStyleSettings{},  // classic_scene_clean
        {.outline_priority = 0.58f, .black_separator_bias = 0.44f, .background_restraint = 0.30f,
         .safe_color_pairs = 0.24f, .edge_fade_bias = 0.40f, .halfblock_curve_bias = 0.28f},
        {.outline_priority = 0.90f, .black_separator_bias = 0.88f, .background_restraint = 0.86f,
         .safe_color_pairs = 0.70f, .edge_fade_bias = 0.88f, .halfblock_curve_bias = 0.68f},
        {.outline_priority = 0.84f, .black_separator_bias = 0.62f, .background_restraint = 0.52f,
         .safe_color_pairs = 0.46f, .edge_fade_bias = 0.65f, .halfblock_curve_bias = 0.84f},
        {.outline_priority = 0.92f, .black_separator_bias = 0.94f, .background_restraint = 0.58f,
         .safe_color_pairs = 0.56f, .edge_fade_bias = 0.95f, .halfblock_curve_bias = 0.60f},
    }};
    // Returned by reference so lookups never copy the whole table; from_table copies only the
    // chosen entry.
    return v;
}

const std::array<PostRenderSettings, POST_RENDER_PRESETS.size()>& post_render_values() {
    // The first entry equals PostRenderSettings{}, the same record from_table returns for an
    // unknown id, so post_render_preset_for_settings maps both back to the first row.
    static const std::array<PostRenderSettings, POST_RENDER_PRESETS.size()> v{{
        PostRenderSettings{},  // off
        {.enabled = true, .black_outline_strength = 0.22f, .color_boundary_cleanup = 0.28f, .clutter_cull = 0.24f,
         .overshade_reducer = 0.20f, .halfblock_continuity = 0.22f, .background_flatten = 0.18f,
         .contrast_push = 0.20f, .focus_boost = 0.16f},
        {.enabled = true, .black_outline_strength = 0.18f, .color_boundary_cleanup = 0.08f, .clutter_cull = 0.06f,
         .overshade_reducer = 0.08f, .halfblock_continuity = 0.14f, .background_flatten = 0.06f,
         .contrast_push = 0.16f, .focus_boost = 0.08f},
        {.enabled = true, .black_outline_strength = 0.34f, .color_boundary_cleanup = 0.30f, .clutter_cull = 0.28f,
         .overshade_reducer = 0.22f, .halfblock_continuity = 0.24f, .background_flatten = 0.16f,
         .contrast_push = 0.26f, .focus_boost = 0.22f},
        {.enabled = true, .black_outline_strength = 0.16f, .color_boundary_cleanup = 0.26f, .clutter_cull = 0.30f,
         .overshade_reducer = 0.34f, .halfblock_continuity = 0.28f, .background_flatten = 0.18f,
         .contrast_push = 0.14f, .focus_boost = 0.22f},
        {.enabled = true, .black_outline_strength = 0.36f, .color_boundary_cleanup = 0.32f, .clutter_cull = 0.12f,
         .overshade_reducer = 0.18f, .halfblock_continuity = 0.20f, .background_flatten = 0.10f,
         .contrast_push = 0.34f, .focus_boost = 0.14f},
    }};
    return v;
}

// Each effects preset sets only the fields it names; the rest keep the "clean" defaults.
const std::array<PreRenderEffectsSettings, PRE_RENDER_EFFECTS_PRESETS.size()>& pre_render_effects_values() {
    using E = PreRenderEffectsSettings;
    // Designated initialisers must follow the struct's declaration order, so every entry names its
    // fields in that order. Any field left out keeps what E{} would give it.
    static const std::array<E, PRE_RENDER_EFFECTS_PRESETS.size()> v{{
        E{},  // clean
        E{.median_blur_radius = 1, .bilateral_strength = 0.55f, .sharpen = 0.12f, .unsharp_amount = 0.18f,
          .edge_detect_mode = EdgeMode::XDoG, .edge_detect_strength = 0.18f, .toon_levels = 6,
          .toon_edge_strength = 0.88f, .shadow_recovery = 0.1f, .highlight_recovery = 0.12f},
        E{.median_blur_radius = 1, .bilateral_strength = 0.5f, .sharpen = 0.08f, .unsharp_amount = 0.22f,
          .edge_detect_mode = EdgeMode::XDoG, .edge_detect_strength = 0.12f, .toon_levels = 7,
          .toon_edge_strength = 0.7f, .shadow_recovery = 0.08f, .highlight_recovery = 0.08f,
          .kuwahara_radius = 2},
        E{.gaussian_blur = 0.1f, .bilateral_strength = 0.4f, .sharpen = 0.1f, .unsharp_amount = 0.28f,
          .edge_detect_mode = EdgeMode::XDoG, .edge_detect_strength = 0.32f, .toon_levels = 4,
          .toon_edge_strength = 0.94f, .film_grain = 0.05f, .vignette = 0.04f, .shadow_recovery = 0.06f,
          .highlight_recovery = 0.06f},
        E{.median_blur_radius = 1, .bilateral_strength = 0.48f, .sharpen = 0.1f, .unsharp_amount = 0.16f,
          .edge_detect_mode = EdgeMode::XDoG, .edge_detect_strength = 0.1f, .toon_levels = 8,
          .toon_edge_strength = 0.6f, .shadow_recovery = 0.08f, .highlight_recovery = 0.1f, .kuwahara_radius = 2,
          .tone_contrast = 0.12f},
        E{.gaussian_blur = 0.08f, .bilateral_strength = 0.38f, .sharpen = 0.12f, .unsharp_amount = 0.32f,
          .edge_detect_mode = EdgeMode::XDoG, .edge_detect_strength = 0.4f, .toon_levels = 4,
          .toon_edge_strength = 0.98f, .film_grain = 0.08f, .vignette = 0.05f, .shadow_recovery = 0.06f,
          .highlight_recovery = 0.06f, .tone_contrast = 0.18f},
        E{.bilateral_strength = 0.35f, .sharpen = 0.06f, .unsharp_amount = 0.22f, .edge_detect_mode = EdgeMode::XDoG,
          .edge_detect_strength = 0.46f, .toon_levels = 3, .toon_edge_strength = 1.0f, .shadow_recovery = 0.04f,
          .highlight_recovery = 0.04f, .tone_contrast = 0.2f},
        E{.median_blur_radius = 1, .bilateral_strength = 0.42f, .sharpen = 0.04f, .unsharp_amount = 0.1f,
          .edge_detect_mode = EdgeMode::XDoG, .edge_detect_strength = 0.42f, .toon_levels = 3,
          .toon_edge_strength = 1.0f, .kuwahara_radius = 3, .tone_contrast = 0.1f},
        E{.gaussian_blur = 0.16f, .bilateral_strength = 0.65f, .watercolor = 0.85f, .film_grain = 0.05f,
          .vignette = 0.05f, .bloom = 0.12f, .shadow_recovery = 0.1f, .highlight_recovery = 0.12f},
        E{.sharpen = 0.15f, .unsharp_amount = 0.12f, .stipple = 0.1f, .halftone = 0.78f, .film_grain = 0.18f,
          .vignette = 0.12f},
        E{.motion_blur = 0.12f, .noise = 0.14f, .film_grain = 0.26f, .glitch = 0.78f, .vignette = 0.08f,
          .bloom = 0.14f},
    }};
    return v;
}

// Returns the value paired with the first row whose id matches id by content. With rows "a", "b",
// "c" and id "b", the loop stops at i = 1 and returns a copy of values[1]. An unknown or empty id
// returns Settings{}, so callers cannot tell it apart from a row whose values are the defaults.
template <class Settings, std::size_t N>
Settings from_table(const std::array<NamedPreset, N>& rows, const std::array<Settings, N>& values,
                    std::string_view id) {
    for (std::size_t i = 0; i < N; ++i)
        if (rows[i].id == id) return values[i];
    return Settings{};
}

// This is an exact reverse lookup: records are compared whole with ==, so a value that differs
// from a row in a single float field misses. When two rows hold equal values, the earlier row
// wins. The returned pointer refers into rows itself, so it stays valid as long as that array
// does.
template <class Settings, std::size_t N>
const NamedPreset* find_row(const std::array<NamedPreset, N>& rows, const std::array<Settings, N>& values,
                            const Settings& s) {
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == s) return &rows[i];
    return nullptr;
}

}  // namespace

// Each wrapper passes one row table with its matching value array. Both are sized by the same
// table, so the template's N always deduces consistently.
RenderStyleSettings render_style_settings_from_preset(std::string_view id) {
    return from_table(RENDER_STYLE_PRESETS, render_style_values(), id);
}
PostRenderSettings post_render_settings_from_preset(std::string_view id) {
    return from_table(POST_RENDER_PRESETS, post_render_values(), id);
}
PreRenderEffectsSettings pre_render_effects_settings_from_preset(std::string_view id) {
    return from_table(PRE_RENDER_EFFECTS_PRESETS, pre_render_effects_values(), id);
}

// Returns nullptr whenever s differs from every row in any field, including a float that differs
// only by rounding.
const RenderStylePreset* render_style_preset_for_settings(const RenderStyleSettings& s) {
    return find_row(RENDER_STYLE_PRESETS, render_style_values(), s);
}
const PostRenderPreset* post_render_preset_for_settings(const PostRenderSettings& s) {
    return find_row(POST_RENDER_PRESETS, post_render_values(), s);
}
const PreRenderEffectsPreset* pre_render_effects_preset_for_settings(const PreRenderEffectsSettings& s) {
    return find_row(PRE_RENDER_EFFECTS_PRESETS, pre_render_effects_values(), s);
}

}  // namespace tazu
