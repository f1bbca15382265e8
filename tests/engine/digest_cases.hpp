// A wide matrix of conversions and a digest of each grid, so that a change meant to make the
// engine faster can be checked to leave every cell as it was. Mode 4 is left out: its
// nearest-template graph is layered at random.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/image_loading.hpp"
#include "engine/driver.hpp"
#include "settings/enums.hpp"
#include "settings/presets.hpp"
#include "settings/profiles.hpp"
#include "settings/records.hpp"

namespace tazu::digest {

// Row-major RGBA, four bytes per pixel. A default Image with empty rgba marks a photo that could
// not be loaded.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// Gradients, hard edges, thin stripes and hashed noise: every part of colour space a cell can
// meet, at a size whose cells do not divide it evenly.
inline Image synthetic_image(uint32_t w, uint32_t h) {
    // Casting to size_t before multiplying keeps w*h*4 from wrapping in 32-bit arithmetic.
    Image img{w, h, std::vector<uint8_t>(std::size_t(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // A per-pixel integer hash of the coordinates. It is deterministic, so every run
            // produces identical pixels and identical digests.
            uint32_t n = x * 374761393u + y * 668265263u;
            n = (n ^ (n >> 13)) * 1274126177u;
            n ^= n >> 16;
            uint8_t* p = &img.rgba[(std::size_t(y) * w + x) * 4];
            // Splits the width into six vertical bands, 0–5. For example, w=353 and x=300 gives
            // 1800/353 = 5.
            const uint32_t band = x * 6 / w;
            // A disc centred at (w/3, h/2) whose squared radius is h*h/9. For h=241 that is 6453,
            // a radius of about 80 pixels. The disc is drawn over every band.
            const bool disc = (int(x) - int(w) / 3) * (int(x) - int(w) / 3) + (int(y) - int(h) / 2) * (int(y) - int(h) / 2) <
                              int(h * h / 9);
            if (disc) {
                p[0] = uint8_t(255 - y * 255 / h);
                // x*7 wraps through 255 again and again, giving a fast repeating ramp inside the
                // disc.
                p[1] = uint8_t((x * 7) & 0xFF);
                p[2] = uint8_t(n & 0x3F);
            } else if (band == 4 && (y / 3) % 2 == 0) {
                // In band 4, rows alternate in groups of three. The striped rows switch between
                // 250 and 12 every four columns.
                p[0] = p[1] = p[2] = uint8_t((x & 4) ? 250 : 12);
            } else if (band == 5) {
                // Band 5 is noise: each channel takes its own byte of the hash.
                p[0] = uint8_t(n & 0xFF);
                p[1] = uint8_t((n >> 8) & 0xFF);
                p[2] = uint8_t((n >> 16) & 0xFF);
            } else {
                p[0] = uint8_t(x * 255 / w);
                p[1] = uint8_t(y * 255 / h);
                // Elsewhere is a smooth gradient in all three channels. The blue channel also gets
                // up to 7 levels of hash noise.
                p[2] = uint8_t(((x + y) * 255 / (w + h) + (n & 7)) & 0xFF);
            }
            // Every pixel is fully opaque.
            p[3] = 255;
        }
    return img;
}

// Each image is built once, on first use. Any value other than 0 or 1 selects the decoded photo.
inline const Image& image(int which) {
    static const Image small = synthetic_image(353, 241);
    static const Image large = synthetic_image(901, 613);  // past the whole-table size: banded tables
    static const Image retina = [] {
        Image img;
        const DecodeResult d = decode_image_file("/usr/lib/python3/dist-packages/skimage/data/retina.jpg");
        // If decoding fails, img stays empty, and case_digest then reports 0 for every case on
        // this image.
        if (d.image) img = Image{uint32_t(d.image->width), uint32_t(d.image->height), d.image->rgba};
        return img;
    }();
    return which == 0 ? small : which == 1 ? large : retina;
}

struct Case {
    std::string name;
    // Cases are identified only by name, so a digest table must match names one to one.
    int image = 0;  // 0 small, 1 large, 2 retina (skipped when the photo is missing)
    std::size_t profile = 0;
    ConversionSettings settings;
};

// ice and 256-colour output are turned off, so each case differs from this base only in what it
// sets itself.
inline ConversionSettings base_settings(uint64_t columns, AnsiConversionMode mode) {
    ConversionSettings s;
    s.columns = columns;
    s.use_ice = false;
    s.use_ansi_256 = false;
    s.mode = mode;
    return s;
}

inline std::vector<Case> cases() {
    using M = AnsiConversionMode;
    // Case names number these as mode1 to mode3, in array order.
    const M modes[3] = {M::GeometricScan, M::CoverageRamp, M::ReservedMode3};
    std::vector<Case> out;
    auto add = [&](std::string name, int img, std::size_t profile, const ConversionSettings& s) {
        out.push_back({std::move(name), img, profile, s});
    };
    // Three modes, five profiles and two images give 30 cases.
    for (int m = 0; m < 3; ++m)
        for (std::size_t p : {0, 1, 2, 3, 5}) {
            const std::string tag = "mode" + std::to_string(m + 1) + "/profile" + std::to_string(p);
            add(tag, 0, p, base_settings(80, modes[m]));
            add(tag + "/large", 1, p, base_settings(160, modes[m]));
        }
    // For each colour metric, profiles 0 and 2 and the first two modes, a second case repeats the
    // settings with colorspace_corrected turned off.
    for (std::size_t k = 0; k < variant_count<ColorMetric>; ++k)
        for (std::size_t p : {0, 2})
            for (int m = 0; m < 2; ++m) {
                ConversionSettings s = base_settings(60, modes[m]);
                s.geometric_scan.color_metric = static_cast<ColorMetric>(k);
                const std::string tag = "metric" + std::to_string(k) + "/profile" + std::to_string(p) + "/mode" +
                                        std::to_string(m + 1);
                add(tag, 0, p, s);
                s.colorspace_corrected = false;
                add(tag + "/legacy", 0, p, s);
            }
    for (std::size_t k = 0; k < variant_count<CharDetectionMethod>; ++k) {
        // The Scripted method is skipped. Every other detection method runs under all three modes.
        if (static_cast<CharDetectionMethod>(k) == CharDetectionMethod::Scripted) continue;
        for (int m = 0; m < 3; ++m)
            for (std::size_t p : {0, 2}) {
                ConversionSettings s = base_settings(70, modes[m]);
                s.geometric_scan.char_detection_method = static_cast<CharDetectionMethod>(k);
                add("method" + std::to_string(k) + "/mode" + std::to_string(m + 1) + "/profile" + std::to_string(p), 0,
                    p, s);
            }
    }
    // The grid samplers with odd pull and distortion settings, NaN among them.
    for (std::size_t k = 1; k <= 8; ++k)
        for (int v = 0; v < 5; ++v) {
            // Even v values use GeometricScan and odd values use CoverageRamp.
            ConversionSettings s = base_settings(66, modes[v % 2]);
            s.geometric_scan.char_detection_method = static_cast<CharDetectionMethod>(k);
            GeometricScanSettings& gs = s.geometric_scan;
            if (v == 0) gs.prefilter_strength = std::numeric_limits<float>::quiet_NaN();
            // The comma operator keeps both assignments under the same if.
            if (v == 1) gs.palette_boost = 2.5f, gs.level_bias = -0.3f;
            if (v == 2) gs.monochrome = true, gs.prefilter_strength = 1.7f;
            if (v == 3) gs.palette_boost = std::numeric_limits<float>::quiet_NaN();
            if (v == 4) gs.level_bias = std::numeric_limits<float>::infinity(), gs.interlace_sampling = InterlaceSampling::Both;
            add("method" + std::to_string(k) + "/odd" + std::to_string(v), 0, 0, s);
        }
    // Seven resolutions: the fixed ones, AdaptiveMixed and two custom shapes. The ramp cases below
    // pick from this array by index.
    const ScanResolution scans[] = {ScanResolution::Block4x8Sample2x2, ScanResolution::Block8x16Sample4x4,
                                    ScanResolution::Block16x32Sample8x8, ScanResolution::Block8x8Sample4x4,
                                    ScanResolution::AdaptiveMixed, ScanResolution::custom(6, 9, 3, 5),
                                    ScanResolution::custom(8, 8, 9, 1)};
    for (std::size_t i = 0; i < std::size(scans); ++i)
        for (int m = 0; m < 3; ++m) {
            ConversionSettings s = base_settings(90, modes[m]);
            s.geometric_scan.scan_resolution = scans[i];
            add("scan" + std::to_string(i) + "/mode" + std::to_string(m + 1), 0, 0, s);
            // s is reused, so the multiscale case keeps the same scan resolution but runs on
            // profile 1.
            s.geometric_scan.char_detection_method = CharDetectionMethod::MultiScale;
            add("scan" + std::to_string(i) + "/multiscale/mode" + std::to_string(m + 1), 0, 1, s);
        }
    // Single settings off their defaults.
    struct Tweak {
        const char* name;
        // Every lambda in the table below is captureless, so it converts to this plain function
        // pointer.
        void (*apply)(ConversionSettings&);
    };
    const Tweak tweaks[] = {
        {"monochrome", [](ConversionSettings& s) { s.geometric_scan.monochrome = true; }},
        {"interlace_v", [](ConversionSettings& s) { s.geometric_scan.interlace_sampling = InterlaceSampling::Vertical; }},
        {"interlace_h", [](ConversionSettings& s) { s.geometric_scan.interlace_sampling = InterlaceSampling::Horizontal; }},
        {"interlace_b", [](ConversionSettings& s) { s.geometric_scan.interlace_sampling = InterlaceSampling::Both; }},
        {"fade", [](ConversionSettings& s) { s.geometric_scan.color_fade = true; }},
        {"large_shading", [](ConversionSettings& s) { s.geometric_scan.large_shading = true; }},
        {"fg_contrast", [](ConversionSettings& s) { s.geometric_scan.fg_bg_selection = FgBgSelectionMethod::PerceptualContrast; }},
        {"fg_edge", [](ConversionSettings& s) { s.geometric_scan.fg_bg_selection = FgBgSelectionMethod::EdgeGuided; }},
        {"fg_top_two", [](ConversionSettings& s) { s.geometric_scan.fg_bg_selection = FgBgSelectionMethod::TopTwoCluster; }},
        {"substitute_solid", [](ConversionSettings& s) { s.geometric_scan.high_intensity_policy = HighIntensityPolicy::SubstituteSolid; }},
        {"prefer_vertical", [](ConversionSettings& s) { s.geometric_scan.shading_direction = ShadingDirection::PreferVertical; }},
        {"prefer_horizontal", [](ConversionSettings& s) { s.geometric_scan.shading_direction = ShadingDirection::PreferHorizontal; }},
        {"boost0", [](ConversionSettings& s) { s.geometric_scan.palette_boost = 0.0f; }},
        {"boost2", [](ConversionSettings& s) { s.geometric_scan.palette_boost = 2.0f; }},
        {"level_up", [](ConversionSettings& s) { s.geometric_scan.level_bias = 0.37f; }},
        {"level_down", [](ConversionSettings& s) { s.geometric_scan.level_bias = -0.61f; }},
        {"prefilter0", [](ConversionSettings& s) { s.geometric_scan.prefilter_strength = 0.0f; }},
        {"prefilter1", [](ConversionSettings& s) { s.geometric_scan.prefilter_strength = 1.0f; }},
        {"tolerance", [](ConversionSettings& s) { s.geometric_scan.geometry_tolerance = 0.7f; }},
        {"no_edge_bias", [](ConversionSettings& s) { s.geometric_scan.edge_halfblock_bias = 0.0f; }},
        {"no_split_fallback", [](ConversionSettings& s) { s.geometric_scan.adaptive_split_fallback = false; }},
        {"ice", [](ConversionSettings& s) { s.use_ice = true; }},
        {"outline1", [](ConversionSettings& s) { s.render_style.outline_priority = 1.0f; }},
        {"columns1", [](ConversionSettings& s) { s.columns = 1; }},
        {"columns7", [](ConversionSettings& s) { s.columns = 7; }},
        {"columns500", [](ConversionSettings& s) { s.columns = 500; }},
        {"rows3", [](ConversionSettings& s) {
             s.auto_rows = false;
             s.rows = 3;
         }},
        {"rows500", [](ConversionSettings& s) {
             s.auto_rows = false;
             s.rows = 500;
         }},
    };
    // Each tweak runs under three modes and two profiles. Because s is reused, the AdaptiveSplit
    // case keeps the tweak as well.
    for (const Tweak& t : tweaks)
        for (int m = 0; m < 3; ++m)
            for (std::size_t p : {0, 2}) {
                ConversionSettings s = base_settings(75, modes[m]);
                t.apply(s);
                add(std::string(t.name) + "/mode" + std::to_string(m + 1) + "/profile" + std::to_string(p), 0, p, s);
                s.geometric_scan.char_detection_method = CharDetectionMethod::AdaptiveSplit;
                add(std::string(t.name) + "/split/mode" + std::to_string(m + 1) + "/profile" + std::to_string(p), 0, p, s);
            }
    // Every ramp preset, a ramp with nothing enabled and one with a disabled first entry, a
    // repeated glyph and a 13th entry that never counts.
    std::vector<CoverageRampSettings> ramps;
    // Indexing ramps[1] and ramps[2] below requires at least three ramp presets.
    for (const auto& preset : COVERAGE_RAMP_PRESETS) ramps.push_back(coverage_ramp_settings_from_preset(preset.entries));
    // This copy has every entry disabled, which exercises the fallback to 32 and 219.
    CoverageRampSettings none = ramps[1];
    for (CoverageRampEntry& e : none.entries) e.enabled = false;
    ramps.push_back(none);
    CoverageRampSettings odd = ramps[2];
    odd.entries[0].enabled = false;
    // These are appended after the preset's own entries. Whether they lie past the twelfth depends
    // on the preset's length.
    odd.entries.push_back({true, 177, 40});
    odd.entries.push_back({true, 219, 90});
    ramps.push_back(odd);
    // Only modes 2 and 3. Scan indices 1, 4 and 2 select 8x16, adaptive and 16x32 sampling, and
    // the name carries the index.
    for (std::size_t r = 0; r < ramps.size(); ++r)
        for (int m = 1; m < 3; ++m)
            for (std::size_t scan : {std::size_t(1), std::size_t(4), std::size_t(2)}) {
                ConversionSettings s = base_settings(72, modes[m]);
                s.coverage_ramp = ramps[r];
                s.geometric_scan.scan_resolution = scans[scan];
                add("ramp" + std::to_string(r) + "/scan" + std::to_string(scan) + "/mode" + std::to_string(m + 1), 0,
                    0, s);
            }
    // Each post-render preset is applied by id under all three modes and profiles 0 and 1.
    for (const auto& preset : POST_RENDER_PRESETS)
        for (int m = 0; m < 3; ++m)
            for (std::size_t p : {0, 1}) {
                ConversionSettings s = base_settings(85, modes[m]);
                s.post_render = post_render_settings_from_preset(preset.id);
                add("post_" + std::string(preset.id) + "/mode" + std::to_string(m + 1) + "/profile" + std::to_string(p),
                    0, p, s);
            }
    // The photo cases run at 80, 160 and 500 columns. If the photo failed to load, all of them
    // digest to 0.
    for (int m = 0; m < 3; ++m)
        for (std::size_t p : {0, 2}) {
            const std::string tag = "retina/mode" + std::to_string(m + 1) + "/profile" + std::to_string(p);
            add(tag + "/c80", 2, p, base_settings(80, modes[m]));
            add(tag + "/c160", 2, p, base_settings(160, modes[m]));
            ConversionSettings s = base_settings(160, modes[m]);
            s.geometric_scan.color_metric = ColorMetric::Ciede2000;
            add(tag + "/c160/ciede2000", 2, p, s);
            s = base_settings(500, modes[m]);
            // Requires a post-render preset with the id "toon_face".
            s.post_render = post_render_settings_from_preset("toon_face");
            add(tag + "/c500/toon_face", 2, p, s);
        }
    return out;
}

// FNV-1a over the grid's size and every cell.
inline uint64_t grid_digest(const PreviewGrid& g) {
    uint64_t h = 1469598103934665603ull;
    // Feeds the low `bytes` bytes of v, lowest first. Each byte is XORed in and then multiplied.
    auto mix = [&h](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    };
    // Columns and rows are hashed first, so the same cells arranged in a different shape give a
    // different digest.
    mix(g.columns, 4);
    mix(g.rows, 4);
    for (const PreviewCell& c : g.cells) {
        mix(c.fg, 4);
        mix(c.bg, 4);
        // Only the low byte of each of these three values enters the hash.
        mix(c.code, 1);
        mix(c.fg_index, 1);
        mix(c.bg_index, 1);
    }
    return h;
}

// The digest of one case, or 0 when its image is missing.
inline uint64_t case_digest(const Case& c) {
    // Two reserved results: 0 means the image is missing and 1 means the render returned no grid.
    const Image& img = image(c.image);
    if (img.rgba.empty()) return 0;
    const std::optional<PreviewGrid> g =
        render_preview_from_rgba(output_profile(c.profile), c.settings, img.width, img.height, img.rgba);
    return g ? grid_digest(*g) : 1;
}

}  // namespace tazu::digest
