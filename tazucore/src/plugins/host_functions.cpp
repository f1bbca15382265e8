// Native host functions. Each takes the state's mutex only for the time it reads or writes the
// state and never while script code (ToNumber, ToString, JSON) may run.
#include "plugins/host_functions.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "engine/color.hpp"
#include "plugins/runtime.hpp"

namespace tazu {
namespace {

// One metric's script id plus up to two aliases; an empty alias is skipped by the lookup, so an
// all-blank name matches nothing.
struct MetricName {
    std::string_view id;
    std::string_view alias1;
    std::string_view alias2;
};

// Indexed by the ColorMetric variant number.
constexpr std::array<MetricName, 34> METRIC_NAMES{{
    {"none", "legacy", ""},
    {"rgb", "", ""},
    {"manhattan", "", ""},
    {"weighted_rgb", "weightedrgb", ""},
    {"redmean", "", ""},
    {"cie76", "deltae76", ""},
    {"cie94", "deltae94", ""},
    {"ciede2000", "deltae2000", ""},
    {"luv", "l*u*v", "l_u_v"},
    {"oklab", "", ""},
    {"okhsv", "", ""},
    {"ycbcr", "", ""},
    {"luma", "", ""},
    {"red", "", ""},
    {"green", "", ""},
    {"blue", "", ""},
    {"cyan", "", ""},
    {"magenta", "", ""},
    {"yellow", "", ""},
    {"amber", "", ""},
    {"gray", "grey", ""},
    {"auto_family", "autofamily", ""},
    {"hyab", "", ""},
    {"oklab_euclidean", "oklabeuclidean", ""},
    {"cmc_lc", "cmclc", ""},
    {"saturation_weighted", "saturationweighted", ""},
    {"ciede2000_ae", "ciede2000ae", ""},
    {"cie94_ae", "cie94ae", ""},
    {"oklab_ae", "oklabae", ""},
    {"dark_bright_suppress", "darkbrightsuppress", ""},
    {"rgb_euclidean", "rgbeuclidean", ""},
    {"cie76_ae", "cie76ae", ""},
    {"ansi_real", "ansireal", ""},
    {"ansi_dos", "ansidos", ""},
}};
// The table needs one row for every ColorMetric value up to AnsiDos. A metric added without a row
// stops the build here.
static_assert(static_cast<std::size_t>(ColorMetric::AnsiDos) + 1 == METRIC_NAMES.size());

using js::HostCall;
using js::ValueWriter;

// The state of the calling context; throws "missing plugin runtime state" when there is none.
PluginRuntimeState* runtime_handle(HostCall& call) {
    // On a missing state the error is thrown and nullptr returned; every caller then returns
    // false, which leaves the exception pending for the script.
    auto* data = static_cast<PluginHostData*>(call.host_data());
    if (data == nullptr || !data->state) {
        call.throw_error("missing plugin runtime state");
        return nullptr;
    }
    return data->state.get();
}

// The pixel at `at` lies wholly inside a buffer of `size` bytes (no overflow for any offset).
bool pixel_fits(const std::optional<std::size_t>& at, std::size_t size) { return at && size >= 4 && *at <= size - 4; }

// to_number can run script code, for example valueOf. NaN and ±Infinity are rejected with a
// TypeError naming the argument's position.
bool arg_number(HostCall& call, std::size_t i, double& out) {
    if (!call.to_number(i, out)) return false;
    if (!std::isfinite(out)) {
        return call.throw_type_error("argument " + std::to_string(i) + " must be a finite number");
    }
    return true;
}

// Truncates toward zero, then saturates: 3.9 gives 3, -3.9 gives -3, and 1e12 gives INT32_MAX, so
// the cast is never out of range.
bool arg_coordinate(HostCall& call, std::size_t i, int32_t& out) {
    double d = 0.0;
    if (!arg_number(call, i, d)) return false;
    d = std::trunc(d);
    if (d <= -2147483648.0) {
        out = std::numeric_limits<int32_t>::min();
    } else if (d >= 2147483647.0) {
        out = std::numeric_limits<int32_t>::max();
    } else {
        out = static_cast<int32_t>(d);
    }
    return true;
}

// Rounds, then clamps to a byte: 127.5 gives 128, -4 gives 0 and 300 gives 255. Unlike
// channel_from_number, 1 here means byte 1.
bool arg_channel(HostCall& call, std::size_t i, uint8_t& out) {
    double d = 0.0;
    if (!arg_number(call, i, d)) return false;
    d = std::round(d);
    out = d <= 0.0 ? 0 : d >= 255.0 ? 255 : static_cast<uint8_t>(d);
    return true;
}

// A colour channel from a script: fractions up to 1, otherwise a byte value.
uint8_t channel_from_number(double n) {
    // Examples: 0.5 gives round(127.5) = 128; 1 gives 255 because 1.0 still counts as a fraction;
    // 1.5 gives 2; -3 clamps to 0; 300 gives 255.
    double v = n <= 1.0 ? std::round(std::clamp(n, 0.0, 1.0) * 255.0) : std::round(n);
    return v <= 0.0 ? 0 : v >= 255.0 ? 255 : static_cast<uint8_t>(v);
}

// Needs at least three numeric items; any items past the third, such as alpha, are ignored.
std::optional<Rgb8> colour_from_array(const nlohmann::json& j) {
    if (!j.is_array() || j.size() < 3) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k) {
        if (!j[k].is_number()) return std::nullopt;
    }
    return Rgb8{channel_from_number(j[0].get<double>()), channel_from_number(j[1].get<double>()),
                channel_from_number(j[2].get<double>())};
}

// Red goes in the low byte, green in bits 8-15 and blue in bits 16-23, with the top byte zero:
// (255,128,0) packs to 0x0080FF.
PackedColor pack(const Rgb8& c) {
    return static_cast<PackedColor>(c[0]) | (static_cast<PackedColor>(c[1]) << 8) |
           (static_cast<PackedColor>(c[2]) << 16);
}

// A missing, null or undefined argument takes the fallback, which is the state's metric. Any other
// value is converted to text and looked up by name, and an unknown name throws a TypeError.
bool arg_metric(HostCall& call, std::size_t i, ColorMetric fallback, ColorMetric& out) {
    if (i >= call.argc() || call.is_nullish(i)) {
        out = fallback;
        return true;
    }
    thread_local std::string text;  // reused: per-pixel calls name a metric without allocating
    if (!call.to_string(i, text)) return false;
    if (auto m = color_metric_from_script_name(text)) {
        out = *m;
        return true;
    }
    return call.throw_type_error("unknown color metric '" + text + "'");
}

// Holds the palette copy of one call; reused so that per-pixel calls do not allocate.
std::vector<PluginPaletteEntry>& palette_scratch() {
    // One scratch vector per thread; each call refills it from the state under the lock.
    thread_local std::vector<PluginPaletteEntry> scratch;
    return scratch;
}

// Writes only key/value pairs, so the caller must open and close the object around them.
void write_palette_entry(ValueWriter& w, const PluginPaletteEntry& e) {
    w.key("index");
    w.number(static_cast<double>(e.index));
    w.key("rgb");
    w.begin_array();
    w.number(e.r);
    w.number(e.g);
    w.number(e.b);
    w.end();
    w.key("bright");
    w.boolean(e.bright);
}

void write_rgb(ValueWriter& w, const Rgb8& c) {
    w.begin_array();
    for (uint8_t v : c) w.number(v);
    w.end();
}

// ---- the functions ----------------------------------------------------------

bool host_print(HostCall& call) {
    // Reads none of its arguments and always returns undefined.
    call.return_undefined();
    return true;
}

// Reads input_pixels, while set_pixel writes output_pixels, so a script never reads back its own
// writes. The result is [r, g, b, a]; a pixel outside the image or the buffer reads as [0, 0, 0,
// 0].
bool host_get_pixel(HostCall& call) {
    int32_t x = 0;
    int32_t y = 0;
    // Arguments are converted before the lock is taken: the conversion can run script code that
    // calls other host functions, and those lock the same mutex.
    if (!arg_coordinate(call, 0, x) || !arg_coordinate(call, 1, y)) return false;
    PluginRuntimeState* state = runtime_handle(call);
    if (state == nullptr) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    int px[4] = {0, 0, 0, 0};
    auto at = PluginRuntimeState::pixel_index(state->width, state->height, x, y);
    // A buffer shorter than width * height * 4 reads as transparent black past its end.
    if (pixel_fits(at, state->input_pixels.size())) {
        for (int k = 0; k < 4; ++k) px[k] = state->input_pixels[*at + k];
    }
    call.return_int_array(px, 4);
    return true;
}

// set_pixel(x, y, r, g, b, a): each channel is rounded and clamped, and a write outside the image
// or the buffer is dropped without error.
bool host_set_pixel(HostCall& call) {
    int32_t x = 0;
    int32_t y = 0;
    uint8_t c[4] = {0, 0, 0, 0};
    if (!arg_coordinate(call, 0, x) || !arg_coordinate(call, 1, y)) return false;
    for (std::size_t k = 0; k < 4; ++k) {
        if (!arg_channel(call, 2 + k, c[k])) return false;
    }
    PluginRuntimeState* state = runtime_handle(call);
    if (state == nullptr) return false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        auto at = PluginRuntimeState::pixel_index(state->width, state->height, x, y);
        if (pixel_fits(at, state->output_pixels.size())) {
            for (std::size_t k = 0; k < 4; ++k) state->output_pixels[*at + k] = c[k];
        }
    }
    call.return_undefined();
    return true;
}

// Returns null when no cell is current, for example while the script is being evaluated. Otherwise
// the copy taken under the lock is written unlocked.
bool host_get_current_cell(HostCall& call) {
    PluginRuntimeState* state = runtime_handle(call);
    if (state == nullptr) return false;
    std::optional<PluginCellInvocation> cell;
    bool is_preview = false;
    ColorMetric metric = ColorMetric::WeightedRgb;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        cell = state->current_cell;
        is_preview = state->is_preview;
        metric = state->metric;
    }
    if (!cell) {
        call.return_null();
        return true;
    }
    write_cell_object(call.result(), *cell, metric, is_preview);
    return true;
}

// Euclidean distance in whatever units the arguments use: (255,0,0) against (0,0,0) gives 255. The
// state is checked first, so a missing state throws before any argument is read.
bool host_rgb_distance(HostCall& call) {
    if (runtime_handle(call) == nullptr) return false;
    double v[6];
    for (std::size_t k = 0; k < 6; ++k) {
        if (!arg_number(call, k, v[k])) return false;
    }
    double dr = v[0] - v[3];
    double dg = v[1] - v[4];
    double db = v[2] - v[5];
    call.return_number(std::sqrt(dr * dr + dg * dg + db * db));
    return true;
}

// The weights sum to 1, so (255,255,255) gives 255.
bool host_luminance(HostCall& call) {
    if (runtime_handle(call) == nullptr) return false;
    double v[3];
    for (std::size_t k = 0; k < 3; ++k) {
        if (!arg_number(call, k, v[k])) return false;
    }
    call.return_number(0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2]);
    return true;
}

// max before min, so when lo exceeds hi the result is hi: clamp(5, 10, 0) gives 0.
bool host_clamp(HostCall& call) {
    if (runtime_handle(call) == nullptr) return false;
    double v = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    if (!arg_number(call, 0, v) || !arg_number(call, 1, lo) || !arg_number(call, 2, hi)) return false;
    call.return_number(std::min(std::max(v, lo), hi));
    return true;
}

// Reads argument i as a colour value: [r, g, b, ...], {rgb: [...]} or {r, g, b}. False when the
// conversion threw.
bool arg_colour(HostCall& call, std::size_t i, std::optional<Rgb8>& out) {
    // A non-negative result from small_number_array is taken as the count of numbers read. A short
    // array or non-finite values leave `out` empty but still return true, so the caller falls back
    // to separate channel arguments.
    out.reset();
    double nums[4];
    int n = call.small_number_array(i, nums, 4);
    if (n >= 0) {
        // Plain number arrays are the common case; their JSON form would be the same numbers,
        // with non-finite ones written as null.
        if (n >= 3 && std::isfinite(nums[0]) && std::isfinite(nums[1]) && std::isfinite(nums[2])) {
            out = Rgb8{channel_from_number(nums[0]), channel_from_number(nums[1]), channel_from_number(nums[2])};
        }
        return true;
    }
    std::string text;
    // Any other value is serialised with to_json, which may run script code. Empty text leaves
    // `out` empty; otherwise the value is read as [r,g,b], {rgb:[...]} or {r,g,b}.
    if (!call.to_json(i, text)) return false;
    if (!text.empty()) out = rgb_from_json(nlohmann::json::parse(text, nullptr, false));
    return true;
}

bool arg_channels(HostCall& call, std::size_t first, Rgb8& out) {
    for (std::size_t k = 0; k < 3; ++k) {
        if (!arg_channel(call, first + k, out[k])) return false;
    }
    return true;
}

double distance_number(float d) {
    return std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(d);
}

// Two call forms: (a, b, metric?) with colour values, or (r1, g1, b1, r2, g2, b2, metric?). If
// either of the first two arguments is not a readable colour, all of them are reread as numbers;
// so ([255,0,0], "x") throws because argument 0 is not a finite number.
bool host_color_distance(HostCall& call) {
    PluginRuntimeState* state = runtime_handle(call);
    if (state == nullptr) return false;
    ColorMetric fallback;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        // The fallback metric is read under the lock before any argument conversion can run script
        // code.
        fallback = state->metric;
    }
    ColorMetric metric = fallback;
    std::optional<Rgb8> a;
    std::optional<Rgb8> b;
    if (call.argc() >= 2) {
        if (!arg_colour(call, 0, a) || !arg_colour(call, 1, b)) return false;
    }
    if (a && b) {
        if (!arg_metric(call, 2, fallback, metric)) return false;
    } else {
        a.emplace();
        b.emplace();
        if (!arg_channels(call, 0, *a) || !arg_channels(call, 3, *b) || !arg_metric(call, 6, fallback, metric)) {
            return false;
        }
    }
    call.return_number(distance_number(color_metric_distance_rgb(pack(*a), pack(*b), metric)));
    return true;
}

// nearest_color(colour, metric?) or (r, g, b, metric?). Gives null for an empty palette; otherwise
// an object with the entry's index, rgb and bright fields plus its distance and the metric id
// used.
bool host_nearest_color(HostCall& call) {
    PluginRuntimeState* state = runtime_handle(call);
    if (state == nullptr) return false;
    std::vector<PluginPaletteEntry>& palette = palette_scratch();
    ColorMetric fallback;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        palette.assign(state->palette.begin(), state->palette.end());
        fallback = state->metric;
    }
    ColorMetric metric = fallback;
    std::optional<Rgb8> colour;
    if (call.argc() >= 1 && !arg_colour(call, 0, colour)) return false;
    if (colour) {
        if (!arg_metric(call, 1, fallback, metric)) return false;
    } else {
        colour.emplace();
        if (!arg_channels(call, 0, *colour) || !arg_metric(call, 3, fallback, metric)) return false;
    }
    // Script code run by the conversions above may re-enter this function and refill the
    // scratch copy, but only from the same state, so its content stays the same.
    const std::vector<PluginPaletteEntry>& entries = palette;
    if (entries.empty()) {
        call.return_null();
        return true;
    }
    const PackedColor sample = pack(*colour);
    std::size_t best = 0;
    float best_d = 0.0f;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const PluginPaletteEntry& e = entries[k];
        float d = color_metric_distance_rgb(sample, pack(Rgb8{e.r, e.g, e.b}), metric);
        // The first entry seeds the best; the strict comparison keeps the earliest of several
        // equally near entries.
        if (k == 0 || d < best_d) {
            best = k;
            best_d = d;
        }
    }
    ValueWriter& w = call.result();
    w.begin_object();
    write_palette_entry(w, entries[best]);
    w.key("distance");
    w.number(distance_number(best_d));
    w.key("metric");
    w.string(color_metric_id(metric));
    w.end();
    return true;
}

// An array of {index, rgb, bright} objects in the state's palette order, written from a copy taken
// under the lock.
bool host_active_palette(HostCall& call) {
    PluginRuntimeState* state = runtime_handle(call);
    if (state == nullptr) return false;
    std::vector<PluginPaletteEntry> palette;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        palette = state->palette;
    }
    ValueWriter& w = call.result();
    w.begin_array();
    for (const PluginPaletteEntry& e : palette) {
        w.begin_object();
        write_palette_entry(w, e);
        w.end();
    }
    w.end();
    return true;
}

}  // namespace

// An "rgb" key is tried first; if its value is not a usable array, the object's r, g and b fields
// are used instead. For example {r:1, g:0.5, b:0} gives (255,128,0).
std::optional<Rgb8> rgb_from_json(const nlohmann::json& j) {
    if (j.is_array()) return colour_from_array(j);
    if (!j.is_object()) return std::nullopt;
    auto rgb = j.find("rgb");
    if (rgb != j.end()) {
        if (auto c = colour_from_array(*rgb)) return c;
    }
    auto r = j.find("r");
    auto g = j.find("g");
    auto b = j.find("b");
    if (r == j.end() || g == j.end() || b == j.end() || !r->is_number() || !g->is_number() || !b->is_number()) {
        return std::nullopt;
    }
    return Rgb8{channel_from_number(r->get<double>()), channel_from_number(g->get<double>()),
                channel_from_number(b->get<double>())};
}

// A value without a row gives row 3's id, "weighted_rgb".
std::string_view color_metric_id(ColorMetric metric) {
    auto i = static_cast<std::size_t>(metric);
    return i < METRIC_NAMES.size() ? METRIC_NAMES[i].id : METRIC_NAMES[3].id;
}

// Trims ASCII whitespace, lowercases ASCII letters and turns spaces and hyphens into underscores:
// " Weighted-RGB " becomes "weighted_rgb" and matches row 3. Names over 32 characters after
// trimming match nothing. The matching row number is cast to ColorMetric, so the table order must
// follow the enum's numbering.
std::optional<ColorMetric> color_metric_from_script_name(std::string_view name) {
    constexpr std::string_view space = " \t\n\v\f\r";
    std::size_t first = name.find_first_not_of(space);
    if (first == std::string_view::npos) name = {};
    else name = name.substr(first, name.find_last_not_of(space) - first + 1);
    std::array<char, 32> buf{};  // longer than every id and alias
    if (name.size() > buf.size()) return std::nullopt;
    for (std::size_t k = 0; k < name.size(); ++k) {
        char ch = name[k];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch == ' ' || ch == '-') ch = '_';
        buf[k] = ch;
    }
    const std::string_view key(buf.data(), name.size());
    for (std::size_t i = 0; i < METRIC_NAMES.size(); ++i) {
        const MetricName& m = METRIC_NAMES[i];
        if (key == m.id || (!m.alias1.empty() && key == m.alias1) || (!m.alias2.empty() && key == m.alias2)) {
            return static_cast<ColorMetric>(i);
        }
    }
    return std::nullopt;
}

// The object scripts see: fixed width, height and is_preview values, the top-level functions, and
// the math and ansi groups. get_current_cell answers with a cell only while sample() has one
// published.
std::vector<js::HostMember> plugin_host_members(std::size_t width, std::size_t height, bool is_preview) {
    using js::HostMember;
    return {
        HostMember::num("width", static_cast<double>(width)),
        HostMember::num("height", static_cast<double>(height)),
        HostMember::flag("is_preview", is_preview),
        HostMember::fn("print", host_print, 0),
        HostMember::fn("get_pixel", host_get_pixel, 2),
        HostMember::fn("set_pixel", host_set_pixel, 6),
        HostMember::obj("math", {HostMember::fn("rgb_distance", host_rgb_distance, 6),
                                 HostMember::fn("luminance", host_luminance, 3),
                                 HostMember::fn("clamp", host_clamp, 3)}),
        HostMember::obj("ansi", {HostMember::fn("color_distance", host_color_distance, 3),
                                 HostMember::fn("nearest_color", host_nearest_color, 2),
                                 HostMember::fn("active_palette", host_active_palette, 0)}),
        HostMember::fn("get_current_cell", host_get_current_cell, 0),
    };
}

// Bounds are written twice, as the array [x0, y0, x1, y1] and as four separate keys.
// default_metric is the id of the metric passed in, and default_palette_indices are written as
// plain numbers.
void write_cell_object(js::ValueWriter& w, const PluginCellInvocation& cell, ColorMetric metric, bool is_preview) {
    auto n = [&w](std::size_t v) { w.number(static_cast<double>(v)); };
    w.begin_object();
    w.key("cell_x");
    n(cell.cell_x);
    w.key("cell_y");
    n(cell.cell_y);
    w.key("cols");
    n(cell.cols);
    w.key("rows");
    n(cell.rows);
    w.key("sample_w");
    n(cell.sample_w);
    w.key("sample_h");
    n(cell.sample_h);
    w.key("bounds");
    w.begin_array();
    n(cell.x0);
    n(cell.y0);
    n(cell.x1);
    n(cell.y1);
    w.end();
    w.key("x0");
    n(cell.x0);
    w.key("y0");
    n(cell.y0);
    w.key("x1");
    n(cell.x1);
    w.key("y1");
    n(cell.y1);
    w.key("average_rgb");
    write_rgb(w, cell.average_rgb);
    w.key("filtered_average_rgb");
    write_rgb(w, cell.filtered_average_rgb);
    w.key("default_samples");
    w.begin_array();
    for (const Rgb8& s : cell.default_samples) write_rgb(w, s);
    w.end();
    w.key("default_palette_indices");
    w.begin_array();
    for (std::size_t i : cell.default_palette_indices) n(i);
    w.end();
    w.key("default_metric");
    w.string(color_metric_id(metric));
    w.key("is_preview");
    w.boolean(is_preview);
    w.end();
}

}  // namespace tazu
