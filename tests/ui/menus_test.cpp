// The top bar and its menus in headless frames: title and chips, each menu's
// entries and enabling, which entries close their menu, the sizing setters.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/export_ansi.hpp"
#include "app/raster.hpp"
#include "ui/items.hpp"
#include "ui/top_bar.hpp"
#include "draw_probe.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

namespace fs = std::filesystem;

fs::path write_png_file(const fs::path& path, std::size_t w, std::size_t h) {
    std::vector<uint8_t> px(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        px[i * 4] = uint8_t(i * 13), px[i * 4 + 1] = uint8_t(i / w * 9), px[i * 4 + 2] = uint8_t(200 - i % w);
        px[i * 4 + 3] = 255;
    }
    const EncodedImage png = encode_image_for_path(path, RgbaImage{w, h, px});
    EXPECT_EQ(png.error, "");
    write_file(path, std::string(png.bytes.begin(), png.bytes.end()));
    return path;
}

// Clicks a menu entry and draws one more frame, in which a menu it closed is gone.
void choose(HeadlessUi& h, std::string_view text) {
    h.click(text);
    h.frame();
}

// Loads a picture through the Image menu and waits for its render.
fs::path load_through_menu(HeadlessUi& h) {
    const fs::path png = write_png_file(h.dir / "pics" / "pic.png", 64, 48);
    h.frame();
    h.click("Image");
    h.dialog_answers.push_back(png);
    choose(h, "Load Image");
    h.frames_until_idle();
    EXPECT_TRUE(h.app->source_rgba);
    return png;
}

std::vector<std::string> buttons_in_popup(const HeadlessUi& h) {
    std::vector<std::string> out;
    for (const ui::DrawnItem& it : h.recorder.items)
        if (it.kind == "button" && it.window.rfind("##Popup", 0) == 0) out.push_back(it.text);
    return out;
}

TEST(TopBar, TitleChipsAndMenuOrder) {
    HeadlessUi h;
    h.frame();
    const char* order[] = {"tazu", "Kelvaron", "DOS ANSI", "Mode 1", "Image", "Save", "Profile", "View", "Windows", "Help"};
    float x = -1;
    const float y = h.find("Image")->centre().y;
    for (const char* text : order) {
        // The open Settings window also shows "Mode 1": look in the top bar only.
        const ui::DrawnItem* it = nullptr;
        for (const ui::DrawnItem& d : h.recorder.items)
            if (d.text == text && d.window.rfind("top_bar", 0) == 0) {
                it = &d;
                break;
            }
        ASSERT_TRUE(it) << text;
        EXPECT_GT(it->min.x, x) << text;
        EXPECT_LT(std::abs(it->centre().y - y), 12.0f) << text << ": one row";
        x = it->min.x;
    }
    EXPECT_EQ(h.find("tazu")->color, ui::colors::CYAN);
    EXPECT_EQ(h.find("tazu")->kind, "strong");
    EXPECT_EQ(h.find("Kelvaron")->color, ui::colors::PINK);
    // 24-point title: taller than the body text of the buttons.
    EXPECT_GE(h.find("tazu")->max.y - h.find("tazu")->min.y, 23.5f);

    h.app->selected_profile = 4;
    h.app->current_settings.mode = AnsiConversionMode::XbinFont;
    h.frame();
    EXPECT_TRUE(h.shows("XBIN"));
    EXPECT_TRUE(h.shows("Mode 4"));
    h.app->current_settings.mode = AnsiConversionMode::GeometricScan;
    h.app->selected_profile = 9;  // a stored index past the end shows the last row
    h.app->profile_before_mode4.reset();
    h.frame();
    EXPECT_TRUE(h.shows("AVATAR"));
}

TEST(TopBar, MenusListTheirEntries) {
    HeadlessUi h;
    h.frame();
    const std::pair<const char*, std::vector<std::string>> menus[] = {
        {"Image", {"Load Image"}},
        {"Save", {"Save ANSI", "Save BIN", "Save XBIN", "Save PNG", "Copy to Clipboard"}},
        {"Profile", {"Load Profile", "Save Profile", "Reset To Defaults  Alt+R"}},
        {"View", {"Reset Interface Size", "Reset Floating Window Font", "Reset All UI Sizing"}},
        {"Windows", {"Settings  Alt+M"}},
        {"Help", {"Keyboard Shortcuts  Alt+H", "About  Alt+A"}},
    };
    for (const auto& [menu, entries] : menus) {
        h.click(menu);
        EXPECT_EQ(buttons_in_popup(h), entries) << menu;
        // The drop-down opens below its button.
        const ui::DrawnItem* first = h.find(entries.front(), "button");
        ASSERT_TRUE(first);
        EXPECT_GT(first->min.y, h.find(menu)->max.y - 1) << menu;
        // Escape closes it.
        h.press_key(ui::key::Escape);
        EXPECT_FALSE(h.find(entries.front(), "button")) << menu;
    }
    // Without a source every Save entry is disabled, although the placeholder grid has cells.
    h.click("Save");
    for (const char* e : {"Save ANSI", "Save BIN", "Save XBIN", "Save PNG", "Copy to Clipboard"})
        EXPECT_FALSE(h.find(e, "button")->enabled) << e;
    // A click elsewhere closes it; so does a second click on its button.
    h.click_at(ImVec2(700, 500));
    EXPECT_FALSE(h.shows("Save PNG"));
    h.click("Help");
    ASSERT_TRUE(h.shows("About  Alt+A"));
    h.click("Help");
    EXPECT_FALSE(h.shows("About  Alt+A"));
}

// With one menu open, one click on another menu's button opens that one, as in any menu bar.
TEST(TopBar, OneClickSwitchesFromOneOpenMenuToAnother) {
    HeadlessUi h;
    h.frame();
    h.click("Image");
    h.frame();
    ASSERT_TRUE(h.shows("Load Image"));
    const ui::DrawnItem* image = h.find("Image", "button");
    EXPECT_TRUE(colours_in(image->min, image->max).count(ui::colors::GREEN));
    h.click("Save");
    EXPECT_FALSE(h.shows("Load Image"));
    EXPECT_TRUE(h.shows("Save PNG"));
    const ui::DrawnItem* save = h.find("Save", "button");
    EXPECT_TRUE(colours_in(save->min, save->max).count(ui::colors::GREEN));
    image = h.find("Image", "button");
    EXPECT_FALSE(colours_in(image->min, image->max).count(ui::colors::GREEN));
    h.click("Help");
    EXPECT_FALSE(h.shows("Save PNG"));
    EXPECT_TRUE(h.shows("About  Alt+A"));
    h.frames(3);
    EXPECT_TRUE(h.shows("About  Alt+A"));
    // Its own button still closes it.
    h.click("Help");
    EXPECT_FALSE(h.shows("About  Alt+A"));
}

TEST(TopBar, EntriesCloseTheirMenuAndAct) {
    HeadlessUi h;
    h.frame();
    // Load Image closes its menu also when the dialog is cancelled, and changes nothing.
    h.click("Image");
    choose(h, "Load Image");
    EXPECT_FALSE(h.shows("Load Image"));
    ASSERT_EQ(h.dialog_calls.size(), 1u);
    EXPECT_EQ(h.dialog_calls[0].filter.name, "Images");
    EXPECT_EQ(h.app->status_text, "Load a source image to begin.");

    h.app->settings_window_open = false;
    h.click("Windows");
    choose(h, "Settings  Alt+M");
    EXPECT_TRUE(h.app->settings_window_open);
    EXPECT_FALSE(h.shows("Settings  Alt+M"));

    h.click("Help");
    choose(h, "Keyboard Shortcuts  Alt+H");
    EXPECT_TRUE(h.app->help_window_open);
    h.click("Help");
    choose(h, "About  Alt+A");
    EXPECT_TRUE(h.app->about_open);
    EXPECT_FALSE(h.shows("About  Alt+A"));

    h.app->current_settings.columns = 33;
    h.click("Profile");
    choose(h, "Reset To Defaults  Alt+R");
    EXPECT_EQ(h.app->current_settings.columns, 80u);
    EXPECT_EQ(h.app->status_text, "Reset conversion settings to defaults.");
    EXPECT_FALSE(h.shows("Reset To Defaults  Alt+R"));

    // Save Profile then Load Profile through the menu give back the same settings.
    h.app->current_settings.columns = 61;
    h.app->current_settings.geometric_scan.palette_boost = 0.375f;
    const ConversionSettings saved = h.app->current_settings;
    const fs::path file = h.dir / "menu.profile.json";
    h.click("Profile");
    h.dialog_answers.push_back(file);
    choose(h, "Save Profile");
    EXPECT_FALSE(h.shows("Save Profile"));
    EXPECT_EQ(h.app->status_text, "Saved profile: " + file.string());
    h.app->reset_to_defaults();
    h.click("Profile");
    h.dialog_answers.push_back(file);
    choose(h, "Load Profile");
    EXPECT_EQ(h.app->status_text, "Loaded profile: " + file.string());
    EXPECT_EQ(h.app->current_settings, saved);
    EXPECT_FALSE(h.shows("Load Profile"));
}

TEST(TopBar, SaveEntriesFollowTheSourceAndTheGrid) {
    HeadlessUi h;
    load_through_menu(h);
    h.click("Save");
    for (const char* e : {"Save ANSI", "Save BIN", "Save XBIN", "Save PNG", "Copy to Clipboard"})
        EXPECT_TRUE(h.find(e, "button")->enabled) << e;

    // Pressing an entry closes the menu, also when its dialog is cancelled.
    choose(h, "Save PNG");
    EXPECT_FALSE(h.shows("Save PNG"));
    EXPECT_EQ(h.dialog_calls.back().suggested_name, "pic.png");

    h.click("Save");
    h.dialog_answers.push_back(h.dir / "pic.ans");
    choose(h, "Save ANSI");
    EXPECT_EQ(h.app->status_text, "Saved ANSI: " + (h.dir / "pic.ans").string());
    EXPECT_EQ(read_file(h.dir / "pic.ans"), encode_ansi16(h.app->preview_grid).value_or("refused"));

    h.click("Save");
    choose(h, "Copy to Clipboard");
    ASSERT_EQ(h.clipboard.size(), 1u);
    EXPECT_EQ(h.clipboard[0], clipboard_text_from_preview(h.app->preview_grid));

    // The 256-colour grid: the ANSI entry is named for it and BIN is off.
    h.app->set_output_profile_internal(2);
    h.app->queue_render_job("Updating ANSI preview");
    h.frames_until_idle();
    h.click("Save");
    EXPECT_TRUE(h.find("Save ANSI-256", "button")->enabled);
    EXPECT_FALSE(h.shows("Save ANSI"));
    EXPECT_FALSE(h.find("Save BIN", "button")->enabled);
    h.press_key(ui::key::Escape);

    // A Mode 4 grid keeps XBIN, PNG and the clipboard only.
    h.app->current_settings.mode = AnsiConversionMode::XbinFont;
    h.frame();
    h.app->queue_render_job("Updating ANSI preview");
    h.frames_until_idle();
    ASSERT_TRUE(h.app->preview_grid.uses_xbin_font);
    h.click("Save");
    EXPECT_FALSE(h.find("Save ANSI", "button")->enabled);
    EXPECT_FALSE(h.find("Save BIN", "button")->enabled);
    for (const char* e : {"Save XBIN", "Save PNG", "Copy to Clipboard"})
        EXPECT_TRUE(h.find(e, "button")->enabled) << e;
    // A disabled entry does nothing and keeps the menu open.
    choose(h, "Save BIN");
    EXPECT_TRUE(h.shows("Save XBIN"));
}

// The ANSI entry is named for the selected profile, with no image and while the grid on
// screen still comes from another profile; the grid is then written as what it is.
TEST(TopBar, AnsiEntryIsNamedForTheSelectedProfile) {
    auto gate = std::make_shared<HoldGate>();
    HeadlessUi h(held_stages(gate));
    // Let the worker go before the app ends, whatever happens below.
    const std::shared_ptr<void> release(nullptr, [gate](void*) { gate->set(false); });
    h.app->set_output_profile_internal(2);
    h.frame();
    h.click("Save");
    ASSERT_TRUE(h.find("Save ANSI-256", "button"));
    EXPECT_FALSE(h.find("Save ANSI-256", "button")->enabled);
    EXPECT_FALSE(h.shows("Save ANSI"));
    h.press_key(ui::key::Escape);

    h.app->set_output_profile_internal(0);
    load_through_menu(h);
    ASSERT_EQ(h.app->preview_grid_profile, 0u);
    const PreviewGrid dos_grid = h.app->preview_grid;
    gate->set(true);
    h.app->set_output_profile_internal(2);
    h.app->queue_render_job("Updating ANSI preview");
    // The held job reports its first stage, then sends nothing until it is let go.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (h.app->status_text.find("applying") == std::string::npos && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        h.frame();
    }
    ASSERT_TRUE(h.app->render_busy);
    h.click("Save");
    ASSERT_TRUE(h.find("Save ANSI-256", "button"));
    EXPECT_TRUE(h.find("Save ANSI-256", "button")->enabled);
    EXPECT_FALSE(h.shows("Save ANSI"));
    // The 16-colour grid on screen can still go to BIN.
    EXPECT_TRUE(h.find("Save BIN", "button")->enabled);
    h.dialog_answers.push_back(h.dir / "held.ans");
    choose(h, "Save ANSI-256");
    EXPECT_EQ(h.app->status_text, "Saved ANSI: " + (h.dir / "held.ans").string());
    EXPECT_EQ(read_file(h.dir / "held.ans"), encode_ansi16(dos_grid).value_or("refused"));

    gate->set(false);
    h.frames_until_idle();
    ASSERT_EQ(h.app->preview_grid_profile, 2u);
    h.click("Save");
    EXPECT_TRUE(h.find("Save ANSI-256", "button")->enabled);
    EXPECT_FALSE(h.find("Save BIN", "button")->enabled);
    h.dialog_answers.push_back(h.dir / "deep.ans");
    choose(h, "Save ANSI-256");
    EXPECT_EQ(h.app->status_text, "Saved ANSI-256: " + (h.dir / "deep.ans").string());
    EXPECT_EQ(read_file(h.dir / "deep.ans"), encode_ansi256(h.app->preview_grid));
}

TEST(TopBar, SizingSettersClampAndSave) {
    HeadlessUi h;
    h.frame();
    struct Case {
        float in, zoom;
        std::string label;
    };
    for (const Case& c : {Case{0.1f, 0.85f, "85%"}, Case{3.0f, 1.75f, "175%"}, Case{1.3f, 1.3f, "130%"},
                          Case{std::nanf(""), 1.0f, "100%"}}) {
        ui::set_interface_zoom_factor(*h.app, h.ui, c.in);
        EXPECT_EQ(h.app->interface_zoom_factor, c.zoom) << c.in;
        EXPECT_EQ(h.ui.zoom_factor, c.zoom) << c.in;
        EXPECT_EQ(load_ui_state(h.app->paths().ui_state()).value->interface_zoom_factor, c.zoom) << c.in;
        EXPECT_EQ(TazuApp::interface_zoom_label(h.app->interface_zoom_factor), c.label);
    }
    ui::set_interface_zoom_factor(*h.app, h.ui, 0.0f);
    EXPECT_NE(read_file(h.app->paths().ui_state()).find("\"interface_zoom_factor\": 0.85,"), std::string::npos)
        << read_file(h.app->paths().ui_state());
    for (const auto& [in, out] : {std::pair{5.0f, 11.0f}, {40.0f, 26.0f}, {17.5f, 17.5f}}) {
        h.app->set_floating_panel_font_size(in);
        EXPECT_EQ(h.app->floating_panel_font_size, out);
        EXPECT_EQ(load_ui_state(h.app->paths().ui_state()).value->floating_panel_font_size, out);
    }
}

TEST(TopBar, ViewMenuResetsAndItsClosingRule) {
    HeadlessUi h;
    h.frame();
    ui::set_interface_zoom_factor(*h.app, h.ui, 1.5f);
    h.app->set_floating_panel_font_size(20.0f);
    h.frame();
    h.click("View");
    EXPECT_TRUE(h.shows("150%"));
    EXPECT_EQ(h.find("150%")->color, ui::colors::AMBER);
    EXPECT_TRUE(h.shows("20 pt"));
    EXPECT_EQ(h.find("Interface Scale")->color, ui::colors::CYAN);
    EXPECT_EQ(h.find("Floating Window Font")->color, ui::colors::PINK);

    choose(h, "Reset Interface Size");
    EXPECT_EQ(h.app->interface_zoom_factor, 1.0f);
    EXPECT_TRUE(h.shows("Reset Floating Window Font"));  // still open
    choose(h, "Reset Floating Window Font");
    EXPECT_EQ(h.app->floating_panel_font_size, 14.0f);
    EXPECT_TRUE(h.shows("14 pt"));

    ui::set_interface_zoom_factor(*h.app, h.ui, 1.2f);
    h.app->set_floating_panel_font_size(12.0f);
    h.frame();
    choose(h, "Reset All UI Sizing");
    EXPECT_EQ(h.app->interface_zoom_factor, 1.0f);
    EXPECT_EQ(h.app->floating_panel_font_size, 14.0f);
    EXPECT_FALSE(h.shows("Reset All UI Sizing"));
}

TEST(TopBar, ScaleSliderDraggedToItsLeftEnd) {
    HeadlessUi h;
    h.frame();
    h.click("View");
    const ui::DrawnItem* slider = h.find("Scale");
    ASSERT_TRUE(slider);
    if (slider->kind != "slider") GTEST_SKIP() << "the shared slider is not drawn yet";
    const std::string before = read_file(h.app->paths().ui_state());
    h.drag(slider->centre(), ImVec2(slider->min.x - 200, slider->centre().y));
    EXPECT_EQ(h.app->interface_zoom_factor, 0.85f);
    h.frame();
    EXPECT_TRUE(h.shows("85%"));
    EXPECT_NE(read_file(h.app->paths().ui_state()).find("\"interface_zoom_factor\": 0.85,"), std::string::npos);
    EXPECT_TRUE(h.shows("Reset All UI Sizing"));  // dragging keeps the menu open
}

// A sizing slider still held when Escape closes the View menu: the slider is not drawn again,
// yet its value is written once nothing holds it, and the next start comes up with it.
TEST(TopBar, SizingSliderHeldWhileTheMenuClosesKeepsItsValue) {
    struct Case {
        const char* slider;
        float TazuApp::*field;
    };
    for (const Case& c : {Case{"Scale", &TazuApp::interface_zoom_factor},
                          Case{"Font", &TazuApp::floating_panel_font_size}}) {
        HeadlessUi h;
        h.frame();
        const float start = (*h.app).*c.field;
        h.click("View");
        const ui::DrawnItem* slider = h.find(c.slider, "slider");
        ASSERT_TRUE(slider) << c.slider;
        const ImVec2 at = slider->centre();
        h.mouse = at;
        h.frame();
        h.mouse_down[0] = true;
        h.frame();
        h.mouse = at + ImVec2(60, 0);
        h.frames(2);
        ASSERT_GT((*h.app).*c.field, start) << c.slider;
        h.press_key(ui::key::Escape);
        EXPECT_FALSE(h.shows("Reset All UI Sizing")) << c.slider;
        h.frame();
        h.mouse_down[0] = false;
        h.frame();
        // The next start over the same folder reads what was written.
        const float held = (*h.app).*c.field;
        h.make_app();
        EXPECT_EQ((*h.app).*c.field, held) << c.slider;
    }
}

bool popup_shown(const HeadlessUi& h) {
    const ui::DrawnItem* title = h.find("Save", "strong");
    return title && title->window.rfind("##Popup", 0) == 0;
}

TEST(SavePopup, PlaceEntriesAndClosingRules) {
    HeadlessUi h;
    load_through_menu(h);
    h.press_key(ui::key::S, /*alt*/ true);
    ASSERT_TRUE(h.app->save_popup_open);
    h.frame();
    ASSERT_TRUE(popup_shown(h));
    const ImGuiWindow* w = ImGui::FindWindowByName(h.find("Save", "strong")->window.c_str());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Pos.x, 126.0f);
    EXPECT_EQ(w->Pos.y, 42.0f);
    EXPECT_GE(w->Size.x, 180.0f);
    EXPECT_EQ(buttons_in_popup(h),
              (std::vector<std::string>{"Save ANSI", "Save BIN", "Save XBIN", "Save PNG", "Copy to Clipboard"}));

    // Alt+S again and clicks inside leave it up; Escape closes it.
    h.press_key(ui::key::S, true);
    h.click("Save", "strong");
    EXPECT_TRUE(h.app->save_popup_open);
    EXPECT_TRUE(popup_shown(h));
    h.press_key(ui::key::Escape);
    EXPECT_FALSE(h.app->save_popup_open);
    EXPECT_FALSE(popup_shown(h));

    // A click outside closes it.
    h.press_key(ui::key::S, true);
    ASSERT_TRUE(popup_shown(h));
    h.click_at(ImVec2(900, 600));
    EXPECT_FALSE(h.app->save_popup_open);
    h.frame();
    EXPECT_FALSE(popup_shown(h));

    // A reset clears it; the next Alt+S opens it afresh.
    h.press_key(ui::key::S, true);
    ASSERT_TRUE(popup_shown(h));
    h.press_key(ui::key::R, true);
    h.frames_until_idle();
    EXPECT_FALSE(h.app->save_popup_open);
    EXPECT_FALSE(popup_shown(h));
    h.press_key(ui::key::S, true);
    EXPECT_TRUE(popup_shown(h));

    // An entry closes it in the frame it is pressed, also when its dialog is cancelled.
    h.click("Save PNG", "button");
    EXPECT_FALSE(h.app->save_popup_open);
    EXPECT_EQ(h.dialog_calls.back().suggested_name, "pic.png");
    h.press_key(ui::key::S, true);
    h.dialog_answers.push_back(h.dir / "popup.xb");
    h.click("Save XBIN", "button");
    EXPECT_FALSE(h.app->save_popup_open);
    EXPECT_EQ(h.app->status_text, "Saved XBIN: " + (h.dir / "popup.xb").string());

    // A disabled entry cannot be pressed and leaves it open.
    h.app->set_output_profile_internal(2);
    h.app->queue_render_job("Updating ANSI preview");
    h.frames_until_idle();
    h.press_key(ui::key::S, true);
    ASSERT_FALSE(h.find("Save BIN", "button")->enabled);
    const std::size_t calls = h.dialog_calls.size();
    choose(h, "Save BIN");
    EXPECT_TRUE(h.app->save_popup_open);
    EXPECT_TRUE(popup_shown(h));
    EXPECT_EQ(h.dialog_calls.size(), calls);
}

}  // namespace
}  // namespace tazu::test
