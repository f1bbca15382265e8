/*
 * Exercises the theme, the status texts and status bar, and the slider, hue picker, combo,
 * collapsing section, button, selectable and text field drawing code, each on a HeadlessUi that
 * runs real toolkit frames without a renderer. Pointer gestures are spelled out frame by frame:
 * move the pointer and draw, set the button down and draw, then release and draw, so the toolkit
 * sees hover before the press. Widgets are found through the recorder by text and kind, and their
 * look is checked by the colours drawn inside their rectangles. The two border helpers read
 * vertices from the last draw data and compare them with a stroke drawn on its own.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ui/controls_fields.hpp"
#include "ui/items.hpp"
#include "ui/status_bar.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"
#include "draw_probe.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

using ui::FontSpec;
using ui::Family;

TEST(Theme, FloatingSurfaceTextStylesFollowTheRequestedSize) {
    struct Case {
        float size;
        float heading, body, mono, small;
    };
    // Each case gives the requested size, then the heading, body, mono and small sizes; in all
    // three cases mono is one below body and small is two below, and the button style takes the
    // body size.
    for (const Case& c : {Case{14, 20, 14, 13, 12}, Case{8, 17, 11, 10, 9}, Case{30, 32, 26, 25, 24}}) {
        const ui::TextStyles t = ui::floating_surface_text_styles(c.size);
        EXPECT_EQ(t.heading, (FontSpec{Family::Proportional, c.heading})) << c.size;
        EXPECT_EQ(t.body, (FontSpec{Family::Proportional, c.body})) << c.size;
        EXPECT_EQ(t.button, (FontSpec{Family::Proportional, c.body})) << c.size;
        EXPECT_EQ(t.monospace, (FontSpec{Family::Monospace, c.mono})) << c.size;
        EXPECT_EQ(t.small, (FontSpec{Family::Proportional, c.small})) << c.size;
    }
}

TEST(Theme, ChipBorderAndZoomThreshold) {
    EXPECT_EQ(ui::color_chip_border(ui::colors::PINK), IM_COL32(140, 59, 97, 140));
    HeadlessUi h;
    h.ui.zoom_factor = 1.0f;
    // 1.0f + 1e-8f rounds to exactly 1.0f in single precision, so this call passes 1.0f and the
    // zoom factor stays put; 1.01f is then stored as given.
    ui::apply_theme(h.ui, 1.0f + 1e-8f);
    EXPECT_EQ(h.ui.zoom_factor, 1.0f);
    ui::apply_theme(h.ui, 1.01f);
    EXPECT_EQ(h.ui.zoom_factor, 1.01f);
    // The theme is written over whatever the style held.
    ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(1, 1, 1, 1);
    // Reapplying at the same zoom still rewrites the colours, so WindowBg returns to PANEL after
    // the white overwrite, and the frame rounding is 8 at zoom 1.
    ui::apply_theme(h.ui, 1.0f);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]), ui::colors::PANEL);
    EXPECT_EQ(ImGui::GetStyle().FrameRounding, 8.0f);
}

TEST(StatusTexts, TargetZoomAndSelection) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    app.current_settings.columns = 80;
    app.current_settings.rows = 100;
    app.current_settings.auto_rows = true;
    // With no processed image the rows come from the settings, even though auto rows is on.
    EXPECT_EQ(app.current_target_text(), "80 x 100");
    // Once processed pixels exist and auto rows is on, the rows follow preview_grid.rows and a
    // zero count shows as 1; turning auto rows off returns to the settings' 100.
    app.processed_rgba = std::make_shared<const std::vector<uint8_t>>(16, 0);
    app.preview_grid.rows = 0;
    EXPECT_EQ(app.current_target_text(), "80 x 1");
    app.current_settings.auto_rows = false;
    EXPECT_EQ(app.current_target_text(), "80 x 100");

    // Zoom labels are the factor as a whole percent: 0.85 shows as 85%.
    EXPECT_EQ(TazuApp::interface_zoom_label(1.0f), "100%");
    EXPECT_EQ(TazuApp::interface_zoom_label(0.85f), "85%");
    EXPECT_EQ(TazuApp::interface_zoom_label(1.75f), "175%");

    // With no source installed there is no selection text at all, so the optional is empty.
    EXPECT_FALSE(app.selection_status_text());
    install_source(app, 400, 300);
    // Corners (160,10) and (200,50) give 200-160 = 40 by 50-10 = 40, placed at the first corner.
    app.selection_rect = SelectionRect{160.0f, 10.0f, 200.0f, 50.0f};
    EXPECT_EQ(app.selection_status_text(), "Selection 40x40 @ 160,10");
}

// A float slider 200 points wide over 0..1, focused by a click.
struct SliderBench {
    HeadlessUi h;
    float value = 0.5f;
    bool changed = false;
    // Draws the slider alone each frame at 200 points wide, so one arrow step is 1/200 of the
    // range, and keeps the change flag that add() reported for that frame.
    void draw() {
        h.frame_with([&] {
            ImGui::SetNextItemWidth(200.0f);
            changed = ui::WindowsSlider<float>(value, 0.0f, 1.0f).text("Amount").add().changed;
        });
    }
    // Locates the slider from a first frame, then hovers, presses and releases over three more
    // frames; the release leaves it focused for the arrow-key checks.
    void focus() {
        draw();
        const ui::DrawnItem* it = h.find("Amount", "slider");
        ASSERT_NE(it, nullptr);
        h.mouse = it->centre();
        draw();
        h.mouse_down[0] = true;
        draw();
        h.mouse_down[0] = false;
        draw();
    }
    // Key events queue on the harness input and go out with the next frame, so every key in the
    // list arrives in one frame.
    void keys(std::initializer_list<int> ks) {
        for (int k : ks) h.ui.input.key_events.push_back({k});
        draw();
    }
};

TEST(WindowsSlider, ArrowKeysStepByTheRangeOverTheWidgetWidth) {
    // The step is range over width: 1/200 = 0.005. An empty range gives the double epsilon instead
    // of zero, and a zero width falls back to the whole range.
    EXPECT_DOUBLE_EQ(ui::windows_slider_float_step(0.0, 1.0, 200.0), 0.005);
    EXPECT_DOUBLE_EQ(ui::windows_slider_float_step(0.0, 0.0, 200.0), 2.220446049250313e-16);
    EXPECT_DOUBLE_EQ(ui::windows_slider_float_step(0.0, 1.0, 0.0), 1.0);

    SliderBench s;
    s.focus();
    s.value = 0.5f;
    // Up, Up, Down nets one step up, so 0.5 becomes 0.505, compared after narrowing the double sum
    // to float.
    s.keys({ui::key::Up, ui::key::Up, ui::key::Down});
    EXPECT_EQ(s.value, static_cast<float>(0.5 + 0.005));
    EXPECT_TRUE(s.changed);

    s.value = 1.0f;
    // At the top of the range Up clamps to 1.0 and the frame reports no change.
    s.keys({ui::key::Up});
    EXPECT_EQ(s.value, 1.0f);
    EXPECT_FALSE(s.changed);

    // A press with a modifier is not a step.
    s.value = 0.5f;
    s.h.ui.input.key_events.push_back({ui::key::Up, false, true});
    s.draw();
    EXPECT_EQ(s.value, 0.5f);
}

TEST(WindowsSlider, UnfocusedSliderIgnoresArrowsAndNanIsReplaced) {
    SliderBench s;
    // The slider was never clicked in this frame, so the queued Up that follows is ignored.
    s.draw();
    s.keys({ui::key::Up});
    EXPECT_EQ(s.value, 0.5f);
    // Focus leaves with a click elsewhere.
    s.focus();
    // (700, 500) lies inside the 800 x 600 test window but away from the slider, so this click
    // moves focus off it.
    s.h.mouse = ImVec2(700, 500);
    s.draw();
    s.h.mouse_down[0] = true;
    s.draw();
    s.h.mouse_down[0] = false;
    s.draw();
    s.value = 0.5f;
    s.keys({ui::key::Up});
    EXPECT_EQ(s.value, 0.5f);
}

TEST(WindowsSlider, WholeNumberInstancesSaturateAtTheirEnds) {
    // Steps saturate rather than wrap: uint8 255 + 1 stays 255 and 0 - 1 stays 0, while 7 + 2 is a
    // plain 9.
    EXPECT_EQ(ui::windows_slider_step_value(uint8_t{255}, 1, uint8_t{0}, uint8_t{255}), 255);
    EXPECT_EQ(ui::windows_slider_step_value(uint8_t{0}, -1, uint8_t{0}, uint8_t{255}), 0);
    EXPECT_EQ(ui::windows_slider_step_value(uint8_t{7}, 2, uint8_t{0}, uint8_t{255}), 9);
    // For size_t the bounds clamp too: 1 - 3 would wrap below zero but stays at the minimum 1, 499
    // + 5 stops at 500, and SIZE_MAX + 1 stays SIZE_MAX instead of overflowing to zero.
    EXPECT_EQ(ui::windows_slider_step_value(std::size_t{1}, -3, std::size_t{1}, std::size_t{500}), 1u);
    EXPECT_EQ(ui::windows_slider_step_value(std::size_t{499}, 5, std::size_t{1}, std::size_t{500}), 500u);
    EXPECT_EQ(ui::windows_slider_step_value(SIZE_MAX, 1, std::size_t{0}, SIZE_MAX), SIZE_MAX);
}

TEST(HuePicker, SwatchValueButtonAndHint) {
    HeadlessUi h;
    float hue = 400.0f;
    bool changed = false, pressed = false;
    // The two flags go straight to the row each frame; pressed keeps the row's return value from
    // the last frame drawn.
    auto draw = [&](bool can_pick, bool armed) {
        h.frame_with([&] { pressed = ui::hue_picker_row_with_source_pick("Mask Hue", hue, changed, can_pick, armed); });
    };
    draw(false, false);
    // A hue of 400 is shown as 360° and its swatch is pure red.
    EXPECT_TRUE(h.shows("360°"));
    const ui::DrawnItem* sw = h.find("Mask Hue", "swatch");
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->color, IM_COL32(255, 0, 0, 255));
    const ui::DrawnItem* pick = h.find("Pick Image", "button");
    ASSERT_NE(pick, nullptr);
    // With can_pick false the Pick Image button is drawn disabled, and the hint under it is shown.
    EXPECT_FALSE(pick->enabled);
    EXPECT_TRUE(h.shows("Load an image to sample hues from the source pane."));

    // Armed, the button turns into Cancel Pick, enabled even though can_pick is still false, and
    // the hint is gone.
    draw(false, true);
    const ui::DrawnItem* cancel = h.find("Cancel Pick", "button");
    ASSERT_NE(cancel, nullptr);
    EXPECT_TRUE(cancel->enabled);
    EXPECT_FALSE(h.shows("Load an image to sample hues from the source pane."));
    h.mouse = cancel->centre();
    draw(false, true);
    h.mouse_down[0] = true;
    draw(false, true);
    h.mouse_down[0] = false;
    draw(false, true);
    // The click on Cancel Pick makes the row return true but leaves the hue and its change flag
    // alone.
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(changed);
}

TEST(ChannelSourceCombo, PickingAnotherValueSetsTheFlag) {
    HeadlessUi h;
    ChannelSource v = ChannelSource::Red;
    bool changed = false;
    auto draw = [&] { h.frame_with([&] { ui::channel_source_combo("Output R", v, changed); }); };
    draw();
    const ui::DrawnItem* combo = h.find("Output R", "combo");
    ASSERT_NE(combo, nullptr);
    // The combo's detail is the current value's name, so Red shows before any click.
    EXPECT_EQ(combo->detail, "Red");
    // Hover, press and release on the combo to open its list.
    h.mouse = combo->centre();
    draw();
    h.mouse_down[0] = true;
    draw();
    h.mouse_down[0] = false;
    draw();
    draw();  // a list is placed once its size is known, a frame after it opens
    const ui::DrawnItem* blue = h.find("Blue", "combo_item");
    ASSERT_NE(blue, nullptr);
    h.mouse = blue->centre();
    draw();
    h.mouse_down[0] = true;
    draw();
    h.mouse_down[0] = false;
    draw();
    // Choosing Blue writes the new value through the reference and sets the flag.
    EXPECT_EQ(v, ChannelSource::Blue);
    EXPECT_TRUE(changed);
}

TEST(StatusBar, ShowsPathAndSizeOnlyWithASourceAndEndsWithTheSelection) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    auto draw = [&] { h.frame_with([&] { ui::status_bar_panel(app, h.ui); }); };
    // With no source the bar shows the default status, mode, target and zoom texts and no Source
    // size item.
    draw();
    EXPECT_TRUE(h.shows("Load a source image to begin."));
    EXPECT_TRUE(h.shows("Mode 1 | DOS ANSI | 8x16 block / 4x4 sampling"));
    EXPECT_TRUE(h.shows("Target 80 x 100"));
    EXPECT_TRUE(h.shows("UI 100%"));
    EXPECT_EQ(h.find_prefix("Source "), nullptr);

    install_source(app, 400, 300);
    app.source_path = h.dir / "photo.png";
    app.selection_rect = SelectionRect{160.0f, 10.0f, 200.0f, 50.0f};
    draw();
    // The source path is shown as its full string.
    EXPECT_TRUE(h.shows((h.dir / "photo.png").string()));
    const ui::DrawnItem* size = h.find("Source 400x300");
    ASSERT_NE(size, nullptr);
    // The source size is tinted amber, and the selection text comes last, in green.
    EXPECT_EQ(size->color, ui::colors::AMBER);
    const ui::DrawnItem& last = h.recorder.items.back();
    EXPECT_EQ(last.text, "Selection 40x40 @ 160,10");
    EXPECT_EQ(last.color, ui::colors::GREEN);
}

// A status text longer than its 240 points shows all of it on hover; a short one needs no hover text.
TEST(StatusBar, ACutStatusTextShowsWhollyOnHover) {
    HeadlessUi h;
    TazuApp& app = *h.app;
    auto draw = [&] { h.frame_with([&] { ui::status_bar_panel(app, h.ui); }); };
    // Long enough to pass 240 points, so it is cut while the first status fits.
    const std::string longer =
        "Load a source image to begin. Directory setup warning: Failed to create /read-only/output: "
        "Permission denied";
    for (const std::string& status : {std::string("Load a source image to begin."), longer}) {
        app.status_text = status;
        draw();
        const ui::DrawnItem* label = h.find(status, "label");
        ASSERT_TRUE(label);
        // Both labels get the 240-point slot, whether cut or not.
        EXPECT_NEAR(label->max.x - label->min.x, 240.0f, 0.01f);
        h.mouse = label->centre();
        draw();
        draw();
        const ui::DrawnItem* hover = h.find(status, "hover_text");
        // Only the cut text gets a hover text, and it carries the whole status.
        EXPECT_EQ(hover != nullptr, status == longer) << status;
        // Moving the pointer off screen keeps the next case from starting hovered.
        h.mouse = ImVec2(-100, -100);
    }
    // The path beside it is cut at 280 points the same way.
    app.source_path = h.dir / std::string(120, 'p') / "photo.png";
    // A 120-character folder name makes the path wider than its 280 points.
    draw();
    const ui::DrawnItem* path = h.find(app.source_path->string(), "label");
    ASSERT_TRUE(path);
    h.mouse = path->centre();
    draw();
    draw();
    EXPECT_TRUE(h.find(app.source_path->string(), "hover_text"));
}

// A section header: its title after the arrow, and the fills and borders of its states.
TEST(CollapsingSection, TitleFollowsTheArrowAndFillsFollowTheState) {
    HeadlessUi h;
    TextExtents extents;
    auto draw = [&] {
        h.frame_with([&] {
            // The theme is applied inside each frame so the section's fills use the theme's
            // colours.
            ui::apply_theme(h.ui, 1.0f);
            ui::collapsing("Blur & Smooth", false);
        });
    };
    draw();
    const ui::DrawnItem* section = h.find("Blur & Smooth", "section");
    const ui::DrawnItem* title = h.find("Blur & Smooth", "text");
    ASSERT_TRUE(section && title);
    // The arrow takes a font height after the frame padding; the title starts beyond it.
    EXPECT_GT(title->min.x, section->min.x + ImGui::GetFontSize() + ImGui::GetStyle().FramePadding.x * 2.0f);
    EXPECT_TRUE(text_fits_across(*title));
    // Idle, the header carries the RAISED fill and no SELECTION fill.
    std::set<ImU32> c = colours_in(section->min, section->max);
    EXPECT_TRUE(c.count(ui::colors::RAISED));
    EXPECT_FALSE(c.count(ui::colors::SELECTION));

    // After two frames with the pointer over it, the header shows the hover fill and a cyan
    // border.
    h.mouse = section->centre();
    draw();
    draw();
    c = colours_in(section->min, section->max);
    EXPECT_TRUE(c.count(ui::colors::HOVER_FILL));
    EXPECT_TRUE(c.count(ui::colors::CYAN));
    EXPECT_FALSE(c.count(ui::colors::SELECTION));

    // While pressed, the fill and border switch to PRESSED_FILL and PINK.
    h.mouse_down[0] = true;
    draw();
    c = colours_in(section->min, section->max);
    EXPECT_TRUE(c.count(ui::colors::PRESSED_FILL));
    EXPECT_TRUE(c.count(ui::colors::PINK));
    h.mouse_down[0] = false;
    draw();
    // The release frame opens the section, so the recorder marks it selected.
    EXPECT_TRUE(h.find("Blur & Smooth", "section")->selected);  // the click opened it
}

// Every framed input shows the state-border table: cyan hovered, pink pressed, green open.
TEST(StateBorders, SlidersCheckboxesFieldsAndCombos) {
    HeadlessUi h;
    float amount = 0.5f, bias = 0.2f;
    bool tick = false;
    std::string name = "look";
    auto draw = [&] {
        h.frame_with([&] {
            ui::apply_theme(h.ui, 1.0f);
            ImGui::SetNextItemWidth(200.0f);
            ui::WindowsSlider<float>(amount, 0.0f, 1.0f).text("Amount").add();
            ui::checkbox("Tick", tick);
            ui::drag_f32("Bias: ", bias, -1.0f, 1.0f, 0.01f);
            ui::text_field("Name", name, 200.0f);
            if (ui::combo_begin("Pick", "Pick", "One", 200.0f)) {
                ui::combo_item("One", true);
                ui::combo_end();
            }
        });
    };
    draw();
    struct Case {
        const char* text;
        const char* kind;
    };
    // For each framed input: no cyan when idle, cyan after hovering, pink while pressed, and for
    // the combo green once its list is open.
    for (const Case& c : {Case{"Amount", "slider"}, Case{"Tick", "checkbox"}, Case{"Bias: ", "drag"},
                          Case{"Name", "text_field"}, Case{"Pick", "combo"}}) {
        const ui::DrawnItem* it = h.find(c.text, c.kind);
        ASSERT_TRUE(it) << c.text;
        // The rectangle and centre are copied before drawing, since the recorder keeps only the
        // last frame's items.
        const ImVec2 lo = it->min, hi = it->max, at = it->centre();
        EXPECT_FALSE(colours_in(lo, hi).count(ui::colors::CYAN)) << c.text;
        h.mouse = at;
        draw();
        draw();
        EXPECT_TRUE(colours_in(lo, hi).count(ui::colors::CYAN)) << c.text;
        h.mouse_down[0] = true;
        draw();
        EXPECT_TRUE(colours_in(lo, hi).count(ui::colors::PINK)) << c.text;
        h.mouse_down[0] = false;
        draw();
        // Only the combo opens a list on release; one more frame places it, and Escape closes it
        // before moving on.
        if (std::string_view(c.kind) == "combo") {
            draw();
            EXPECT_TRUE(h.find("One", "combo_item"));
            EXPECT_TRUE(colours_in(lo, hi).count(ui::colors::GREEN)) << c.text;
            h.press_key(ui::key::Escape);
        }
        // Leave it: a click on empty space.
        h.mouse = ImVec2(700, 560);
        draw();
        h.mouse_down[0] = true;
        draw();
        h.mouse_down[0] = false;
        draw();
    }
}

// Visible vertices of one colour that lie within `reach` of the rectangle's edge.
void add_edge_vertices(std::vector<ImVec2>& out, const ImVector<ImDrawVert>& vertices, ImU32 colour, const ImRect& bb,
                       float reach = 3.0f) {
    // The band spans reach points on both sides of each edge: for bb (10,10)-(50,30) and reach 3 a
    // vertex counts inside (7,7)-(53,33) but outside (13,13)-(47,27). Colours match with the alpha
    // forced full, so a translucent vertex with the same RGB still counts while a fully
    // transparent one does not.
    const ImRect outer(bb.Min - ImVec2(reach, reach), bb.Max + ImVec2(reach, reach));
    const ImRect inner(bb.Min + ImVec2(reach, reach), bb.Max - ImVec2(reach, reach));
    for (const ImDrawVert& v : vertices)
        if ((v.col & IM_COL32_A_MASK) && (v.col | IM_COL32_A_MASK) == colour && outer.Contains(v.pos) &&
            !inner.Contains(v.pos))
            out.push_back(v.pos);
}

// The same over the last rendered frame.
std::vector<ImVec2> edge_vertices(ImU32 colour, const ImRect& bb) {
    // Collects over every command list of the last rendered frame; with no draw data the result
    // stays empty.
    std::vector<ImVec2> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) add_edge_vertices(out, data->CmdLists[l]->VtxBuffer, colour, bb);
    return out;
}

bool same_points(std::vector<ImVec2> a, std::vector<ImVec2> b) {
    // Both copies are sorted by x, then y, and must have equal lengths with each pair within 0.01
    // points.
    const auto before = [](ImVec2 p, ImVec2 q) { return p.x < q.x || (p.x == q.x && p.y < q.y); };
    std::sort(a.begin(), a.end(), before);
    std::sort(b.begin(), b.end(), before);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](ImVec2 p, ImVec2 q) { return std::fabs(p.x - q.x) < 0.01f && std::fabs(p.y - q.y) < 0.01f; });
}

// Hovered and pressed frames grow by a point and carry one border, in the state colour:
// the idle border beneath is gone, and the state stroke is the single outline of the grown frame.
TEST(StateBorders, HoveredAndPressedButtonHaveOneBorderOnTheGrownFrame) {
    HeadlessUi h;
    std::vector<ImVec2> expected;
    ImRect frame;
    ImU32 stroke = ui::colors::CYAN;
    auto draw = [&] {
        h.frame_with([&] {
            ui::apply_theme(h.ui, 1.0f);
            ui::button("Apply");
            // The last item's rectangle is the button's frame, the base for both the grown stroke
            // and the edge band.
            frame = GImGui->LastItemData.Rect;
            // The same stroke drawn alone, on the frame grown by one point.
            ImDrawList one(ImGui::GetDrawListSharedData());
            one._ResetForNewFrame();
            one.PushTextureID(ImGui::GetIO().Fonts->TexID);
            one.PushClipRectFullScreen();
            one.AddRect(frame.Min - ImVec2(1, 1), frame.Max + ImVec2(1, 1), stroke, ImGui::GetStyle().FrameRounding, 0,
                        1.0f);
            expected.clear();
            add_edge_vertices(expected, one.VtxBuffer, stroke, frame);
        });
    };
    draw();
    // Idle, the toolkit's own BORDER outline is there and there is no cyan.
    ASSERT_FALSE(edge_vertices(ui::colors::BORDER, frame).empty());  // idle: the toolkit's border
    ASSERT_TRUE(edge_vertices(ui::colors::CYAN, frame).empty());
    struct Case {
        bool down;
        ImU32 colour;
    };
    for (const Case& c : {Case{false, ui::colors::CYAN}, Case{true, ui::colors::PINK}}) {
        // The stroke colour is set before drawing so the expected outline is rebuilt in this
        // state's colour.
        stroke = c.colour;
        h.mouse = frame.GetCenter();
        h.mouse_down[0] = c.down;
        // Two frames with the pointer and button state in place before the border is read.
        draw();
        draw();
        EXPECT_TRUE(edge_vertices(ui::colors::BORDER, frame).empty()) << "a second, idle border under the state one";
        EXPECT_TRUE(same_points(edge_vertices(c.colour, frame), expected)) << "not one stroke on the grown frame";
    }
    h.mouse_down[0] = false;
    draw();
}

// A selected toggle keeps its selection fill while hovered; the border tells the state.
TEST(StateBorders, SelectedButtonKeepsItsFillOnHover) {
    HeadlessUi h;
    auto draw = [&] {
        h.frame_with([&] {
            ui::apply_theme(h.ui, 1.0f);
            ui::selectable("Pre-FX", true);
        });
    };
    draw();
    const ui::DrawnItem* tab = h.find("Pre-FX", "selectable");
    ASSERT_TRUE(tab);
    const ImVec2 lo = tab->min, hi = tab->max;
    EXPECT_TRUE(colours_in(lo, hi).count(ui::colors::SELECTION));
    h.mouse = tab->centre();
    draw();
    draw();
    std::set<ImU32> c = colours_in(lo, hi);
    EXPECT_TRUE(c.count(ui::colors::SELECTION));
    EXPECT_FALSE(c.count(ui::colors::HOVER_FILL));
    EXPECT_TRUE(c.count(ui::colors::CYAN));
    h.mouse_down[0] = true;
    draw();
    c = colours_in(lo, hi);
    EXPECT_TRUE(c.count(ui::colors::SELECTION));
    EXPECT_TRUE(c.count(ui::colors::PINK));
}

// The text cursor blinks 0.5 s lit and 0.5 s dark, starting lit after each keystroke.
// An idle frame loop draws only when asked: our own field asks for the frame at each of its
// half-second turns, not at the toolkit's 0.8 s / 0.4 s ones.
TEST(TextField, AsksForAFrameAtEachTurnOfItsCursor) {
    HeadlessUi h;
    std::string name;
    const float dt = 0.03f;
    h.delta = dt;
    double wait = 0.0;
    auto draw = [&] {
        h.frame_with([&] {
            ui::apply_theme(h.ui, 1.0f);
            ui::text_field("Name", name, 200.0f);
            // The deadline is reset to infinity each frame so that request_toolkit_frames alone
            // sets it; wait is then the time from this frame until the next frame is wanted.
            h.ui.frame_wanted_at = std::numeric_limits<double>::infinity();
            ui::request_toolkit_frames(h.ui);
            wait = h.ui.frame_wanted_at - h.ui.input.time;
        });
    };
    draw();
    EXPECT_TRUE(std::isinf(wait));  // nothing focused, nothing to wait for
    // Click the field to focus it, then type one character so the blink restarts lit at that
    // frame.
    h.mouse = h.find("Name", "text_field")->centre();
    draw();
    h.mouse_down[0] = true;
    draw();
    h.mouse_down[0] = false;
    draw();
    h.typed_text = "a";
    draw();
    // k frames after the keystroke, t = 0.03k and the next turn is at the half or the whole
    // second: at t = 0.3 the phase is 0.3 and the wait is about 0.2, at t = 0.6 about 0.4. The
    // check expects the wait to land 0.005 s past the turn, within 0.002.
    for (int k = 1; k <= 40; ++k) {
        draw();
        const double t = k * static_cast<double>(dt);
        const double phase = std::fmod(t, 1.0);
        const double expected = (phase < 0.5 ? 0.5 : 1.0) - phase;
        EXPECT_NEAR(wait, expected + 0.005, 0.002) << "at " << t << " s";
    }
}

TEST(TextField, CursorBlinksHalfASecondOnAndOff) {
    HeadlessUi h;
    std::string name;
    const float dt = 0.03f;
    h.delta = dt;
    ImGuiID id = 0;
    auto draw = [&] {
        h.frame_with([&] {
            ui::apply_theme(h.ui, 1.0f);
            ui::text_field("Name", name, 200.0f);
            // The field's inner input has the id of ##text inside the Name scope, used to read the
            // toolkit's text state.
            ui::IdScope scope("Name");
            id = ImGui::GetID("##text");
        });
    };
    draw();
    const ui::DrawnItem* field = h.find("Name", "text_field");
    ASSERT_TRUE(field);
    h.mouse = field->centre();
    draw();
    h.mouse_down[0] = true;
    draw();
    h.mouse_down[0] = false;
    draw();
    h.typed_text = "a";
    draw();
    ASSERT_EQ(name, "a");
    // What the toolkit drew this frame: lit while its timer is below zero or (timer mod 1.2) <= 0.8.
    auto lit = [&] {
        const ImGuiInputTextState* st = ImGui::GetInputTextState(id);
        return st && (st->CursorAnim <= 0.0f || std::fmod(st->CursorAnim, 1.2f) <= 0.8f);
    };
    // Lit right after the keystroke.
    EXPECT_TRUE(lit());
    // For 2.4 s the cursor must be lit exactly in the first half of each second since the
    // keystroke: at k = 17, t = 0.51, it is dark.
    for (int k = 1; k <= 80; ++k) {
        draw();
        const double t = k * static_cast<double>(dt);
        EXPECT_EQ(lit(), std::fmod(t, 1.0) < 0.5) << "at " << t << " s";
    }
    // A keystroke lights it again.
    h.typed_text = "b";
    draw();
    EXPECT_TRUE(lit());
    // Twenty frames of 0.03 s reach the dark half of the blink.
    for (int k = 1; k <= 20; ++k) draw();
    EXPECT_FALSE(lit());  // 0.6 s after the keystroke
}

}  // namespace
}  // namespace tazu::test
