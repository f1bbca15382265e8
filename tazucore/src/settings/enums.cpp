/*
 * Checks at compile time how many variants each settings enumeration has, and implements the size
 * and label lookups of ScanResolution. The fixed variants read their block and sample sizes from
 * FIXED_SCANS, indexed by the enum's numeric value; Custom returns the four bytes it stores.
 */
#include "settings/enums.hpp"

namespace tazu {

// If a variant is added to or removed from any list in the header, compilation stops here until
// the matching count is updated.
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

namespace {

// Block and sample sizes of the fixed variants, in declaration order (Custom carries its own).
struct FixedScan {
    uint8_t block_w, block_h, sample_w, sample_h;
};
// Rows are looked up by the enum's numeric value, so they must follow the declaration order of the
// first five variants.
constexpr std::array<FixedScan, 5> FIXED_SCANS{{
    {4, 8, 2, 2},    // Block4x8Sample2x2
    {8, 16, 4, 4},   // Block8x16Sample4x4
    {16, 32, 8, 8},  // Block16x32Sample8x8
    {8, 8, 4, 4},    // Block8x8Sample4x4
    {8, 16, 4, 4},   // AdaptiveMixed: its 2x2 first pass is the samplers' business
}};
// Custom is the one variant without a row.
static_assert(FIXED_SCANS.size() + 1 == variant_count<ScanResolutionKind>);

// The stored bytes for Custom; the table row otherwise (the default row for a value out of range).
FixedScan dims_of(const ScanResolution& r) noexcept {
    if (r.kind == ScanResolutionKind::Custom) return {r.block_w, r.block_h, r.sample_w, r.sample_h};
    const auto i = static_cast<std::size_t>(r.kind);
    // A value outside the enumeration, reachable only by a cast, falls back to row 1 (8x16 block,
    // 4x4 samples), which is the same as the struct's default kind.
    return i < FIXED_SCANS.size() ? FIXED_SCANS[i] : FIXED_SCANS[1];
}

}  // namespace

std::pair<std::size_t, std::size_t> ScanResolution::block_size() const noexcept {
    const FixedScan d = dims_of(*this);
    return {d.block_w, d.block_h};
}

std::pair<std::size_t, std::size_t> ScanResolution::sample_grid() const noexcept {
    const FixedScan d = dims_of(*this);
    return {d.sample_w, d.sample_h};
}

std::string ScanResolution::label() const {
    if (kind == ScanResolutionKind::Custom) {
        // For example, custom(6, 12, 3, 3) gives "Custom 6x12 / 3x3". std::to_string promotes the
        // uint8_t to an integer, so digits are printed rather than characters.
        return "Custom " + std::to_string(block_w) + "x" + std::to_string(block_h) + " / " +
               std::to_string(sample_w) + "x" + std::to_string(sample_h);
    }
    const auto i = static_cast<std::size_t>(kind);
    // The table label is read directly here, because ScanResolutionKind has has_labels false and
    // label() rejects it. Out-of-range values give an empty string.
    return i < variant_count<ScanResolutionKind> ? std::string(EnumTraits<ScanResolutionKind>::labels[i])
                                                 : std::string();
}

}  // namespace tazu
