/*
 * Tests the named preset tables: each id becomes settings through a from-preset function, and a
 * reverse lookup maps settings back to the row they equal exactly, or to nullptr. The round trip
 * must land on the same row for every id, unknown ids give default settings, and the coverage-ramp
 * table is checked for its captions and entry lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "settings/presets.hpp"

namespace tazu {
namespace {

// Works for any table of NamedPreset rows with its forward and reverse functions; failures stream
// the row id.
template <class Table, class FromId, class ForSettings>
void check_round_trips(const Table& rows, FromId from_id, ForSettings for_settings) {
    std::set<std::string_view> ids;
    // For each row the reverse lookup must return the address of this very row, not an equal copy,
    // so two rows with equal values would fail.
    for (const NamedPreset& row : rows) {
        // set::insert returns false in .second for a repeated id, flagging duplicates.
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
        EXPECT_FALSE(row.label.empty());
        EXPECT_FALSE(row.description.empty());
        // Every row's values are distinct from the earlier rows', so each id finds its own row.
        EXPECT_EQ(for_settings(from_id(row.id)), &row) << row.id;
    }
}

TEST(Presets, EveryIdGivesSettingsThatFindTheSameRow) {
    check_round_trips(RENDER_STYLE_PRESETS, render_style_settings_from_preset, render_style_preset_for_settings);
    check_round_trips(POST_RENDER_PRESETS, post_render_settings_from_preset, post_render_preset_for_settings);
    check_round_trips(PRE_RENDER_EFFECTS_PRESETS, pre_render_effects_settings_from_preset,
                      pre_render_effects_preset_for_settings);
}

TEST(Presets, DefaultsAreTheirPresetRows) {
    // Default-constructed settings of each kind match a named row, so their label is never Custom.
    EXPECT_EQ(render_style_preset_for_settings(RenderStyleSettings{})->id, "classic_scene_clean");
    EXPECT_EQ(post_render_preset_for_settings(PostRenderSettings{})->id, "off");
    EXPECT_EQ(pre_render_effects_preset_for_settings(PreRenderEffectsSettings{})->id, "clean");
    EXPECT_EQ(COVERAGE_RAMP_PRESETS[1].id, "toon_shades");
    // The toon_shades entries, turned into settings, equal the default ramp.
    EXPECT_EQ(coverage_ramp_settings_from_preset(COVERAGE_RAMP_PRESETS[1].entries), CoverageRampSettings{});
}

TEST(Presets, UnknownIdsGiveTheDefaults) {
    // Matching is exact and case-sensitive: an empty id, a trailing space or a capitalised form of
    // a real id all fall back to defaults.
    for (std::string_view id : {"", "Neutral", "neutral ", "OFF", "Clean", "nope"}) {
        EXPECT_EQ(render_style_settings_from_preset(id), RenderStyleSettings{}) << id;
        EXPECT_EQ(post_render_settings_from_preset(id), PostRenderSettings{}) << id;
        EXPECT_EQ(pre_render_effects_settings_from_preset(id), PreRenderEffectsSettings{}) << id;
    }
}

TEST(Presets, ValueSpotChecks) {
    const RenderStyleSettings n = render_style_settings_from_preset("neutral");
    EXPECT_EQ(n.outline_priority, 0.45f);
    EXPECT_EQ(n.black_separator_bias, 0.30f);
    EXPECT_EQ(n.halfblock_curve_bias, 0.35f);
    EXPECT_EQ(render_style_settings_from_preset("metal_split").edge_fade_bias, 0.95f);

    const PostRenderSettings p = post_render_settings_from_preset("smooth_character");
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.overshade_reducer, 0.34f);
    EXPECT_EQ(p.focus_boost, 0.22f);

    const PreRenderEffectsSettings e = pre_render_effects_settings_from_preset("cartoon_flat");
    EXPECT_EQ(e.kuwahara_radius, 2);
    EXPECT_EQ(e.shadow_recovery, 0.08f);
    EXPECT_EQ(e.edge_detect_mode, EdgeMode::XDoG);
    EXPECT_EQ(e.toon_levels, 7);
    // cartoon_flat leaves morphology_radius at its default, so a preset need only set the fields
    // it changes.
    EXPECT_EQ(e.morphology_radius, 1);  // untouched default
    EXPECT_EQ(e.tone_auto_clip_low, 0.01f);
    const PreRenderEffectsSettings g = pre_render_effects_settings_from_preset("glitch_scanline");
    EXPECT_EQ(g.glitch, 0.78f);
    EXPECT_EQ(g.edge_detect_mode, EdgeMode::None);
    EXPECT_EQ(pre_render_effects_settings_from_preset("coloring_book").kuwahara_radius, 3);
    EXPECT_EQ(pre_render_effects_settings_from_preset("comic_ink_plus").tone_contrast, 0.18f);
}

TEST(Presets, ReverseLookupIsExact) {
    PostRenderSettings p;
    p.enabled = true;
    // Enabling post-render alone matches no row, and a null match is shown as "Custom".
    EXPECT_EQ(post_render_preset_for_settings(p), nullptr);
    EXPECT_EQ(preset_label_or_custom(post_render_preset_for_settings(p)), "Custom");
    p = post_render_settings_from_preset("clean_contrast");
    // Only enabled differs from a real preset here, yet the match is lost, so enabled is part of
    // the comparison.
    p.enabled = false;
    EXPECT_EQ(post_render_preset_for_settings(p), nullptr);
    PostRenderSettings negzero;
    negzero.focus_boost = -0.0f;
    // -0.0 compares equal to 0.0 under IEEE rules, so this still matches the Off row.
    EXPECT_EQ(preset_label_or_custom(post_render_preset_for_settings(negzero)), "Off");

    PreRenderEffectsSettings e;
    e.row_col_drop = RowColDropMode::Both;
    EXPECT_EQ(pre_render_effects_preset_for_settings(e), nullptr);
    e = PreRenderEffectsSettings{};
    e.row_col_upscale = RowColUpscale::Smooth;
    EXPECT_EQ(pre_render_effects_preset_for_settings(e), nullptr);

    RenderStyleSettings r = render_style_settings_from_preset("toon_face");
    // One ulp above the preset value no longer matches: the lookup has no tolerance.
    r.safe_color_pairs = std::nextafter(r.safe_color_pairs, 1.0f);  // one ulp off
    EXPECT_EQ(render_style_preset_for_settings(r), nullptr);
    r = RenderStyleSettings{};
    // A NaN field equals nothing, so settings holding one never match a preset.
    r.edge_fade_bias = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(render_style_preset_for_settings(r), nullptr);
    e = PreRenderEffectsSettings{};
    e.box_blur = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(pre_render_effects_preset_for_settings(e), nullptr);
}

TEST(CoverageRampPresets, CaptionsAndEntries) {
    ASSERT_EQ(COVERAGE_RAMP_PRESETS.size(), 5u);
    struct Case {
        std::string_view id, label, glyphs;
        std::size_t count;
    };
    // Glyph captions are written as UTF-8 byte escapes; count is the number of entries each preset
    // holds.
    const Case cases[] = {
        {"toon_blocks", "Toon Blocks", " \xE2\x96\x88\xE2\x96\x80\xE2\x96\x84\xE2\x96\x8C\xE2\x96\x90", 6},
        {"toon_shades", "Toon + Shades",
         " \xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\xE2\x96\x88\xE2\x96\x80\xE2\x96\x84\xE2\x96\x8C\xE2\x96\x90", 9},
        {"extended_cp437", "Extended CP437",
         " \xC2\xB7:\xE2\x96\x91\xE2\x96\xAC\xE2\x96\x92\xE2\x96\x80\xE2\x96\x84\xE2\x96\x8C\xE2\x96\x90\xE2\x96"
         "\x93\xE2\x96\x88",
         12},
        {"ascii_clean", "ASCII Clean", " .:-=+*#%@", 10},
        {"ascii_soft", "ASCII Soft", " `.,:;ox%#@", 11},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const CoverageRampPreset& row = COVERAGE_RAMP_PRESETS[i];
        EXPECT_EQ(row.id, cases[i].id);
        EXPECT_EQ(row.label, cases[i].label);
        EXPECT_EQ(row.glyphs, cases[i].glyphs);
        ASSERT_EQ(row.entries.size(), cases[i].count) << row.id;
        // Every ramp starts with code 32 at 0 percent coverage and ends at 100 percent.
        EXPECT_EQ(row.entries.front(), (CoverageRampEntry{true, 32, 0}));
        EXPECT_EQ(row.entries.back().coverage_percent, 100);
        for (const CoverageRampEntry& e : row.entries) EXPECT_TRUE(e.enabled);
    }
    // The ASCII captions are the entries' characters in order.
    for (std::size_t i : {3u, 4u}) {
        // Only the two ASCII rows have one byte per glyph, so only there can the caption be
        // rebuilt from the codes.
        std::string chars;
        for (const CoverageRampEntry& e : COVERAGE_RAMP_PRESETS[i].entries) chars.push_back(static_cast<char>(e.code));
        EXPECT_EQ(chars, COVERAGE_RAMP_PRESETS[i].glyphs);
    }
    EXPECT_EQ(COVERAGE_RAMP_PRESETS[2].entries[4], (CoverageRampEntry{true, 22, 38}));
    // An empty entry list gives settings with no entries, not the default ramp.
    EXPECT_TRUE(coverage_ramp_settings_from_preset({}).entries.empty());
}

}  // namespace
}  // namespace tazu
