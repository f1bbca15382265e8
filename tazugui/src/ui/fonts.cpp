// Font faces and sizes: DejaVu from the system's font folder, baked on demand between frames.
#include "ui/fonts.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

#include "ui/ui_context.hpp"

namespace tazu::ui {

namespace {

const char* const FACE_PATHS[2] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
};

TextStyles g_styles;

// The largest floating-window font size.
constexpr float TYPED_TEXT_MAX_POINTS = 26.0f;

// The sizes the workbench draws at the default floating font size and in the main window:
// always baked, so the usual surfaces never wait a frame for their fonts.
const FontSpec STANDING_SIZES[] = {{Family::Proportional, 12.0f}, {Family::Proportional, 14.0f},
                                   {Family::Proportional, 18.0f}, {Family::Proportional, 20.0f},
                                   {Family::Proportional, 24.0f}, {Family::Monospace, 13.0f}};

}  // namespace

const ImWchar* interface_glyph_ranges() {
    static const ImWchar ranges[] = {
        0x0020, 0x00FF,  // Basic Latin, Latin-1 (° × ·)
        0x0100, 0x017F,  // Latin Extended-A
        0x0370, 0x03FF,  // Greek (Δ)
        0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis
        0x2190, 0x2199,  // arrows
        0x2500, 0x25FF,  // box drawing, block elements, geometric shapes (═ ▀ ░ ■ ▬)
        0xFFFD, 0xFFFD,  // replacement character for paths that are not valid text
        0,
    };
    return ranges;
}

const ImWchar* typed_text_glyph_ranges() {
    static const ImWchar ranges[] = {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B (ș ț ǧ)
        0x0259, 0x0259,  // schwa (ə)
        0x02B9, 0x02BC,  // modifier primes and apostrophes (ʻ ʼ)
        0x02C6, 0x02DD,  // spacing accents (ˇ ˘ ˙ ˛ ˝)
        0x0370, 0x03FF,  // Greek
        0x0400, 0x052F,  // Cyrillic and its supplement
        0x1E00, 0x1E9F,  // Latin Extended Additional: Irish, Welsh, capital sharp s (ẞ)
        0x1EF2, 0x1EF3,  // Welsh y with grave
        0x2000, 0x205E,  // general punctuation (– — „ ‹ › ‰ • …)
        0x2070, 0x209F,  // superscripts and subscripts
        0x20A0, 0x20C0,  // currency (€ ₴ ₽ ₺)
        0x2100, 0x215F,  // letterlike symbols and fractions (№ ℃ ™ ⅓)
        0x2190, 0x2199,  // arrows
        0x2212, 0x2212,  // minus
        0x2248, 0x2248,  // almost equal
        0x2260, 0x2265,  // not equal, less and greater or equal
        0x2500, 0x25FF,  // box drawing, block elements, geometric shapes
        0x2600, 0x26FF,  // miscellaneous symbols (☃ ★ ♥ ♪)
        0xFFFD, 0xFFFD,
        0,
    };
    return ranges;
}

std::optional<std::string> FontBank::load_faces() {
    for (int i = 0; i < 2; ++i) {
        std::ifstream in(FACE_PATHS[i], std::ios::binary);
        if (!in) return std::string("cannot read font ") + FACE_PATHS[i] + " (install fonts-dejavu-core)";
        faces_[i].assign(std::istreambuf_iterator<char>(in), {});
        if (faces_[i].empty()) return std::string("empty font file ") + FACE_PATHS[i];
    }
    for (const FontSpec& spec : STANDING_SIZES) missing_.insert(key_of(spec));
    return std::nullopt;
}

FontBank::Key FontBank::key_of(const FontSpec& s) {
    const float size = std::isfinite(s.size) ? std::fmin(std::fmax(s.size, 6.0f), 64.0f) : 14.0f;
    return {static_cast<int>(s.family), static_cast<int>(std::lround(size * 8.0f))};
}

ImFont* FontBank::get(const FontSpec& spec) {
    const Key k = key_of(spec);
    used_.insert(k);
    if (auto it = baked_.find(k); it != baked_.end()) return it->second;
    missing_.insert(k);
    ImFont* best = nullptr;
    int best_d = 1 << 30;
    for (const auto& [bk, f] : baked_) {
        const int d = std::abs(bk.second - k.second) + (bk.first == k.first ? 0 : 1 << 20);
        if (d < best_d) best_d = d, best = f;
    }
    return best;
}

bool FontBank::needs_rebuild(float zoom) const { return zoom != baked_zoom_ || !missing_.empty(); }

void FontBank::rebuild(ImFontAtlas& atlas, float zoom) {
    std::set<Key> keep = used_;
    keep.insert(missing_.begin(), missing_.end());
    for (const FontSpec& spec : STANDING_SIZES) keep.insert(key_of(spec));
    // Before any frame has drawn, or after one that drew nothing: what is baked stays.
    if (used_.empty())
        for (const auto& [k, f] : baked_) keep.insert(k);
    used_.clear();
    missing_.clear();
    atlas.Clear();
    // The texture is as tall as its glyphs need, not the next power of two.
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    baked_.clear();
    // Keep the main body font first: it is the toolkit's default.
    std::vector<Key> order(keep.begin(), keep.end());
    const Key body = key_of({Family::Proportional, 14.0f});
    std::erase(order, body);
    order.insert(order.begin(), body);
    for (const Key& k : order) {
        auto& face = faces_[k.first];
        if (face.empty()) continue;
        const float points = static_cast<float>(k.second) / 8.0f;
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        cfg.OversampleH = 2;
        cfg.OversampleV = 1;
        ImFont* f = atlas.AddFontFromMemoryTTF(face.data(), static_cast<int>(face.size()), points * zoom, &cfg,
                                               interface_glyph_ranges());
        // Typed text (names, paths) is drawn at the floating font's sizes and below; the larger
        // sizes draw only the interface's own titles. The letters a user may type are merged in
        // without oversampling, which keeps the atlas and its rebuilds near the interface's own.
        if (points <= TYPED_TEXT_MAX_POINTS) {
            ImFontConfig typed = cfg;
            typed.MergeMode = true;
            typed.OversampleH = 1;
            atlas.AddFontFromMemoryTTF(face.data(), static_cast<int>(face.size()), points * zoom, &typed,
                                       typed_text_glyph_ranges());
        }
        baked_[k] = f;
    }
    if (baked_.empty()) atlas.AddFontDefault();
    atlas.Build();
    baked_zoom_ = zoom;
    ImGui::GetIO().FontGlobalScale = 1.0f / zoom;
}

const TextStyles& current_text_styles() { return g_styles; }

TextStylesScope::TextStylesScope(const TextStyles& styles) : previous_(g_styles) { g_styles = styles; }
TextStylesScope::~TextStylesScope() { g_styles = previous_; }

FontSpec style_spec(TextStyle style) {
    switch (style) {
        case TextStyle::Heading: return g_styles.heading;
        case TextStyle::Body: return g_styles.body;
        case TextStyle::Button: return g_styles.button;
        case TextStyle::Monospace: return g_styles.monospace;
        case TextStyle::Small: return g_styles.small;
    }
    return g_styles.body;
}

FontScope::FontScope(const FontSpec& spec) {
    UiContext* ctx = current_context();
    if (!ctx || !ctx->fonts) return;
    if (ImFont* f = ctx->fonts->get(spec)) {
        ImGui::PushFont(f);
        pushed_ = true;
    }
}
FontScope::FontScope(TextStyle style) : FontScope(style_spec(style)) {}
FontScope::~FontScope() {
    if (pushed_) ImGui::PopFont();
}

}  // namespace tazu::ui
