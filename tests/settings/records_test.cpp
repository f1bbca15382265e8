/*
 * Tests the settings records: their field visitors walk every field in declaration order and can
 * write through, and equality covers every field, including optional strings, nested arrays and
 * the ramp list, with floats compared by IEEE rules. Copies own their strings and lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "settings/records.hpp"

namespace tazu {
namespace {

// Collects the keys visit_fields passes, in the order it passes them.
template <class R>
std::vector<std::string> keys_of(const R& r) {
    std::vector<std::string> keys;
    r.visit_fields([&](std::string_view key, const auto&) { keys.emplace_back(key); });
    return keys;
}

TEST(Records, VisitorWalksEveryFieldInDeclarationOrder) {
    const ConversionSettings s;
    const auto keys = keys_of(s);
    ASSERT_EQ(keys.size(), ConversionSettings::field_count);
    EXPECT_EQ(keys.front(), "mode");
    // Keys 7 and 11 pin where two nested records sit within the top-level order.
    EXPECT_EQ(keys[7], "pre_render_colors");
    EXPECT_EQ(keys[11], "coverage_ramp");
    EXPECT_EQ(keys.back(), "sampler_plugin_name");
    EXPECT_EQ(keys_of(PreRenderColorSettings{}).size(), 57u);
    EXPECT_EQ(keys_of(PreRenderColorSettings{}).back(), "highlights_amount");
    EXPECT_EQ(keys_of(PreRenderEffectsSettings{}).size(), 39u);
    EXPECT_EQ(keys_of(PreRenderEffectsSettings{}).back(), "row_col_upscale");
    EXPECT_EQ(keys_of(GeometricScanSettings{}).front(), "scan_resolution");
    EXPECT_EQ(keys_of(CoverageRampEntry{}), (std::vector<std::string>{"enabled", "code", "coverage_percent"}));
    EXPECT_EQ(ConversionSettings::type_name, "ConversionSettings");
    EXPECT_EQ(CoverageRampEntry::type_name, "CoverageRampEntry");
}

TEST(Records, MutableVisitorWritesThroughToTheFields) {
    PostRenderSettings p;
    p.visit_fields([](std::string_view key, auto& field) {
        // if constexpr keeps the float assignment out of the instantiations for other field types,
        // since the generic lambda is instantiated once per field type.
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, float>)
            if (key == "focus_boost") field = 0.5f;
        if constexpr (std::is_same_v<std::decay_t<decltype(field)>, bool>) field = true;
    });
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.focus_boost, 0.5f);
    // A float field that was not named keeps its 0 default.
    EXPECT_EQ(p.contrast_push, 0.0f);
}

TEST(Records, DefaultIsNotTheStartUpSettings) {
    ConversionSettings startup;
    startup.use_ice = false;
    startup.use_ansi_256 = false;
    // Start-up settings turn use_ice and use_ansi_256 off and differ from the default, so at least
    // one of the two is on by default.
    EXPECT_NE(ConversionSettings{}, startup);
    EXPECT_EQ(ConversionSettings{}, ConversionSettings{});
}

TEST(Records, EqualityCoversFieldsNoStageReads) {
    const ConversionSettings base;
    ConversionSettings a = base;
    a.dither_strength = 0.25f;
    EXPECT_NE(a, base);
    a = base;
    a.pre_render_effects.row_col_upscale = RowColUpscale::Smooth;
    EXPECT_NE(a, base);
    a = base;
    a.source_plugin_name = "x";
    EXPECT_NE(a, base);
    a = base;
    a.source_plugin_name = "";
    // source_plugin_name is optional: an empty string is present and so unequal to the unset
    // default.
    EXPECT_NE(a, base);  // present-but-empty differs from absent
    a = base;
    a.pre_render_colors.colorize_light[2] = 161;
    EXPECT_NE(a, base);
    a = base;
    // The resolution counts too: a custom 8x16 / 4x4 differs from the default even though the
    // default samples at the same sizes.
    a.geometric_scan.scan_resolution = ScanResolution::custom(8, 16, 4, 4);
    EXPECT_NE(a, base);
}

TEST(Records, FloatEqualityFollowsIeee) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ConversionSettings a, b;
    a.render_style.edge_fade_bias = inf;
    b.render_style.edge_fade_bias = inf;
    // Infinities compare equal and +0.0 equals -0.0, so fields compare with float == rather than
    // by bits.
    EXPECT_EQ(a, b);
    a.post_render.clutter_cull = 0.0f;
    b.post_render.clutter_cull = -0.0f;
    EXPECT_EQ(a, b);
    a.pre_render_colors.gamma = nan;
    b.pre_render_colors.gamma = nan;
    EXPECT_NE(a, b);
    // Because NaN != NaN, a record holding a NaN is unequal to itself.
    EXPECT_NE(a, a);  // a NaN is unequal even to itself
    PreRenderEffectsSettings e;
    e.tone_gamma = nan;
    EXPECT_NE(e, e);
}

TEST(Records, RampListsCompareByLengthAndEveryEntryField) {
    // Ramp settings compare by entry count and then by each entry's enabled, code and coverage.
    CoverageRampSettings a{{{true, 32, 0}}};
    CoverageRampSettings b{{{false, 32, 0}}};
    EXPECT_NE(a, b);
    CoverageRampSettings empty{{}};
    EXPECT_EQ(empty, CoverageRampSettings{{}});
    EXPECT_NE(empty, a);
    b.entries = a.entries;
    b.entries.push_back({true, 32, 0});
    EXPECT_NE(a, b);
    // The default ramp holds nine entries.
    EXPECT_EQ(CoverageRampSettings{}.entries.size(), 9u);
}

TEST(Records, CopyIsIndependent) {
    ConversionSettings src;
    src.source_plugin_script = "function main() {}";
    ConversionSettings copy = src;
    EXPECT_EQ(copy, src);
    // The optional script is deep-copied: appending to the copy leaves the source's string
    // unchanged, and so does editing a ramp entry.
    copy.source_plugin_script->append("// edited");
    copy.coverage_ramp.entries[0].code = 1;
    EXPECT_EQ(*src.source_plugin_script, "function main() {}");
    EXPECT_EQ(src.coverage_ramp.entries[0].code, 32);
    EXPECT_NE(copy, src);
}

}  // namespace
}  // namespace tazu
