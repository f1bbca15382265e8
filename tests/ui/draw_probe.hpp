// Looks into the last rendered frame: the colours of the vertices (fills, borders,
// lines, glyphs) inside a rectangle, and the clip rectangles of recorded texts.
#pragma once

#include <cstdio>
#include <set>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/items.hpp"
#include "ui/ui_context.hpp"

namespace tazu::test {

// Opaque colours of the vertices that lie in [min - grow, max + grow].
inline std::set<ImU32> colours_in(ImVec2 min, ImVec2 max, float grow = 1.5f) {
    std::set<ImU32> out;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return out;
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImDrawList* list = data->CmdLists[l];
        for (const ImDrawVert& v : list->VtxBuffer) {
            if (v.pos.x < min.x - grow || v.pos.x > max.x + grow || v.pos.y < min.y - grow || v.pos.y > max.y + grow)
                continue;
            out.insert(v.col | IM_COL32_A_MASK);  // anti-aliased fringes carry alpha 0
        }
    }
    return out;
}

// Records drawn texts while it lives.
struct TextExtents {
    TextExtents() { ui::record_text_extents(true); }
    ~TextExtents() { ui::record_text_extents(false); }
    TextExtents(const TextExtents&) = delete;
    TextExtents& operator=(const TextExtents&) = delete;
};

struct ClipRect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The clip rectangle a recorded text ("text" kind) was drawn under.
inline ClipRect text_clip(const ui::DrawnItem& it) {
    ClipRect c;
    std::sscanf(it.detail.c_str(), "%f %f %f %f", &c.x0, &c.y0, &c.x1, &c.y1);
    return c;
}

// True when the whole width of the text lies inside its clip (a tolerance of half a point).
inline bool text_fits_across(const ui::DrawnItem& it) {
    const ClipRect c = text_clip(it);
    return it.min.x >= c.x0 - 0.5f && it.max.x <= c.x1 + 0.5f;
}

}  // namespace tazu::test
