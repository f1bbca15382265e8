// The source and preview panes: zoom, selection editing, eyedropper, preview pan and footers.
#include "ui/panes.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "settings/enums.hpp"
#include "settings/profiles.hpp"
#include "ui/items.hpp"
#include "ui/widgets.hpp"

namespace tazu::ui {

namespace {

// Tolerance below which picked_hue treats the brightest channel as zero (no saturation) or the
// channel spread as zero (no hue), and by which it decides which channel is the maximum.
constexpr float HUE_EPSILON = 1.1920929e-7f;
// One wheel notch scrolls this many points.
constexpr float POINTS_PER_WHEEL_NOTCH = 50.0f;
// Both scrollbars are always shown, so a pane's usable area keeps one size whether or not the
// zoomed picture overflows it.
constexpr ImGuiWindowFlags SCROLL_FLAGS = ImGuiWindowFlags_HorizontalScrollbar |
                                          ImGuiWindowFlags_AlwaysVerticalScrollbar |
                                          ImGuiWindowFlags_AlwaysHorizontalScrollbar;

// The texture's handle pointer is handed to the toolkit as its texture id; the GuiTexture must
// outlive the frame's draw data.
ImTextureID texture_id(const GuiTexture& t) { return static_cast<ImTextureID>(t.handle.get()); }

// Items of a row that moves to the next line when the next item would not fit.
class WrapRow {
public:
    // Call before drawing each item of the row. The first item stays where the cursor is; each
    // later one joins the line, and the line is broken when the remaining width cannot take the
    // text plus spacing on both sides and one point.
    void next(std::string_view text, TextStyle style) {
        if (first_) {
            first_ = false;
            return;
        }
        FontScope f(style);
        const float w = ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
        ImGui::SameLine();
        if (ImGui::GetContentRegionAvail().x < w + 2 * ImGui::GetStyle().ItemSpacing.x + 1) ImGui::NewLine();
    }
    // Draws a vertical bar after the previous item; before the first item it draws nothing.
    void separator() {
        if (first_) return;
        ImGui::SameLine();
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    }

private:
    // True until next() has been called once.
    bool first_ = true;
};

// Records a drawn rectangle for headless tests, such as the image rectangles that tests locate by
// the names "source_image" and "ansi_preview"; without a recorder it does nothing.
void record_rect(std::string_view kind, std::string_view text, ImVec2 min, ImVec2 max) {
    UiContext* ctx = current_context();
    if (!ctx || !ctx->recorder) return;
    DrawnItem it;
    it.kind = std::string(kind);
    it.text = std::string(text);
    it.min = min;
    it.max = max;
    it.window = ImGui::GetCurrentWindow()->Name;
    ctx->recorder->items.push_back(std::move(it));
}

// Orders the corners so that [0],[1] is the top-left and [2],[3] the bottom-right, whichever way
// the rectangle was dragged: {30,40,10,5} becomes {10,5,30,40}.
SelectionRect normalised(const SelectionRect& r) {
    return {std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

// ------------------------------------------------------------------ source pane

void sample_source_color(TazuApp& app, ImVec2 p, std::size_t w, std::size_t h) {
    // Floors an image coordinate to a pixel index inside 0..n-1: -0.3 gives 0, and v equal to n
    // (the clamped right or bottom edge) gives n-1.
    const auto whole = [](float v, std::size_t n) {
        const float f = std::floor(v);
        return f <= 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(f), n == 0 ? 0 : n - 1);
    };
    const std::size_t x = whole(p.x, w), y = whole(p.y, h);
    // The processed pixels are sampled when present, otherwise the source pixels; both are read as
    // four bytes per pixel, row by row.
    const SharedBytes& px = app.processed_rgba ? app.processed_rgba : app.source_rgba;
    // Byte offset of the pixel's red channel: for w 100, x 3, y 2 it is (200+3)*4 = 812.
    const std::size_t at = (y * w + x) * 4;
    // Refuses the sample when the image is empty or the buffer is missing or too short, so a size
    // that does not match the buffer never reads past it.
    if (!(x < w && y < h && px && at + 2 < px->size())) {
        app.status_text = "Could not sample that source pixel.";
        return;
    }
    const std::array<uint8_t, 3> rgb{(*px)[at], (*px)[at + 1], (*px)[at + 2]};
    const PickedHue hue = picked_hue(rgb[0], rgb[1], rgb[2]);
    PreRenderColorSettings& c = app.current_settings.pre_render_colors;
    const ColorPickTarget target = app.color_pick_target;
    // Each target turns on its colour feature and stores only the picked hue; the saturation is
    // used only for the status wording.
    switch (target) {
        case ColorPickTarget::MaskColor:
            c.color_mask_enabled = true;
            c.color_mask_hue_deg = hue.hue;
            break;
        case ColorPickTarget::ReplaceSourceColor:
            c.color_replace_enabled = true;
            c.color_replace_from_hue_deg = hue.hue;
            break;
        case ColorPickTarget::ReplaceTargetColor:
            c.color_replace_enabled = true;
            c.color_replace_to_hue_deg = hue.hue;
            break;
        case ColorPickTarget::None: break;
    }
    // The pick is one-shot: the eyedropper is disarmed before the status text is built from the
    // target it had.
    app.color_pick_target = ColorPickTarget::None;
    app.status_text = sampled_color_text(target, x, y, rgb, hue);
    // A new render is queued so the preview shows the changed colour settings.
    app.queue_render_job("Sampling source color");
}

// Draws the current selection over the source image, clipped to the image so handles at its edge
// are cut off rather than spilling outside it.
void draw_selection(const TazuApp& app, ImVec2 origin, ImVec2 image_max) {
    const SelectionRect r = normalised(*app.selection_rect);
    const float z = app.source_zoom;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(origin, image_max, true);
    // Selection corners are in image pixels; multiplying by the zoom gives screen points, e.g. x
    // 10 at zoom 2 lies 20 points right of the origin.
    const ImVec2 a(origin.x + r[0] * z, origin.y + r[1] * z), b(origin.x + r[2] * z, origin.y + r[3] * z);
    dl->AddRectFilled(a, b, IM_COL32(122, 162, 247, 20));
    dl->AddRect(a - ImVec2(1, 1), b + ImVec2(1, 1), colors::CYAN, 0.0f, 0, 2.0f);
    const float mx = (a.x + b.x) / 2, my = (a.y + b.y) / 2;
    // Eight handles: the four corners, then the middles of the top, bottom, left and right edges;
    // each is an 8-point cyan square with a dark outline.
    const ImVec2 handles[8] = {{a.x, a.y}, {b.x, a.y}, {a.x, b.y}, {b.x, b.y},
                               {mx, a.y},  {mx, b.y},  {a.x, my}, {b.x, my}};
    for (const ImVec2& c : handles) {
        const ImVec2 lo = c - ImVec2(4, 4), hi = c + ImVec2(4, 4);
        dl->AddRectFilled(lo, hi, colors::CYAN, 2.0f);
        dl->AddRect(lo - ImVec2(0.5f, 0.5f), hi + ImVec2(0.5f, 0.5f), IM_COL32(0, 0, 0, 255), 2.5f, 0, 1.0f);
    }
    dl->PopClipRect();
}

// Draws four short arms 3 to 9 points from the pointer, leaving the exact point clear.
void draw_crosshair(ImVec2 at) {
    // The toolkit has no crosshair cursor: hide the pointer and draw one.
    ImGui::SetMouseCursor(ImGuiMouseCursor_None);
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    const ImU32 ink = IM_COL32(0, 0, 0, 255);
    // A thick dark stroke goes first and a thin light one over it, so the crosshair stays visible
    // on both light and dark pixels.
    for (int pass = 0; pass < 2; ++pass) {
        const ImU32 col = pass == 0 ? ink : colors::TEXT;
        const float t = pass == 0 ? 3.0f : 1.0f;
        dl->AddLine(at - ImVec2(9, 0), at - ImVec2(3, 0), col, t);
        dl->AddLine(at + ImVec2(3, 0), at + ImVec2(9, 0), col, t);
        dl->AddLine(at - ImVec2(0, 9), at - ImVec2(0, 3), col, t);
        dl->AddLine(at + ImVec2(0, 3), at + ImVec2(0, 9), col, t);
    }
}

// Shows the source image at app.source_zoom and turns presses on it into eyedropper samples or
// selection edits.
void source_image_view(TazuApp& app, ImVec2 avail) {
    if (!app.source_texture || !app.source_size) {
        empty_pane_message("No source image loaded.");
        return;
    }
    const std::size_t iw = app.source_size->first, ih = app.source_size->second;
    const float fw = static_cast<float>(iw), fh = static_cast<float>(ih);
    // Fit sets the zoom that shows the whole image in the pane, within 0.1..8: an image of
    // 1600x1200 in an area of 800x600 gives 0.5.
    if (app.fit_source_pending) {
        app.source_zoom = std::clamp(std::min(avail.x / fw, avail.y / fh), 0.1f, 8.0f);
        app.fit_source_pending = false;
    }
    const float zoom = app.source_zoom;
    const ImVec2 size(zoom * fw, zoom * fh);
    // The toolkit does not accept a zero-sized invisible button, hence at least one point each way
    // for tiny zooms.
    ImGui::InvisibleButton("source_image", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    const ImVec2 origin = ImGui::GetItemRectMin();
    const ImVec2 image_max = origin + size;
    // Hover stays true while an item is held, so the crosshair and drags keep working while the
    // button is pressed.
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    record_rect("image", "source_image", origin, image_max);
    ImGui::GetWindowDrawList()->AddImage(texture_id(*app.source_texture), origin, image_max);

    const ImGuiIO& io = ImGui::GetIO();
    const bool pointer = ImGui::IsMousePosValid();
    auto image_pos = [&] { return source_pos_to_image_pos(io.MousePos, origin, zoom, fw, fh); };

    // With the eyedropper armed, a left click samples and a right click cancels; either returns at
    // once, so that click never also starts a selection drag.
    if (app.color_pick_target != ColorPickTarget::None && hovered) {
        draw_crosshair(io.MousePos);
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && pointer) {
            sample_source_color(app, image_pos(), iw, ih);
            return;
        }
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Right)) {
            app.cancel_source_color_pick();
            return;
        }
    }

    SelectionDrag& drag = app.selection_drag;
    // drag_mode 3 is the idle state; a fresh left press over the image decides what the drag will
    // do.
    if (drag.drag_mode == 3 && hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && pointer) {
        const ImVec2 p = image_pos();
        const SelectionGrab grab = app.selection_rect ? grab_selection(*app.selection_rect, p, zoom) : SelectionGrab{};
        // A grab other than mode 3 edits the existing selection: it keeps the mode and handle, the
        // press point as anchor and the normalised rectangle as the start for dragged_selection.
        if (grab.mode != 3) {
            const SelectionRect s = normalised(*app.selection_rect);
            drag.drag_mode = grab.mode;
            drag.drag_handle = grab.handle;
            drag.drag_anchor = {p.x, p.y};
            drag.drag_start_rect = s;
        } else {
            // Mode 0 draws a new rectangle from the press point; it starts empty at that point.
            drag.drag_mode = 0;
            drag.drag_anchor = {p.x, p.y};
            app.selection_rect = SelectionRect{p.x, p.y, p.x, p.y};
        }
    }
    // Every frame the button is held, the selection is rebuilt from the drag's start state and the
    // current pointer, not from the last frame's rectangle.
    if (drag.drag_mode != 3 && pointer && ImGui::IsMouseDown(ImGuiMouseButton_Left))
        app.selection_rect = dragged_selection(drag, image_pos(), fw, fh);
    // A release anywhere ends the drag, normalises the rectangle and queues a render with the new
    // selection.
    if (drag.drag_mode != 3 && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        drag.drag_mode = 3;
        if (app.selection_rect) app.selection_rect = normalised(*app.selection_rect);
        app.queue_render_job("Updating selection");
    }
    // The selection is drawn after any edit this frame so it shows the updated rectangle.
    if (app.selection_rect) draw_selection(app, origin, image_max);
}

void source_pane_header(TazuApp& app) {
    heading("Source Image", colors::AMBER);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(160.0f);
    WindowsSlider<float>(app.source_zoom, 0.1f, 8.0f).text("Zoom").add();
    ImGui::SameLine();
    if (button("Fit")) app.fit_source_pending = true;
    ImGui::SameLine();
    if (button("Clear Selection")) {
        app.selection_rect.reset();
        // Resetting the drag mode ends any drag in progress, so a held button cannot recreate the
        // cleared selection.
        app.selection_drag.drag_mode = 3;
        if (app.source_rgba) app.queue_render_job("Clearing selection");
    }
    if (app.color_pick_target != ColorPickTarget::None) {
        const std::string hint = "Eyedropper: click for " + std::string(color_pick_target_name(app.color_pick_target));
        const ImGuiStyle& st = ImGui::GetStyle();
        float need = 0;
        {
            FontScope f(TextStyle::Button);
            // Width the hint, the Cancel Pick button and their spacing need on the header's line,
            // measured in the button font both are drawn with.
            need = ImGui::CalcTextSize(hint.c_str()).x + ImGui::CalcTextSize("Cancel Pick").x +
                   2 * st.FramePadding.x + 4 * st.ItemSpacing.x + 1;
        }
        // The pick hint moves to its own line when the pane is too narrow for it.
        ImGui::SameLine();
        if (ImGui::GetContentRegionAvail().x < need) {
            ImGui::NewLine();
        } else {
            ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
            ImGui::SameLine();
        }
        ImGui::AlignTextToFramePadding();
        text(hint, colors::CYAN);
        ImGui::SameLine();
        if (button("Cancel Pick")) app.cancel_source_color_pick();
    }
}

// Footer of the source pane: image size and, when there is one, the selection's status text,
// wrapping to more lines in a narrow pane.
void source_pane_footer(const TazuApp& app) {
    WrapRow row;
    const std::string size = app.source_size ? "Source " + std::to_string(app.source_size->first) + "x" +
                                                   std::to_string(app.source_size->second)
                                             : "Source not loaded";
    row.next(size, TextStyle::Monospace);
    mono(size, colors::GREY);
    if (const std::optional<std::string> sel = app.selection_status_text()) {
        row.separator();
        row.next(*sel, TextStyle::Monospace);
        mono(*sel, colors::GREY);
    }
}

// Height kept free below each pane's scroll area: one monospace line, item spacing above and
// below, and one point for the separator.
float footer_height() {
    FontScope f(TextStyle::Monospace);
    return ImGui::GetTextLineHeight() + 2 * ImGui::GetStyle().ItemSpacing.y + 1.0f;
}

void source_pane(TazuApp& app) {
    IdScope id("source_pane");
    source_pane_header(app);
    ImGui::Separator();
    // Measured before the child opens, so Fit uses the room of the whole scroll area.
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // A negative height makes the child stop footer_height() above the bottom, leaving room for
    // the separator and the footer.
    if (ImGui::BeginChild("source_scroll", ImVec2(0, -footer_height()), false, SCROLL_FLAGS))
        source_image_view(app, avail);
    ImGui::EndChild();
    ImGui::Separator();
    source_pane_footer(app);
}

// ------------------------------------------------------------------ preview pane

void ansi_preview_view(TazuApp& app) {
    // Shows the rendered preview texture at app.preview_zoom; dragging it pans and Ctrl with the
    // wheel zooms.
    if (!app.preview_texture) {
        empty_pane_message("Load an image to generate ANSI preview.");
        return;
    }
    const GuiTexture& t = *app.preview_texture;
    const float zoom = app.preview_zoom;
    const ImVec2 size(std::max(static_cast<float>(t.width) * zoom, 1.0f),
                      std::max(static_cast<float>(t.height) * zoom, 1.0f));
    ImGui::InvisibleButton("ansi_preview", size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
    const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
    record_rect("image", "ansi_preview", lo, hi);
    ImGui::GetWindowDrawList()->AddImage(texture_id(t), lo, hi);
    const ImGuiIO& io = ImGui::GetIO();
    // Panning needs the button held and either the middle button down or Shift; preview_pan
    // collects the total movement.
    if (ImGui::IsItemActive() && (ImGui::IsMouseDown(ImGuiMouseButton_Middle) || io.KeyShift)) {
        app.preview_pan[0] += io.MouseDelta.x;
        app.preview_pan[1] += io.MouseDelta.y;
        // The picture follows the pointer; the scroll area clamps the target at its edges.
        ImGui::SetScrollX(ImGui::GetScrollX() - io.MouseDelta.x);
        ImGui::SetScrollY(ImGui::GetScrollY() - io.MouseDelta.y);
    }
    // One wheel notch is 50 points, a factor of 1.05: zoom 1 becomes 1.05 going up and 0.95 going
    // down.
    if (io.MouseWheel != 0.0f && io.KeyCtrl)
        app.preview_zoom = preview_wheel_zoom(app.preview_zoom, io.MouseWheel * POINTS_PER_WHEEL_NOTCH);
}

// True when "Fit" was pressed.
bool preview_zoom_row(TazuApp& app) {
    // Fit goes back to 100% and clears the pan; the caller also scrolls the view to its top-left
    // corner.
    const bool fit = button("Fit");
    if (fit) {
        app.preview_zoom = 1.0f;
        app.preview_pan = {0.0f, 0.0f};
    }
    ImGui::SameLine();
    if (button("+")) app.preview_zoom = preview_zoom_in(app.preview_zoom);
    ImGui::SameLine();
    if (button("-")) app.preview_zoom = preview_zoom_out(app.preview_zoom);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    text(preview_zoom_label(app.preview_zoom));
    return fit;
}

void ansi_preview_footer(const TazuApp& app) {
    // Footer text: profile, mode and scan resolution, then the colour depth and the preview grid,
    // wrapped like the source footer.
    const OutputProfile& profile = output_profile(app.selected_profile);
    const ConversionSettings& s = app.current_settings;
    const std::string what = std::string(profile.label) + " | " + std::string(label(s.mode)) + " | " +
                             label(s.geometric_scan.scan_resolution);
    static constexpr const char* DEPTHS[3] = {"16-color DOS", "16-color iCE", "256-color ANSI"};
    // A depth outside 0..2 leaves the depth text empty instead of indexing past the table.
    const std::string depth = profile.color_depth < 3 ? DEPTHS[profile.color_depth] : "";
    const std::string grid =
        "Grid " + std::to_string(app.preview_grid.columns) + "x" + std::to_string(app.preview_grid.rows);
    WrapRow row;
    row.next(what, TextStyle::Monospace);
    mono(what, colors::CYAN);
    row.separator();
    row.next(depth, TextStyle::Monospace);
    mono(depth, colors::GREY);
    row.separator();
    row.next(grid, TextStyle::Monospace);
    mono(grid, colors::GREY);
}

void ansi_preview_pane(TazuApp& app, const UiContext& ui) {
    IdScope id("preview_pane");
    heading("ANSI Preview", app.render_busy ? busy_heading_color(ui.input.time) : colors::CYAN);
    ImGui::Separator();
    // Fit also takes the panned preview back to its top-left corner.
    if (preview_zoom_row(app)) ImGui::SetNextWindowScroll(ImVec2(0.0f, 0.0f));
    if (ImGui::BeginChild("ansi_scroll", ImVec2(0, -footer_height()), false, SCROLL_FLAGS)) ansi_preview_view(app);
    ImGui::EndChild();
    ImGui::Separator();
    ansi_preview_footer(app);
}

}  // namespace

// ------------------------------------------------------------------ public

void central_panel_contents(TazuApp& app, UiContext& ui) {
    // Each pane gets half the width but never less than 320 points; an area of 1000 gives 500 and
    // 500, one of 500 gives 320 and 320, wider than the area.
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float left = std::max(avail.x / 2, 320.0f);
    const float right = std::max(avail.x - left, 320.0f);
    const float height = std::max(avail.y, 200.0f);
    if (ImGui::BeginChild("source_region", ImVec2(left, height))) source_pane(app);
    ImGui::EndChild();
    // The separator sits between the panes without extra spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    const bool right_open = ImGui::BeginChild("preview_region", ImVec2(right, height));
    // Popped right after the child opens, so only its placement has no horizontal spacing while
    // the pane's own rows keep the normal spacing.
    ImGui::PopStyleVar();
    if (right_open) ansi_preview_pane(app, ui);
    ImGui::EndChild();
}

// Fills the rest of the pane with a rounded panel and centres the message in an 18-point
// proportional font.
void empty_pane_message(std::string_view s) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 size(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, pos + size, colors::PANEL, 12.0f);
    dl->AddRect(pos - ImVec2(0.5f, 0.5f), pos + size + ImVec2(0.5f, 0.5f), colors::BORDER, 12.5f, 0, 1.0f);
    const FontSpec font{Family::Proportional, 18.0f};
    ImVec2 ts;
    {
        FontScope f(font);
        ts = ImGui::CalcTextSize(s.data(), s.data() + s.size());
    }
    // The text is centred in the area and kept at its left or top edge when it is larger than the
    // area.
    ImGui::SetCursorScreenPos(pos + ImVec2(std::max((size.x - ts.x) / 2, 0.0f), std::max((size.y - ts.y) / 2, 0.0f)));
    text_at(s, font, colors::GREY);
    // The cursor goes back to the panel's corner and a dummy of its full size is submitted, so the
    // layout advances past the whole panel.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(size);
}

// Screen point to image coordinates: the offset from the image origin divided by the zoom, clamped
// to 0..width and 0..height; 50 points right at zoom 2 gives x 25.
ImVec2 source_pos_to_image_pos(ImVec2 pointer, ImVec2 origin, float zoom, float width, float height) {
    return ImVec2(std::clamp((pointer.x - origin.x) / zoom, 0.0f, width),
                  std::clamp((pointer.y - origin.y) / zoom, 0.0f, height));
}

// Both rectangles are normalised first, then each edge is clamped into the bounds, so a rectangle
// partly outside is cut to the bounds.
SelectionRect clamp_rect_to_image(const SelectionRect& rect, const SelectionRect& bounds) {
    const SelectionRect r = normalised(rect);
    const SelectionRect b = normalised(bounds);
    return {std::clamp(r[0], b[0], b[2]), std::clamp(r[1], b[1], b[3]), std::clamp(r[2], b[0], b[2]),
            std::clamp(r[3], b[1], b[3])};
}

// A handle grab radius of about 8 screen points, in image pixels and within 2..16: zoom 1 gives 8,
// zoom 4 gives 2, zoom 0.25 gives 16 rather than 32.
float selection_hit_radius(float zoom) { return std::min(16.0f, std::max(2.0f, 8.0f / std::max(zoom, 0.1f))); }

// Handle ids are 1 top, 2 bottom, 3 right and 4 left edge middles, 5 to 8 the top-left, top-right,
// bottom-left and bottom-right corners; a handle hit gives mode 2, a press inside gives mode 1.
SelectionGrab grab_selection(const SelectionRect& rect, ImVec2 p, float zoom) {
    const SelectionRect s = normalised(rect);
    const float r = selection_hit_radius(zoom);
    const float mx = (s[0] + s[2]) / 2, my = (s[1] + s[3]) / 2;
    struct Handle {
        uint8_t id;
        float x, y;
    };
    // Corners first, then the edge middles: a press near a corner grabs the corner.
    const Handle order[8] = {{5, s[0], s[1]}, {6, s[2], s[1]}, {7, s[0], s[3]}, {8, s[2], s[3]},
                             {1, mx, s[1]},   {2, mx, s[3]},   {4, s[0], my},   {3, s[2], my}};
    // The first handle within the radius wins, so a small selection whose handles overlap is
    // resized by its corner.
    for (const Handle& h : order)
        if (std::hypot(p.x - h.x, p.y - h.y) <= r) return {2, h.id};
    // Moving uses the rectangle grown by half the radius on each side, so a press just outside an
    // edge still moves it.
    const float g = r / 2;
    if (p.x >= s[0] - g && p.x <= s[2] + g && p.y >= s[1] - g && p.y <= s[3] + g) return {1, 0};
    return {};
}

// Builds the selection for a drag from its start state and pointer position q, always ending
// clamped to the image.
SelectionRect dragged_selection(const SelectionDrag& drag, ImVec2 q, float image_width, float image_height) {
    const float ax = drag.drag_anchor[0], ay = drag.drag_anchor[1];
    const SelectionRect& s = drag.drag_start_rect;
    SelectionRect r{};
    if (drag.drag_mode == 0) {
        r = {std::min(ax, q.x), std::min(ay, q.y), std::max(ax, q.x), std::max(ay, q.y)};
    } else if (drag.drag_mode == 1) {
        const float dx = q.x - ax, dy = q.y - ay;
        const float w = s[2] - s[0], h = s[3] - s[1];
        float x0 = std::max(s[0] + dx, 0.0f);
        if (x0 + w > image_width) x0 = image_width - w;
        float y0 = std::max(s[1] + dy, 0.0f);
        if (y0 + h > image_height) y0 = image_height - h;
        r = {x0, y0, x0 + w, y0 + h};
    } else {
        const float dx = q.x - ax, dy = q.y - ay;
        r = s;
        // Each handle moves only its own edges; an edge dragged past the opposite one leaves a
        // reversed rectangle that is normalised on release.
        switch (drag.drag_handle) {
            case 1: r[1] += dy; break;
            case 2: r[3] += dy; break;
            case 3: r[2] += dx; break;
            case 4: r[0] += dx; break;
            case 5: r[0] += dx, r[1] += dy; break;
            case 6: r[2] += dx, r[1] += dy; break;
            case 7: r[0] += dx, r[3] += dy; break;
            case 8: r[2] += dx, r[3] += dy; break;
            default: break;
        }
    }
    return clamp_rect_to_image(r, {0.0f, 0.0f, image_width, image_height});
}

// RGB to hue in degrees 0..360 and saturation 0..1; grey and black keep the default hue. For
// 255,128,0: max is red, d is 1, h is 0.502 and the hue is about 30°.
PickedHue picked_hue(uint8_t r8, uint8_t g8, uint8_t b8) {
    const float r = r8 / 255.0f, g = g8 / 255.0f, b = b8 / 255.0f;
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float d = mx - mn;
    PickedHue out;
    // Saturation is the spread over the brightest channel; black counts as 0 so nothing divides by
    // zero.
    out.saturation = mx <= HUE_EPSILON ? 0.0f : std::min(d / mx, 1.0f);
    if (d <= HUE_EPSILON) return out;
    float h;
    // The sector is chosen by the channel that equals the maximum, checked in the order red,
    // green, blue, so ties go to the earlier channel.
    if (std::fabs(mx - r) <= HUE_EPSILON) {
        h = std::fmod((g - b) / d, 6.0f);
        if (h < 0) h += 6.0f;
    } else if (std::fabs(mx - g) <= HUE_EPSILON) {
        h = (b - r) / d + 2.0f;
    } else {
        h = (r - g) / d + 4.0f;
    }
    // Each sector is 60 degrees; the remainder and the wrap keep the result in 0..360.
    float hue = std::fmod(60.0f * h, 360.0f);
    if (hue < 0) hue += 360.0f;
    out.hue = hue;
    return out;
}

// Lower-case target names for the hint and status texts; None gives an empty view.
std::string_view color_pick_target_name(ColorPickTarget target) {
    switch (target) {
        case ColorPickTarget::MaskColor: return "mask color";
        case ColorPickTarget::ReplaceSourceColor: return "replace source color";
        case ColorPickTarget::ReplaceTargetColor: return "replace target color";
        case ColorPickTarget::None: break;
    }
    return {};
}

std::string sampled_color_text(ColorPickTarget target, std::size_t x, std::size_t y, std::array<uint8_t, 3> rgb,
                               const PickedHue& hue) {
    const std::string name(color_pick_target_name(target));
    char buf[256];
    // Below 5% saturation the hue is barely defined, so the status calls the pixel near-gray.
    if (hue.saturation < 0.05f)
        std::snprintf(buf, sizeof buf, "Sampled near-gray pixel at %zu,%zu for %s: RGB %u,%u,%u -> hue %.0f\u00b0.", x,
                      y, name.c_str(), unsigned{rgb[0]}, unsigned{rgb[1]}, unsigned{rgb[2]},
                      static_cast<double>(hue.hue));
    else
        std::snprintf(buf, sizeof buf, "Sampled %s at %zu,%zu: RGB %u,%u,%u -> hue %.0f\u00b0.", name.c_str(), x, y,
                      unsigned{rgb[0]}, unsigned{rgb[1]}, unsigned{rgb[2]}, static_cast<double>(hue.hue));
    return buf;
}

// Each step multiplies or divides by 1.25, within 0.125..8: 1 gives 1.25 going in and 0.8 going
// out.
float preview_zoom_in(float zoom) { return std::min(zoom * 1.25f, 8.0f); }
float preview_zoom_out(float zoom) { return std::max(zoom / 1.25f, 0.125f); }
float preview_wheel_zoom(float zoom, float scroll_points) {
    return std::clamp(zoom * (1.0f + 0.001f * scroll_points), 0.125f, 8.0f);
}

// Zoom as a rounded percentage: 1.25 gives "125%".
std::string preview_zoom_label(float zoom) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f%%", static_cast<double>(zoom * 100.0f));
    return buf;
}

// While a render runs the preview heading steps through six colours, three steps a second, so one
// cycle takes two seconds.
ImU32 busy_heading_color(double time) {
    static constexpr ImU32 CYCLE[6] = {rgb(255, 0, 0), rgb(255, 165, 0), rgb(255, 255, 0),
                                       rgb(0, 255, 0), rgb(0, 0, 255),   rgb(148, 0, 211)};
    // At time 1.0 the step is 3, giving the fourth colour; the double remainder keeps the index in
    // 0..5 even for negative times.
    const double step = std::floor(3.0 * time);
    const long long i = static_cast<long long>(std::fmod(step, 6.0));
    return CYCLE[(i % 6 + 6) % 6];
}

}  // namespace tazu::ui
