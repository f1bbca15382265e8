// The DejaVu faces, the font sizes baked into the toolkit's atlas, and the
// text styles (heading, body, button, monospace, small) of the panel being drawn.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

namespace tazu::ui {

enum class Family { Proportional, Monospace };

struct FontSpec {
    Family family = Family::Proportional;
    float size = 14.0f;  // points
    friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

struct TextStyles {
    FontSpec heading{Family::Proportional, 20.0f};
    FontSpec body{Family::Proportional, 14.0f};
    FontSpec button{Family::Proportional, 14.0f};
    FontSpec monospace{Family::Monospace, 13.0f};
    FontSpec small{Family::Proportional, 12.0f};
    friend bool operator==(const TextStyles&, const TextStyles&) = default;
};

enum class TextStyle { Heading, Body, Button, Monospace, Small };

// The atlas holds the standing sizes and those in use: drawn since the last rebuild or
// asked for but missing. A size that is no longer drawn goes at the next rebuild, so a
// slider over the font size never piles up sizes.
class FontBank {
public:
    // Reads the two faces from their Debian paths; the error text when one is missing.
    std::optional<std::string> load_faces();
    // The baked font for the size; a size not baked yet is wanted for the next
    // rebuild and the nearest baked one stands in until then.
    ImFont* get(const FontSpec& spec);
    bool needs_rebuild(float zoom) const;
    // Between frames only: bakes the sizes in use at size x zoom into the atlas
    // and sets the current context's global scale to 1 / zoom, so sizes stay in points.
    void rebuild(ImFontAtlas& atlas, float zoom);
    float baked_zoom() const { return baked_zoom_; }
    std::size_t baked_count() const { return baked_.size(); }

private:
    using Key = std::pair<int, int>;  // family, size in 1/8 points
    static Key key_of(const FontSpec& s);
    std::vector<unsigned char> faces_[2];
    std::set<Key> used_;     // drawn since the last rebuild
    std::set<Key> missing_;  // asked for, not baked
    std::map<Key, ImFont*> baked_;
    float baked_zoom_ = 0.0f;
};

// The glyph ranges every interface text needs (Latin, Greek, arrows, box and block shapes).
const ImWchar* interface_glyph_ranges();
// Those and what a European user types: Latin Extended, Greek, Cyrillic, punctuation,
// currency and common symbols. Sizes up to the largest floating font carry these.
const ImWchar* typed_text_glyph_ranges();

// Text styles of the panel being drawn; a scope replaces them until it ends.
const TextStyles& current_text_styles();
class TextStylesScope {
public:
    explicit TextStylesScope(const TextStyles& styles);
    ~TextStylesScope();
    TextStylesScope(const TextStylesScope&) = delete;
    TextStylesScope& operator=(const TextStylesScope&) = delete;

private:
    TextStyles previous_;
};

// Pushes the font of a spec or of a named style of the current panel for its lifetime.
class FontScope {
public:
    explicit FontScope(const FontSpec& spec);
    explicit FontScope(TextStyle style);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

private:
    bool pushed_ = false;
};

FontSpec style_spec(TextStyle style);

}  // namespace tazu::ui
