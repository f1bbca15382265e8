/*
 * Checks the settings enumerations and the ScanResolution value type. One template walks every
 * variant of each enum listed in AllEnums. It checks that discriminants follow declaration order,
 * that names are non-empty, unique and parse back, that labels exist where the traits say so, and
 * that out-of-range casts give empty text. Spot checks pin exact names and labels. The
 * ScanResolution tests cover block and sample sizes, label text, equality, and the fallback for an
 * unknown kind.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "settings/enums.hpp"

namespace tazu {
namespace {

using AllEnums = std::tuple<AnsiConversionMode, ScanResolutionKind, CharDetectionMethod, ColorMetric,
                            FgBgSelectionMethod, EdgeMode, ArtisticMode, InterlaceSampling,
                            HighIntensityPolicy, ShadingDirection, ChannelSource, PreRenderColorSpace,
                            QuantizationMethod, QuantizationDither, MorphologyMode, ColorLookPreset,
                            RowColDropMode, RowColUpscale, SelectionDownsampleMode, OutputColorSpace>;

// Runs every per-enum check for E. It expects all_variants<E>() to list variants in declaration
// order, with variant_count<E> one past the last discriminant.
template <class E>
void check_round_trip() {
    // Collects the names so that a duplicate makes the insert fail.
    std::set<std::string_view> seen;
    std::size_t i = 0;
    for (E v : all_variants<E>()) {
        // Declaration order is the discriminant order.
        EXPECT_EQ(static_cast<std::size_t>(v), i++);
        const std::string_view name = variant_name(v);
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(parse_variant<E>(name), v) << name;
        if constexpr (EnumTraits<E>::has_labels) {
            EXPECT_FALSE(label(v).empty()) << name;
        }
    }
    // Out-of-range values (only reachable by a cast) have neither name nor label.
    EXPECT_EQ(variant_name(static_cast<E>(variant_count<E>)), "");
    EXPECT_EQ(variant_name(static_cast<E>(255)), "");
    if constexpr (EnumTraits<E>::has_labels) {
        EXPECT_EQ(label(static_cast<E>(255)), "");
    }
    // An empty string matches no variant.
    EXPECT_FALSE(parse_variant<E>("").has_value());
}

TEST(Enums, EveryNameRoundTripsAndIsUnique) {
    // std::apply unpacks a value-initialised tuple only to obtain one object of each enum type.
    // The fold then runs check_round_trip once per type.
    std::apply([](auto... e) { (check_round_trip<decltype(e)>(), ...); }, AllEnums{});
    // Pins the list at 20 enums, so adding an enum to AllEnums or dropping one also means changing
    // this count.
    EXPECT_EQ(std::tuple_size_v<AllEnums>, 20u);
}

TEST(Enums, NamesAreCaseSensitiveAndUntrimmed) {
    // Parsing requires the exact variant name: no case folding and no trimming. A label such as
    // "Lo-Fi" is not accepted as a name.
    EXPECT_EQ(parse_variant<EdgeMode>("XDoG"), EdgeMode::XDoG);
    EXPECT_FALSE(parse_variant<EdgeMode>("xdog"));
    EXPECT_FALSE(parse_variant<EdgeMode>("XDoG "));
    EXPECT_FALSE(parse_variant<EdgeMode>(" None"));
    EXPECT_EQ(parse_variant<ColorLookPreset>("Lofi"), ColorLookPreset::Lofi);
    EXPECT_FALSE(parse_variant<ColorLookPreset>("Lo-Fi"));
    EXPECT_EQ(parse_variant<ScanResolutionKind>("Custom"), ScanResolutionKind::Custom);
    EXPECT_EQ(variant_name(ColorMetric::AnsiDos), "AnsiDos");
    EXPECT_EQ(variant_name(QuantizationDither::NoiseBlueApprox), "NoiseBlueApprox");
}

TEST(Enums, LabelSpotChecks) {
    EXPECT_EQ(label(AnsiConversionMode::GeometricScan), "Mode 1");
    // Labels are display text separate from names, and they may contain punctuation, spaces and
    // UTF-8.
    EXPECT_EQ(label(AnsiConversionMode::PluginCoverageRamp), "Mode 6 (Mode 2 + JS)");
    EXPECT_EQ(label(ColorMetric::None), "None / Legacy");
    EXPECT_EQ(label(ColorMetric::Luv), "L*u*v");
    EXPECT_EQ(label(ColorMetric::CmcLc), "CMC L:C");
    EXPECT_EQ(label(ColorMetric::AnsiDos), "ANSI DOS (Perceptual)");
    // Greek capital delta in UTF-8.
    EXPECT_EQ(label(ColorMetric::Ciede2000Ae), "CIEDE2000 \xCE\x94" "E");
    EXPECT_EQ(label(ColorMetric::Cie94Ae), "CIE94 \xCE\x94" "E");
    EXPECT_EQ(label(ColorMetric::OklabAe), "Oklab \xCE\x94" "E");
    EXPECT_EQ(label(ColorMetric::Cie76Ae), "CIE76 \xCE\x94" "E");
    EXPECT_EQ(label(CharDetectionMethod::Average), "Average (default)");
    EXPECT_EQ(label(CharDetectionMethod::AdaptiveSplit), "Adaptive Split (edges)");
    EXPECT_EQ(label(QuantizationDither::Bayer4), "Bayer 4x4");
    EXPECT_EQ(label(QuantizationDither::NoiseBlueApprox), "Noise BlueNoise");
    EXPECT_EQ(label(QuantizationDither::JarvisJudiceNinke), "Jarvis-Judice-Ninke");
    EXPECT_EQ(label(ColorLookPreset::Lofi), "Lo-Fi");
    EXPECT_EQ(label(ColorLookPreset::SeaGreen), "SeaGreen");
    EXPECT_EQ(label(PreRenderColorSpace::BlackWhite), "Black & White");
    EXPECT_EQ(label(ArtisticMode::LogoText), "Logo/Text");
    EXPECT_EQ(label(EdgeMode::XDoG), "XDoG");
    EXPECT_EQ(label(OutputColorSpace::AcesCg), "ACEScg (AP1)");
    EXPECT_EQ(label(SelectionDownsampleMode::DropCols), "Drop Cols");
    EXPECT_EQ(label(ShadingDirection::PreferHorizontal), "Prefer Horizontal");
    EXPECT_EQ(label(FgBgSelectionMethod::TopTwoCluster), "Top Two Cluster");
    EXPECT_EQ(label(QuantizationMethod::LegacyKMeans), "Legacy K-Means");
    EXPECT_EQ(label(ChannelSource::Green), "Green");
    EXPECT_EQ(label(InterlaceSampling::Both), "Both");
    EXPECT_EQ(label(MorphologyMode::Closing), "Closing");
}

TEST(ScanResolution, BlockSizeSampleGridAndLabel) {
    struct Case {
        ScanResolution r;
        std::size_t bw, bh, sw, sh;
        const char* label;
    };
    const Case cases[] = {
        {ScanResolution::Block4x8Sample2x2, 4, 8, 2, 2, "4x8 block / 2x2 sampling"},
        {ScanResolution::Block8x16Sample4x4, 8, 16, 4, 4, "8x16 block / 4x4 sampling"},
        {ScanResolution::Block16x32Sample8x8, 16, 32, 8, 8, "16x32 block / 8x8 sampling"},
        {ScanResolution::Block8x8Sample4x4, 8, 8, 4, 4, "8x8 block / 4x4 sampling"},
        {ScanResolution::AdaptiveMixed, 8, 16, 4, 4, "8x16 block / adaptive 2x2->4x4"},
        {ScanResolution::custom(8, 16, 4, 4), 8, 16, 4, 4, "Custom 8x16 / 4x4"},
        {ScanResolution::custom(0, 0, 0, 0), 0, 0, 0, 0, "Custom 0x0 / 0x0"},
        {ScanResolution::custom(255, 1, 200, 3), 255, 1, 200, 3, "Custom 255x1 / 200x3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.r.block_size(), std::make_pair(c.bw, c.bh)) << c.label;
        EXPECT_EQ(c.r.sample_grid(), std::make_pair(c.sw, c.sh)) << c.label;
        EXPECT_EQ(c.r.label(), c.label);
        // The free function label and the member label must agree.
        EXPECT_EQ(label(c.r), c.label);
    }
}

TEST(ScanResolution, EqualityComparesCustomBytesOnly) {
    const ScanResolution custom = ScanResolution::custom(8, 16, 4, 4);
    EXPECT_EQ(custom.block_size(), ScanResolution::Block8x16Sample4x4.block_size());
    // Equality compares the kind first, so a Custom value with the same sizes as a preset is still
    // unequal to it.
    EXPECT_NE(custom, ScanResolution::Block8x16Sample4x4);
    EXPECT_EQ(custom, ScanResolution::custom(8, 16, 4, 4));
    EXPECT_NE(custom, ScanResolution::custom(8, 16, 4, 5));
    EXPECT_NE(custom, ScanResolution::custom(9, 16, 4, 4));
    // Stray bytes on a tag variant do not make it a different value.
    ScanResolution stray = ScanResolution::AdaptiveMixed;
    // block_w matters only for Custom, so changing it on a tag variant leaves the value equal.
    stray.block_w = 7;
    EXPECT_EQ(stray, ScanResolution::AdaptiveMixed);
    // A default-constructed value is the 8x16 block with 4x4 sampling.
    EXPECT_EQ(ScanResolution{}, ScanResolution::Block8x16Sample4x4);
}

TEST(ScanResolution, KindOutOfRangeStaysSafe) {
    // Kind 200 is outside the enum. Size queries fall back to the 8x16 block with 4x4 sampling,
    // the label is empty, and equality still tells the value apart from that preset.
    const ScanResolution bad{static_cast<ScanResolutionKind>(200)};
    EXPECT_EQ(bad.block_size(), std::make_pair(std::size_t{8}, std::size_t{16}));
    EXPECT_EQ(bad.sample_grid(), std::make_pair(std::size_t{4}, std::size_t{4}));
    EXPECT_EQ(bad.label(), "");
    EXPECT_NE(bad, ScanResolution::Block8x16Sample4x4);
}

}  // namespace
}  // namespace tazu
