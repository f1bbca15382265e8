// The source and preview panes over headless frames: split, selection editing, eyedropper,
// preview zoom and pan, footers.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <cstring>

#include "app/app_fixtures.hpp"
#include "settings/enums.hpp"
#include "ui/items.hpp"
#include "ui/panes.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

// A source of w x h pixels (all the colour fill) shown at zoom 1 with no fit pending.
void show_source(HeadlessUi& h, std::size_t w, std::size_t hh, std::array<uint8_t, 3> fill = {40, 80, 120}) {
    auto px = std::make_shared<std::vector<uint8_t>>(w * hh * 4, 255);
    for (std::size_t i = 0; i < w * hh; ++i) std::memcpy(&(*px)[i * 4], fill.data(), 3);
    h.app->source_rgba = px;
    h.app->source_size = std::make_pair(w, hh);
    h.app->set_source_texture_from_rgba(w, hh, *px);
    h.app->fit_source_pending = false;
    h.app->source_zoom = 1.0f;
    h.app->settings_window_open = false;
    h.frame();
}

void set_pixel(HeadlessUi& h, std::size_t x, std::size_t y, std::array<uint8_t, 3> c) {
    auto px = std::make_shared<std::vector<uint8_t>>(*h.app->source_rgba);
    std::memcpy(&(*px)[(y * h.app->source_size->first + x) * 4], c.data(), 3);
    h.app->source_rgba = px;
}

ImVec2 image_origin(const HeadlessUi& h) {
    const ui::DrawnItem* img = h.find("source_image", "image");
    EXPECT_NE(img, nullptr);
    return img ? img->min : ImVec2{};
}

ImVec2 at(ImVec2 origin, float x, float y) { return ImVec2(origin.x + x, origin.y + y); }

// The first item with this text whose toolkit window name contains `window`.
const ui::DrawnItem* find_in(const HeadlessUi& h, std::string_view text, std::string_view window) {
    for (const ui::DrawnItem& it : h.recorder.items)
        if (it.text == text && it.window.find(window) != std::string::npos) return &it;
    return nullptr;
}

// A preview texture of w x h pixels that no renderer holds.
GuiTexture preview_texture(std::size_t w, std::size_t h) {
    return GuiTexture{"ansi_preview", w, h, TextureFilter::Nearest,
                      std::shared_ptr<void>(reinterpret_cast<void*>(0x10), [](void*) {})};
}

// A child window by its own name (toolkit child names are "parent/name_id").
ImGuiWindow* child_window(std::string_view name) {
    for (ImGuiWindow* w : GImGui->Windows) {
        const std::string_view full(w->Name);
        const std::size_t slash = full.rfind('/');
        if (slash != std::string_view::npos && full.substr(slash + 1).starts_with(name)) return w;
    }
    return nullptr;
}

void expect_rect(const std::optional<SelectionRect>& r, SelectionRect want) {
    ASSERT_TRUE(r);
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ((*r)[i], want[i]) << "coordinate " << i;
}

TEST(Panes, EmptyPanesAndFooters) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frames(2);
    EXPECT_TRUE(h.shows("No source image loaded."));
    EXPECT_TRUE(h.shows("Load an image to generate ANSI preview."));
    EXPECT_TRUE(h.shows("Source not loaded"));
    const ui::DrawnItem* heading = h.find("ANSI Preview");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->color, ui::colors::CYAN);
    EXPECT_EQ(h.find("Source Image")->color, ui::colors::AMBER);
    const std::string what = "DOS ANSI | " + std::string(label(h.app->current_settings.mode)) + " | " +
                             label(h.app->current_settings.geometric_scan.scan_resolution);
    ASSERT_NE(h.find(what), nullptr);
    EXPECT_EQ(h.find(what)->color, ui::colors::CYAN);
    EXPECT_EQ(h.find("16-color DOS")->color, ui::colors::GREY);
    EXPECT_TRUE(h.shows("Grid 40x16"));

    h.app->set_output_profile_internal(2);
    h.frame();
    EXPECT_TRUE(h.shows("256-color ANSI"));
    EXPECT_NE(h.find_prefix("ANSI 256 | "), nullptr);
}

TEST(Panes, SplitWidths) {
    struct Case {
        float window_width, left, right;
    };
    for (const Case c : {Case{1560, 780, 780}, Case{1202, 601, 601}, Case{600, 320, 320}}) {
        HeadlessUi h;
        h.window_pixels = ImVec2(c.window_width, 980);
        h.app->settings_window_open = false;
        h.frames(2);
        ImGuiWindow* left = child_window("source_region");
        ImGuiWindow* right = child_window("preview_region");
        ASSERT_TRUE(left && right);
        EXPECT_FLOAT_EQ(left->Size.x, c.left) << c.window_width;
        EXPECT_FLOAT_EQ(right->Size.x, c.right) << c.window_width;
        EXPECT_GE(left->Size.y, 200.0f);
    }
}

TEST(Panes, SourceFitsOnLoadAndOnFit) {
    HeadlessUi h;
    show_source(h, 200, 100);
    h.app->fit_source_pending = true;
    h.frame();
    EXPECT_FALSE(h.app->fit_source_pending);
    const float fitted = h.app->source_zoom;
    EXPECT_GT(fitted, 1.0f);
    ImGuiWindow* scroll = child_window("source_scroll");
    ASSERT_NE(scroll, nullptr);
    // The image fills the pane's width or height.
    const ui::DrawnItem* img = h.find("source_image", "image");
    EXPECT_LE(img->max.x - img->min.x, scroll->Size.x + 1);
    h.app->source_zoom = 1.0f;
    h.click("Fit");
    EXPECT_FLOAT_EQ(h.app->source_zoom, fitted);
    // A tiny image stops at the zoom's upper end.
    show_source(h, 2, 2);
    h.app->fit_source_pending = true;
    h.frame();
    EXPECT_FLOAT_EQ(h.app->source_zoom, 8.0f);
}

TEST(Panes, MovingASelectionStopsAtTheBorder) {
    HeadlessUi h;
    show_source(h, 200, 100);
    h.app->selection_rect = SelectionRect{150, 10, 190, 50};
    h.frame();
    const ImVec2 o = image_origin(h);
    h.drag(at(o, 170, 30), at(o, 220, 30));
    expect_rect(h.app->selection_rect, {160, 10, 200, 50});
    EXPECT_EQ(h.app->selection_drag.drag_mode, 3);
    EXPECT_EQ(h.app->selection_status_text(), "Selection 40x40 @ 160,10");
    EXPECT_EQ(h.app->status_text, "Updating selection: queued.");
    h.frame();
    EXPECT_TRUE(h.shows("Selection 40x40 @ 160,10"));
    EXPECT_TRUE(h.shows("Source 200x100"));
}

TEST(Panes, DrawingResizingAndClearingSelections) {
    HeadlessUi h;
    show_source(h, 200, 100);
    ImVec2 o = image_origin(h);
    // A new rectangle from the press point.
    h.drag(at(o, 40, 90), at(o, 10, 60));
    expect_rect(h.app->selection_rect, {10, 60, 40, 90});
    // "Updating selection" only on release: one job for the whole drag.
    EXPECT_EQ(h.app->next_job_id, 1u);

    // A corner dragged past the opposite corner gives a normalised rectangle.
    h.app->selection_rect = SelectionRect{50, 20, 80, 60};
    h.frame();
    h.drag(at(o, 80, 60), at(o, 30, 10));
    expect_rect(h.app->selection_rect, {30, 10, 50, 20});
    // An edge handle moves only its side, clamped into the image.
    h.app->selection_rect = SelectionRect{50, 20, 80, 60};
    h.frame();
    h.drag(at(o, 50, 40), at(o, -30, 40));
    expect_rect(h.app->selection_rect, {0, 20, 80, 60});
    // A press outside the grown rectangle starts a new one.
    h.drag(at(o, 150, 50), at(o, 160, 70));
    expect_rect(h.app->selection_rect, {150, 50, 160, 70});

    h.click("Clear Selection");
    EXPECT_FALSE(h.app->selection_rect);
    EXPECT_EQ(h.app->status_text, "Clearing selection: queued.");
    h.frame();
    EXPECT_EQ(h.find_prefix("Selection "), nullptr);
}

TEST(Panes, HitRadiusAndHandleOrder) {
    struct Radius {
        float zoom, r;
    };
    for (const Radius c : {Radius{8, 2}, Radius{4, 2}, Radius{1, 8}, Radius{0.5f, 16}, Radius{0.25f, 16},
                           Radius{0.05f, 16}, Radius{2, 4}})
        EXPECT_FLOAT_EQ(ui::selection_hit_radius(c.zoom), c.r) << c.zoom;

    struct Grab {
        ImVec2 p;
        float zoom;
        uint8_t mode, handle;
    };
    const SelectionRect r{40, 20, 10, 50};  // unnormalised: (10, 20) - (40, 50)
    for (const Grab g : {
             Grab{{12, 22}, 1, 2, 5},   // inside and near the top-left corner: the corner
             Grab{{40, 20}, 1, 2, 6},   Grab{{10, 50}, 1, 2, 7}, Grab{{39, 49}, 1, 2, 8},
             Grab{{25, 21}, 1, 2, 1},   Grab{{25, 50}, 1, 2, 2}, Grab{{40, 35}, 1, 2, 3},
             Grab{{10, 35}, 1, 2, 4},   Grab{{25, 35}, 1, 1, 0},
             Grab{{43.9f, 27.5f}, 1, 1, 0},  // grown by r / 2 = 4
             Grab{{44.1f, 27.5f}, 1, 3, 0},  // outside: a new selection
             Grab{{13, 20}, 8, 1, 0},     // at zoom 8 the radius is 2: the body
             Grab{{25, 35}, 0.25f, 2, 1},  // radius 16: the top middle is nearest in order
         }) {
        const ui::SelectionGrab got = ui::grab_selection(r, g.p, g.zoom);
        EXPECT_EQ(got.mode, g.mode) << g.p.x << "," << g.p.y << " zoom " << g.zoom;
        EXPECT_EQ(got.handle, g.handle) << g.p.x << "," << g.p.y << " zoom " << g.zoom;
    }
}

TEST(Panes, PositionAndRectHelpers) {
    const ImVec2 p = ui::source_pos_to_image_pos({110, 45}, {10, 5}, 2.0f, 40, 30);
    EXPECT_FLOAT_EQ(p.x, 40.0f);  // 50 clamped to the width
    EXPECT_FLOAT_EQ(p.y, 20.0f);
    const ImVec2 q = ui::source_pos_to_image_pos({0, 0}, {10, 5}, 2.0f, 40, 30);
    EXPECT_FLOAT_EQ(q.x, 0.0f);
    EXPECT_FLOAT_EQ(q.y, 0.0f);
    const SelectionRect c = ui::clamp_rect_to_image({250, -5, 30, 40}, {0, 0, 200, 100});
    EXPECT_EQ(c, (SelectionRect{30, 0, 200, 40}));
    // Zero-width rectangles are kept as they are.
    EXPECT_EQ(ui::clamp_rect_to_image({5, 5, 5, 9}, {0, 0, 10, 10}), (SelectionRect{5, 5, 5, 9}));

    SelectionDrag d;
    d.drag_mode = 1;
    d.drag_anchor = {10, 10};
    d.drag_start_rect = {0, 0, 20, 30};
    EXPECT_EQ(ui::dragged_selection(d, {-50, 95}, 100, 100), (SelectionRect{0, 70, 20, 100}));
}

TEST(Panes, HueOfPickedColours) {
    struct Case {
        std::array<uint8_t, 3> rgb;
        float hue, saturation;
    };
    for (const Case& c : {Case{{255, 0, 0}, 0, 1}, Case{{0, 255, 0}, 120, 1}, Case{{0, 0, 255}, 240, 1},
                          Case{{255, 255, 0}, 60, 1}, Case{{0, 255, 255}, 180, 1}, Case{{255, 0, 255}, 300, 1},
                          Case{{128, 128, 128}, 0, 0}, Case{{0, 0, 0}, 0, 0},
                          Case{{255, 0, 128}, 360.0f - 60.0f * (128.0f / 255.0f), 1},
                          Case{{128, 128, 130}, 240, 2.0f / 130.0f}}) {
        const ui::PickedHue got = ui::picked_hue(c.rgb[0], c.rgb[1], c.rgb[2]);
        EXPECT_NEAR(got.hue, c.hue, 1e-3f) << int(c.rgb[0]) << "," << int(c.rgb[1]) << "," << int(c.rgb[2]);
        EXPECT_NEAR(got.saturation, c.saturation, 1e-6f);
    }
    EXPECT_EQ(ui::sampled_color_text(ColorPickTarget::MaskColor, 20, 30, {255, 0, 128}, ui::picked_hue(255, 0, 128)),
              "Sampled mask color at 20,30: RGB 255,0,128 -> hue 330\u00b0.");
    EXPECT_EQ(ui::sampled_color_text(ColorPickTarget::ReplaceTargetColor, 1, 2, {128, 128, 130},
                                     ui::picked_hue(128, 128, 130)),
              "Sampled near-gray pixel at 1,2 for replace target color: RGB 128,128,130 -> hue 240\u00b0.");
    EXPECT_EQ(ui::sampled_color_text(ColorPickTarget::ReplaceSourceColor, 0, 0, {9, 9, 9}, ui::picked_hue(9, 9, 9)),
              "Sampled near-gray pixel at 0,0 for replace source color: RGB 9,9,9 -> hue 0\u00b0.");
}

TEST(Panes, EyedropperSamplesCancelsAndReportsBadPixels) {
    // The sampling job is held at its colour stage until its status has been read.
    auto gate = std::make_shared<HoldGate>();
    HeadlessUi h(held_stages(gate));
    show_source(h, 200, 100);
    set_pixel(h, 20, 30, {255, 0, 128});
    h.app->color_pick_target = ColorPickTarget::MaskColor;
    h.frame();
    const ui::DrawnItem* hint = h.find("Eyedropper: click for mask color");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->color, ui::colors::CYAN);
    ASSERT_NE(h.find("Cancel Pick", "button"), nullptr);

    ImVec2 o = image_origin(h);
    gate->set(true);
    h.click_at(at(o, 20.5f, 30.5f));
    const std::string status = h.app->status_text;
    gate->set(false);
    const PreRenderColorSettings& c = h.app->current_settings.pre_render_colors;
    EXPECT_TRUE(c.color_mask_enabled);
    EXPECT_NEAR(c.color_mask_hue_deg, 329.88f, 0.01f);
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(status.rfind("Sampling source color: ", 0), 0u) << status;
    EXPECT_FALSE(h.app->selection_rect);  // the click did not start a selection
    EXPECT_EQ(h.find("Cancel Pick"), nullptr);

    // The target colour of the replacement, sampled from the source (no processed image yet).
    h.frames_until_idle();
    h.app->processed_rgba.reset();
    h.app->color_pick_target = ColorPickTarget::ReplaceTargetColor;
    h.frame();
    o = image_origin(h);  // the longer hint may take a line of its own
    h.click_at(at(o, 20.5f, 30.5f));
    EXPECT_TRUE(h.app->current_settings.pre_render_colors.color_replace_enabled);
    EXPECT_NEAR(h.app->current_settings.pre_render_colors.color_replace_to_hue_deg, 329.88f, 0.01f);

    // A processed image smaller than the source: the pick stays armed.
    h.frames_until_idle();
    h.app->processed_rgba = std::make_shared<const std::vector<uint8_t>>(10 * 10 * 4, 0);
    h.app->color_pick_target = ColorPickTarget::ReplaceSourceColor;
    h.frame();
    o = image_origin(h);
    h.click_at(at(o, 150, 50));
    EXPECT_EQ(h.app->status_text, "Could not sample that source pixel.");
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::ReplaceSourceColor);

    // A secondary click cancels; so does the header button.
    h.click_at(at(o, 150, 50), /*button*/ 1);
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(h.app->status_text, "Cancelled source color picker.");
    h.app->color_pick_target = ColorPickTarget::MaskColor;
    h.frame();
    h.app->status_text.clear();
    h.click("Cancel Pick", "button");
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(h.app->status_text, "Cancelled source color picker.");
}

TEST(Panes, PreviewZoomButtonsWheelAndPan) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.app->preview_texture = preview_texture(320, 256);
    h.frame();
    auto click_preview = [&](std::string_view text) {
        const ui::DrawnItem* it = find_in(h, text, "preview_region");
        ASSERT_NE(it, nullptr) << text;
        h.click_at(it->centre());
    };
    h.app->preview_zoom = 8.0f;
    click_preview("+");
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 8.0f);
    h.app->preview_zoom = 0.125f;
    click_preview("-");
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 0.125f);
    h.app->preview_pan = {5, 6};
    click_preview("Fit");
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 1.0f);
    EXPECT_EQ(h.app->preview_pan, (std::array<float, 2>{0, 0}));
    EXPECT_NE(find_in(h, "100%", "preview_region"), nullptr);
    click_preview("+");
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 1.25f);
    EXPECT_NE(find_in(h, "125%", "preview_region"), nullptr);
    click_preview("-");
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 1.0f);
    // The source pane's own Fit is a different button.
    EXPECT_NE(find_in(h, "Fit", "source_region"), find_in(h, "Fit", "preview_region"));

    // Ctrl with the wheel: one notch up is 50 points of scroll.
    h.set_modifiers(false, true, false);
    h.wheel = 1.0f;
    h.frame();
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 1.05f);
    h.set_modifiers(false, false, false);
    h.wheel = 1.0f;
    h.frame();
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 1.05f);

    const ui::DrawnItem* img = h.find("ansi_preview", "image");
    ASSERT_NE(img, nullptr);
    EXPECT_FLOAT_EQ(img->max.x - img->min.x, 320 * 1.05f);
    const ImVec2 from = at(img->min, 20, 20);
    h.drag(from, at(from, 30, 20), 4, /*middle*/ 2);
    EXPECT_FLOAT_EQ(h.app->preview_pan[0], 30.0f);
    EXPECT_FLOAT_EQ(h.app->preview_pan[1], 20.0f);
    h.drag(from, at(from, 8, -4));  // a plain primary drag does not pan
    EXPECT_FLOAT_EQ(h.app->preview_pan[0], 30.0f);
    h.set_modifiers(false, false, true);
    h.drag(from, at(from, 8, -4));
    EXPECT_FLOAT_EQ(h.app->preview_pan[0], 38.0f);
    EXPECT_FLOAT_EQ(h.app->preview_pan[1], 16.0f);
}

// A middle or Shift drag scrolls the preview with the hand by the pointer's movement in points,
// whatever the interface zoom, and stops at the edges; a plain drag leaves it; Fit scrolls home.
TEST(Panes, DraggingThePreviewScrollsItWithTheHand) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.app->interface_zoom_factor = 1.5f;
    // 1248 x 998 points at 195 %, and still larger than the pane at 100 %.
    h.app->preview_texture = preview_texture(640, 512);
    h.app->preview_zoom = 1.95f;
    h.frames(2);
    ImGuiWindow* area = child_window("ansi_scroll");
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->ScrollMax.x, 300.0f);
    ASSERT_GT(area->ScrollMax.y, 300.0f);
    const ImVec2 from = area->InnerRect.GetCenter();
    auto expect_scroll = [&](float x, float y, const char* what) {
        EXPECT_NEAR(area->Scroll.x, x, 1e-3f) << what;
        EXPECT_NEAR(area->Scroll.y, y, 1e-3f) << what;
    };
    auto expect_pan = [&](float x, float y, const char* what) {
        EXPECT_NEAR(h.app->preview_pan[0], x, 1e-3f) << what;
        EXPECT_NEAR(h.app->preview_pan[1], y, 1e-3f) << what;
    };
    struct Drag {
        const char* what;
        int button;
        bool shift;
        ImVec2 move, scroll, pan;
    };
    for (const Drag& d : {
             // Dragging left and up shows more of the right and the bottom.
             Drag{"shift", 0, true, {-100, -60}, {100, 60}, {-100, -60}},
             Drag{"middle", 2, false, {-100, 0}, {200, 60}, {-200, -60}},
             Drag{"middle back", 2, false, {100, 40}, {100, 20}, {-100, -20}},
             Drag{"plain", 0, false, {-100, -60}, {100, 20}, {-100, -20}},
             // Past the top-left edge: the scroll stops at 0, the pan takes the whole movement.
             Drag{"shift past the edge", 0, true, {300, 200}, {0, 0}, {200, 180}},
         }) {
        h.set_modifiers(false, false, d.shift);
        h.drag(from, at(from, d.move.x, d.move.y), 4, d.button);
        h.set_modifiers(false, false, false);
        expect_scroll(d.scroll.x, d.scroll.y, d.what);
        expect_pan(d.pan.x, d.pan.y, d.what);
    }
    // The far edge: two long drags end at the scroll's limit.
    ASSERT_LT(area->ScrollMax.x, 2 * 400.0f);
    ASSERT_LT(area->ScrollMax.y, 2 * 250.0f);
    for (int i = 0; i < 2; ++i) h.drag(from, at(from, -400, -250), 4, 2);
    expect_scroll(area->ScrollMax.x, area->ScrollMax.y, "far edge");

    const ui::DrawnItem* fit = find_in(h, "Fit", "preview_region");
    ASSERT_NE(fit, nullptr);
    h.click_at(fit->centre());
    EXPECT_FLOAT_EQ(h.app->preview_zoom, 1.0f);
    expect_pan(0, 0, "fit");
    ASSERT_GT(area->ScrollMax.x, 0.0f);
    expect_scroll(0, 0, "fit");
}

TEST(Panes, PreviewHeadingCyclesWhileBusy) {
    struct Case {
        double t;
        ImU32 color;
    };
    for (const Case c : {Case{0.0, ui::rgb(255, 0, 0)}, Case{0.34, ui::rgb(255, 165, 0)},
                         Case{0.67, ui::rgb(255, 255, 0)}, Case{1.0, ui::rgb(0, 255, 0)},
                         Case{1.34, ui::rgb(0, 0, 255)}, Case{1.99, ui::rgb(148, 0, 211)},
                         Case{2.0, ui::rgb(255, 0, 0)}})
        EXPECT_EQ(ui::busy_heading_color(c.t), c.color) << c.t;
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.app->render_busy = true;
    h.frame();
    EXPECT_EQ(h.find("ANSI Preview")->color, ui::busy_heading_color(h.time));
}

}  // namespace
}  // namespace tazu::test
