// The settings enumerations: variants in declaration order, their stored names and display labels.
//
// Each enumeration is declared once as a list X(Variant, "label"); the list generates the enum, the
// name table (the stored form) and the label table. The generic helpers below (all_variants,
// variant_name, parse_variant, label) work on any of them, so readers and writers need no per-enum code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tazu {

// The primary template is never defined, so only the enumerations specialised below satisfy
// SettingsEnum; any other type fails to compile with the helpers.
template <class E>
struct EnumTraits;  // specialised for every settings enumeration below

// Each list macro is expanded with one of these four. NAME stringises the identifier, so the
// stored name is exactly the C++ enumerator spelling, for example "Cie76"; the display text comes
// from LABEL.
#define TAZU_ENUM_DECL(name, label) name,
#define TAZU_ENUM_QVALUE(name, label) Enum::name,
#define TAZU_ENUM_NAME(name, label) std::string_view{#name},
#define TAZU_ENUM_LABEL(name, label) std::string_view{label},

// has_labels is false for the enumerations that are never shown; their label column is empty.
#define TAZU_DEFINE_SETTINGS_ENUM(E, LIST, HAS_LABELS)                                   \
    enum class E : uint8_t { LIST(TAZU_ENUM_DECL) };                                    \
    template <>                                                                         \
    struct EnumTraits<E> {                                                              \
        using Enum = E;                                                                 \
        static constexpr std::string_view type_name = #E;                               \
        static constexpr std::array variants{LIST(TAZU_ENUM_QVALUE)};                   \
        static constexpr std::array<std::string_view, variants.size()> names{           \
            LIST(TAZU_ENUM_NAME)};                                                      \
        static constexpr bool has_labels = HAS_LABELS;                                  \
        static constexpr std::array<std::string_view, variants.size()> labels{          \
            LIST(TAZU_ENUM_LABEL)};                                                     \
    };

// A variant's position in its list is its uint8_t value, starting at 0. Reordering a list changes
// those values and every table indexed by them, but the stored names stay the same.
#define TAZU_ANSI_CONVERSION_MODE(X)        \
    X(GeometricScan, "Mode 1")              \
    X(CoverageRamp, "Mode 2")               \
    X(ReservedMode3, "Mode 3")              \
    X(XbinFont, "Mode 4")                   \
    X(PluginRender, "Mode 5 (Plugin)")      \
    X(PluginCoverageRamp, "Mode 6 (Mode 2 + JS)")

// The variant tags of ScanResolution; Custom carries four bytes in the ScanResolution struct below.
// Labels of the fixed variants; Custom's label is formatted from its values.
#define TAZU_SCAN_RESOLUTION_KIND(X)                           \
    X(Block4x8Sample2x2, "4x8 block / 2x2 sampling")           \
    X(Block8x16Sample4x4, "8x16 block / 4x4 sampling")         \
    X(Block16x32Sample8x8, "16x32 block / 8x8 sampling")       \
    X(Block8x8Sample4x4, "8x8 block / 4x4 sampling")           \
    X(AdaptiveMixed, "8x16 block / adaptive 2x2->4x4")         \
    X(Custom, "Custom {}x{} / {}x{}")

// Scripted is the last of 19 variants, which matches the count asserted in enums.cpp.
#define TAZU_CHAR_DETECTION_METHOD(X)              \
    X(Average, "Average (default)")                \
    X(CenterWeighted, "Center Weighted")           \
    X(EdgeWeighted, "Edge Weighted")               \
    X(EdgeAdaptive, "Edge Adaptive")               \
    X(StratifiedJitter, "Stratified Jitter")       \
    X(GuidedSobel, "Guided Sobel")                 \
    X(GuidedXdog, "Guided XDoG")                   \
    X(AutoAdaptive, "Auto Adaptive")               \
    X(MultiScale, "Multi-Scale")                   \
    X(DominantColor, "Dominant Color")             \
    X(HistogramPeak, "Histogram Peak")             \
    X(QuadrantMedian, "Quadrant Median")           \
    X(GradientAware, "Gradient Aware")             \
    X(KMeansCluster, "K-Means Cluster")            \
    X(ColorQuantize, "Color Quantize")             \
    X(VerticalGradient, "Vertical Gradient")       \
    X(HorizontalGradient, "Horizontal Gradient")   \
    X(AdaptiveSplit, "Adaptive Split (edges)")     \
    X(Scripted, "Scripted")

#define TAZU_COLOR_METRIC(X)                          \
    X(None, "None / Legacy")                          \
    X(Rgb, "RGB")                                     \
    X(Manhattan, "Manhattan")                         \
    X(WeightedRgb, "Weighted RGB")                    \
    X(Redmean, "Redmean")                             \
    X(Cie76, "CIE76")                                 \
    X(Cie94, "CIE94")                                 \
    X(Ciede2000, "CIEDE2000")                         \
    X(Luv, "L*u*v")                                   \
    X(Oklab, "Oklab")                                 \
    X(Okhsv, "Okhsv (Perceptual)")                    \
    X(YCbCr, "YCbCr")                                 \
    X(Luma, "Luma")                                   \
    X(Red, "Red")                                     \
    X(Green, "Green")                                 \
    X(Blue, "Blue")                                   \
    X(Cyan, "Cyan")                                   \
    X(Magenta, "Magenta")                             \
    X(Yellow, "Yellow")                               \
    X(Amber, "Amber")                                 \
    X(Gray, "Gray")                                   \
    X(AutoFamily, "Auto Family")                      \
    X(HyAB, "HyAB (LAB)")                             \
    X(OklabEuclidean, "Oklab Euclidean")              \
    X(CmcLc, "CMC L:C")                               \
    X(SaturationWeighted, "Saturation Weighted")      \
    X(Ciede2000Ae, "CIEDE2000 \u0394E")               \
    X(Cie94Ae, "CIE94 \u0394E")                       \
    X(OklabAe, "Oklab \u0394E")                       \
    X(DarkBrightSuppress, "Dark/Bright Suppress")     \
    X(RgbEuclidean, "RGB Euclidean")                  \
    X(Cie76Ae, "CIE76 \u0394E")                       \
    X(AnsiReal, "Ansi Real")                          \
    X(AnsiDos, "ANSI DOS (Perceptual)")

// Four variants, matching the count asserted in enums.cpp.
#define TAZU_FG_BG_SELECTION_METHOD(X)              \
    X(RankedCounts, "Ranked Counts")                \
    X(PerceptualContrast, "Perceptual Contrast")    \
    X(EdgeGuided, "Edge Guided")                    \
    X(TopTwoCluster, "Top Two Cluster")

// The first variant, None, has value 0.
#define TAZU_EDGE_MODE(X) \
    X(None, "None")       \
    X(Sobel, "Sobel")     \
    X(Laplacian, "Laplacian") \
    X(XDoG, "XDoG")

// Five variants, matching the count asserted in enums.cpp.
#define TAZU_ARTISTIC_MODE(X)   \
    X(None, "None")             \
    X(LogoText, "Logo/Text")    \
    X(Photo, "Photo")           \
    X(Scene, "Scene")           \
    X(LineArt, "Line Art")

// The labels here are the same as the stored names.
#define TAZU_INTERLACE_SAMPLING(X) \
    X(None, "None")                \
    X(Vertical, "Vertical")        \
    X(Horizontal, "Horizontal")    \
    X(Both, "Both")

// The labels are empty and has_labels is false below, so label() does not compile for this type;
// only the stored names are used.
#define TAZU_HIGH_INTENSITY_POLICY(X) \
    X(SubstituteSolid, "")            \
    X(DemoteBackground, "")

// Three variants, matching the count asserted in enums.cpp.
#define TAZU_SHADING_DIRECTION(X)               \
    X(Omnidirectional, "Omnidirectional")       \
    X(PreferVertical, "Prefer Vertical")        \
    X(PreferHorizontal, "Prefer Horizontal")

// The same identifiers as three ColorMetric variants, in a separate enumeration and name table.
#define TAZU_CHANNEL_SOURCE(X) \
    X(Red, "Red")              \
    X(Green, "Green")          \
    X(Blue, "Blue")

// Seven variants, matching the count asserted in enums.cpp.
#define TAZU_PRE_RENDER_COLOR_SPACE(X) \
    X(Rgb, "RGB")                      \
    X(Grayscale, "Grayscale")          \
    X(BlackWhite, "Black & White")     \
    X(Hsv, "HSV")                      \
    X(Lab, "Lab")                      \
    X(YCrCb, "YCrCb")                  \
    X(Xyz, "XYZ")

// Four variants, matching the count asserted in enums.cpp.
#define TAZU_QUANTIZATION_METHOD(X)        \
    X(LegacyKMeans, "Legacy K-Means")      \
    X(ClusterRefine, "Cluster Refine")     \
    X(Wu, "Wu")                            \
    X(Spatial, "Spatial")

// The stored name can differ from the label; for example, NoiseBlueApprox is shown as "Noise
// BlueNoise".
#define TAZU_QUANTIZATION_DITHER(X)                 \
    X(None, "None")                                 \
    X(Ordered2x2, "Ordered 2x2")                    \
    X(Bayer4, "Bayer 4x4")                          \
    X(Bayer8, "Bayer 8x8")                          \
    X(Bayer16, "Bayer 16x16")                       \
    X(FloydSteinberg, "Floyd-Steinberg")            \
    X(Atkinson, "Atkinson")                         \
    X(Burkes, "Burkes")                             \
    X(JarvisJudiceNinke, "Jarvis-Judice-Ninke")     \
    X(Stucki, "Stucki")                             \
    X(Sierra, "Sierra")                             \
    X(SierraTwoRow, "Sierra Two-Row")               \
    X(SierraLite, "Sierra Lite")                    \
    X(NoiseIgn, "Noise IGN")                        \
    X(NoiseSpatialHash, "Noise Spatial Hash")       \
    X(NoiseBlueApprox, "Noise BlueNoise")

// Five variants, matching the count asserted in enums.cpp.
#define TAZU_MORPHOLOGY_MODE(X) \
    X(None, "None")             \
    X(Dilation, "Dilation")     \
    X(Erosion, "Erosion")       \
    X(Opening, "Opening")       \
    X(Closing, "Closing")

// Lofi is stored as "Lofi" but shown as "Lo-Fi".
#define TAZU_COLOR_LOOK_PRESET(X) \
    X(None, "None")               \
    X(Oceanic, "Oceanic")         \
    X(Islands, "Islands")         \
    X(Marine, "Marine")           \
    X(SeaGreen, "SeaGreen")       \
    X(FlagBlue, "FlagBlue")       \
    X(Diamante, "Diamante")       \
    X(Liquid, "Liquid")           \
    X(Radio, "Radio")             \
    X(Twenties, "Twenties")       \
    X(RoseTint, "RoseTint")       \
    X(Mauve, "Mauve")             \
    X(BlueChrome, "BlueChrome")   \
    X(Dramatic, "Dramatic")       \
    X(Golden, "Golden")           \
    X(PastelPink, "PastelPink")   \
    X(Cali, "Cali")               \
    X(Firenze, "Firenze")         \
    X(Obsidian, "Obsidian")       \
    X(Vintage, "Vintage")         \
    X(Perfume, "Perfume")         \
    X(Serenity, "Serenity")       \
    X(Lofi, "Lo-Fi")

// Unlabelled, like TAZU_HIGH_INTENSITY_POLICY; its has_labels is false.
#define TAZU_ROW_COL_DROP_MODE(X) \
    X(None, "")                   \
    X(Vertical, "")               \
    X(Horizontal, "")             \
    X(Both, "")

// Unlabelled; label() does not compile for RowColUpscale.
#define TAZU_ROW_COL_UPSCALE(X) \
    X(Nearest, "")              \
    X(Smooth, "")

// Four variants, matching the count asserted in enums.cpp.
#define TAZU_SELECTION_DOWNSAMPLE_MODE(X) \
    X(None, "None")                       \
    X(DropRows, "Drop Rows")              \
    X(DropCols, "Drop Cols")              \
    X(DropBoth, "Drop Both")

// Four variants, matching the count asserted in enums.cpp.
#define TAZU_OUTPUT_COLOR_SPACE(X)     \
    X(Srgb, "sRGB")                    \
    X(DciP3D65, "DCI-P3 D65")          \
    X(AcesCg, "ACEScg (AP1)")          \
    X(Aces, "ACES (AP0)")

// The third argument sets has_labels. Four enumerations are unlabelled: ScanResolutionKind,
// HighIntensityPolicy, RowColDropMode and RowColUpscale.
TAZU_DEFINE_SETTINGS_ENUM(AnsiConversionMode, TAZU_ANSI_CONVERSION_MODE, true)
TAZU_DEFINE_SETTINGS_ENUM(ScanResolutionKind, TAZU_SCAN_RESOLUTION_KIND, false)
TAZU_DEFINE_SETTINGS_ENUM(CharDetectionMethod, TAZU_CHAR_DETECTION_METHOD, true)
TAZU_DEFINE_SETTINGS_ENUM(ColorMetric, TAZU_COLOR_METRIC, true)
TAZU_DEFINE_SETTINGS_ENUM(FgBgSelectionMethod, TAZU_FG_BG_SELECTION_METHOD, true)
TAZU_DEFINE_SETTINGS_ENUM(EdgeMode, TAZU_EDGE_MODE, true)
TAZU_DEFINE_SETTINGS_ENUM(ArtisticMode, TAZU_ARTISTIC_MODE, true)
TAZU_DEFINE_SETTINGS_ENUM(InterlaceSampling, TAZU_INTERLACE_SAMPLING, true)
TAZU_DEFINE_SETTINGS_ENUM(HighIntensityPolicy, TAZU_HIGH_INTENSITY_POLICY, false)
TAZU_DEFINE_SETTINGS_ENUM(ShadingDirection, TAZU_SHADING_DIRECTION, true)
TAZU_DEFINE_SETTINGS_ENUM(ChannelSource, TAZU_CHANNEL_SOURCE, true)
TAZU_DEFINE_SETTINGS_ENUM(PreRenderColorSpace, TAZU_PRE_RENDER_COLOR_SPACE, true)
TAZU_DEFINE_SETTINGS_ENUM(QuantizationMethod, TAZU_QUANTIZATION_METHOD, true)
TAZU_DEFINE_SETTINGS_ENUM(QuantizationDither, TAZU_QUANTIZATION_DITHER, true)
TAZU_DEFINE_SETTINGS_ENUM(MorphologyMode, TAZU_MORPHOLOGY_MODE, true)
TAZU_DEFINE_SETTINGS_ENUM(ColorLookPreset, TAZU_COLOR_LOOK_PRESET, true)
TAZU_DEFINE_SETTINGS_ENUM(RowColDropMode, TAZU_ROW_COL_DROP_MODE, false)
TAZU_DEFINE_SETTINGS_ENUM(RowColUpscale, TAZU_ROW_COL_UPSCALE, false)
TAZU_DEFINE_SETTINGS_ENUM(SelectionDownsampleMode, TAZU_SELECTION_DOWNSAMPLE_MODE, true)
TAZU_DEFINE_SETTINGS_ENUM(OutputColorSpace, TAZU_OUTPUT_COLOR_SPACE, true)

#undef TAZU_DEFINE_SETTINGS_ENUM
#undef TAZU_ENUM_DECL
#undef TAZU_ENUM_QVALUE
#undef TAZU_ENUM_NAME
#undef TAZU_ENUM_LABEL

template <class E>
concept SettingsEnum = requires { EnumTraits<E>::names; };

// label() requires this, so calling it on an unlabelled enumeration fails to compile instead of
// returning an empty string.
template <class E>
concept LabelledSettingsEnum = SettingsEnum<E> && EnumTraits<E>::has_labels;

// Every variant in declaration order.
template <SettingsEnum E>
constexpr const auto& all_variants() noexcept {
    // This is a reference to the constexpr array, so iterating it visits the variants in
    // declaration order, which is also ascending numeric value.
    return EnumTraits<E>::variants;
}

// This is the count the static_asserts in enums.cpp check.
template <SettingsEnum E>
inline constexpr std::size_t variant_count = EnumTraits<E>::variants.size();

// The variant's stored name; empty for a value outside the enumeration (only reachable by a cast).
template <SettingsEnum E>
constexpr std::string_view variant_name(E e) noexcept {
    // The index is the enum's underlying uint8_t value.
    const auto i = static_cast<std::size_t>(e);
    return i < variant_count<E> ? EnumTraits<E>::names[i] : std::string_view{};
}

// Exact, case-sensitive match against the stored names.
template <SettingsEnum E>
constexpr std::optional<E> parse_variant(std::string_view name) noexcept {
    // The scan is linear over names only. parse_variant<EdgeMode>("Sobel") gives EdgeMode::Sobel,
    // while "sobel" or the label "Mode 1" gives nullopt.
    for (std::size_t i = 0; i < variant_count<E>; ++i)
        if (EnumTraits<E>::names[i] == name) return EnumTraits<E>::variants[i];
    return std::nullopt;
}

// The display label; empty for a value outside the enumeration.
template <LabelledSettingsEnum E>
constexpr std::string_view label(E e) noexcept {
    // The index is the underlying value, the same bound check as in variant_name.
    const auto i = static_cast<std::size_t>(e);
    return i < variant_count<E> ? EnumTraits<E>::labels[i] : std::string_view{};
}

// The cell block in source pixels and the per-cell sample grid. Custom carries its four bytes;
// the other variants keep them at zero.
struct ScanResolution {
    // A default-constructed ScanResolution is the 8x16 block with 4x4 sampling.
    ScanResolutionKind kind = ScanResolutionKind::Block8x16Sample4x4;
    uint8_t block_w = 0;
    uint8_t block_h = 0;
    uint8_t sample_w = 0;
    uint8_t sample_h = 0;

    // Only the kind is set; the four bytes stay zero.
    static constexpr ScanResolution of(ScanResolutionKind k) noexcept { return ScanResolution{k}; }
    // Any bytes are stored unchecked, zero included.
    static constexpr ScanResolution custom(uint8_t bw, uint8_t bh, uint8_t sw, uint8_t sh) noexcept {
        return ScanResolution{ScanResolutionKind::Custom, bw, bh, sw, sh};
    }

    // Declared const here and defined as inline constexpr after the struct, because the type is
    // still incomplete inside its own definition.
    static const ScanResolution Block4x8Sample2x2;
    static const ScanResolution Block8x16Sample4x4;
    static const ScanResolution Block16x32Sample8x8;
    static const ScanResolution Block8x8Sample4x4;
    static const ScanResolution AdaptiveMixed;

    // Only Custom reads the four bytes.
    bool is_custom() const noexcept { return kind == ScanResolutionKind::Custom; }

    // (width, height) in pixels; Custom gives its stored bytes unchanged, 0 included.
    std::pair<std::size_t, std::size_t> block_size() const noexcept;
    // (across, down); AdaptiveMixed reports its 4x4 grid.
    std::pair<std::size_t, std::size_t> sample_grid() const noexcept;
    // Custom is formatted from its bytes; a value outside the enumeration gives an empty string.
    std::string label() const;

    // Variants must match; the bytes count only for Custom.
    friend constexpr bool operator==(const ScanResolution& a, const ScanResolution& b) noexcept {
        // Fixed variants compare equal whatever their bytes, so a fixed kind built with stray
        // nonzero bytes still equals the named constant.
        if (a.kind != b.kind) return false;
        if (a.kind != ScanResolutionKind::Custom) return true;
        return a.block_w == b.block_w && a.block_h == b.block_h && a.sample_w == b.sample_w &&
               a.sample_h == b.sample_h;
    }
};

// Each constant sets only the kind, so its four bytes are zero.
inline constexpr ScanResolution ScanResolution::Block4x8Sample2x2{ScanResolutionKind::Block4x8Sample2x2};
inline constexpr ScanResolution ScanResolution::Block8x16Sample4x4{ScanResolutionKind::Block8x16Sample4x4};
inline constexpr ScanResolution ScanResolution::Block16x32Sample8x8{ScanResolutionKind::Block16x32Sample8x8};
inline constexpr ScanResolution ScanResolution::Block8x8Sample4x4{ScanResolutionKind::Block8x8Sample4x4};
inline constexpr ScanResolution ScanResolution::AdaptiveMixed{ScanResolutionKind::AdaptiveMixed};

// This lets code call label(x) on a ScanResolution the same way it does on a labelled enumeration.
inline std::string label(const ScanResolution& r) { return r.label(); }

}  // namespace tazu
