/*
 * Converts packed 8-bit RGB into XYZ, Lab, Luv, Oklab, Okhsv, YCbCr and HSV, and defines colour
 * differences behind metric codes 0..33. metric_features converts a colour once for a metric, and
 * metric_distance compares two such feature sets. Nearest-palette search has a plain scan and
 * PreparedPalette, which stores entry features and picks a search per metric: per-block candidate
 * lists for RGB-distance metrics, outward walks by lightness or green with bounds, or a linear
 * scan behind a per-thread memo. A global switch selects corrected or legacy colour math; a
 * prepared palette records it and scans plainly if it changes. Matrices to P3 and ACES spaces come
 * from chromaticities.
 */
#include "engine/color.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "engine/palette_search.hpp"
#include "settings/num.hpp"

namespace tazu {

// This is the global colour-math switch, true at start. The functions here test
// colorspace_corrected() to choose between corrected and legacy conversions.
std::atomic<bool> COLORSPACE_CORRECTED{true};

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kDegToRad = kPi / 180.0f;
constexpr float kRadToDeg = 180.0f / kPi;
constexpr float kEps23 = 1.0f / 8388608.0f;  // 2^-23

inline float ch(uint8_t v) { return static_cast<float>(v); }

// ---- Matrices derived in double from chromaticities ----------------------------------

using Mat3d = std::array<double, 9>;
using Vec3d = std::array<double, 3>;

// Row-major 3x3 product: element (i, j) is row i of a times column j of b.
Mat3d mul(const Mat3d& a, const Mat3d& b) {
    Mat3d r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i * 3 + j] = a[i * 3 + 0] * b[0 * 3 + j] + a[i * 3 + 1] * b[1 * 3 + j] + a[i * 3 + 2] * b[2 * 3 + j];
    return r;
}

Vec3d mul(const Mat3d& m, const Vec3d& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// A, B and C are the first-row cofactors; they give both the determinant and the first column of
// the inverse, and every entry is divided by the determinant.
Mat3d inverse(const Mat3d& m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
    const double det = a * A + b * B + c * C;
    return {A / det, -(b * i - c * h) / det, (b * f - c * e) / det,
            B / det, (a * i - c * g) / det,  -(a * f - c * d) / det,
            C / det, -(a * h - b * g) / det, (a * e - b * d) / det};
}

struct Chromaticity {
    double x, y;
};

// XYZ of a chromaticity at luminance Y = 1, on the 0..100 scale.
Vec3d white_xyz100(Chromaticity w) {
    const double Y = 1.0;
    return {w.x * Y / w.y * 100.0, Y * 100.0, (1.0 - w.x - w.y) * Y / w.y * 100.0};
}

// RGB-to-XYZ (white Y = 1) from three primaries and a white.
Mat3d rgb_to_xyz_from_primaries(Chromaticity r, Chromaticity g, Chromaticity b, Chromaticity w) {
    // A primary's XYZ at Y = 1 comes from its chromaticity.
    auto col = [](Chromaticity p) { return Vec3d{p.x / p.y, 1.0, (1.0 - p.x - p.y) / p.y}; };
    const Vec3d cr = col(r), cg = col(g), cb = col(b);
    const Mat3d P{cr[0], cg[0], cb[0], cr[1], cg[1], cb[1], cr[2], cg[2], cb[2]};
    // The scales s solve for how much of each primary sums to the white, so RGB (1, 1, 1) maps to
    // the white's XYZ at Y = 1.
    const Vec3d s = mul(inverse(P), col(w));
    return {P[0] * s[0], P[1] * s[1], P[2] * s[2], P[3] * s[0], P[4] * s[1],
            P[5] * s[2], P[6] * s[0], P[7] * s[1], P[8] * s[2]};
}

// CAT02 von Kries adaptation (full scaling) between two XYZ whites.
Mat3d cat02(const Vec3d& src, const Vec3d& dst) {
    // The whites are compared as exact doubles. Equal whites skip the matrix algebra, so the sRGB
    // path keeps the plain primary matrix with no rounding from an adaptation.
    if (src == dst) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const Mat3d M{0.7328, 0.4296, -0.1624, -0.7036, 1.6975, 0.0061, 0.0030, 0.0136, 0.9834};
    const Vec3d ls = mul(M, src), ld = mul(M, dst);
    const Mat3d D{ld[0] / ls[0], 0, 0, 0, ld[1] / ls[1], 0, 0, 0, ld[2] / ls[2]};
    // M^-1 D M converts XYZ seen under the source white into XYZ under the destination white by
    // scaling cone responses.
    return mul(inverse(M), mul(D, M));
}

Mat3f to_float(const Mat3d& m) {
    Mat3f r{};
    for (int k = 0; k < 9; ++k) r[k] = static_cast<float>(m[k]);
    return r;
}

constexpr Chromaticity kD65{0.3127, 0.3290};
constexpr Chromaticity kAcesWhite{0.32168, 0.33767};
constexpr Chromaticity kSrgbR{0.64, 0.33}, kSrgbG{0.30, 0.60}, kSrgbB{0.15, 0.06};

const Mat3d& srgb_to_xyz_d() {
    // This is a function-local static, built once on first call; the language makes that first
    // initialisation thread-safe.
    static const Mat3d m = rgb_to_xyz_from_primaries(kSrgbR, kSrgbG, kSrgbB, kD65);
    return m;
}

// The chain is linear sRGB to XYZ under D65, then adapted to the target white, then into target
// RGB. For a target that uses the D65 white, the adaptation is the identity.
Mat3f linear_srgb_to_target(Chromaticity r, Chromaticity g, Chromaticity b, Chromaticity w) {
    const Mat3d target = inverse(rgb_to_xyz_from_primaries(r, g, b, w));
    const Mat3d adapt = cat02(white_xyz100(kD65), white_xyz100(w));
    return to_float(mul(target, mul(adapt, srgb_to_xyz_d())));
}

// ---- Oklab and Okhsv --------------------------------------------------------------------
// Constants from Björn Ottosson, "A perceptual color space for image processing" (2020) and
// "Two new color spaces for color picking - Okhsv and Okhsl" (2021), bottosson.github.io.

Vec3f linear_to_oklab(float r, float g, float b) {
    const float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
    const float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
    const float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
    // std::cbrt keeps the sign, so out-of-gamut input with negative cone responses still gives
    // finite Oklab values.
    const float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
    return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
            1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
            0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

Vec3f oklab_to_linear(float L, float a, float b) {
    const float l_ = L + 0.3963377774f * a + 0.2158037573f * b;
    const float m_ = L - 0.1055613458f * a - 0.0638541728f * b;
    const float s_ = L - 0.0894841775f * a - 1.2914855480f * b;
    const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    return {4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
            -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
            -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s};
}

// Maximum saturation C/L inside sRGB for a normalised hue (a, b): polynomial, one Halley step.
float compute_max_saturation(float a, float b) {
    float k0, k1, k2, k3, k4, wl, wm, ws;
    // The test picks which linear channel (red, green or blue) reaches zero first at the gamut
    // edge for this hue. wl, wm and ws are that channel's row of oklab_to_linear.
    if (-1.88170328f * a - 0.80936493f * b > 1) {
        k0 = 1.19086277f; k1 = 1.76576728f; k2 = 0.59662641f; k3 = 0.75515197f; k4 = 0.56771245f;
        wl = 4.0767416621f; wm = -3.3077115913f; ws = 0.2309699292f;
    } else if (1.81444104f * a - 1.19445276f * b > 1) {
        k0 = 0.73956515f; k1 = -0.45954404f; k2 = 0.08285427f; k3 = 0.12541070f; k4 = 0.14503204f;
        wl = -1.2684380046f; wm = 2.6097574011f; ws = -0.3413193965f;
    } else {
        k0 = 1.35733652f; k1 = -0.00915799f; k2 = -1.15130210f; k3 = -0.50559606f; k4 = 0.00692167f;
        wl = -0.0041960863f; wm = -0.7034186147f; ws = 1.7076147010f;
    }
    // A polynomial in the hue gives the starting saturation, which one correction step then
    // refines.
    float S = k0 + k1 * a + k2 * b + k3 * a * a + k4 * a * b;
    const float k_l = 0.3963377774f * a + 0.2158037573f * b;
    const float k_m = -0.1055613458f * a - 0.0638541728f * b;
    const float k_s = -0.0894841775f * a - 1.2914855480f * b;
    const float l_ = 1.f + S * k_l, m_ = 1.f + S * k_m, s_ = 1.f + S * k_s;
    const float l = l_ * l_ * l_, m = m_ * m_ * m_, s = s_ * s_ * s_;
    const float l_dS = 3.f * k_l * l_ * l_, m_dS = 3.f * k_m * m_ * m_, s_dS = 3.f * k_s * s_ * s_;
    const float l_dS2 = 6.f * k_l * k_l * l_, m_dS2 = 6.f * k_m * k_m * m_, s_dS2 = 6.f * k_s * k_s * s_;
    // f is the chosen linear channel at L = 1 and C = S, and f1 and f2 are its first and second
    // derivatives in S.
    const float f = wl * l + wm * m + ws * s;
    const float f1 = wl * l_dS + wm * m_dS + ws * s_dS;
    const float f2 = wl * l_dS2 + wm * m_dS2 + ws * s_dS2;
    // This is a Halley step on f(S) = 0: S - f f1 / (f1^2 - f f2 / 2).
    S = S - f * f1 / (f1 * f1 - 0.5f * f * f2);
    return S;
}

struct LC {
    float L, C;
};

LC find_cusp(float a, float b) {
    const float S_cusp = compute_max_saturation(a, b);
    const Vec3f rgb = oklab_to_linear(1.f, S_cusp * a, S_cusp * b);
    // Linear values scale with L^3, so dividing by the largest channel and taking the cube root
    // sets the cusp where that channel reaches exactly 1.
    const float L_cusp = std::cbrt(1.f / std::fmax(std::fmax(rgb[0], rgb[1]), rgb[2]));
    return {L_cusp, L_cusp * S_cusp};
}

float toe(float x) {
    constexpr float k1 = 0.206f, k2 = 0.03f, k3 = (1.f + k1) / (1.f + k2);
    // Remaps Oklab lightness; toe(0) is 0 and toe(1) is 1 up to rounding, and toe_inv below undoes
    // it.
    return 0.5f * (k3 * x - k1 + std::sqrt((k3 * x - k1) * (k3 * x - k1) + 4 * k2 * k3 * x));
}

float toe_inv(float x) {
    constexpr float k1 = 0.206f, k2 = 0.03f, k3 = (1.f + k1) / (1.f + k2);
    return (x * x + k1 * x) / (k3 * (x + k2));
}

// ---- Helpers of the metric switch ---------------------------------------------------------

float delta_e2000_core(const Vec3f& lab1, float C1, const Vec3f& lab2, float C2, bool corrected);

inline float sq(float x) { return x * x; }

inline float sum_sq_diff(const Vec3f& a, const Vec3f& b) {
    return sq(a[0] - b[0]) + sq(a[1] - b[1]) + sq(a[2] - b[2]);
}

// Circular hue difference in turns, folded to 0..0.5.
inline float hue_turn_diff(float a, float b) {
    float dh = std::fabs(a - b);
    // For hues 0.9 and 0.1 the raw gap is 0.8, which folds to 0.2.
    if (dh > 0.5f) dh = 1.0f - dh;
    return dh;
}

float redmean(PackedColor s, PackedColor c) {
    const float rs = ch(red_of(s)), rc = ch(red_of(c));
    const float rbar = (rs + rc) / 2.0f;
    const float dr = rs - rc, dg = ch(green_of(s)) - ch(green_of(c)), db = ch(blue_of(s)) - ch(blue_of(c));
    // The red and blue weights follow the mean red. A mean of 0 gives weights 2, 4 and about 3; a
    // mean of 255 gives about 3, 4 and 2.
    return (2.0f + rbar / 256.0f) * dr * dr + 4.0f * dg * dg + (2.0f + (255.0f - rbar) / 256.0f) * db * db;
}

float cmc_lc(const Vec3f& lab1, const Vec3f& lab2) {
    const float L1 = lab1[0];
    // There is no hue term, and SL and SC come from the first colour alone, so swapping the
    // arguments can change the result.
    const float SL = L1 < 16.0f ? 1.022f : 2.0f * 0.040975f * std::pow(L1, 0.545f) / (0.016f + L1);
    const float C1 = std::sqrt(lab1[1] * lab1[1] + lab1[2] * lab1[2]);
    const float C2 = std::sqrt(lab2[1] * lab2[1] + lab2[2] * lab2[2]);
    const float SC = 0.0638f * C1 / (1.0f + 0.013f * C1) + 0.638f;
    return std::sqrt(sq((L1 - lab2[0]) / SL) + sq((C1 - C2) / SC));
}

float saturation_weighted(const MetricFeatures& s, const MetricFeatures& c) {
    // The hue and saturation gaps are scaled to 0..255. The weight w runs from 1 to 2 with the
    // mean saturation, so hue counts more between saturated colours; two fully saturated colours
    // give w 2.
    const float dh = hue_turn_diff(s.hsv[0], c.hsv[0]) * 255.0f;
    const float ds = std::fabs(s.hsv[1] - c.hsv[1]) * 255.0f;
    const float w = (s.hsv[1] + c.hsv[1]) / 2.0f + 1.0f;
    return ds * ds * w + 2.0f * sq(s.luma - c.luma) + 0.5f * w * dh * dh;
}

float ansi_real(const MetricFeatures& s, const MetricFeatures& c) {
    PackedColor cand = c.rgb;
    const float ys = s.luma, yc = c.luma;
    // Only mid-luma samples darken the candidate, by a factor that grows with how much brighter
    // the sample is relative to the candidate's room below white. Sample luma 150 and candidate
    // luma 100 give t = 50/155, about 0.32.
    if (ys >= 20.0f && ys <= 235.0f) {
        // A white candidate makes the denominator 0 (or slightly negative in float); the
        // clamp absorbs the infinity and a NaN falls to the lower bound.
        float t = (ys - yc) / (255.0f - std::max(yc, 1.0f));
        if (!(t >= 0.1f)) t = 0.1f;
        if (t > 1.0f) t = 1.0f;
        // Each channel is scaled by 0.5 + 0.5t, which lies between 0.55 and 1; with t 0.1, channel
        // 200 becomes 90 + 20 = 110.
        auto darken = [t](uint8_t x) {
            const float xf = ch(x);
            return to_byte(0.5f * xf * (1.0f - t) + t * xf);
        };
        cand = pack_rgb(darken(red_of(cand)), darken(green_of(cand)), darken(blue_of(cand)));
    }
    return redmean(s.rgb, cand);
}

float ansi_dos(const MetricFeatures& s, const MetricFeatures& c) {
    const float base = sq(delta_e2000_core(s.space, s.chroma, c.space, c.chroma, colorspace_corrected()));
    const float ys = s.luma, yc = c.luma;
    // A flat penalty of 250 applies when one colour is dark and the other bright. With sample luma
    // 50 and candidate luma 180, u = 0.006*16900 + 250 = 351.4.
    const float P = ((ys < 70.0f && yc > 160.0f) || (ys > 200.0f && yc < 120.0f)) ? 250.0f : 0.0f;
    const float u = 0.006f * sq(ys - yc) + P;
    const float hs = s.hsv[0], ss = s.hsv[1], hc = c.hsv[0], sc = c.hsv[1];
    // Near-grey samples are pushed away from saturated candidates. When the sample is saturated,
    // hue gaps in degrees add 0.02 times their square, and a further 0.05 when the sample's hue
    // lies in 70..165 and the gap exceeds 0.12 turn.
    float D = (ss < 0.08f && sc > 0.3f) ? u + 200.0f * sq(sc - ss) : u;
    if (ss > 0.18f) {
        const float dh = hue_turn_diff(hs, hc);
        if (sc > 0.12f) D += 0.02f * sq(360.0f * dh);
        const float hdeg = hs * 360.0f;
        if (hdeg >= 70.0f && hdeg <= 165.0f && dh > 0.12f) D += 0.05f * sq(360.0f * dh);
    }
    return base + D;
}

int metric_code(ColorMetric m) {
    const int k = static_cast<int>(m);
    return (k < 0 || k > 33) ? 3 : k;  // out of range behaves as WeightedRgb
}

}  // namespace

// ---- Packed colours and small functions --------------------------------------------------

float luma(PackedColor c) noexcept {
    // Uses the BT.601 weights, which sum to 1, so the result stays on the 0..255 byte scale.
    return 0.299f * ch(red_of(c)) + 0.587f * ch(green_of(c)) + 0.114f * ch(blue_of(c));
}

float pixel_luma(const Rgbf& c) noexcept {
    const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
    // Clamped to 0..1, so float colours outside the unit cube still give a valid luma.
    return std::clamp(y, 0.0f, 1.0f);
}

float weighted_rgb_sq(PackedColor a, PackedColor b) noexcept {
    const float dr = ch(red_of(a)) - ch(red_of(b));
    const float dg = ch(green_of(a)) - ch(green_of(b));
    const float db = ch(blue_of(a)) - ch(blue_of(b));
    return 0.3f * dr * dr + 0.59f * dg * dg + 0.11f * db * db;
}

float rgb_sq(PackedColor a, PackedColor b) noexcept {
    const float dr = ch(red_of(a)) - ch(red_of(b));
    const float dg = ch(green_of(a)) - ch(green_of(b));
    const float db = ch(blue_of(a)) - ch(blue_of(b));
    return dr * dr + dg * dg + db * db;
}

float rgb_distance(const Rgbf& a, const Rgbf& b) noexcept {
    const float dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    // This is the root of the weighted square; weighted_rgb_sq above uses the same weights without
    // the root.
    return std::sqrt(0.3f * dr * dr + 0.59f * dg * dg + 0.11f * db * db);
}


// ---- Linearisation and XYZ ---------------------------------------------------------------

float srgb_decode(float x) noexcept {
    // Below 0.04045 the curve is linear. Above it, 0.5 decodes to (0.555/1.055)^2.4, about 0.214.
    return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
}

float srgb_u8_to_linear_legacy(uint8_t channel) noexcept {
    return srgb_decode(ch(channel) / 255.0f);
}

// The legacy XYZ uses a fixed matrix and the 0..1 scale; the corrected rgb_to_xyz returns 0..100.
Vec3f rgb_to_xyz_legacy(PackedColor c) noexcept {
    const float r = srgb_u8_to_linear_legacy(red_of(c));
    const float g = srgb_u8_to_linear_legacy(green_of(c));
    const float b = srgb_u8_to_linear_legacy(blue_of(c));
    return {0.4124564f * r + 0.3575761f * g + 0.1804375f * b,
            0.2126729f * r + 0.7151522f * g + 0.0721750f * b,
            0.0193339f * r + 0.1191920f * g + 0.9503041f * b};
}

const Mat3f& srgb_to_xyz_matrix() noexcept {
    // A · M with A the CAT02 adaptation from the sRGB white to the reference white; both
    // are the same chromaticity, so A is the identity.
    static const Mat3f m = to_float(mul(cat02(white_xyz100(kD65), white_xyz100(kD65)), srgb_to_xyz_d()));
    return m;
}

// About (95.05, 100, 108.91), the 0..100 XYZ of the D65 white that the Lab and Luv conversions
// divide by.
Vec3f srgb_ref_white() noexcept {
    static const Vec3f w = [] {
        const Vec3d d = white_xyz100(kD65);
        return Vec3f{static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
    }();
    return w;
}

Vec3f mat3_mul(const Mat3f& m, const Vec3f& v) noexcept {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

Vec3f rgb_to_xyz(PackedColor c) noexcept {
    // On the corrected path the matrix rows come from the primaries with white at Y = 1, so sRGB
    // white gives Y 100.
    if (!colorspace_corrected()) return rgb_to_xyz_legacy(c);
    const Vec3f lin{srgb_decode(ch(red_of(c)) / 255.0f), srgb_decode(ch(green_of(c)) / 255.0f),
                    srgb_decode(ch(blue_of(c)) / 255.0f)};
    const Vec3f xyz = mat3_mul(srgb_to_xyz_matrix(), lin);
    return {xyz[0] * 100.0f, xyz[1] * 100.0f, xyz[2] * 100.0f};
}

// ---- Lab and Luv ----------------------------------------------------------------------------

float lab_f_legacy(float t) noexcept {
    // Below (6/29)^3 the curve is a line, t / (3 (6/29)^2) + 4/29, which meets the cube root at
    // the break.
    return t > 0.008856452f ? std::cbrt(t) : t / 0.12841856f + 0.13793103f;
}

Vec3f rgb_to_lab(PackedColor c) noexcept {
    float fx, fy, fz;
    if (colorspace_corrected()) {
        const Vec3f xyz = rgb_to_xyz(c);
        const Vec3f w = srgb_ref_white();
        // This is the same piecewise f as the legacy one, written with kappa = 903.2963. The two
        // branches differ in XYZ matrix, scale and white.
        auto f = [](float t) { return t > 0.008856452f ? std::cbrt(t) : (903.2963f * t + 16.0f) / 116.0f; };
        fx = f(xyz[0] / w[0]);
        fy = f(xyz[1] / w[1]);
        fz = f(xyz[2] / w[2]);
    } else {
        const Vec3f xyz = rgb_to_xyz_legacy(c);
        fx = lab_f_legacy(xyz[0] / 0.95047f);
        fy = lab_f_legacy(xyz[1]);
        fz = lab_f_legacy(xyz[2] / 1.08883f);
    }
    // White gives L 100 and black gives L 0.
    return {116.0f * fy - 16.0f, 500.0f * (fx - fy), 200.0f * (fy - fz)};
}

Vec3f rgb_to_luv(PackedColor c) noexcept {
    const Vec3f xyz = rgb_to_xyz(c);
    const Vec3f w = srgb_ref_white();
    const float X = xyz[0], Y = xyz[1], Z = xyz[2];
    // The white is floored at 1e-6 so the divisions below stay finite.
    const float Xn = std::max(w[0], 0.000001f), Yn = std::max(w[1], 0.000001f), Zn = std::max(w[2], 0.000001f);
    const float yr = std::max(Y / Yn, 0.0f);
    // Uses the same break point as Lab: a cube root above 0.008856 and a line of slope 903.3 below
    // it.
    const float L = yr > 0.008856f ? 116.0f * std::cbrt(yr) - 16.0f : 903.3f * yr;
    const float d = X + 15.0f * Y + 3.0f * Z;
    const float dn = Xn + 15.0f * Yn + 3.0f * Zn;
    // Black has d 0, so u' and v' fall to 0; L is 0 too, so u and v are 0.
    const float up = d > 0.0f ? 4.0f * X / d : 0.0f;
    const float vp = d > 0.0f ? 9.0f * Y / d : 0.0f;
    const float upn = dn > 0.0f ? 4.0f * Xn / dn : 0.0f;
    const float vpn = dn > 0.0f ? 9.0f * Yn / dn : 0.0f;
    return {L, 13.0f * L * (up - upn), 13.0f * L * (vp - vpn)};
}

// ---- Oklab and Okhsv ---------------------------------------------------------------------------

Vec3f rgb_to_oklab(PackedColor c) noexcept {
    if (colorspace_corrected()) {
        auto lin = [](uint8_t v) {
            const float x = ch(v) / 255.0f;
            // This is the sRGB decode written with multiplications by reciprocals.
            return x <= 0.04045f ? x * (1.0f / 12.92f) : std::pow(x * (1.0f / 1.055f) + 0.055f / 1.055f, 2.4f);
        };
        Vec3f lab = linear_to_oklab(lin(red_of(c)), lin(green_of(c)), lin(blue_of(c)));
        // Only the corrected path clamps L to 0..1; the legacy path returns it unclamped.
        lab[0] = std::clamp(lab[0], 0.0f, 1.0f);
        return lab;
    }
    return linear_to_oklab(srgb_u8_to_linear_legacy(red_of(c)), srgb_u8_to_linear_legacy(green_of(c)),
                           srgb_u8_to_linear_legacy(blue_of(c)));
}

Vec3f rgb_to_okhsv(PackedColor c) noexcept {
    const Vec3f lab = linear_to_oklab(srgb_decode(ch(red_of(c)) / 255.0f), srgb_decode(ch(green_of(c)) / 255.0f),
                                      srgb_decode(ch(blue_of(c)) / 255.0f));
    float L = lab[0];
    // Black returns all zeros before any division by L or C.
    if (L == 0.0f) return {0.0f, 0.0f, 0.0f};
    float C = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
    // Colours whose chroma is zero, subnormal or not finite get hue and saturation 0, with value
    // toe(L).
    if (!std::isnormal(C)) return {0.0f, 0.0f, toe(L)};
    const float a_ = lab[1] / C, b_ = lab[2] / C;
    // atan2(-b, -a) shifted by half a turn gives the hue in turns, which is then wrapped to
    // -0.5..0.5.
    float h = 0.5f + 0.5f * std::atan2(-lab[2], -lab[1]) / kPi;
    if (h > 0.5f) h -= 1.0f;

    const LC cusp = find_cusp(a_, b_);
    // S_max and T_max are the slopes of the gamut triangle's lower and upper edges at the cusp for
    // this hue, and k bends saturation so that S_0 0.5 maps onto it.
    const float S_max = cusp.C / cusp.L, T_max = cusp.C / (1.0f - cusp.L);
    const float S_0 = 0.5f;
    const float k = 1 - S_0 / S_max;

    // t projects (L, C) along a line from black onto the triangle's upper edge; L_v and C_v are
    // that edge point.
    const float t = T_max / (C + L * T_max);
    const float L_v = t * L, C_v = t * C;
    const float L_vt = toe_inv(L_v);
    const float C_vt = C_v * L_vt / L_v;

    const Vec3f rgb_scale = oklab_to_linear(L_vt, a_ * C_vt, b_ * C_vt);
    // The largest linear channel of the edge point, floored at 0, gives the factor that moves the
    // triangle edge onto the real gamut surface.
    const float scale_L =
        std::cbrt(1.f / std::fmax(std::fmax(rgb_scale[0], rgb_scale[1]), std::fmax(rgb_scale[2], 0.f)));
    L = L / scale_L;
    C = C / scale_L;
    C = C * toe(L) / L;
    L = toe(L);

    const float v = L / L_v;
    const float s = (S_0 + T_max) * C_v / ((T_max * S_0) + T_max * k * C_v);
    // Both values are clamped to 0..1.000001, which allows rounding just past 1.
    return {h, std::clamp(s, 0.0f, 1.000001f), std::clamp(v, 0.0f, 1.000001f)};
}

// ---- YCbCr and HSV ------------------------------------------------------------------------------

Vec3f rgb_to_ycbcr(PackedColor c) noexcept {
    const float r = ch(red_of(c)) / 255.0f, g = ch(green_of(c)) / 255.0f, b = ch(blue_of(c)) / 255.0f;
    const float y = 0.299f * r + 0.587f * g + 0.114f * b;
    // Y lies in 0..1 with BT.601 weights; Cb = 0.5/0.886 (B - Y) and Cr = 0.5/0.701 (R - Y), each
    // spanning about -0.5..0.5.
    return {y, 0.5643f * (b - y), 0.7132f * (r - y)};
}

Vec3f rgb_to_hsv_f32(PackedColor c) noexcept {
    const float r = ch(red_of(c)) / 255.0f, g = ch(green_of(c)) / 255.0f, b = ch(blue_of(c)) / 255.0f;
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float d = mx - mn;
    float h = 0.0f;
    if (d >= 0.0001f) {
        float sextant;
        // The max-channel tests allow 0.0001 of slack, so near-ties go to red, then green.
        if (std::fabs(mx - r) < 0.0001f) sextant = std::fmod((g - b) / d, 6.0f);
        else if (std::fabs(mx - g) < 0.0001f) sextant = (b - r) / d + 2.0f;
        else sextant = (r - g) / d + 4.0f;
        h = sextant * 60.0f / 360.0f;
    }
    const float s = mx < 0.0001f ? 0.0f : d / mx;
    return {h, s, mx};
}

Vec3f rgb_to_hsv(const Rgbf& c) noexcept {
    const float r = c[0], g = c[1], b = c[2];
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float d = mx - mn;
    float h = 0.0f;
    if (d > 0.00001f) {
        float sextant;
        // The max channel is matched within 2^-23, and a negative hue is wrapped once by adding a
        // full turn.
        if (std::fabs(mx - r) < kEps23) sextant = (g - b) / d;
        else if (std::fabs(mx - g) < kEps23) sextant = (b - r) / d + 2.0f;
        else sextant = (r - g) / d + 4.0f;
        h = sextant / 6.0f;
        if (h < 0.0f) h += 1.0f;
    }
    const float s = mx <= 0.0f ? 0.0f : d / mx;
    return {h, s, mx};
}

Rgbf hsv_to_rgb(float h, float s, float v) noexcept {
    // A saturation at or below 1e-5 returns grey at value v, whatever the hue.
    if (s <= 0.00001f) return {v, v, v};
    // The hue wraps into 0..1 and is scaled to sextants. For h 0.75, hh is 4.5, sextant 4 and f
    // 0.5; with s 1 and v 1 that gives (0.5, 0, 1).
    float hh = std::fmod(h, 1.0f);
    if (hh < 0.0f) hh += 1.0f;
    hh *= 6.0f;
    const float i = std::floor(hh);
    const float f = hh - i;
    const float p = v * (1.0f - s), q = v * (1.0f - s * f), t = v * (1.0f - s * (1.0f - f));
    // A NaN or infinite hue gives a NaN sextant, which takes the last branch like any other.
    const int sextant = (i >= 0.0f && i < 6.0f) ? static_cast<int>(i) : 5;
    switch (sextant) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

// ---- Colour differences --------------------------------------------------------------------------

float delta_e94(const Vec3f& ref, const Vec3f& other) noexcept {
    const float C1 = std::sqrt(ref[1] * ref[1] + ref[2] * ref[2]);
    const float C2 = std::sqrt(other[1] * other[1] + other[2] * other[2]);
    const float dL = ref[0] - other[0], da = ref[1] - other[1], db = ref[2] - other[2];
    const float dC = C1 - C2;
    // The hue gap squared comes from the a,b gap minus the chroma gap and is clamped at 0, since
    // float rounding can make it slightly negative.
    const float dH2 = std::max(da * da + db * db - dC * dC, 0.0f);
    // The S factors use the first argument's chroma only, so the two arguments are not
    // interchangeable.
    return std::sqrt(dL * dL + sq(dC / (1.0f + 0.045f * C1)) + sq(std::sqrt(dH2) / (1.0f + 0.015f * C1)));
}

namespace {

inline float chroma_of(float a, float b, bool corrected) {
    // hypot avoids overflow in the squares. The legacy path keeps the plain root, whose float
    // result can differ in the last bit, so each colour math keeps its own exact results.
    return corrected ? std::hypot(a, b) : std::sqrt(a * a + b * b);
}

inline float pow7(float x) {
    const float x2 = x * x, x3 = x2 * x;
    return x3 * x3 * x;
}

// CIEDE2000 with the input chromas given, so a palette can convert its side once.
float delta_e2000_core(const Vec3f& lab1, float C1, const Vec3f& lab2, float C2, bool corrected) {
    auto mag = [corrected](float x, float y) { return chroma_of(x, y, corrected); };
    const float L1 = lab1[0], a1 = lab1[1], b1 = lab1[2];
    const float L2 = lab2[0], a2 = lab2[1], b2 = lab2[2];
    constexpr float k25_7 = 6103515625.0f;  // 25^7

    const float Cbar = (C1 + C2) / 2.0f;
    const float Cbar7 = pow7(Cbar);
    // G boosts a' for near-neutral colours and fades as the mean chroma passes 25. It is 0.5 at
    // chroma 0 and about 0.146 at chroma 25.
    const float G = 0.5f * (1.0f - std::sqrt(Cbar7 / (Cbar7 + k25_7)));
    const float a1p = (1.0f + G) * a1, a2p = (1.0f + G) * a2;
    const float C1p = mag(a1p, b1), C2p = mag(a2p, b2);

    auto hue = [](float b, float ap) {
        // A colour with a' and b both zero gets hue 0; the hue otherwise lies in 0..360.
        if (b == 0.0f && ap == 0.0f) return 0.0f;
        float h = std::atan2(b, ap) * kRadToDeg;
        if (h < 0.0f) h += 360.0f;
        if (h >= 360.0f) h -= 360.0f;
        return h;
    };
    const float h1p = hue(b1, a1p), h2p = hue(b2, a2p);

    const float dLp = L2 - L1;
    const float dCp = C2p - C1p;
    const float CpProd = C1p * C2p;
    float dhp = 0.0f;
    // The hue difference counts only when both chromas are non-zero, and it is folded into
    // -180..180.
    if (CpProd != 0.0f) {
        dhp = h2p - h1p;
        if (dhp > 180.0f) dhp -= 360.0f;
        else if (dhp < -180.0f) dhp += 360.0f;
    }
    const float dHp = 2.0f * std::sqrt(CpProd) * std::sin(dhp / 2.0f * kDegToRad);

    const float Lbar = (L1 + L2) / 2.0f;
    const float Cbarp = (C1p + C2p) / 2.0f;
    float hbarp = h1p + h2p;
    // When the hues are more than 180 apart, 360 is added (or subtracted once the sum reaches 360)
    // before halving. For hues 350 and 10 the sum 360 drops to 0, so the mean is 0. With a zero
    // chroma the sum is kept unhalved.
    if (CpProd != 0.0f) {
        if (std::fabs(h1p - h2p) > 180.0f) hbarp += (hbarp < 360.0f) ? 360.0f : -360.0f;
        hbarp /= 2.0f;
    }

    const float T = 1.0f - 0.17f * std::cos((hbarp - 30.0f) * kDegToRad) + 0.24f * std::cos(2.0f * hbarp * kDegToRad) +
                    0.32f * std::cos((3.0f * hbarp + 6.0f) * kDegToRad) -
                    0.20f * std::cos((4.0f * hbarp - 63.0f) * kDegToRad);
    // The rotation angle peaks at 30 degrees at mean hue 275 and dies off within about 50 degrees
    // of it; RT couples the chroma and hue terms there.
    const float dTheta = 30.0f * std::exp(-sq((hbarp - 275.0f) / 25.0f));
    const float Cbarp7 = pow7(Cbarp);
    const float RC = 2.0f * std::sqrt(Cbarp7 / (Cbarp7 + k25_7));
    const float SL = ciede2000_sl(Lbar);
    const float SC = 1.0f + 0.045f * Cbarp;
    const float SH = 1.0f + 0.015f * Cbarp * T;
    const float RT = -std::sin(2.0f * dTheta * kDegToRad) * RC;

    const float tl = dLp / SL, tc = dCp / SC, th = dHp / SH;
    return std::sqrt(tl * tl + tc * tc + th * th + RT * tc * th);
}

}  // namespace

float delta_e2000(const Vec3f& lab1, const Vec3f& lab2) noexcept {
    // Chromas are computed here under the current switch so they match the ones metric_features
    // stores for the same colour math.
    const bool corrected = colorspace_corrected();
    return delta_e2000_core(lab1, chroma_of(lab1[1], lab1[2], corrected), lab2, chroma_of(lab2[1], lab2[2], corrected),
                            corrected);
}

float ciede2000_sq(PackedColor a, PackedColor b) noexcept {
    const float d = delta_e2000(rgb_to_lab(a), rgb_to_lab(b));
    return d * d;
}

float oklab_euclidean_sq(PackedColor a, PackedColor b) noexcept {
    return std::sqrt(sum_sq_diff(rgb_to_oklab(a), rgb_to_oklab(b)));
}

// ---- Colour families --------------------------------------------------------------------------------

ColorFamily detect_color_family(PackedColor c) noexcept {
    const float R = ch(red_of(c)), G = ch(green_of(c)), B = ch(blue_of(c));
    // Colours darker than luma 25 count as grey before any hue is computed.
    if (0.299f * R + 0.587f * G + 0.114f * B < 25.0f) return ColorFamily::Gray;
    const float mx = std::max({R, G, B}), mn = std::min({R, G, B});
    const float d = mx - mn;
    // Low chroma or saturation counts as grey. (200, 180, 170) has d 30 and 30/200 = 0.15, so it
    // is grey.
    if (d < 20.0f || d / mx < 0.2f) return ColorFamily::Gray;

    float sextant;
    if (std::fabs(mx - R) < kEps23) sextant = std::fmod((G - B) / d, 6.0f);
    else if (std::fabs(mx - G) < kEps23) sextant = (B - R) / d + 2.0f;
    else sextant = (R - G) / d + 4.0f;
    float hue = 60.0f * sextant;
    if (hue < 0.0f) hue += 360.0f;
    auto in = [hue](float lo, float hi) { return hue >= lo && hue <= hi; };

    // Strong green dominance returns Green before any hue range is checked.
    if (G > 1.1f * R && G > 1.1f * B) return ColorFamily::Green;
    {
        // Each block pairs a channel-ratio test A with a hue-range test Bc, and Bc wins when it
        // holds. (200, 200, 50) passes A here but not Bc (G is not above R), so it is Yellow.
        const bool A = 1.2f * B < G && 1.2f * B < R;
        const bool Bc = G > R && G > B && in(65.0f, 160.0f);
        if (A || Bc) return Bc ? ColorFamily::Green : ColorFamily::Yellow;
    }
    {
        const bool A = G > 1.1f * R && B > 1.1f * R;
        const bool Bc = R > B && G > B && in(40.0f, 65.0f);
        if (A || Bc) return Bc ? ColorFamily::Yellow : ColorFamily::Cyan;
    }
    {
        const bool A = B > 1.1f * R && R > 1.1f * G;
        const bool Bc = G > R && B > R && in(160.0f, 200.0f);
        if (A || Bc) return Bc ? ColorFamily::Cyan : ColorFamily::Magenta;
    }
    {
        const bool A = 1.2f * R < B && 1.2f * G < B;
        const bool Bc = R > 0.8f * G && B > R && in(270.0f, 320.0f);
        if (A || Bc) return Bc ? ColorFamily::Magenta : ColorFamily::Blue;
    }
    if (B > R && B > G && in(200.0f, 270.0f)) return ColorFamily::Blue;
    // Red covers hues up to 40 or from 330, or a red channel 10% above both others; anything left
    // counts as grey.
    if (hue <= 40.0f || (R > 1.1f * G && R > 1.1f * B) || hue >= 330.0f) return ColorFamily::Red;
    return ColorFamily::Gray;
}

PackedColor rgb_to_color_family(PackedColor c, ColorFamily family) noexcept {
    const float Y = 0.299f * (ch(red_of(c)) / 255.0f) + 0.587f * (ch(green_of(c)) / 255.0f) +
                    0.114f * (ch(blue_of(c)) / 255.0f);
    // Grey returns the luma byte in all three channels; multiplying by 65793 (0x010101) copies the
    // byte into each.
    if (family == ColorFamily::Gray) return PackedColor(to_byte(255.0f * Y)) * 65793u;
    float hue;
    switch (family) {
        case ColorFamily::Red: hue = 0.0f; break;
        case ColorFamily::Green: hue = 0.3333f; break;
        case ColorFamily::Blue: hue = 0.6667f; break;
        case ColorFamily::Cyan: hue = 0.5f; break;
        case ColorFamily::Magenta: hue = 0.8333f; break;
        case ColorFamily::Yellow: hue = 0.1667f; break;
        default: hue = 0.0833f; break;  // Amber
    }
    // Saturation rises with luma in three linear pieces. Y 0.05 gives 0.45, Y 0.3 gives 0.76 and Y
    // 0.8 gives 0.968, capped at 1.
    float S = Y < 0.1f ? 3.0f * Y + 0.3f : (Y < 0.5f ? 0.6f + 0.8f * (Y - 0.1f) : 0.92f + 0.16f * (Y - 0.5f));
    S = std::min(S, 1.0f);
    // For Y 0.5 and S 0.92, V = 0.5 / (0.540 + 0.2239), about 0.655, capped at 1.
    const float V = std::min(Y / (0.587f * S + 0.0897f + 0.0342f + 0.1f), 1.0f);
    const Rgbf rgb = hsv_to_rgb(hue, S, V);
    return pack_rgb(to_byte(rgb[0] * 255.0f), to_byte(rgb[1] * 255.0f), to_byte(rgb[2] * 255.0f));
}

// ---- Metric switch ----------------------------------------------------------------------------------

MetricFeatures metric_features(PackedColor c, ColorMetric metric) noexcept {
    MetricFeatures f;
    // Alpha is masked off so the features and every comparison see RGB only.
    f.rgb = c & 0xFFFFFFu;
    f.luma = luma(f.rgb);
    // Only what the chosen metric reads is filled in; other fields keep their defaults.
    const int k = metric_code(metric);
    switch (k) {
        case 7: case 26:
            f.space = rgb_to_lab(f.rgb);
            f.chroma = chroma_of(f.space[1], f.space[2], colorspace_corrected());
            break;
        case 5: case 6: case 22: case 24: case 27: case 31:
            f.space = rgb_to_lab(f.rgb);
            break;
        case 8: f.space = rgb_to_luv(f.rgb); break;
        case 9: case 23: case 28: f.space = rgb_to_oklab(f.rgb); break;
        case 10: f.space = rgb_to_okhsv(f.rgb); break;
        case 11: f.space = rgb_to_ycbcr(f.rgb); break;
        case 21: f.family = detect_color_family(f.rgb); break;
        case 25: f.hsv = rgb_to_hsv_f32(f.rgb); break;
        case 33:
            f.space = rgb_to_lab(f.rgb);
            f.chroma = chroma_of(f.space[1], f.space[2], colorspace_corrected());
            f.hsv = rgb_to_hsv_f32(f.rgb);
            break;
        default:
            // Codes 13..20 map to families 0..7 in ColorFamily order, and distance is then plain
            // RGB between the re-tinted colours.
            if (k >= 13 && k <= 20) f.tinted = rgb_to_color_family(f.rgb, static_cast<ColorFamily>(k - 13));
            break;
    }
    return f;
}

float metric_distance(const MetricFeatures& s, const MetricFeatures& c, ColorMetric metric) noexcept {
    const int k = metric_code(metric);
    // Codes 0 and 3 compute the same weighted square. Some codes return roots or plain sums
    // instead of squares; that only matters within one metric, since distances of different
    // metrics are never compared.
    switch (k) {
        case 0: return weighted_rgb_sq(s.rgb, c.rgb);
        case 1: return rgb_sq(s.rgb, c.rgb);
        case 2:
            return std::fabs(ch(red_of(s.rgb)) - ch(red_of(c.rgb))) +
                   std::fabs(ch(green_of(s.rgb)) - ch(green_of(c.rgb))) +
                   std::fabs(ch(blue_of(s.rgb)) - ch(blue_of(c.rgb)));
        case 3: return weighted_rgb_sq(s.rgb, c.rgb);
        case 4: return redmean(s.rgb, c.rgb);
        case 5: return sum_sq_diff(s.space, c.space);
        case 6: case 27: return sq(delta_e94(s.space, c.space));
        case 7: case 26: return sq(delta_e2000_core(s.space, s.chroma, c.space, c.chroma, colorspace_corrected()));
        case 8: return std::sqrt(sum_sq_diff(s.space, c.space));
        case 9: case 28: return sum_sq_diff(s.space, c.space);
        case 10: {
            const float dh = hue_turn_diff(s.space[0], c.space[0]);
            return dh * dh + sq(s.space[1] - c.space[1]) + sq(s.space[2] - c.space[2]);
        }
        case 11:
            return 2.0f * sq(s.space[0] - c.space[0]) + sq(s.space[1] - c.space[1]) + sq(s.space[2] - c.space[2]);
        case 12: return sq(s.luma - c.luma);
        case 21:
            // Same-family pairs compare by luma. A luma square is at most 65025, below 100000, so
            // for a non-grey sample any candidate of its own family beats every other family.
            if (s.family == ColorFamily::Gray) return c.family == ColorFamily::Gray ? 6.0f * sq(s.luma - c.luma) : 60000.0f;
            return c.family == s.family ? sq(s.luma - c.luma) : 100000.0f;
        case 22: {
            const float dL = std::fabs(s.space[0] - c.space[0]);
            return sq(dL + std::sqrt(sq(s.space[1] - c.space[1]) + sq(s.space[2] - c.space[2])));
        }
        case 23: return std::sqrt(sum_sq_diff(s.space, c.space));
        case 24: return cmc_lc(s.space, c.space);
        case 25: return saturation_weighted(s, c);
        case 29: {
            const float w = weighted_rgb_sq(s.rgb, c.rgb);
            // Samples with luma outside 30..225 divide every candidate's distance by the same 0.3,
            // so the nearest entry does not change.
            return (s.luma >= 30.0f && s.luma <= 225.0f) ? w : w / 0.3f;
        }
        case 30: return std::sqrt(rgb_sq(s.rgb, c.rgb));
        case 31: return std::sqrt(sum_sq_diff(s.space, c.space));
        case 32: return ansi_real(s, c);
        case 33: return ansi_dos(s, c);
        default: return rgb_sq(s.tinted, c.tinted);  // 13 .. 20, the family re-tints
    }
}

float color_metric_distance_rgb(PackedColor sample, PackedColor candidate, ColorMetric metric) noexcept {
    return metric_distance(metric_features(sample, metric), metric_features(candidate, metric), metric);
}

// ---- Palette search ---------------------------------------------------------------------------------

namespace {
// The plain scan: both colours converted per comparison.
std::size_t scan_palette(PackedColor sample, std::span<const PaletteEntry> palette, ColorMetric metric) {
    const MetricFeatures s = metric_features(sample, metric);
    float best = std::numeric_limits<float>::infinity();
    // An empty palette returns 0. The entry's own index field is returned, not its position.
    std::size_t best_index = 0;
    for (const PaletteEntry& e : palette) {
        const float d = metric_distance(s, metric_features(pack_rgb(e.r, e.g, e.b), metric), metric);
        // The strict < keeps the earliest entry on ties and never accepts a NaN distance.
        if (d < best) {
            best = d;
            best_index = e.index;
            if (best == 0.0f) break;  // distances are never negative: nothing later can win
        }
    }
    return best_index;
}
}  // namespace

std::size_t nearest_palette_index(const Rgbf& sample, std::span<const PaletteEntry> palette,
                                  ColorMetric metric) noexcept {
    // Converted to packed RGB and searched with the plain scan, without any prepared data or memo.
    return scan_palette(pack_unit_rgb(sample), palette, metric);
}

namespace {
// Ids start at 1 so that a memo slot id of 0 can mean empty.
std::atomic<uint64_t> g_next_palette_id{1};

// Direct-mapped memo of recent (palette, sample) answers, one per thread.
struct MemoSlot {
    uint64_t id = 0;  // 0 = empty
    PackedColor sample = 0;
    uint32_t index = 0;
};
// The slot count is a power of two, so a mask picks the slot.
constexpr std::size_t kMemoSlots = 16384;

inline std::size_t memo_slot(uint64_t id, PackedColor sample) {
    // A multiplicative hash of the sample, mixed with the palette id; the low 14 bits choose one
    // of 16384 slots.
    uint32_t x = sample * 2654435761u ^ static_cast<uint32_t>(id * 40503u);
    x ^= x >> 15;
    return x & (kMemoSlots - 1);
}
}  // namespace

namespace {
// The metrics searched by lightness: the CIEDE2000 family and ΔE94.
bool lightness_metric(int code) { return code == 6 || code == 7 || code == 26 || code == 27 || code == 33; }

// Per-thread seeds: the last answer for each coarse colour cell, tried first so the bounds
// bite from the start. A seed only orders the work; it never changes an answer.
struct SeedSlot {
    uint32_t id = 0;  // low bits of the palette id; 0 = empty
    uint32_t pos = 0;
};
constexpr std::size_t kSeedSlots = 4096;

inline std::size_t seed_slot(PackedColor c) {
    // The top four bits of each of the three bytes form a 12-bit cell number, one of 16 x 16 x 16
    // = 4096.
    return ((c >> 4) & 0xFu) | ((c >> 8) & 0xF0u) | ((c >> 12) & 0xF00u);
}

SeedSlot& seed_for(PackedColor c) {
    // Each thread has its own seed table, so no locking is needed, and a seed from another palette
    // is recognised by its id.
    thread_local std::vector<SeedSlot> seeds(kSeedSlots);
    return seeds[seed_slot(c)];
}

// The plain scan's choice among candidates visited in any order: least distance, earliest
// position on ties, NaN never; found() is false when no distance was finite.
struct BestSoFar {
    float distance = std::numeric_limits<float>::infinity();
    std::size_t pos = SIZE_MAX;
    bool offer(float d, std::size_t at) {
        // The test is negated so that a NaN distance, for which every comparison is false, is
        // always rejected.
        if (!(d < distance || (d == distance && at < pos))) return false;
        distance = d;
        pos = at;
        return true;
    }
    bool found() const { return distance < std::numeric_limits<float>::infinity(); }
};
}  // namespace

// ---- Blocks of colour space for the RGB-distance metrics ----------------------------------------
//
// Each of these metrics computes its float distance with operations that never decrease when
// one channel's absolute difference grows (Luma: when the luma gap grows), and the sign of a
// difference never matters. So over a block of sample colours, an entry's distance lies between
// the same formula at the block's nearest and at its farthest point, bit for bit. An entry whose
// least distance beats no other entry's greatest can never be nearest in the block (not even on
// a tie, which needs equal distances), so only the others are scanned, in palette order.

namespace {

bool blocked_metric(int code) {
    switch (code) {
        // These are the metrics that the block argument above covers.
        case 0: case 1: case 2: case 3: case 4: case 12: case 29: case 30: return true;
        default: return false;
    }
}

struct DistanceRange {
    float least, most;
};

// Distances of the formula of `code` at channel differences (dr, dg, db), each 0..255.
float rgb_gap_distance(int code, uint8_t dr, uint8_t dg, uint8_t db) {
    // The formula is evaluated against black, with the channel gaps packed as a colour; this
    // relies on the sign of a difference never mattering.
    const PackedColor d = pack_rgb(dr, dg, db);
    switch (code) {
        case 1: return rgb_sq(d, 0);
        case 2: return ch(dr) + ch(dg) + ch(db);
        case 30: return std::sqrt(rgb_sq(d, 0));
        default: return weighted_rgb_sq(d, 0);  // 0, 3 and the base of 29
    }
}

// Redmean's weights grow (red) and shrink (blue) with the mean red, so its least value takes
// each weight at its own smallest.
float redmean_of(float red_mean_r, float red_mean_b, float dr, float dg, float db) {
    return (2.0f + red_mean_r / 256.0f) * dr * dr + 4.0f * dg * dg + (2.0f + (255.0f - red_mean_b) / 256.0f) * db * db;
}

DistanceRange block_distance_range(int code, const uint8_t lo[3], const uint8_t hi[3], const PaletteEntry& e,
                                   float entry_luma) {
    const uint8_t v[3] = {e.r, e.g, e.b};
    uint8_t near[3], far[3];
    for (int i = 0; i < 3; ++i) {
        // Per channel, the near gap is 0 when the entry lies inside the block's span, and the far
        // gap is the larger distance to either end. For a block 64..71 and entry 60, near is 4 and
        // far is 11.
        near[i] = v[i] < lo[i] ? uint8_t(lo[i] - v[i]) : v[i] > hi[i] ? uint8_t(v[i] - hi[i]) : uint8_t(0);
        far[i] = std::max(uint8_t(v[i] > lo[i] ? v[i] - lo[i] : lo[i] - v[i]),
                          uint8_t(v[i] > hi[i] ? v[i] - hi[i] : hi[i] - v[i]));
    }
    switch (code) {
        case 4: {
            const float r = ch(e.r);
            // The mean red spans (lo + r)/2 to (hi + r)/2. The least value pairs the smallest red
            // weight (mean_lo) with the smallest blue weight (mean_hi), and the greatest value
            // does the reverse.
            const float mean_lo = (ch(lo[0]) + r) / 2.0f, mean_hi = (ch(hi[0]) + r) / 2.0f;
            return {redmean_of(mean_lo, mean_hi, ch(near[0]), ch(near[1]), ch(near[2])),
                    redmean_of(mean_hi, mean_lo, ch(far[0]), ch(far[1]), ch(far[2]))};
        }
        case 12: {
            // The sample's luma lies between the lumas of the block's darkest and brightest corner.
            const float y0 = luma(pack_rgb(lo[0], lo[1], lo[2])), y1 = luma(pack_rgb(hi[0], hi[1], hi[2]));
            // The least value is 0 when the entry's luma lies inside the block's luma span, and
            // otherwise the squared gap to the nearer end; the greatest is the squared gap to the
            // farther end.
            const float least = entry_luma < y0 ? sq(y0 - entry_luma) : entry_luma > y1 ? sq(y1 - entry_luma) : 0.0f;
            return {least, std::max(sq(y0 - entry_luma), sq(y1 - entry_luma))};
        }
        case 29: {
            // The division by 0.3 applies to samples of luma outside 30..225, to every entry alike.
            const float least = rgb_gap_distance(29, near[0], near[1], near[2]);
            const float most = rgb_gap_distance(29, far[0], far[1], far[2]);
            const float y0 = luma(pack_rgb(lo[0], lo[1], lo[2])), y1 = luma(pack_rgb(hi[0], hi[1], hi[2]));
            // A block wholly inside 30..225 never divides, a block wholly outside always divides,
            // and a mixed block takes the wider of the two bounds.
            const bool plain_only = y0 >= 30.0f && y1 <= 225.0f;
            const bool divided_only = y1 < 30.0f || y0 > 225.0f;
            return {divided_only ? least / 0.3f : least, plain_only ? most : most / 0.3f};
        }
        default:
            return {rgb_gap_distance(code, near[0], near[1], near[2]), rgb_gap_distance(code, far[0], far[1], far[2])};
    }
}

}  // namespace

// Per block of 8 x 8 x 8 colours, the palette positions that can be nearest in it: a count
// followed by the positions in palette order. Worked out on first use of a block, by whichever
// thread asks first; the lists never change afterwards.
class PreparedPalette::BlockTable {
public:
    static constexpr unsigned SHIFT = 3;
    // 8-wide blocks give 32 per channel and 32768 blocks in all.
    static constexpr std::size_t AXIS = 256 >> SHIFT;
    static constexpr std::size_t COUNT = AXIS * AXIS * AXIS;

    // The pointers are value-initialised to null, which marks a block whose list has not been
    // worked out yet.
    BlockTable() : lists_(new std::atomic<const uint16_t*>[COUNT]()) {}

    const std::atomic<const uint16_t*>* lists() const noexcept { return lists_.get(); }
    // The acquire load pairs with the release store in publish, so a reader that sees a pointer
    // also sees the list it points to.
    const uint16_t* list(std::size_t block) const noexcept { return lists_[block].load(std::memory_order_acquire); }

    // Stores the list unless another thread was first; returns the block's list either way.
    const uint16_t* publish(std::size_t block, std::span<const uint16_t> list) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every store happens under this mutex, so a relaxed load is enough to see a list another
        // thread published first.
        if (const uint16_t* known = lists_[block].load(std::memory_order_relaxed)) return known;
        const std::size_t need = list.size();
        // Lists are packed into chunks of 16384 entries, and a longer list gets a chunk of its own
        // size. Chunks never move, so published pointers stay valid for the table's lifetime.
        if (chunks_.empty() || used_ + need > CHUNK) {
            chunks_.push_back(std::make_unique<uint16_t[]>(std::max(CHUNK, need)));
            used_ = 0;
        }
        uint16_t* out = chunks_.back().get() + used_;
        used_ += need;
        std::copy(list.begin(), list.end(), out);
        lists_[block].store(out, std::memory_order_release);
        return out;
    }

private:
    static constexpr std::size_t CHUNK = 16384;
    std::unique_ptr<std::atomic<const uint16_t*>[]> lists_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint16_t[]>> chunks_;
    std::size_t used_ = 0;
};

namespace {

// The positions among `from` that can be nearest somewhere in the box [lo, hi] (palette order
// kept), appended to `out`.
template <typename Range>
void box_candidates(const uint8_t lo[3], const uint8_t hi[3], std::span<const uint16_t> from, Range&& range,
                    std::vector<DistanceRange>& ranges, std::vector<uint16_t>& out) {
    ranges.resize(from.size());
    float cap = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < from.size(); ++k) {
        ranges[k] = range(lo, hi, from[k]);
        cap = std::min(cap, ranges[k].most);
    }
    for (std::size_t k = 0; k < from.size(); ++k)
        if (!(ranges[k].least > cap)) out.push_back(from[k]);
}

}  // namespace

// A block's list: its count, its positions, and when there is more than one, the offsets of its
// eight 4 x 4 x 4 sub-blocks' lists (red, green, blue bit 2 of the colour, in that order)
// followed by those lists, each worked out among the block's own candidates.
const uint16_t* PreparedPalette::block_candidates(std::size_t block) const {
    const unsigned shift = BlockTable::SHIFT;
    // The block number decodes as red + 32 green + 1024 blue over 8-wide steps. Block 33 gives lo
    // (8, 8, 0) and hi (15, 15, 7).
    const uint8_t lo[3] = {uint8_t((block % BlockTable::AXIS) << shift),
                           uint8_t(((block / BlockTable::AXIS) % BlockTable::AXIS) << shift),
                           uint8_t((block / (BlockTable::AXIS * BlockTable::AXIS)) << shift)};
    const uint8_t hi[3] = {uint8_t(lo[0] + (1u << shift) - 1), uint8_t(lo[1] + (1u << shift) - 1),
                           uint8_t(lo[2] + (1u << shift) - 1)};
    const int code = metric_code(metric_);
    auto range = [&](const uint8_t* l, const uint8_t* h, uint16_t pos) {
        return block_distance_range(code, l, h, entries_[pos], features_[pos].luma);
    };
    // These thread-local scratch vectors are reused across calls; only the published copy outlives
    // the call.
    thread_local std::vector<DistanceRange> ranges;
    thread_local std::vector<uint16_t> all, found, list;
    all.resize(entries_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    found.clear();
    box_candidates(lo, hi, all, range, ranges, found);
    list.assign(1, static_cast<uint16_t>(found.size()));
    list.insert(list.end(), found.begin(), found.end());
    // Sub-blocks are built only when the block has more than one candidate; a single candidate is
    // already the answer.
    if (found.size() > 1 && sub_blocks_) {
        const std::size_t offsets = list.size();
        list.resize(offsets + 8);
        for (unsigned sub = 0; sub < 8; ++sub) {
            uint8_t sl[3], sh[3];
            for (unsigned c = 0; c < 3; ++c) {
                // Bit c of the sub-block number picks the upper half (+4) of channel c.
                sl[c] = uint8_t(lo[c] + (((sub >> c) & 1u) << 2));
                sh[c] = uint8_t(sl[c] + 3);
            }
            // Each offset counts from the start of this block's list, which is how search_blocked
            // steps its pointer to the sub-list's count.
            list[offsets + sub] = static_cast<uint16_t>(list.size());
            const std::size_t at = list.size();
            list.push_back(0);
            box_candidates(sl, sh, found, range, ranges, list);
            list[at] = static_cast<uint16_t>(list.size() - at - 1);
        }
    }
    return blocks_->publish(block, list);
}

std::size_t PreparedPalette::search_blocked(PackedColor sample) const noexcept {
    const std::size_t block = block_of(sample);
    const uint16_t* list = blocks_->list(block);
    if (list == nullptr) list = block_candidates(block);
    // The nearest entry is always among the candidates: one candidate is the answer.
    if (list[0] > 1 && sub_blocks_) list += list[1 + list[0] + sub_block_of(sample)];
    if (list[0] == 1) return entries_[list[1]].index;
    const MetricFeatures s = metric_features(sample, metric_);
    float best = std::numeric_limits<float>::infinity();
    std::size_t best_pos = SIZE_MAX;
    // The lists keep palette order, so the strict < keeps the earliest position on ties, as the
    // plain scan does.
    for (std::size_t k = 1; k <= list[0]; ++k) {
        const float d = metric_distance(s, features_[list[k]], metric_);
        if (d < best) {
            best = d;
            best_pos = list[k];
        }
    }
    // If every distance is NaN, no candidate is accepted and 0 is returned.
    return best_pos == SIZE_MAX ? 0 : entries_[best_pos].index;
}

PreparedPalette::PreparedPalette(std::span<const PaletteEntry> palette, ColorMetric metric)
    : entries_(palette.begin(), palette.end()),
      metric_(metric),
      corrected_(colorspace_corrected()),
      id_(g_next_palette_id.fetch_add(1, std::memory_order_relaxed)) {
    features_.reserve(entries_.size());
    // Entry features are computed once, under the colour math in force now, which corrected_
    // records.
    for (const PaletteEntry& e : entries_) features_.push_back(metric_features(pack_rgb(e.r, e.g, e.b), metric));
    // Positions are stored in 16 bits, with the count.
    if (blocked_metric(metric_code(metric)) && !entries_.empty() && entries_.size() < UINT16_MAX) {
        blocks_ = std::make_shared<BlockTable>();
        // The raw pointer to the lists is kept next to the shared table for direct reads.
        block_lists_ = blocks_->lists();
        // A list with its sub-blocks' lists stays addressable by 16-bit offsets.
        sub_blocks_ = entries_.size() <= 4096;
    }
    // The stable sort keeps palette order among entries of equal lightness.
    if (lightness_metric(metric_code(metric)) && entries_.size() <= UINT32_MAX) {
        by_lightness_.reserve(features_.size());
        for (std::size_t i = 0; i < features_.size(); ++i) {
            const MetricFeatures& f = features_[i];
            by_lightness_.push_back({f.space[0], f.space[1], f.space[2], f.chroma, f.luma, static_cast<uint32_t>(i),
                                     ciede2000_plane_factor(ciede2000_warm(f.space[1], f.space[2]))});
        }
        std::stable_sort(by_lightness_.begin(), by_lightness_.end(),
                         [](const ByLightness& x, const ByLightness& y) { return x.L < y.L; });
    }
    // AnsiReal entries are ordered by green for search_by_green; the stable sort again keeps
    // palette order among ties.
    if (metric_code(metric) == 32 && entries_.size() <= UINT32_MAX) {
        by_green_.reserve(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i)
            by_green_.push_back({entries_[i].r, entries_[i].g, entries_[i].b, static_cast<uint32_t>(i)});
        std::stable_sort(by_green_.begin(), by_green_.end(), [](const ByGreen& x, const ByGreen& y) { return x.g < y.g; });
    }
}

std::size_t PreparedPalette::search(PackedColor sample) const noexcept {
    const MetricFeatures s = metric_features(sample, metric_);
    // Each sorted index, when present, replaces the linear scan for its metric.
    if (!by_lightness_.empty()) return search_by_lightness(sample, s);
    if (!by_green_.empty()) return search_by_green(sample, s);
    const int code = metric_code(metric_);
    // CmcLc is at least |dL| / SL, with SL the sample's alone; the bound is shrunk well
    // beyond float rounding so the winner is never skipped.
    const bool cmc_bound = code == 24;
    const float L1 = s.space[0];
    const float cmc_sl = L1 < 16.0f ? 1.022f : 2.0f * 0.040975f * std::pow(L1, 0.545f) / (0.016f + L1);
    float best = std::numeric_limits<float>::infinity();
    std::size_t best_index = 0;
    for (std::size_t i = 0; i < features_.size(); ++i) {
        // An entry is skipped only when its lower bound, shrunk by 0.1%, already exceeds the best.
        // With dL 10 and SL 1.022 that bound is about 9.77.
        if (cmc_bound && std::fabs(features_[i].space[0] - L1) / cmc_sl * 0.999f > best) continue;
        const float d = metric_distance(s, features_[i], metric_);
        if (d < best) {
            best = d;
            best_index = entries_[i].index;
            if (best == 0.0f) break;
        }
    }
    return best_index;
}

// AnsiReal is Redmean (weights at least 2, 4, 2) against the candidate darkened by a factor in
// [0.55, 1] and rounded (when the sample's luma is in 20..235), so each candidate channel x
// lands in [floor(0.55 x) - 1, x]. The sample's weighted distance to that box is exact in float
// and never above the float distance. Entries are visited outwards from the sample's green; the
// green gap grows on each side, so once it alone loses, the rest of that side does too.
std::size_t PreparedPalette::search_by_green(PackedColor sample, const MetricFeatures& s) const noexcept {
    const bool darkens = s.luma >= 20.0f && s.luma <= 235.0f;
    // This is the squared gap from sample channel v to the box [lo, x] the darkened candidate
    // channel can take. For x 200, lo is 109, so v 150 has gap 0 and v 220 has gap 20, squared
    // 400.
    auto gap_sq = [darkens](uint8_t v, uint8_t x) {
        const int lo = darkens ? std::max(x * 55 / 100 - 1, 0) : int(x);
        const int d = std::max({lo - int(v), int(v) - int(x), 0});
        return static_cast<float>(d * d);
    };
    const uint8_t r = red_of(s.rgb), g = green_of(s.rgb), b = blue_of(s.rgb);

    BestSoFar best;
    SeedSlot& seed = seed_for(sample);
    // Bit 0 is forced on so the truncated id is never 0, the empty seed.
    const uint32_t id32 = static_cast<uint32_t>(id_) | 1u;
    // A seed counts only for this palette and a position inside it.
    const std::size_t seed_pos = seed.id == id32 && seed.pos < features_.size() ? seed.pos : SIZE_MAX;
    if (seed_pos != SIZE_MAX) best.offer(metric_distance(s, features_[seed_pos], metric_), seed_pos);

    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(by_green_.size());
    // mid is the first entry whose green is at least the sample's; the walk goes upward from it,
    // then downward from mid - 1.
    const std::ptrdiff_t mid = static_cast<std::ptrdiff_t>(
        std::lower_bound(by_green_.begin(), by_green_.end(), g, [](const ByGreen& e, uint8_t v) { return e.g < v; }) -
        by_green_.begin());
    for (const std::ptrdiff_t step : {std::ptrdiff_t{1}, std::ptrdiff_t{-1}}) {
        for (std::ptrdiff_t k = step > 0 ? mid : mid - 1; k >= 0 && k < n; k += step) {
            const ByGreen& e = by_green_[static_cast<std::size_t>(k)];
            const float green = 4.0f * gap_sq(g, e.g);
            // The green term alone, weight 4, grows along each side, so once it exceeds the best
            // every later entry on that side does too.
            if (green > best.distance) break;
            // The seed was already offered, and an entry whose box bound over all three channels
            // loses is skipped without computing its exact distance.
            if (e.pos == seed_pos || 2.0f * gap_sq(r, e.r) + green + 2.0f * gap_sq(b, e.b) > best.distance) continue;
            best.offer(metric_distance(s, features_[e.pos], metric_), e.pos);
        }
    }
    if (!best.found()) return 0;
    // The winner becomes the seed of this colour cell for the next search by the same thread.
    seed = SeedSlot{id32, static_cast<uint32_t>(best.pos)};
    return entries_[best.pos].index;
}

// The CIEDE2000 square (and AnsiDos, which only adds non-negative terms to it, 0.006 dY^2 among
// them) is at least its lightness term, and at least that plus ciede2000_chroma_bound. Entries
// are visited outwards from the sample's lightness. dL^2 / (1 + 0.015 |Lbar - 50|)^2 grows with
// |L2 - L1| on each side (1 + 0.015 |Lbar - 50| changes by 0.0075 per unit of L2, and lightness
// spans 0..100), so once it rules an entry out it rules out the rest of that side. The answer
// is the plain scan's: least distance, earliest position on ties, NaN never, 0 when nothing is
// finite.
std::size_t PreparedPalette::search_by_lightness(PackedColor sample, const MetricFeatures& s) const noexcept {
    const float inf = std::numeric_limits<float>::infinity();
    BestSoFar best;
    float threshold = inf;
    auto consider = [&](std::size_t pos) {
        // The pruning threshold is recomputed from the best distance each time the best improves.
        if (best.offer(metric_distance(s, features_[pos], metric_), pos)) threshold = pruning_threshold(best.distance);
    };

    SeedSlot& seed = seed_for(sample);
    const uint32_t id32 = static_cast<uint32_t>(id_) | 1u;
    const std::size_t seed_pos = seed.id == id32 && seed.pos < features_.size() ? seed.pos : SIZE_MAX;
    if (seed_pos != SIZE_MAX) consider(seed_pos);

    const int code = metric_code(metric_);
    const bool dos = code == 33;
    const float L1 = s.space[0], a1 = s.space[1], b1 = s.space[2], C1 = s.chroma;
    // Whether the sample is warm chooses between each entry's stored plane factor and the cold one
    // in the screen below.
    const bool warm1 = ciede2000_warm(a1, b1);
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(by_lightness_.size());
    const std::ptrdiff_t mid = static_cast<std::ptrdiff_t>(
        std::lower_bound(by_lightness_.begin(), by_lightness_.end(), L1,
                         [](const ByLightness& e, float L) { return e.L < L; }) -
        by_lightness_.begin());
    // One side at a time, upwards first, keeps the branches predictable; the seed has already
    // set a useful bound.
    const float cold = ciede2000_plane_factor(false);
    // ΔE94 squared is dL^2 + (dC / S_C)^2 + (dH / S_H)^2 with both S from the sample's chroma and
    // S_H <= S_C, and dC^2 + dH^2 = da^2 + db^2 (the float dH^2 is clamped at 0, which only adds).
    const bool cie94 = code == 6 || code == 27;
    const float cie94_sc = 1.0f + 0.045f * std::sqrt(a1 * a1 + b1 * b1);
    const float cie94_plane = 1.0f / (cie94_sc * cie94_sc);
    for (const std::ptrdiff_t step : {std::ptrdiff_t{1}, std::ptrdiff_t{-1}}) {
        for (std::ptrdiff_t k = step > 0 ? mid : mid - 1; k >= 0 && k < n; k += step) {
            const ByLightness& e = by_lightness_[static_cast<std::size_t>(k)];
            if (cie94) {
                const float dl2 = sq(L1 - e.L);
                // dL^2 alone grows along each side of the sorted order, so exceeding the threshold
                // ends that side.
                if (dl2 > threshold) break;
                // The a,b gap divided by S_C squared cannot exceed the chroma and hue terms, so
                // the sum is a lower bound on ΔE94 squared.
                if (e.pos != seed_pos && dl2 + (sq(a1 - e.a) + sq(b1 - e.b)) * cie94_plane <= threshold) consider(e.pos);
                continue;
            }
            // First screen, without roots or divisions: dL^2 / SL^2 + f (da^2 + db^2) / SC^2
            // with both S at their ceilings, compared after multiplying out.
            const float dl2 = sq(e.L - L1), sl2 = sq(ciede2000_sl_ceiling(L1, e.L));
            // The lightness term with SL at its ceiling grows along each side, so this breaks out
            // of the side for good.
            if (dl2 > threshold * sl2) break;
            if (e.pos == seed_pos) continue;
            const float extra = dos ? 0.006f * sq(s.luma - e.luma) : 0.0f;
            const float sc2 = sq(ciede2000_sc_ceiling(C1, e.chroma));
            const float plane = (warm1 ? e.plane_factor : cold) * (sq(a1 - e.a) + sq(b1 - e.b));
            // Both sides are multiplied by sl2 * sc2, so the screen needs no division; AnsiDos's
            // luma term is taken off the threshold first.
            if (dl2 * sc2 + plane * sl2 > (threshold - extra) * sl2 * sc2) continue;
            const float bound = ciede2000_lightness_sq(L1, e.L) + ciede2000_chroma_bound(a1, b1, C1, e.a, e.b, e.chroma);
            // The tighter bound is checked last, and only an entry that passes it gets its exact
            // distance computed.
            if (bound + extra <= threshold) consider(e.pos);
        }
    }
    if (!best.found()) return 0;
    seed = SeedSlot{id32, static_cast<uint32_t>(best.pos)};
    return entries_[best.pos].index;
}

std::size_t PreparedPalette::nearest_packed_other(PackedColor sample) const noexcept {
    // Alpha is masked off so the blocks, memo and search all see one key per RGB colour.
    sample &= 0xFFFFFFu;
    // An empty palette returns 0 before any table is read.
    if (entries_.empty()) return 0;
    // These metrics do not read the colour-math switch.
    if (blocks_) return search_blocked(sample);
    if (corrected_ != colorspace_corrected()) {
        // The prepared conversions belong to the other colour math: search plainly.
        return scan_palette(sample, entries_, metric_);
    }
    thread_local std::vector<MemoSlot> memo(kMemoSlots);
    MemoSlot& slot = memo[memo_slot(id_, sample)];
    // A hit needs both the same palette id and the same sample, since different pairs can share a
    // slot.
    if (slot.id == id_ && slot.sample == sample) return slot.index;
    const std::size_t index = search(sample);
    // Only indexes that fit in 32 bits are memoised; larger ones are searched again on every call.
    if (index <= UINT32_MAX) slot = MemoSlot{id_, sample, static_cast<uint32_t>(index)};
    return index;
}


// ---- Output colour spaces ---------------------------------------------------------------------------

const Mat3f& linear_srgb_to_dci_p3_matrix() noexcept {
    // P3 primaries with the D65 white, so the adaptation from sRGB is the identity.
    static const Mat3f m = linear_srgb_to_target({0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65);
    return m;
}

const Mat3f& linear_srgb_to_acescg_matrix() noexcept {
    // These primaries come with the ACES white, so CAT02 adapts from D65 before the target matrix
    // is applied.
    static const Mat3f m = linear_srgb_to_target({0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}, kAcesWhite);
    return m;
}

const Mat3f& linear_srgb_to_aces2065_matrix() noexcept {
    // The blue primary lies outside the visible region (negative y); the matrix algebra does not
    // depend on that.
    static const Mat3f m = linear_srgb_to_target({0.7347, 0.2653}, {0.0, 1.0}, {0.0001, -0.0770}, kAcesWhite);
    return m;
}

float dci_p3_encode(float linear) noexcept {
    // Zero, negative and NaN input give 0; anything else is raised to the power 1/2.6.
    if (!(linear > 0.0f)) return 0.0f;
    return std::pow(linear, 1.0f / 2.6f);
}

}  // namespace tazu
