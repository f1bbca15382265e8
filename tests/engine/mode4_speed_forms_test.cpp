// The fast forms of Mode 4 against the plain ones: score tables against scoring from the banks,
// the replayed searches against the libraries' own, and whole conversions (kept glyph sets,
// remembered choices) against a cell loop over freshly built banks and index.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/color.hpp"
#include "engine/driver.hpp"
#include "engine/fonts.hpp"
#include "engine/renderers.hpp"
#include "engine/sampling.hpp"
#include "engine/template_index.hpp"
#include "engine/templates.hpp"
#include "settings/palette.hpp"
#include "settings/profiles.hpp"

namespace tazu {
namespace {

using Values = std::vector<float>;

// Index 4 is used as the XBIN profile. Its color_depth and background_depth feed both the plain
// loop and the library conversion, so the two compare like with like.
const OutputProfile& XBIN = OUTPUT_PROFILES[4];

// A user font unlike both built-in ones.
Font8x16 scrambled_font(unsigned salt) {
    // Each byte of the CP437 bitmap is XORed with a mask built from its position and the salt, so
    // changing the salt changes the resulting font.
    Font8x16 f = cp437_font_8x16();
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(f[i] ^ ((i * 37 + salt) >> 3));
    return f;
}

// Callers pass trial % 3 or i % 2 as kind, so binary, unit-range and out-of-range values are all
// exercised.
Values random_values(std::mt19937& rng, std::size_t n, int kind) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Values v(n);
    for (float& x : v) {
        switch (kind) {
            case 0: x = unit(rng) < 0.5f ? 0.0f : 1.0f; break;  // what Mode 4 gives
            case 1: x = unit(rng); break;
            default: x = unit(rng) * 2.5f - 0.75f; break;  // outside 0..1: the grey images clamp
        }
    }
    return v;
}

// Pairs a stored template grid with its width and height in samples, so one loop can drive both
// scoring forms over every stored grid.
struct StoredGrid {
    TemplateGrid grid;
    std::size_t w, h;
};
// Only these three grids are treated as stored; prepare_score_mask refuses others such as 3x3, as
// the next test shows.
constexpr StoredGrid GRIDS[] = {{TemplateGrid::Grid2x2, 2, 2}, {TemplateGrid::Grid4x4, 4, 4}, {TemplateGrid::Grid4x8, 4, 8}};

// For every bank set, the user font's included, and every stored grid, the table score of each
// code must equal the bank score bit for bit, with and without user_font.
TEST(Mode4ScoreTables, SameScoresAsTheBanks) {
    const GlyphTemplateBanks user = compute_glyph_template_banks(scrambled_font(3));
    std::mt19937 rng(21);
    for (const GlyphTemplateBanks* banks : {&xbin_custom_glyph_templates(), &cp437_glyph_templates(), &user}) {
        const GlyphScoreTables tables(*banks);
        for (const StoredGrid& g : GRIDS) {
            for (int trial = 0; trial < 24; ++trial) {
                const std::size_t n = g.w * g.h + (trial % 4 == 3 ? 5 : 0);  // longer masks use their first values
                // Each trial always scores an all-zero mask, an all-one mask and an exact template
                // copy alongside the random one, so the uniform and exact-match cases are always
                // present.
                std::vector<Values> masks = {random_values(rng, n, trial % 3), Values(n, 0.0f), Values(n, 1.0f)};
                // Masks equal to a template: zero shape and edge terms.
                auto t = glyph_template_values_from_templates(static_cast<uint8_t>(trial * 11), g.w, g.h, *banks);
                masks.emplace_back(t.begin(), t.end());
                for (const Values& mask : masks) {
                    // mean is one of the mask's own values picked by trial, not its average. Both
                    // scoring forms receive the same value, so they only have to agree on it.
                    const float mean = mask.empty() ? 0.0f : mask[trial % mask.size()];
                    ScoreMask prepared;
                    // Every stored grid with at least w * h values must be accepted here. The
                    // prepared mask is then reused across all 256 codes and both font flags.
                    ASSERT_TRUE(prepare_score_mask(mask, g.w, g.h, mean, tables, prepared));
                    for (int code = 0; code < 256; ++code) {
                        for (bool user_font : {false, true}) {
                            const auto c = static_cast<uint8_t>(code);
                            ASSERT_EQ(xbin_font_match_score(c, prepared, user_font),
                                      xbin_font_match_score(c, mask, g.w, g.h, mean, *banks, user_font))
                                << g.w << "x" << g.h << " code " << code << " trial " << trial;
                        }
                    }
                }
            }
        }
    }
}

// prepare_score_mask returns false for a mask shorter than w * h, for a grid without stored
// templates, for 8x4 (the 4x8 shape transposed) and for an empty mask.
TEST(Mode4ScoreTables, PlainScoreWhereTablesDoNotApply) {
    const GlyphScoreTables tables(xbin_custom_glyph_templates());
    ScoreMask prepared;
    EXPECT_FALSE(prepare_score_mask(Values(31, 1.0f), 4, 8, 1.0f, tables, prepared));  // interlaced: short
    EXPECT_FALSE(prepare_score_mask(Values(9, 1.0f), 3, 3, 1.0f, tables, prepared));   // custom grid
    EXPECT_FALSE(prepare_score_mask(Values(32, 1.0f), 8, 4, 1.0f, tables, prepared));
    EXPECT_FALSE(prepare_score_mask(Values{}, 2, 2, 0.0f, tables, prepared));
}

// Query masks for the searches: binary ones tie a lot, which is where the order matters.
std::vector<Values> search_queries(const GlyphTemplateBanks& banks, const StoredGrid& g, std::mt19937& rng) {
    // Uniform masks, 30 random ones alternating binary and continuous, and six templates with
    // their inverses give many equal distances, so the tie order between candidates is exercised.
    std::vector<Values> queries = {Values(g.w * g.h, 0.0f), Values(g.w * g.h, 1.0f)};
    for (int i = 0; i < 30; ++i) queries.push_back(random_values(rng, g.w * g.h, i % 2));
    for (uint8_t code : {uint8_t{0}, uint8_t{65}, uint8_t{130}, uint8_t{176}, uint8_t{219}, uint8_t{223}}) {
        auto t = glyph_template_values_from_templates(code, g.w, g.h, banks);
        Values inverse;
        for (float v : t) inverse.push_back(1.0f - v);
        queries.emplace_back(t.begin(), t.end());
        queries.push_back(inverse);
    }
    return queries;
}

// The replayed k-d tree and graph searches must return the same lists, order included, as the
// libraries' own searches. This holds for several seeds, every stored grid, and k from 1 up to
// 300, past the 256 codes.
TEST(Mode4SearchReplay, SameAnswersAsTheLibraries) {
    const GlyphTemplateBanks user = compute_glyph_template_banks(scrambled_font(9));
    std::mt19937 rng(33);
    for (const GlyphTemplateBanks* banks : {&xbin_custom_glyph_templates(), &cp437_glyph_templates(), &user}) {
        for (uint64_t seed : {uint64_t{1}, uint64_t{77}, uint64_t{12345}, uint64_t{0xfeedbeefcafe}}) {
            // The index is built from the seed, so each seed gives a different structure to
            // replay.
            const GlyphTemplateSearchIndex index(*banks, seed);
            for (const StoredGrid& g : GRIDS) {
                for (const Values& q : search_queries(*banks, g, rng)) {
                    for (std::size_t k : {std::size_t{1}, std::size_t{8}, std::size_t{32}, std::size_t{64},
                                          std::size_t{100}, std::size_t{256}, std::size_t{300}}) {
                        ASSERT_EQ(index.kd_tree_nearest(g.grid, q, k), index.library_kd_tree_nearest(g.grid, q, k))
                            << g.w << "x" << g.h << " k " << k << " seed " << seed;
                        ASSERT_EQ(index.graph_nearest(g.grid, q, k), index.library_graph_nearest(g.grid, q, k))
                            << g.w << "x" << g.h << " k " << k << " seed " << seed;
                    }
                }
            }
        }
    }
}

// find_template_candidates fills a caller-owned TemplateCandidates instead of returning a list.
// For both code sets it must answer exactly when the listing form does, with the same codes in the
// same order.
TEST(Mode4SearchReplay, CandidatesWithoutAllocationMatchTheList) {
    const GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 6);
    std::mt19937 rng(8);
    for (const std::vector<uint8_t>* codes : {&BUILTIN_CODES(), &EXTENDED_CODES()}) {
        for (const StoredGrid& g : GRIDS) {
            for (const Values& q : search_queries(xbin_custom_glyph_templates(), g, rng)) {
                TemplateCandidates found;
                const bool answered = find_template_candidates(q, g.w, g.h, index, *codes, found);
                const auto listed = glyph_template_candidates_from_templates(q, g.w, g.h, index, *codes);
                ASSERT_EQ(answered, listed.has_value());
                if (listed) {
                    EXPECT_EQ(std::vector<uint8_t>(found.view().begin(), found.view().end()), *listed);
                }
            }
        }
    }
}

// Storing 200000 keys of KEY_BITS bits must push some out. A successful recall may still only ever
// return the answer stored for that exact key.
TEST(Mode4RememberedAnswers, RecallsOnlyWhatWasStoredForTheKey) {
    const RememberedAnswers answers;
    // answer_of derives a 16-bit answer from the key by a fixed multiply and shift, so each key's
    // correct answer can be rebuilt at check time without a side table.
    auto answer_of = [](uint64_t key) { return static_cast<uint16_t>((key * 2654435761u) >> 7); };
    std::mt19937_64 rng(4);
    // Key 0 and the largest KEY_BITS-bit key probe both ends of the range. The random keys are
    // shifted down to the same width.
    std::vector<uint64_t> keys = {0, 1, (uint64_t{1} << RememberedAnswers::KEY_BITS) - 1};
    for (int i = 0; i < 200000; ++i) keys.push_back(rng() >> (64 - RememberedAnswers::KEY_BITS));
    uint16_t got = 0;
    EXPECT_FALSE(answers.recall(0, got));  // nothing stored yet, not even for key 0
    for (uint64_t key : keys) answers.remember(key, answer_of(key));
    // Far more keys than slots: many were pushed out, none comes back with another key's answer.
    std::size_t recalled = 0;
    for (uint64_t key : keys) {
        if (answers.recall(key, got)) {
            ++recalled;
            ASSERT_EQ(got, answer_of(key)) << key;
        }
    }
    // Some keys must come back and some must not: recalling none would mean nothing is stored, and
    // recalling all would mean nothing was evicted.
    EXPECT_GT(recalled, 0u);
    EXPECT_LT(recalled, keys.size());
    // 0xffff, the largest 16-bit answer, must be stored and recalled intact.
    answers.remember(12345, 0xffff);
    ASSERT_TRUE(answers.recall(12345, got));
    EXPECT_EQ(got, 0xffff);
}

struct Picture {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

// A real photograph, or a synthetic picture where the samples are missing.
const Picture& photo() {
    // Built once on first call and shared by every test. A failed load falls through to the
    // synthetic picture, so the tests run either way.
    static const Picture p = [] {
        Picture out;
        int w = 0, h = 0, n = 0;
        // Asking stbi_load for 4 channels yields RGBA bytes whatever the file holds. n receives
        // the file's own channel count and is not used.
        if (unsigned char* d = stbi_load("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", &w, &h, &n, 4)) {
            out.w = uint32_t(w);
            out.h = uint32_t(h);
            out.rgba.assign(d, d + std::size_t(w) * h * 4);
            stbi_image_free(d);
            return out;
        }
        // The synthetic picture is 256 by 256 with alpha 255. Red is x XOR y, green switches
        // between 40 and 200 in blocks 5 wide and 7 tall, and blue follows y.
        out.w = out.h = 256;
        out.rgba.resize(std::size_t(out.w) * out.h * 4, 255);
        for (uint32_t y = 0; y < out.h; ++y)
            for (uint32_t x = 0; x < out.w; ++x) {
                uint8_t* q = &out.rgba[4 * (std::size_t(y) * out.w + x)];
                q[0] = uint8_t(x ^ y);
                q[1] = uint8_t(((x / 5 + y / 7) % 2) ? 40 : 200);
                q[2] = uint8_t(y);
            }
        return out;
    }();
    return p;
}

// XbinFont mode over 48 columns with iCE colours and the post-render pass off, so the conversion's
// cells can match a loop that runs no post-render step.
ConversionSettings mode4_settings() {
    ConversionSettings s;
    s.mode = AnsiConversionMode::XbinFont;
    s.columns = 48;
    s.use_ice = false;
    s.post_render.enabled = false;
    return s;
}

// The plain loop builds its index with FIXED_SEED. The conversion builds the same index only while
// set_template_index_seed_source points at fixed_seed. other_seed gives a second, distinct seed.
constexpr uint64_t FIXED_SEED = 4242;
uint64_t fixed_seed() { return FIXED_SEED; }
uint64_t other_seed() { return FIXED_SEED + 1000; }

// Every cell through render_xbin_font_cell on one thread, with banks and index built afresh and
// every score taken from the banks: no kept set, no tables, no remembered choices.
std::vector<PreviewCell> plain_mode4_cells(const ConversionSettings& s, const Picture& pic, const Font8x16* font,
                                           uint64_t seed) {
    // The frame is filled by hand from the XBIN profile, the picture and the settings. It holds
    // pointers to locals, so every cell must be rendered before this function returns.
    const std::vector<PaletteEntry> palette = palette_for_profile(XBIN.color_depth);
    const PreparedPalette prepared(palette, s.geometric_scan.color_metric);
    const CellPalette cell_palette(prepared);
    const RgbaSums sums(pic.w, pic.h, pic.rgba);
    const GridSize size = conversion_grid_size(s, pic.w, pic.h);
    CellFrame frame;
    frame.columns = size.columns;
    frame.rows = size.rows;
    frame.width = pic.w;
    frame.height = pic.h;
    frame.rgba = pic.rgba;
    frame.sums = &sums;
    frame.palette = &cell_palette;
    frame.color_depth = XBIN.color_depth;
    frame.background_depth = XBIN.background_depth;
    frame.settings = &s;
    // Without a user font the banks come from the built-in XBIN font, and font != nullptr is
    // passed on as the user-font flag.
    const GlyphTemplateBanks banks =
        font ? compute_glyph_template_banks(*font) : compute_glyph_template_banks(xbin_custom_font_8x16());
    const GlyphTemplateSearchIndex index(banks, seed);
    const XbinGlyphs glyphs{&banks, &index, font != nullptr, nullptr, nullptr};
    std::vector<PreviewCell> cells;
    // Cells are pushed row by row, left to right, matching the order of the conversion's cell list
    // they are compared with.
    for (std::size_t row = 0; row < size.rows; ++row)
        for (std::size_t col = 0; col < size.columns; ++col)
            cells.push_back(render_xbin_font_cell(col, row, frame, glyphs, nullptr));
    return cells;
}

// A missing grid is recorded as a test failure and returns an empty list, so the following
// comparison fails as well.
std::vector<PreviewCell> converted(const ConversionSettings& s, const Picture& pic, SharedFontBank font) {
    auto g = render_preview_from_rgba(XBIN, s, pic.w, pic.h, pic.rgba, std::move(font));
    if (!g) {
        ADD_FAILURE() << "no grid";
        return {};
    }
    return g->cells;
}

TEST(Mode4Conversion, SameCellsAsThePlainLoop) {
    // Pins the library's index seed so its searches match the plain loop built with FIXED_SEED.
    // The source is reset to nullptr at the end so later tests get the default.
    set_template_index_seed_source(&fixed_seed);
    const Picture& pic = photo();
    const Font8x16 odd = scrambled_font(5);
    struct Variant {
        const char* name;
        ConversionSettings s;
    };
    std::vector<Variant> variants;
    // The six variants cover default 4x8 samples, a 4x4 grid, a custom 2x2 grid, adaptive
    // resolution, interlacing on both axes and k-means detection. Each is run with no font, CP437
    // and a scrambled font.
    variants.push_back({"4x8", mode4_settings()});
    variants.push_back({"4x4", mode4_settings()});
    variants.back().s.geometric_scan.scan_resolution = ScanResolution::Block8x8Sample4x4;
    variants.push_back({"2x2", mode4_settings()});
    variants.back().s.geometric_scan.scan_resolution = ScanResolution::custom(4, 8, 2, 2);
    variants.push_back({"adaptive", mode4_settings()});
    variants.back().s.geometric_scan.scan_resolution = ScanResolution::AdaptiveMixed;
    variants.push_back({"interlaced", mode4_settings()});
    variants.back().s.geometric_scan.interlace_sampling = InterlaceSampling::Both;
    variants.push_back({"k-means", mode4_settings()});
    variants.back().s.geometric_scan.char_detection_method = CharDetectionMethod::KMeansCluster;
    for (const Variant& v : variants) {
        for (const Font8x16* font : {static_cast<const Font8x16*>(nullptr), &cp437_font_8x16(), &odd}) {
            // A null SharedFontBank selects the built-in font in the conversion, matching the
            // nullptr font given to the plain loop.
            const SharedFontBank shared = font ? std::make_shared<const FontBank>(*font) : nullptr;
            const std::vector<PreviewCell> plain = plain_mode4_cells(v.s, pic, font, FIXED_SEED);
            for (int threads : {1, 8}) {
                // global_control limits TBB to 1 or then 8 threads for this scope, so the cells
                // must not depend on the thread count or on scheduling order.
                tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
                // Twice: the second run reuses the kept set and the remembered choices.
                EXPECT_TRUE(converted(v.s, pic, shared) == plain) << v.name << " threads " << threads;
                EXPECT_TRUE(converted(v.s, pic, shared) == plain) << v.name << " threads " << threads << " again";
            }
        }
    }
    set_template_index_seed_source(nullptr);
}

TEST(Mode4Conversion, KeptSetsFollowTheFontAndSeed) {
    set_template_index_seed_source(&fixed_seed);
    const Picture& pic = photo();
    const ConversionSettings s = mode4_settings();
    const Font8x16 a_bytes = scrambled_font(1), b_bytes = scrambled_font(2);
    const auto a = std::make_shared<const FontBank>(a_bytes);
    const auto b = std::make_shared<const FontBank>(b_bytes);
    const std::vector<PreviewCell> plain_a = plain_mode4_cells(s, pic, &a_bytes, FIXED_SEED);
    const std::vector<PreviewCell> plain_b = plain_mode4_cells(s, pic, &b_bytes, FIXED_SEED);
    const std::vector<PreviewCell> plain_builtin = plain_mode4_cells(s, pic, nullptr, FIXED_SEED);
    // The two scrambled fonts must give different cells, or the later checks could not tell which
    // font's set was used.
    ASSERT_FALSE(plain_a == plain_b);

    // One font after the other: each conversion gives its own font's cells.
    EXPECT_TRUE(converted(s, pic, a) == plain_a);
    EXPECT_TRUE(converted(s, pic, b) == plain_b);
    EXPECT_TRUE(converted(s, pic, nullptr) == plain_builtin);
    EXPECT_TRUE(converted(s, pic, a) == plain_a);
    EXPECT_TRUE(converted(s, pic, a) == plain_a);
    // The same bytes in another shared bank are the same font.
    EXPECT_TRUE(converted(s, pic, std::make_shared<const FontBank>(b_bytes)) == plain_b);

    // The same font twice shares one set; another font or seed gets its own.
    const SharedGlyphMatchSet first = glyph_match_set(a);
    EXPECT_EQ(glyph_match_set(a), first);
    EXPECT_EQ(glyph_match_set(std::make_shared<const FontBank>(a_bytes)), first);
    // Only one user-font set is held at a time: after b is requested, a's set is rebuilt with a
    // new id.
    EXPECT_NE(glyph_match_set(b)->id, first->id);
    EXPECT_NE(glyph_match_set(a)->id, first->id);  // b replaced it
    const SharedGlyphMatchSet builtin = glyph_match_set(nullptr);
    EXPECT_EQ(glyph_match_set(nullptr), builtin);
    // Changing the seed source makes the built-in set stale. The next conversion with a then uses
    // the new seed and matches a plain loop built with FIXED_SEED + 1000.
    set_template_index_seed_source(&other_seed);
    EXPECT_NE(glyph_match_set(nullptr), builtin);
    EXPECT_TRUE(converted(s, pic, a) == plain_mode4_cells(s, pic, &a_bytes, FIXED_SEED + 1000));
    set_template_index_seed_source(nullptr);
    // Random layering: the set is kept from one conversion to the next.
    const SharedGlyphMatchSet random = glyph_match_set(nullptr);
    EXPECT_EQ(glyph_match_set(nullptr), random);
    EXPECT_TRUE(converted(s, pic, nullptr) == converted(s, pic, nullptr));
}

}  // namespace
}  // namespace tazu
