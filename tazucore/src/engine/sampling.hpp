// Per-cell sampling: the sampling methods that reduce one cell to a short list of colours, their
// mapping to palette indices and the adaptive 2x2 -> 4x4 scan resolution.
//
// Samplers append to a caller-owned list so the cell loops can reuse one buffer per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/color.hpp"
#include "engine/geometry.hpp"
#include "engine/scripted_sampler.hpp"
#include "settings/records.hpp"

namespace tazu {

// Nearest-entry answers of one prepared palette by packed colour, for every thread at once. A
// fixed open-addressed table: once a colour's few slots are taken, its answer is simply worked
// out again. An answer depends on the packed colour alone, so which thread stored it first never
// changes a result.
class AnswerMemo {
public:
    AnswerMemo();
    ~AnswerMemo();
    AnswerMemo(const AnswerMemo&) = delete;
    AnswerMemo& operator=(const AnswerMemo&) = delete;

    bool recall(PackedColor colour, std::size_t& index) const noexcept;
    void remember(PackedColor colour, std::size_t index) const noexcept;

    static constexpr std::size_t SLOTS = std::size_t(1) << 19;  // 4 MiB
    static constexpr std::size_t PROBES = 8;

private:
    uint64_t* slots_ = nullptr;  // 0 empty, else bit 63 | colour << 32 | index
};

// Whether a palette's searches are worth remembering: the 256-colour palette, or any metric
// beyond the plain RGB distances, unless its searches go through blocks of colour space.
bool palette_answers_worth_keeping(const PreparedPalette& palette) noexcept;

// The palette of one conversion as the cells search it. Expensive searches are also remembered
// in an answer memo shared by every thread of the conversion, so no colour is searched twice: the
// memo handed in (the driver keeps one per recent palette, for the next conversions too), or one
// of its own.
class CellPalette {
public:
    explicit CellPalette(const PreparedPalette& palette, std::shared_ptr<const AnswerMemo> kept = nullptr);
    CellPalette(const CellPalette&) = delete;
    CellPalette& operator=(const CellPalette&) = delete;

    std::size_t nearest(const Rgbf& sample) const noexcept {
        if (!memo_) return palette_.nearest(sample);
        return remembered_nearest(pack_unit_rgb(sample) & 0xFFFFFFu);
    }
    const std::vector<PaletteEntry>& entries() const noexcept { return palette_.entries(); }
    std::size_t size() const noexcept { return palette_.size(); }
    const PreparedPalette& prepared() const noexcept { return palette_; }

private:
    std::size_t remembered_nearest(PackedColor key) const noexcept;
    const PreparedPalette& palette_;
    std::shared_ptr<const AnswerMemo> memo_;
};

// What every sampler of one cell reads.
struct CellSource {
    std::size_t col = 0, row = 0, cols = 0, rows = 0;
    std::size_t width = 0, height = 0;
    std::span<const uint8_t> rgba;
    const RgbaSums* sums = nullptr;
};

// Average: the subregion means of the kept grid positions, pulled toward `target`, distorted.
void sample_cell_rgbs(const CellSource& src, const Rgbf& target, const ConversionSettings& settings,
                      std::size_t sw, std::size_t sh, std::vector<Rgbf>& out);
void sample_cell_rgbs_stratified_jitter(const CellSource& src, const Rgbf& target,
                                        const ConversionSettings& settings, std::size_t sw, std::size_t sh,
                                        std::vector<Rgbf>& out);
void sample_cell_rgbs_guided_sobel(const CellSource& src, const Rgbf& target, const ConversionSettings& settings,
                                   std::size_t sw, std::size_t sh, std::vector<Rgbf>& out);
void sample_cell_rgbs_guided_xdog(const CellSource& src, const Rgbf& target, const ConversionSettings& settings,
                                  std::size_t sw, std::size_t sh, std::vector<Rgbf>& out);
void sample_cell_rgbs_multi_scale(const CellSource& src, const Rgbf& target, const ConversionSettings& settings,
                                  std::size_t sw, std::size_t sh, std::vector<Rgbf>& out);

// The samples of the settings' char_detection_method; `reference` is the caller's pull colour
// (the renderers pass the cell mean). `sampler` may be null.
void sample_cell_with_method(const CellSource& src, const Rgbf& reference, const CellPalette& palette,
                             const ConversionSettings& settings, std::size_t sw, std::size_t sh,
                             ScriptedCellSampler* sampler, std::vector<Rgbf>& out);
std::vector<Rgbf> sample_cell_with_method(const CellSource& src, const Rgbf& reference,
                                          const CellPalette& palette, const ConversionSettings& settings,
                                          std::size_t sw, std::size_t sh, ScriptedCellSampler* sampler);

void map_samples_to_indices(std::span<const Rgbf> samples, const CellPalette& palette,
                            std::vector<std::size_t>& out);

// Mode 3's checkerboard samples (full pixels with a script), as palette indices.
void sample_cell_palette_indices_sparse(const CellSource& src, const Rgbf& reference,
                                        const CellPalette& palette, const ConversionSettings& settings,
                                        std::size_t sw, std::size_t sh, ScriptedCellSampler* sampler,
                                        std::vector<std::size_t>& out);
void sample_cell_palette_indices(const CellSource& src, const Rgbf& reference, const CellPalette& palette,
                                 const ConversionSettings& settings, std::size_t sw, std::size_t sh,
                                 ScriptedCellSampler* sampler, std::vector<std::size_t>& out);

struct ScanGrid {
    std::size_t sw = 0;
    std::size_t sh = 0;
};
// Nominal grid size; with interlacing `out` holds fewer entries than sw * sh.
ScanGrid sample_cell_indices_for_scan(const CellSource& src, const Rgbf& reference, const CellPalette& palette,
                                      const ConversionSettings& settings, ScriptedCellSampler* sampler,
                                      std::vector<std::size_t>& out);

float adjusted_geometry_tolerance(float halfblock_curve_bias, float geometry_tolerance) noexcept;
bool adaptive_sampling_should_refine(std::span<const Rgbf> samples, std::span<const std::size_t> indices,
                                     float tolerance, float pattern_bias, float edge_halfblock_bias);

}  // namespace tazu
