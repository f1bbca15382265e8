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
    return sq((L2 - L1) / ciede2000_sl((L1 + L2) / 2.0f));
}

// The rest of the square is x^2 + y^2 + R_T x y with x = dC'/S_C and y = dH'/S_H.
// - R_T = -sin(2dθ) R_C with 0 < dθ <= 30°, so R_T <= 0 and |R_T| <= 0.866 R_C: the term
//   only subtracts when x and y share a sign. dH' has the sign of the hue difference, which is
//   the sign of the cross product of the two (a', b) points; when that and dC' are clearly of
//   opposite signs the term is >= 0. When both hues lie inside (0°, 180°) with a margin that
//   float hue angles cannot cross (and both chromas are far from 0), their mean is over 95°
//   from 275°, dθ < 2e-5° and |R_T| < 1e-5.
// - With r bounding |R_T| where it subtracts, x^2 + y^2 - r|x|y is convex in y with its
//   minimum at y = r|x|/2, which gives the bound from a lower bound of |y|; it is also at
//   least (1 - r/2)(x^2 + y^2).
// - dC'^2 + dH'^2 is the squared distance E2 of the two (a', b) points, and S_H <= S_C since
//   T < 1.58 for every hue; so x^2 + y^2 >= E2 / S_C^2, and |y| >= |dH'| / (1 + 0.015 * 1.58 *
//   C'bar) with dH'^2 = E2 - dC'^2, which is also >= cross^2 / (C1' C2'). Both forms of dH'^2
//   lose digits to cancellation near equal chromas or hues; the slack subtracted is five times
//   the worst float error.
float ciede2000_chroma_bound(float a1, float b1, float C1, float a2, float b2, float C2) noexcept {
    const float Cbar = (C1 + C2) / 2.0f;
    const float Cbar7 = pow7(Cbar);
    const float G = 0.5f * (1.0f - std::sqrt(Cbar7 / (Cbar7 + kPow25_7)));
    const float a1p = (1.0f + G) * a1, a2p = (1.0f + G) * a2;
    const float C1p = std::sqrt(a1p * a1p + b1 * b1), C2p = std::sqrt(a2p * a2p + b2 * b2);
    const float Cbarp = (C1p + C2p) / 2.0f;
    const float SC = 1.0f + 0.045f * Cbarp;
    const float SH = 1.0f + 0.015f * 1.58f * Cbarp;
    const float dCp = C2p - C1p;
    const float E2 = sq(a1p - a2p) + sq(b1 - b2);
    const float prod = C1p * C2p;
    const float cross = a1p * b2 - a2p * b1;
    const float dH2 = std::max(E2 - dCp * dCp, prod > 0.0f ? cross * cross / prod : 0.0f) - 1e-5f * sq(C1p + C2p);

    float r;
    if (dCp * cross < 0.0f && std::fabs(cross) > 1e-3f * prod && std::fabs(dCp) > 1e-5f * (C1p + C2p)) {
        r = 0.0f;
    } else if (b1 > 1e-3f * (std::fabs(a1p) + 1.0f) && b2 > 1e-3f * (std::fabs(a2p) + 1.0f)) {
        r = 1e-5f;
    } else {
        const float Cbarp7 = pow7(Cbarp);
        r = 0.867f * 2.0f * std::sqrt(Cbarp7 / (Cbarp7 + kPow25_7));
    }
    const float x = std::fabs(dCp) / SC;
    const float y = std::sqrt(std::max(dH2, 0.0f)) / SH;
    const float form = y >= 0.5f * r * x ? x * x + y * y - r * x * y : x * x * (1.0f - 0.25f * r * r);
    return std::max(form, (1.0f - 0.5f * r) * E2 / sq(SC));
}

}  // namespace tazu
