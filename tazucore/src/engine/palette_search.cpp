#include "engine/palette_search.hpp"

#include <algorithm>
#include <cmath>

namespace tazu {

namespace {
constexpr float kPow25_7 = 6103515625.0f;  // 25^7

inline float sq(float x) { return x * x; }

inline float pow7(float x) {
    const float x2 = x * x, x3 = x2 * x;
    return x3 * x3 * x;
}
}  // namespace

float ciede2000_lightness_sq(float L1, float L2) noexcept {
    const float l50 = sq((L1 + L2) / 2.0f - 50.0f);
    const float SL = 1.0f + 0.015f * l50 / std::sqrt(20.0f + l50);
    return sq((L2 - L1) / SL);
}

// The rest of the square is x^2 + y^2 + R_T x y with x = dC'/S_C and y = dH'/S_H.
// - |R_T| = |sin 2dθ| R_C <= 0.866 R_C and |xy| <= (x^2 + y^2)/2, so the form is at least
//   (1 - 0.433 R_C)(x^2 + y^2). When both hues lie inside (0°, 180°) with a margin that
//   float hue angles cannot cross (and both chromas are far from 0), their mean is over 95°
//   from 275°, dθ < 2e-5° and the factor exceeds 0.999.
// - dC'^2 + dH'^2 is the squared distance E2 of the two (a', b) points, and S_H <= S_C since
//   T < 1.58 for every hue; so x^2 + y^2 >= E2 / S_C^2, and also
//   >= dC'^2 / S_C^2 + dH'^2 / (1 + 0.015 * 1.58 * C'bar)^2 with dH'^2 = E2 - dC'^2, which is
//   also >= cross^2 / (C1' C2'). Both forms of dH'^2 lose digits to cancellation near equal
//   chromas or hues; the slack subtracted is five times the worst float error.
float ciede2000_chroma_bound(float a1, float b1, float C1, float a2, float b2, float C2) noexcept {
    const float Cbar = (C1 + C2) / 2.0f;
    const float Cbar7 = pow7(Cbar);
    const float G = 0.5f * (1.0f - std::sqrt(Cbar7 / (Cbar7 + kPow25_7)));
    const float a1p = (1.0f + G) * a1, a2p = (1.0f + G) * a2;
    const float C1p = std::sqrt(a1p * a1p + b1 * b1), C2p = std::sqrt(a2p * a2p + b2 * b2);
    const float Cbarp = (C1p + C2p) / 2.0f;
    const float Cbarp7 = pow7(Cbarp);
    const float RC = 2.0f * std::sqrt(Cbarp7 / (Cbarp7 + kPow25_7));
    const float SC = 1.0f + 0.045f * Cbarp;
    const float SH = 1.0f + 0.015f * 1.58f * Cbarp;
    const float dCp = C2p - C1p;
    const float E2 = sq(a1p - a2p) + sq(b1 - b2);
    const float prod = C1p * C2p;
    const float cross = a1p * b2 - a2p * b1;
    const float dH2 = std::max(E2 - dCp * dCp, prod > 0.0f ? cross * cross / prod : 0.0f) - 1e-5f * sq(C1p + C2p);
    const float plane = std::max(E2 / sq(SC), sq(dCp) / sq(SC) + std::max(dH2, 0.0f) / sq(SH));
    const bool warm = b1 > 1e-3f * (std::fabs(a1p) + 1.0f) && b2 > 1e-3f * (std::fabs(a2p) + 1.0f);
    return (warm ? 0.999f : 1.0f - 0.434f * RC) * plane;
}

}  // namespace tazu
