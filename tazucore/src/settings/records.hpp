// The conversion settings records.
//
// Each record's fields are listed once as X(type, name, default) in declaration order. The list
// generates the members with their defaults, the field visitor used by the JSON reader and writer,
// and the field count. Records hold any value of their field types: limits belong to the stages
// that read them. Equality is member-wise with IEEE float rules (NaN != NaN, 0.0 == -0.0).
//
// Visitor contract, for every record R:
//   R::type_name, R::field_count,
//   r.visit_fields(f) calls f(std::string_view key, field&) for each field in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/enums.hpp"

namespace tazu {

using Rgb8 = std::array<uint8_t, 3>;
using OptionalText = std::optional<std::string>;

// A default member initialiser keeps each record an aggregate. Default construction therefore
// gives the listed values, and brace lists fill fields by position, as the ramp tables' {true, 32,
// 0} does for enabled, code and coverage_percent.
#define TAZU_FIELD_DECL(type, name, def) type name = def;
// Each field expands to +1, so field_count is the sum 0 +1 +1 +1 for a three-field list. The count
// is known at compile time, which lets the static_asserts at the end check it.
#define TAZU_FIELD_COUNT(type, name, def) +1
// #name stringises the member name, so the key handed to the visitor is exactly the member's
// spelling; renaming a member changes its key.
#define TAZU_FIELD_VISIT(type, name, def) f(std::string_view{#name}, name);

// Expanded inside each record's struct, where R must be that struct's own name, since type_name
// stringises it and the defaulted operator== takes it. The two visit_fields overloads give f
// mutable references when reading into a record and const ones when writing it out. Both walk the
// same list, so keys always come in declaration order. The defaulted == compares members in that
// order, using each nested record's or vector's own ==.
#define TAZU_RECORD_BODY(R, LIST)                                             \
    LIST(TAZU_FIELD_DECL)                                                     \
    static constexpr std::string_view type_name = #R;                         \
    static constexpr std::size_t field_count = 0 LIST(TAZU_FIELD_COUNT);      \
    template <class F>                                                        \
    void visit_fields(F&& f) {                                                \
        LIST(TAZU_FIELD_VISIT)                                                \
    }                                                                         \
    template <class F>                                                        \
    void visit_fields(F&& f) const {                                          \
        LIST(TAZU_FIELD_VISIT)                                                \
    }                                                                         \
    friend bool operator==(const R&, const R&) = default;

// ---------------------------------------------------------------------------------------------

#define TAZU_PRE_RENDER_COLOR_FIELDS(X)                                       \
    X(PreRenderColorSpace, color_space, PreRenderColorSpace::Rgb)             \
    X(float, bw_threshold, 0.5f)                                              \
    X(ChannelSource, out_r_source, ChannelSource::Red)                        \
    X(ChannelSource, out_g_source, ChannelSource::Green)                      \
    X(ChannelSource, out_b_source, ChannelSource::Blue)                       \
    X(bool, zero_red, false)                                                  \
    X(bool, zero_green, false)                                                \
    X(bool, zero_blue, false)                                                 \
    X(float, red_gain, 1.0f)                                                  \
    X(float, green_gain, 1.0f)                                                \
    X(float, blue_gain, 1.0f)                                                 \
    X(float, black_level, 0.0f)                                               \
    X(float, white_level, 1.0f)                                               \
    X(float, brightness, 0.0f)                                                \
    X(float, contrast, 1.0f)                                                  \
    X(float, gamma, 1.0f)                                                     \
    X(bool, histogram_equalization, false)                                    \
    X(float, clahe_strength, 0.0f)                                            \
    X(float, hue_rotate_deg, 0.0f)                                            \
    X(float, saturation, 1.0f)                                                \
    X(float, value, 1.0f)                                                     \
    X(float, vibrance, 0.0f)                                                  \
    X(float, clarity, 0.0f)                                                   \
    X(float, shadow_recovery, 0.0f)                                           \
    X(float, highlight_recovery, 0.0f)                                        \
    X(float, soft_clip, 0.0f)                                                 \
    X(float, edge_saturation_damp, 0.0f)                                      \
    X(bool, invert, false)                                                    \
    X(float, sepia, 0.0f)                                                     \
    X(float, grayscale_tint_strength, 0.0f)                                   \
    X(float, grayscale_tint_hue_deg, 36.0f)                                   \
    X(float, colorize_strength, 0.0f)                                         \
    X(Rgb8, colorize_dark, (Rgb8{16, 24, 38}))                                \
    X(Rgb8, colorize_light, (Rgb8{255, 222, 160}))                            \
    X(uint8_t, posterize_levels, 0)                                           \
    X(float, solarize_threshold, 0.0f)                                        \
    X(uint8_t, quantize_colors, 0)                                            \
    X(QuantizationMethod, quantize_method, QuantizationMethod::LegacyKMeans)  \
    X(QuantizationDither, quantize_dither, QuantizationDither::None)          \
    X(bool, auto_normalize_on_load, false)                                    \
    X(float, auto_normalize_strength, 0.7f)                                   \
    X(bool, color_mask_enabled, false)                                        \
    X(float, color_mask_hue_deg, 0.0f)                                        \
    X(float, color_mask_width_deg, 24.0f)                                     \
    X(bool, color_replace_enabled, false)                                     \
    X(float, color_replace_from_hue_deg, 0.0f)                                \
    X(float, color_replace_width_deg, 24.0f)                                  \
    X(float, color_replace_to_hue_deg, 180.0f)                                \
    X(float, color_replace_strength, 1.0f)                                    \
    X(float, white_balance_temperature, 0.0f)                                 \
    X(float, white_balance_tint, 0.0f)                                        \
    X(float, shadows_hue_deg, 220.0f)                                         \
    X(float, shadows_amount, 0.0f)                                            \
    X(float, midtones_hue_deg, 35.0f)                                         \
    X(float, midtones_amount, 0.0f)                                           \
    X(float, highlights_hue_deg, 48.0f)                                       \
    X(float, highlights_amount, 0.0f)

// With 57 fields this is the largest record. Its shadow_recovery and highlight_recovery also exist
// in PreRenderEffectsSettings; they are separate members of separate records, so setting one
// leaves the other unchanged, and the visitor reports the same key name in both records.
struct PreRenderColorSettings {
    TAZU_RECORD_BODY(PreRenderColorSettings, TAZU_PRE_RENDER_COLOR_FIELDS)
};

// The defaults are the effects preset "clean".
#define TAZU_PRE_RENDER_EFFECTS_FIELDS(X)                                     \
    X(float, box_blur, 0.0f)                                                  \
    X(float, gaussian_blur, 0.0f)                                             \
    X(uint8_t, median_blur_radius, 0)                                         \
    X(float, bilateral_strength, 0.0f)                                        \
    X(float, motion_blur, 0.0f)                                               \
    X(float, motion_blur_angle_deg, 0.0f)                                     \
    X(float, sharpen, 0.0f)                                                   \
    X(float, unsharp_amount, 0.0f)                                            \
    X(EdgeMode, edge_detect_mode, EdgeMode::None)                             \
    X(float, edge_detect_strength, 0.0f)                                      \
    X(float, emboss, 0.0f)                                                    \
    X(uint8_t, toon_levels, 0)                                                \
    X(float, toon_edge_strength, 0.0f)                                        \
    X(float, watercolor, 0.0f)                                                \
    X(uint8_t, pixelate_size, 0)                                              \
    X(float, stipple, 0.0f)                                                   \
    X(float, halftone, 0.0f)                                                  \
    X(float, noise, 0.0f)                                                     \
    X(float, film_grain, 0.0f)                                                \
    X(float, glitch, 0.0f)                                                    \
    X(float, vignette, 0.0f)                                                  \
    X(float, bloom, 0.0f)                                                     \
    X(float, shadow_recovery, 0.0f)                                           \
    X(float, highlight_recovery, 0.0f)                                        \
    X(MorphologyMode, morphology, MorphologyMode::None)                       \
    X(uint8_t, morphology_radius, 1)                                          \
    X(uint8_t, kuwahara_radius, 0)                                            \
    X(ColorLookPreset, color_look, ColorLookPreset::None)                     \
    X(float, color_look_strength, 0.0f)                                       \
    X(float, tone_exposure, 0.0f)                                             \
    X(float, tone_contrast, 0.0f)                                             \
    X(float, tone_gamma, 1.0f)                                                \
    X(float, tone_stretch_low, 0.0f)                                          \
    X(float, tone_stretch_high, 1.0f)                                         \
    X(bool, tone_auto_stretch, false)                                         \
    X(float, tone_auto_clip_low, 0.01f)                                       \
    X(float, tone_auto_clip_high, 0.01f)                                      \
    X(RowColDropMode, row_col_drop, RowColDropMode::None)                     \
    X(RowColUpscale, row_col_upscale, RowColUpscale::Nearest)

// Apart from enums at None or Nearest and false for tone_auto_stretch, every default is zero,
// except morphology_radius, tone_gamma and tone_stretch_high at 1 and the two auto-clip fractions
// at 0.01. Changing any default changes the default record, and with it whether an exact reverse
// lookup still matches that record to a preset row.
struct PreRenderEffectsSettings {
    TAZU_RECORD_BODY(PreRenderEffectsSettings, TAZU_PRE_RENDER_EFFECTS_FIELDS)
};

// Every field has a default, among them an edge mode of XDoG with an outline strength of 0.35.
// adaptive_split_fallback is the only one of the five bools that starts true.
#define TAZU_GEOMETRIC_SCAN_FIELDS(X)                                                     \
    X(ScanResolution, scan_resolution, ScanResolution::Block8x16Sample4x4)                \
    X(CharDetectionMethod, char_detection_method, CharDetectionMethod::Average)           \
    X(ColorMetric, color_metric, ColorMetric::None)                                       \
    X(EdgeMode, edge_mode, EdgeMode::XDoG)                                                \
    X(float, edge_outline_strength, 0.35f)                                                \
    X(bool, monochrome, false)                                                            \
    X(float, palette_boost, 1.05f)                                                        \
    X(float, level_bias, 0.0f)                                                            \
    X(float, prefilter_strength, 0.4f)                                                    \
    X(float, geometry_tolerance, 0.3f)                                                    \
    X(float, pattern_bias, 0.5f)                                                          \
    X(HighIntensityPolicy, high_intensity_policy, HighIntensityPolicy::DemoteBackground)  \
    X(ShadingDirection, shading_direction, ShadingDirection::Omnidirectional)             \
    X(bool, use_artistic_dithering, false)                                                \
    X(ArtisticMode, artistic_mode, ArtisticMode::None)                                    \
    X(float, edge_enhance, 0.0f)                                                          \
    X(bool, large_shading, false)                                                         \
    X(bool, color_fade, false)                                                            \
    X(float, edge_halfblock_bias, 0.25f)                                                  \
    X(bool, adaptive_split_fallback, true)                                                \
    X(FgBgSelectionMethod, fg_bg_selection, FgBgSelectionMethod::RankedCounts)            \
    X(InterlaceSampling, interlace_sampling, InterlaceSampling::None)

// Unlike render style, post-render and effects, this record has no named preset table or reverse
// lookup in presets.hpp.
struct GeometricScanSettings {
    TAZU_RECORD_BODY(GeometricScanSettings, TAZU_GEOMETRIC_SCAN_FIELDS)
};

// No defaults of its own: every key is required when read.
#define TAZU_COVERAGE_RAMP_ENTRY_FIELDS(X) \
    X(bool, enabled, false)                \
    X(uint8_t, code, 0)                    \
    X(uint8_t, coverage_percent, 0)

// The field order enabled, code, coverage_percent is what the positional entries in
// DEFAULT_COVERAGE_RAMP_ENTRIES and the preset ramps rely on, so reordering the X list changes
// their meaning. coverage_percent is a uint8_t, so it can hold up to 255, although the shown
// tables stay within 0 to 100.
struct CoverageRampEntry {
    TAZU_RECORD_BODY(CoverageRampEntry, TAZU_COVERAGE_RAMP_ENTRY_FIELDS)
};

// The default ramp: the entries of the coverage-ramp preset "toon_shades".
inline constexpr std::array<CoverageRampEntry, 9> DEFAULT_COVERAGE_RAMP_ENTRIES{{
    {true, 32, 0},
    {true, 176, 25},
    {true, 177, 50},
    {true, 178, 75},
    {true, 223, 50},
    {true, 220, 50},
    {true, 221, 50},
    {true, 222, 50},
    {true, 219, 100},
}};

// Returns a fresh vector on each call. The array's coverages are not ascending (75 comes before
// four entries at 50), and the copy keeps that order exactly.
inline std::vector<CoverageRampEntry> default_coverage_ramp_entries() {
    // Built from the array's begin and end, so the vector's size follows the array's declared 9.
    return {DEFAULT_COVERAGE_RAMP_ENTRIES.begin(), DEFAULT_COVERAGE_RAMP_ENTRIES.end()};
}

// The default is a call rather than the array, so each default-constructed record owns a separate
// nine-entry vector, which can be resized without affecting DEFAULT_COVERAGE_RAMP_ENTRIES.
#define TAZU_COVERAGE_RAMP_FIELDS(X) \
    X(std::vector<CoverageRampEntry>, entries, default_coverage_ramp_entries())

// Equality compares the vectors element by element, order included. The same entries in another
// order make a different ramp, and two ramps of different lengths are never equal.
struct CoverageRampSettings {
    TAZU_RECORD_BODY(CoverageRampSettings, TAZU_COVERAGE_RAMP_FIELDS)
};

// The defaults are the render-style preset "classic_scene_clean".
#define TAZU_RENDER_STYLE_FIELDS(X)          \
    X(float, outline_priority, 0.78f)        \
    X(float, black_separator_bias, 0.82f)    \
    X(float, background_restraint, 0.80f)    \
    X(float, safe_color_pairs, 0.88f)        \
    X(float, edge_fade_bias, 0.85f)          \
    X(float, halfblock_curve_bias, 0.56f)

// All six fields are floats compared exactly, so render_style_preset_for_settings matches only
// identical values: 0.78f equals the default outline_priority, but 0.781f does not.
struct RenderStyleSettings {
    TAZU_RECORD_BODY(RenderStyleSettings, TAZU_RENDER_STYLE_FIELDS)
};

// The defaults are the post-render preset "off".
#define TAZU_POST_RENDER_FIELDS(X)             \
    X(bool, enabled, false)                    \
    X(float, black_outline_strength, 0.0f)     \
    X(float, color_boundary_cleanup, 0.0f)     \
    X(float, clutter_cull, 0.0f)               \
    X(float, overshade_reducer, 0.0f)          \
    X(float, halfblock_continuity, 0.0f)       \
    X(float, background_flatten, 0.0f)         \
    X(float, contrast_push, 0.0f)              \
    X(float, focus_boost, 0.0f)

// enabled is separate from the eight strengths: two records that differ only in a strength compare
// unequal even while both have enabled false.
struct PostRenderSettings {
    TAZU_RECORD_BODY(PostRenderSettings, TAZU_POST_RENDER_FIELDS)
};

// use_ice is true here; the application's start-up and reset settings clear it.
// dither_strength and use_ansi_256 are stored, compared and persisted but read by no stage.
#define TAZU_CONVERSION_FIELDS(X)                                                       \
    X(AnsiConversionMode, mode, AnsiConversionMode::GeometricScan)                      \
    X(uint64_t, columns, 80)                                                            \
    X(uint64_t, rows, 100)                                                              \
    X(bool, auto_rows, true)                                                            \
    X(float, dither_strength, 0.5f)                                                     \
    X(bool, use_ice, true)                                                              \
    X(bool, use_ansi_256, false)                                                        \
    X(PreRenderColorSettings, pre_render_colors, PreRenderColorSettings{})              \
    X(PreRenderEffectsSettings, pre_render_effects, PreRenderEffectsSettings{})         \
    X(SelectionDownsampleMode, selection_downsample, SelectionDownsampleMode::None)     \
    X(GeometricScanSettings, geometric_scan, GeometricScanSettings{})                   \
    X(CoverageRampSettings, coverage_ramp, CoverageRampSettings{})                      \
    X(RenderStyleSettings, render_style, RenderStyleSettings{})                         \
    X(PostRenderSettings, post_render, PostRenderSettings{})                            \
    X(uint64_t, preview_scale_x, 8)                                                     \
    X(uint64_t, preview_scale_y, 16)                                                    \
    X(OutputColorSpace, output_color_space, OutputColorSpace::Srgb)                     \
    X(bool, colorspace_corrected, true)                                                 \
    X(OptionalText, source_plugin_script, std::nullopt)                                 \
    X(OptionalText, source_plugin_name, std::nullopt)                                   \
    X(OptionalText, sampler_plugin_script, std::nullopt)                                \
    X(OptionalText, sampler_plugin_name, std::nullopt)

// Holds six nested records by value, so copying or comparing a ConversionSettings copies or
// compares all of them, including the ramp's vector and the four optional strings. The visitor
// hands each nested record to f as one field, leaving f to recurse through that record's own
// visit_fields. columns, rows and the preview scales are uint64_t with no limits here; they
// default to 80 by 100 and 8 by 16.
struct ConversionSettings {
    TAZU_RECORD_BODY(ConversionSettings, TAZU_CONVERSION_FIELDS)
};

#undef TAZU_RECORD_BODY
#undef TAZU_FIELD_DECL
#undef TAZU_FIELD_COUNT
#undef TAZU_FIELD_VISIT

// Each assert pins a list's length: adding or removing a field without updating its number here
// fails the build, so any field change has to be made deliberately in both places.
static_assert(PreRenderColorSettings::field_count == 57);
// The 39 includes shadow_recovery and highlight_recovery, which share their names with fields of
// the colour record.
static_assert(PreRenderEffectsSettings::field_count == 39);
// 22 matches the X list of GeometricScanSettings, from scan_resolution to interlace_sampling.
static_assert(GeometricScanSettings::field_count == 22);
static_assert(CoverageRampEntry::field_count == 3);
static_assert(CoverageRampSettings::field_count == 1);
static_assert(RenderStyleSettings::field_count == 6);
static_assert(PostRenderSettings::field_count == 9);
// Counts each nested record as one field, so 22 does not grow when a nested record gains members.
static_assert(ConversionSettings::field_count == 22);

}  // namespace tazu
