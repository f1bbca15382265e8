/*
 * Holds eleven sample plugin scripts and a guide for the plugin folder as constant text, and
 * writes them into a folder on request. write_sample_plugins walks SAMPLE_PLUGINS in order. It
 * skips any name that already exists and creates the rest through write_new_text, which only ever
 * makes new files. It then replaces README.md by writing the guide under a temporary name and
 * renaming it over the old one. The first failure is returned as a message built by error_text,
 * and nothing after it is attempted.
 */
#include "plugins/samples.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>

namespace tazu {
namespace {

// Each pixel's RGB goes to ansi.nearest_color with the "ciede2000" metric, and set_pixel receives
// the returned entry's rgb with the source alpha p[3]. When nothing is returned, for example with
// an empty palette, that pixel gets no set_pixel call at all.
constexpr std::string_view EXAMPLE_JS = R"JS(// Snaps every pixel to the nearest colour of the active ANSI palette.
var plugin_info = {
    name: "ANSI Palette Quantization",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Quantizes colors to the nearest ANSI palette colors for clean ANSI conversion"
};

function main() {
    print("ANSI palette quantization: " + width + "x" + height);
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var entry = ansi.nearest_color([p[0], p[1], p[2]], "ciede2000");
            if (entry) {
                set_pixel(x, y, entry.rgb[0], entry.rgb[1], entry.rgb[2], p[3]);
            }
        }
    }
    print("ANSI palette quantization done");
}
)JS";

// The centre column is floor((x0 + x1 - 1) / 2), clamped to at least x0 and at most width - 1. For
// a cell with x0 = 8 and x1 = 16, (8 + 16 - 1) * 0.5 = 11.5 floors to 11. The result is either {
// index } from the nearest palette entry, or the cell's first default palette index, or null when
// that list is empty.
constexpr std::string_view SAMPLER_CENTER_JS = R"JS(// Cell sampler: one sample per cell, the centre pixel snapped to the active palette.
var plugin_info = {
    name: "Center Palette Match Sampler",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Samples the center of each cell and snaps it to the active ANSI palette"
};

function sample_cell(cell) {
    var cx = Math.max(cell.x0, Math.min(width - 1, Math.floor((cell.x0 + cell.x1 - 1) * 0.5)));
    var cy = Math.max(cell.y0, Math.min(height - 1, Math.floor((cell.y0 + cell.y1 - 1) * 0.5)));
    var nearest = ansi.nearest_color(get_pixel(cx, cy), "ciede2000");
    if (!nearest) {
        // No palette: fall back to the built-in choice for this cell.
        var fallback = cell.default_palette_indices[0];
        return fallback === undefined ? null : fallback;
    }
    return { index: nearest.index };
}
)JS";

// The edge strength combines the colour distance to the left neighbour and to the upper neighbour.
// With dH = 20 and dV = 20, sqrt(800) ≈ 28.3 exceeds 25, so the pixel turns opaque black. On row 0
// and column 0 the clamped neighbour is the pixel itself, so that term is 0. White pixels keep
// their source alpha.
constexpr std::string_view COLORING_BOOK_JS = R"JS(// Black outlines where the colour changes sharply, white paper everywhere else.
var plugin_info = {
    name: "Coloring Book",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Converts image to ANSI coloring book style"
};

const edge_threshold = 25;

function main() {
    print("Coloring book filter: " + width + "x" + height);
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var left = get_pixel(Math.max(0, x - 1), y);
            var up = get_pixel(x, Math.max(0, y - 1));
            var dH = math.rgb_distance(p[0], p[1], p[2], left[0], left[1], left[2]);
            var dV = math.rgb_distance(p[0], p[1], p[2], up[0], up[1], up[2]);
            var edge = Math.sqrt(dH * dH + dV * dV);
            if (edge > edge_threshold) {
                set_pixel(x, y, 0, 0, 0, 255);
            } else {
                set_pixel(x, y, 255, 255, 255, p[3]);
            }
        }
    }
    print("Coloring book done!");
}
)JS";

// A 3x3 box average always counts n = 9, because out-of-range neighbours are clamped to the border
// and reused. With lumaLevels = 6 there are 5 steps of 51. A luma of 100 gives round(100 / 255 *
// 5) = 2, so the target is 102. A channel 50 above luma then lands at 102 + 50 * 0.72 = 138,
// clamped to 0..255.
constexpr std::string_view ANSI_COMIC_FLATTEN_JS = R"JS(// Softens detail, then pulls each pixel toward a few flat brightness bands.
var plugin_info = {
    name: "ANSI Comic Flatten",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Flattens local detail and pushes the image into bold comic-like color blocks"
};

const blurRadius = 1;
const lumaLevels = 6;
const colorPull = 0.72;

function main() {
    print("ANSI Comic Flatten: " + width + "x" + height);
    var steps = lumaLevels - 1;
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var r = 0, g = 0, b = 0, a = 0, n = 0;
            for (var dy = -blurRadius; dy <= blurRadius; dy++) {
                for (var dx = -blurRadius; dx <= blurRadius; dx++) {
                    var q = get_pixel(math.clamp(x + dx, 0, width - 1), math.clamp(y + dy, 0, height - 1));
                    r += q[0];
                    g += q[1];
                    b += q[2];
                    a += q[3];
                    n++;
                }
            }
            r /= n;
            g /= n;
            b /= n;
            a /= n;
            var luma = math.luminance(r, g, b);
            var target = Math.round(luma / 255 * steps) * (255 / steps);
            set_pixel(x, y,
                math.clamp(target + (r - luma) * colorPull, 0, 255),
                math.clamp(target + (g - luma) * colorPull, 0, 255),
                math.clamp(target + (b - luma) * colorPull, 0, 255),
                a);
        }
    }
}
)JS";

// The first pass maps luminance around 128 with gain 1.5, so lum 200 becomes (72 * 1.5) + 128 =
// 236. The second pass takes only channel 0 of the four clamped neighbours. The threshold rises
// with distance from mid-grey: a neighbour average of 228 gives 20 + 100 * 0.2 = 40. A gradient
// above that writes opaque black, and anything else writes opaque white.
constexpr std::string_view SIMPLE_LINES_JS = R"JS(// Line art: a contrast pass, then black lines where the gradient beats an adaptive threshold.
var plugin_info = {
    name: "ANSI-Optimized Line Art",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates line art optimized for ANSI conversion with adaptive thresholding"
};

const base_threshold = 20;
const contrast_amount = 1.5;

function clamp255(v) {
    return Math.max(0, Math.min(255, v));
}

function main() {
    print("ANSI-Optimized Line Art: " + width + "x" + height);
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var lum = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            var grey = clamp255((lum - 128) * contrast_amount + 128);
            set_pixel(x, y, grey, grey, grey, p[3]);
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var left = get_pixel(Math.max(0, x - 1), y)[0];
            var right = get_pixel(Math.min(width - 1, x + 1), y)[0];
            var up = get_pixel(x, Math.max(0, y - 1))[0];
            var down = get_pixel(x, Math.min(height - 1, y + 1))[0];
            var gradient = Math.sqrt((right - left) * (right - left) + (down - up) * (down - up));
            var threshold = base_threshold + Math.abs((left + right + up + down) / 4 - 128) * 0.2;
            if (gradient > threshold) {
                set_pixel(x, y, 0, 0, 0, 255);
            } else {
                set_pixel(x, y, 255, 255, 255, 255);
            }
        }
    }
    print("ANSI-Optimized Line Art done");
}
)JS";

// at() clamps both coordinates, so the border pixels stand in for out-of-range ones. Pass one
// takes a 3x3 mean over all four channels. Pass two rounds each channel to a multiple of 85: 100 /
// 85 ≈ 1.18 gives 85, and 130 / 85 ≈ 1.53 gives 170. Pass three halves the sum of the four
// neighbour distances, and above 30 it scales RGB by 0.7.
constexpr std::string_view TEST_COMIC_JS = R"JS(// Comic posterisation: smooth, cut to four levels per channel, darken the edges.
var plugin_info = {
    name: "ANSI Comic Style Posterization",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates comic book style posterization optimized for ANSI 8x16 character conversion"
};

function at(x, y) {
    return get_pixel(Math.max(0, Math.min(width - 1, x)), Math.max(0, Math.min(height - 1, y)));
}

function main() {
    print("ANSI Comic Style Posterization: " + width + "x" + height);
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var sum = [0, 0, 0, 0];
            for (var dy = -1; dy <= 1; dy++) {
                for (var dx = -1; dx <= 1; dx++) {
                    var q = at(x + dx, y + dy);
                    for (var c = 0; c < 4; c++) sum[c] += q[c];
                }
            }
            set_pixel(x, y, Math.round(sum[0] / 9), Math.round(sum[1] / 9), Math.round(sum[2] / 9),
                Math.round(sum[3] / 9));
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            set_pixel(x, y, Math.round(p[0] / 85) * 85, Math.round(p[1] / 85) * 85, Math.round(p[2] / 85) * 85, p[3]);
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var l = at(x - 1, y), r = at(x + 1, y), u = at(x, y - 1), d = at(x, y + 1);
            var strength = (math.rgb_distance(p[0], p[1], p[2], l[0], l[1], l[2]) +
                math.rgb_distance(p[0], p[1], p[2], r[0], r[1], r[2]) +
                math.rgb_distance(p[0], p[1], p[2], u[0], u[1], u[2]) +
                math.rgb_distance(p[0], p[1], p[2], d[0], d[1], d[2])) / 2;
            if (strength > 30) {
                set_pixel(x, y, Math.round(p[0] * 0.7), Math.round(p[1] * 0.7), Math.round(p[2] * 0.7), p[3]);
            }
        }
    }
    print("ANSI Comic Style Posterization done");
}
)JS";

// Lightness is (max + min) / 2, and each channel's distance from it is stretched by 1.8 * 1.3 =
// 2.34. For (200, 100, 100), l = 150, red becomes 150 + 50 * 2.34 ≈ 267, clamped to 255, and green
// becomes about 33. The palette search uses a strict <, so on a tie the earlier entry wins. Pure
// black and pure white skip the halo pass. Any other pixel next to a black one becomes 70% itself
// and 30% its 3x3 mean.
constexpr std::string_view TEST_TATTOO_JS = R"JS(// Tattoo flash: boosted saturation, a classic eight-colour palette, soft ink halos.
var plugin_info = {
    name: "ANSI Tattoo Flash Style",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates vibrant tattoo flash style optimized for ANSI 8x16 character conversion with traditional color palette"
};

var tattoo_palette = [
    [255, 0, 0], [255, 165, 0], [255, 255, 0], [0, 255, 0],
    [0, 0, 255], [255, 0, 255], [0, 0, 0], [255, 255, 255]
];

function clamp255(v) {
    return Math.max(0, Math.min(255, v));
}

function is_black(p) {
    return p[0] === 0 && p[1] === 0 && p[2] === 0;
}

function is_white(p) {
    return p[0] === 255 && p[1] === 255 && p[2] === 255;
}

function main() {
    print("ANSI Tattoo Flash Style: " + width + "x" + height);
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var l = (Math.max(p[0], p[1], p[2]) + Math.min(p[0], p[1], p[2])) / 2;
            set_pixel(x, y,
                clamp255(l + (p[0] - l) * 1.8 * 1.3),
                clamp255(l + (p[1] - l) * 1.8 * 1.3),
                clamp255(l + (p[2] - l) * 1.8 * 1.3),
                p[3]);
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var best = tattoo_palette[0];
            var best_d = Infinity;
            for (var i = 0; i < tattoo_palette.length; i++) {
                var c = tattoo_palette[i];
                var d = math.rgb_distance(p[0], p[1], p[2], c[0], c[1], c[2]);
                if (d < best_d) {
                    best_d = d;
                    best = c;
                }
            }
            set_pixel(x, y, best[0], best[1], best[2], p[3]);
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            if (is_black(p) || is_white(p)) continue;
            var near_black = false;
            var sum = [0, 0, 0];
            for (var dy = -1; dy <= 1; dy++) {
                for (var dx = -1; dx <= 1; dx++) {
                    var q = get_pixel(Math.max(0, Math.min(width - 1, x + dx)), Math.max(0, Math.min(height - 1, y + dy)));
                    if (is_black(q)) near_black = true;
                    sum[0] += q[0];
                    sum[1] += q[1];
                    sum[2] += q[2];
                }
            }
            if (near_black) {
                set_pixel(x, y,
                    Math.round(0.7 * p[0] + 0.3 * Math.round(sum[0] / 9)),
                    Math.round(0.7 * p[1] + 0.3 * Math.round(sum[1] / 9)),
                    Math.round(0.7 * p[2] + 0.3 * Math.round(sum[2] / 9)),
                    p[3]);
            }
        }
    }
    print("ANSI Tattoo Flash Style done");
}
)JS";

// The blur covers the pixel plus its in-bounds 4-neighbours, so n runs from 3 at a corner to 5
// inside. The tint moves linearly from shadow (0, 25, 50) to highlight (50, 25, 0) as t = lum /
// 255 grows. For grey 128, t ≈ 0.502, so the red tint is 25 and red is round(102.4 + 5) = 107
// before grain. One grain value in -12..12 is shared by all three channels, and contrast 1.1 is
// applied around 128.
constexpr std::string_view VINTAGE_LANDSCAPE_JS = R"JS(// Vintage look: a light blur, a warm/cool tint by brightness, film grain and a little contrast.
var plugin_info = {
    name: "Vintage Landscape Scene (Optimized)",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates a vintage landscape scene style optimized for faster rendering with film grain and color grading, suitable for ANSI 8x16 character conversion"
};

function clamp255(v) {
    return Math.max(0, Math.min(255, v));
}

function main() {
    print("Vintage Landscape Scene (Optimized): " + width + "x" + height);
    var shadow = [0, 25, 50];
    var highlight = [50, 25, 0];
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var sum = [p[0], p[1], p[2]];
            var n = 1;
            var neighbours = [[x - 1, y], [x + 1, y], [x, y - 1], [x, y + 1]];
            for (var i = 0; i < neighbours.length; i++) {
                var nx = neighbours[i][0], ny = neighbours[i][1];
                if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
                var q = get_pixel(nx, ny);
                sum[0] += q[0];
                sum[1] += q[1];
                sum[2] += q[2];
                n++;
            }
            var blurred = [Math.round(sum[0] / n), Math.round(sum[1] / n), Math.round(sum[2] / n)];
            var lum = 0.299 * blurred[0] + 0.587 * blurred[1] + 0.114 * blurred[2];
            var t = lum / 255;
            var grain = Math.round(Math.random() * 24) - 12;
            var out = [0, 0, 0];
            for (var c = 0; c < 3; c++) {
                var tint = Math.round((1 - t) * shadow[c] + t * highlight[c]);
                var v = Math.round(0.8 * blurred[c] + 0.2 * tint);
                v = clamp255(v + grain);
                out[c] = clamp255(Math.round(128 + (v - 128) * 1.1));
            }
            set_pixel(x, y, out[0], out[1], out[2], p[3]);
        }
    }
    print("Vintage Landscape Scene (Optimized) done");
}
)JS";

// After a cold shift, the blur is a 5x5 clamped box (n = 25), stored row-major so blurred[y *
// width + x] finds it again. The rain streak count is 2% of the pixels: 100x50 gives 100 streaks.
// Each streak is 10 pixels straight down and wraps to the top through % height. The final pass
// rounds each channel to a multiple of 85, like the comic posteriser.
constexpr std::string_view CYBERPUNK_JS = R"JS(// Cyberpunk night: cold shift, neon glow, rain streaks, four-level posterisation.
var plugin_info = {
    name: "Cyberpunk Night City",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates a cyberpunk night city scene style with neon colors and rain effects, optimized for ANSI 8x16 character conversion"
};

function clamp255(v) {
    return Math.max(0, Math.min(255, v));
}

function main() {
    print("Cyberpunk Night City: " + width + "x" + height);
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            set_pixel(x, y, clamp255(p[0] - 10), clamp255(p[1] - 10), clamp255(p[2] + 30), p[3]);
        }
    }

    var blurred = [];
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var sum = [0, 0, 0];
            var n = 0;
            for (var dy = -2; dy <= 2; dy++) {
                for (var dx = -2; dx <= 2; dx++) {
                    var q = get_pixel(Math.max(0, Math.min(width - 1, x + dx)), Math.max(0, Math.min(height - 1, y + dy)));
                    sum[0] += q[0];
                    sum[1] += q[1];
                    sum[2] += q[2];
                    n++;
                }
            }
            blurred.push([Math.round(sum[0] / n), Math.round(sum[1] / n), Math.round(sum[2] / n)]);
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var b = blurred[y * width + x];
            var r = Math.round(0.7 * p[0] + 0.3 * b[0]);
            var g = Math.round(0.7 * p[1] + 0.3 * b[1]);
            var bl = Math.round(0.7 * p[2] + 0.3 * b[2]);
            if (p[2] > 128) bl = Math.min(255, bl + 20);
            if (p[0] > 128 && p[2] > 128) {
                r = Math.min(255, r + 15);
                bl = Math.min(255, bl + 15);
            }
            set_pixel(x, y, r, g, bl, p[3]);
        }
    }

    var streaks = width * height * 0.02;
    for (var i = 0; i < streaks; i++) {
        var sx = Math.floor(Math.random() * width);
        var sy = Math.floor(Math.random() * height);
        for (var k = 0; k < 10; k++) {
            var yy = (sy + k) % height;
            var p = get_pixel(sx, yy);
            set_pixel(sx, yy, Math.min(255, p[0] + 50), Math.min(255, p[1] + 50), 255, p[3]);
        }
    }

    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            set_pixel(x, y, Math.round(p[0] / 85) * 85, Math.round(p[1] / 85) * 85, Math.round(p[2] / 85) * 85, p[3]);
        }
    }
    print("Cyberpunk Night City done");
}
)JS";

// hw and hh may be fractional, and f grows from 0 at the centre to 0.2 at the corners, so the
// corners keep 80% of their value. A sparkle adds 50 per channel with probability 0.002, and only
// when the channel mean is above 100. Contrast 1.08 around 128 comes last, clamped to 0..255.
constexpr std::string_view FANTASY_SCENE_JS = R"JS(// Fantasy realm: a green-violet shift, a soft vignette, rare sparkles and gentle contrast.
var plugin_info = {
    name: "Fantasy Realm Scene (Optimized)",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates a fantasy realm scene style optimized for faster rendering while maintaining enchanted feel, suitable for ANSI 8x16 character conversion"
};

function clamp255(v) {
    return Math.max(0, Math.min(255, v));
}

function main() {
    print("Fantasy Realm Scene (Optimized): " + width + "x" + height);
    var hw = width / 2;
    var hh = height / 2;
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var c = [clamp255(p[0] - 5), clamp255(p[1] + 15), clamp255(p[2] + 8)];
            var f = ((x - hw) * (x - hw) + (y - hh) * (y - hh)) / (hw * hw + hh * hh) * 0.2;
            for (var k = 0; k < 3; k++) c[k] = Math.round(c[k] * (1 - f));
            if (Math.random() < 0.002 && (c[0] + c[1] + c[2]) / 3 > 100) {
                for (var k = 0; k < 3; k++) c[k] = Math.min(255, c[k] + 50);
            }
            for (var k = 0; k < 3; k++) c[k] = clamp255(Math.round(128 + (c[k] - 128) * 1.08));
            set_pixel(x, y, c[0], c[1], c[2], p[3]);
        }
    }
    print("Fantasy Realm Scene (Optimized) done");
}
)JS";

// Luminance with contrast 1.2 gives a grey a, and each channel is 0.85 * a plus 0.15 of a
// dark-to-light tint. Neon boosts apply only when (max - min) / max exceeds 0.2. A tie for the top
// channel matches no branch and leaves the pixel as it is. The grid darkens rows and columns where
// the coordinate % 8 < 2, which gives 2-pixel lines every 8 pixels at 80% brightness.
// Posterisation to multiples of 85 comes last.
constexpr std::string_view SCI_FI_CITY_JS = R"JS(// Sci-fi city: metallic tone, neon accents, a panel grid, four-level posterisation.
var plugin_info = {
    name: "Sci-Fi Futuristic City",
    author: "TazuKelvaron",
    version: "1.0.0",
    description: "Creates a sci-fi futuristic city scene style with neon lights and metallic surfaces, optimized for ANSI 8x16 character conversion"
};

function clamp255(v) {
    return Math.max(0, Math.min(255, v));
}

function main() {
    print("Sci-Fi Futuristic City: " + width + "x" + height);
    var dark = [10, 10, 30];
    var light = [30, 30, 10];
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var lum = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            var a = clamp255(Math.round(128 + (lum - 128) * 1.2));
            var t = a / 255;
            var out = [0, 0, 0];
            for (var c = 0; c < 3; c++) {
                var tint = Math.round((1 - t) * dark[c] + t * light[c]);
                out[c] = Math.round(0.85 * a + 0.15 * tint);
            }
            set_pixel(x, y, out[0], out[1], out[2], p[3]);
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            var mx = Math.max(p[0], p[1], p[2]);
            var mn = Math.min(p[0], p[1], p[2]);
            var saturation = mx === 0 ? 0 : (mx - mn) / mx;
            if (saturation <= 0.2) continue;
            var r = p[0], g = p[1], b = p[2];
            if (r > g && r > b) {
                set_pixel(x, y, Math.min(255, r + 30), g, Math.min(255, b + 30), p[3]);
            } else if (g > r && g > b) {
                set_pixel(x, y, Math.min(255, r + 30), Math.min(255, g + 30), b, p[3]);
            } else if (b > r && b > g) {
                set_pixel(x, y, r, Math.min(255, g + 30), Math.min(255, b + 30), p[3]);
            }
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            if (x % 8 < 2 || y % 8 < 2) {
                var p = get_pixel(x, y);
                set_pixel(x, y, Math.round(0.8 * p[0]), Math.round(0.8 * p[1]), Math.round(0.8 * p[2]), p[3]);
            }
        }
    }
    for (var y = 0; y < height; y++) {
        for (var x = 0; x < width; x++) {
            var p = get_pixel(x, y);
            set_pixel(x, y, Math.round(p[0] / 85) * 85, Math.round(p[1] / 85) * 85, Math.round(p[2] / 85) * 85, p[3]);
        }
    }
    print("Sci-Fi Futuristic City done");
}
)JS";

// Shared by both write paths, so every failure text has the same shape.
std::string error_text(int err) {
    // Gives the system message for the code followed by "(os error N)", with N the raw errno
    // value.
    return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// Writes the whole text into a file made new: 0, or the OS error (EEXIST when the name is
// taken). Never opens what is there already, so a link is not followed and a FIFO cannot
// stall the write.
int write_new_text(const std::filesystem::path& path, std::string_view text) {
    // O_CREAT with O_EXCL fails with EEXIST when anything is at the path, a symbolic link
    // included, and the check and the creation happen in one step. Mode 0666 is further reduced by
    // the process umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // No descriptor was opened, so there is nothing to close.
    if (fd < 0) return errno;
    // On success the FILE owns fd, and fclose below releases both.
    std::FILE* f = ::fdopen(fd, "wb");
    // fdopen failed, so the descriptor is still ours to close.
    if (f == nullptr) {
        // errno is saved first so that close cannot overwrite it.
        const int err = errno;
        ::close(fd);
        return err;
    }
    // A short count means the whole text was not written.
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // The write error is kept ahead of any later fclose error.
    int err = ok ? 0 : errno;
    // fclose flushes the buffer, so a failed flush is reported here. It counts only when the write
    // itself succeeded, so the first error is the one returned.
    if (std::fclose(f) != 0 && ok) {
        // The write looked complete but the flush or close failed.
        ok = false;
        // errno from fclose describes why the flush or close failed.
        err = errno;
    }
    // A failure that left errno at 0 still returns EIO, so callers never mistake it for success.
    return ok ? 0 : (err != 0 ? err : EIO);
}

}  // namespace

// Eleven scripts with the file names they are written under, relative to the target folder,
// created in this order.
const std::array<SamplePlugin, 11> SAMPLE_PLUGINS{{
    {"example.js", EXAMPLE_JS},
    {"sampler_center_palette_match.js", SAMPLER_CENTER_JS},
    {"coloring_book.js", COLORING_BOOK_JS},
    {"ansi_comic_flatten.js", ANSI_COMIC_FLATTEN_JS},
    {"simple_lines.js", SIMPLE_LINES_JS},
    {"test_comic.js", TEST_COMIC_JS},
    {"test_tattoo.js", TEST_TATTOO_JS},
    {"vintage_landscape.js", VINTAGE_LANDSCAPE_JS},
    {"cyberpunk_night_city.js", CYBERPUNK_JS},
    {"fantasy_scene.js", FANTASY_SCENE_JS},
    {"sci_fi_city.js", SCI_FI_CITY_JS},
}};

// Written as README.md in the plugin folder, replacing any earlier copy.
const std::string_view PLUGINS_GUIDE =
    "# TazuKelvaron Plugins\n"
    "\n"
    "This directory contains JavaScript plugins for image processing in the tazuKelvaron application.\n"
    "\n"
    "## Subdirectories\n"
    "\n"
    "- `artistic`: Artistic filters (e.g., oil painting, watercolor)\n"
    "- `coloringbook`: Coloring book style plugins\n"
    "- `comics`: Comic book style plugins\n"
    "- `retro`: Retro effects\n"
    "- `samplers`: Cell sampler plugins\n"
    "- `tattoo`: Tattoo flash style plugins\n"
    "- `toon-effects`: Toon and cartoon effects\n"
    "- `utility`: Utility filters and basic plugins\n"
    "\n"
    "Each plugin is a JavaScript file that can be loaded and applied to images.\n"
    "\n"
    "For more information on writing plugins, see the plugin system documentation.\n";

// Returns nullopt when every sample was either present or created and the guide was replaced.
// Otherwise it returns the first failure message, and any samples already created stay in place.
std::optional<std::string> write_sample_plugins(const std::filesystem::path& folder) {
    // Samples are handled one at a time, and a failure stops the loop with no further files tried.
    for (const SamplePlugin& sample : SAMPLE_PLUGINS) {
        // file_name is joined to the folder as given.
        const std::filesystem::path path = folder / sample.file_name;
        // Whatever has the name already (a link, even a dangling one, included) is the user's.
        std::error_code ec;
        // symlink_status does not follow links, so even a dangling link counts as present. If the
        // status query fails, the error lands in ec and the code falls through to write_new_text,
        // which reports any real problem.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) continue;
        // EEXIST here means something took the name after the check, and it is left to its owner
        // like any other existing file.
        if (const int err = write_new_text(path, sample.text); err != 0 && err != EEXIST)
            return "Failed to write " + path.string() + ": " + error_text(err);
    }
    // The guide is always replaced; write beside it and rename so a failed write keeps the old one.
    const std::filesystem::path guide = folder / "README.md";
    // The temporary name sits in the same folder, so the rename stays on one filesystem.
    const std::filesystem::path temp = folder / "README.md.tmp";
    // Builds the message from the folder path plus a literal "/README.md" and the error text.
    auto fail = [&](const std::string& err) { return "Failed to write " + folder.string() + "/README.md: " + err; };
    // A temp left by an earlier run goes first, whatever it is (a link is removed, not followed).
    std::error_code stale;
    // Any error from the removal is ignored; if something still occupies the name, write_new_text
    // reports EEXIST.
    std::filesystem::remove(temp, stale);
    // The guide goes to the temporary name through the same create-new-only write as the samples.
    if (const int err = write_new_text(temp, PLUGINS_GUIDE)) {
        // Only a file this call created is removed; on EEXIST the existing entry is not ours.
        if (err != EEXIST) std::filesystem::remove(temp, stale);
        // The old README.md is untouched when the temporary write fails.
        return fail(error_text(err));
    }
    // A fresh error code, so the ignored result of the earlier removal cannot leak into the check
    // below.
    std::error_code ec;
    // std::filesystem::rename replaces an existing README.md, so the guide is swapped in one step.
    std::filesystem::rename(temp, guide, ec);
    // On failure the old guide, if any, is still there.
    if (ec) {
        // The temporary file is removed, reusing ec, before its message is read on the next line.
        std::filesystem::remove(temp, ec);
        // The removal call overwrites ec, so this message and number come from the removal, not
        // from the failed rename.
        return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    }
    // Every sample is in place and the guide has been replaced.
    return std::nullopt;
}

}  // namespace tazu
