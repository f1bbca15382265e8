#include "settings/enums.hpp"

namespace tazu {

static_assert(variant_count<AnsiConversionMode> == 6);
static_assert(variant_count<ScanResolutionKind> == 6);
static_assert(variant_count<CharDetectionMethod> == 19);
static_assert(variant_count<ColorMetric> == 34);
static_assert(variant_count<FgBgSelectionMethod> == 4);
static_assert(variant_count<EdgeMode> == 4);
static_assert(variant_count<ArtisticMode> == 5);
static_assert(variant_count<InterlaceSampling> == 4);
static_assert(variant_count<HighIntensityPolicy> == 2);
static_assert(variant_count<ShadingDirection> == 3);
static_assert(variant_count<ChannelSource> == 3);
static_assert(variant_count<PreRenderColorSpace> == 7);
static_assert(variant_count<QuantizationMethod> == 4);
static_assert(variant_count<QuantizationDither> == 16);
static_assert(variant_count<MorphologyMode> == 5);
static_assert(variant_count<ColorLookPreset> == 23);
static_assert(variant_count<RowColDropMode> == 4);
static_assert(variant_count<RowColUpscale> == 2);
static_assert(variant_count<SelectionDownsampleMode> == 4);
static_assert(variant_count<OutputColorSpace> == 4);

std::pair<std::size_t, std::size_t> ScanResolution::block_size() const noexcept {
    switch (kind) {
        case ScanResolutionKind::Block4x8Sample2x2: return {4, 8};
        case ScanResolutionKind::Block8x16Sample4x4: return {8, 16};
        case ScanResolutionKind::Block16x32Sample8x8: return {16, 32};
        case ScanResolutionKind::Block8x8Sample4x4: return {8, 8};
        case ScanResolutionKind::AdaptiveMixed: return {8, 16};
        case ScanResolutionKind::Custom: return {block_w, block_h};
    }
    return {8, 16};  // unreachable for a valid kind
}

std::pair<std::size_t, std::size_t> ScanResolution::sample_grid() const noexcept {
    switch (kind) {
        case ScanResolutionKind::Block4x8Sample2x2: return {2, 2};
        case ScanResolutionKind::Block8x16Sample4x4: return {4, 4};
        case ScanResolutionKind::Block16x32Sample8x8: return {8, 8};
        case ScanResolutionKind::Block8x8Sample4x4: return {4, 4};
        case ScanResolutionKind::AdaptiveMixed: return {4, 4};
        case ScanResolutionKind::Custom: return {sample_w, sample_h};
    }
    return {4, 4};
}

std::string ScanResolution::label() const {
    if (kind == ScanResolutionKind::Custom) {
        return "Custom " + std::to_string(block_w) + "x" + std::to_string(block_h) + " / " +
               std::to_string(sample_w) + "x" + std::to_string(sample_h);
    }
    const auto i = static_cast<std::size_t>(kind);
    return i < variant_count<ScanResolutionKind> ? std::string(EnumTraits<ScanResolutionKind>::labels[i])
                                                 : std::string();
}

}  // namespace tazu
