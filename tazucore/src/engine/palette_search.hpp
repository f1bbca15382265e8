// Lower bounds of the CIEDE2000 square that let the prepared palette search skip entries
// without changing its answer. Inputs are Lab triples and their chromas as the metric
// features hold them (sample first, candidate second).
#pragma once

#include <cmath>

namespace tazu {

// S_L of the mean lightness; the full formula and the bounds share it, so they agree exactly.
inline float ciede2000_sl(float Lbar) noexcept {
    const float l50 = (Lbar - 50.0f) * (Lbar - 50.0f);
    return 1.0f + 0.015f * l50 / std::sqrt(20.0f + l50);
}

// The lightness term (dL'/S_L)^2, in the operations of the full formula.
float ciede2000_lightness_sq(float L1, float L2) noexcept;

// A lower bound of the chroma and hue part of the square, computed without trigonometry.
float ciede2000_chroma_bound(float a1, float b1, float C1, float a2, float b2, float C2) noexcept;

// Cheaper, weaker pieces for a first screen, free of roots:
// S_L <= 1 + 0.015 |Lbar - 50|, since u / sqrt(20 + u) <= sqrt(u) for u = (Lbar - 50)^2.
inline float ciede2000_sl_ceiling(float L1, float L2) noexcept {
    return 1.0f + 0.015f * std::fabs((L1 + L2) / 2.0f - 50.0f);
}
// S_C <= 1 + 0.045 (Cbar + 6.5): C'bar <= (1 + G) Cbar, and G Cbar peaks at 6.374 (Cbar near 16.6).
inline float ciede2000_sc_ceiling(float C1, float C2) noexcept {
    return 1.0f + 0.045f * ((C1 + C2) / 2.0f + 6.5f);
}
// A hue safely inside (0°, 180°) whatever G does to a (|a'| <= 1.5 |a|), with chroma far from 0.
inline bool ciede2000_warm(float a, float b) noexcept { return b > 1e-3f * (1.5f * std::fabs(a) + 1.0f); }
// With the two above, the chroma and hue part is at least this factor times
// (da^2 + db^2) / S_C ceiling^2 (see ciede2000_chroma_bound for the factors).
inline float ciede2000_plane_factor(bool both_warm) noexcept { return both_warm ? 0.999f : 0.132f; }

// The least bound that rules a candidate out against the best distance so far (for the ΔE94
// bounds too): the float distance can fall below its exact value, for CIEDE2000 mostly through
// the hue angles (at most ~3e-4 in dH' at full chroma, a few 1e-3 in the square), so the bound
// must beat the best by 1% and 0.01.
inline float pruning_threshold(float best) noexcept { return (best + 0.01f) / 0.99f; }

}  // namespace tazu
