// The Settings pages laid out in a window of the Settings window's default size
// (700 x 600) at every interface zoom: every text drawn lies across inside the
// clip rectangle it is drawn under, whether that is the window, a scroll area,
// a button or a combo box.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/persist.hpp"
#include "settings/presets.hpp"
#include "ui/help_about.hpp"
#include "ui/items.hpp"
#include "ui/settings_window.hpp"
#include "ui/theme.hpp"
#include "draw_probe.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

constexpr float DEFAULT_W = 700.0f, DEFAULT_H = 600.0f;
constexpr const char* WINDOW = "Settings";

struct LayoutUi : HeadlessUi {
    ImVec2 size{DEFAULT_W, DEFAULT_H};
    LayoutUi() {
        window_pixels = ImVec2(2400, 2000);
        surface = [this](TazuApp& a, ui::UiContext& u) {
            ui::apply_theme(u, a.interface_zoom_factor);
            ImGui::SetNextWindowPos(ImVec2(10, 10));
            ImGui::SetNextWindowSize(size);
            if (ImGui::Begin(WINDOW, nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse))
                ui::settings_window_body(a, u);
            ImGui::End();
        };
    }
    // The window at `zoom`, `points` wide and tall: a native window of the default size in
    // pixels holds 700 / zoom points, one drawn inside the main window 700 points.
    void set(float zoom, ImVec2 points) {
        app->interface_zoom_factor = zoom;
        size = points;
    }
    // Draws the tab until the fonts of the zoom are baked and the layout has settled.
    void show(std::size_t tab) {
        app->selected_settings_tab = tab;
        frames(3);
    }
};

// The texts of the last frame drawn in windows whose names start with `prefix` that do not
// fit across their clip, one line each.
std::vector<std::string> cut_texts(const HeadlessUi& h, std::string_view prefix) {
    std::vector<std::string> out;
    for (const ui::DrawnItem& it : h.recorder.items) {
        if (it.kind != "text" || !it.window.starts_with(prefix) || text_fits_across(it)) continue;
        const ClipRect c = text_clip(it);
        std::ostringstream line;
        line << '"' << it.text << "\" spans " << it.min.x << ".." << it.max.x << ", clip " << c.x0 << ".." << c.x1;
        out.push_back(line.str());
    }
    return out;
}

// Settings that bring every conditional row of the pages on screen.
void everything_shown(TazuApp& app) {
    ConversionSettings& s = app.current_settings;
    s.mode = AnsiConversionMode::CoverageRamp;
    s.geometric_scan.scan_resolution = ScanResolution::custom(8, 16, 4, 4);
    s.geometric_scan.char_detection_method = CharDetectionMethod::AdaptiveSplit;
    s.geometric_scan.palette_boost = 1.05f;
    s.geometric_scan.level_bias = 0.1f;
    s.auto_rows = false;
    PreRenderColorSettings& c = s.pre_render_colors;
    c.color_space = PreRenderColorSpace::BlackWhite;
    c.black_level = 0.9f;
    c.white_level = 0.5f;
    c.grayscale_tint_strength = 0.5f;
    c.colorize_strength = 0.5f;
    c.quantize_colors = 8;
    c.quantize_method = QuantizationMethod::Wu;
    c.color_mask_enabled = true;
    c.color_replace_enabled = true;
    PreRenderEffectsSettings& fx = s.pre_render_effects;
    fx.motion_blur = 0.5f;
    fx.edge_detect_mode = EdgeMode::Sobel;
    fx.color_look = all_variants<ColorLookPreset>()[1];
    fx.tone_auto_stretch = true;
    fx.morphology = all_variants<MorphologyMode>()[1];
    s.post_render.enabled = true;
    app.saved_effect_presets.push_back({"Night Scene", fx});
}

struct Scenario {
    const char* name;
    std::vector<std::size_t> tabs;
    std::function<void(TazuApp&)> set_up;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"defaults", {0, 1, 2, 3, 4}, [](TazuApp&) {}},
        {"every conditional row", {0, 2, 3, 4}, everything_shown},
        {"Mode 5 with a scripted sampler", {0},
         [](TazuApp& app) {
             app.current_settings.mode = AnsiConversionMode::PluginRender;
             app.current_settings.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
             app.current_settings.source_plugin_name = "posterize";
             app.current_settings.sampler_plugin_name = "edge_sampler";
         }},
        {"Mode 4", {0}, [](TazuApp& app) { app.current_settings.mode = AnsiConversionMode::XbinFont; }},
        {"Mode 6", {0}, [](TazuApp& app) { app.current_settings.mode = AnsiConversionMode::PluginCoverageRamp; }},
        {"Mode 3", {0}, [](TazuApp& app) { app.current_settings.mode = AnsiConversionMode::ReservedMode3; }},
    };
    return all;
}

const float ZOOMS[] = {0.85f, 1.0f, 1.25f, 1.5f, 1.75f};

TEST(SettingsLayout, EveryTextFitsAcrossAtEveryZoom) {
    TextExtents extents;
    ui::force_sections_open(true);
    const std::shared_ptr<void> closed(nullptr, [](void*) { ui::force_sections_open(false); });
    for (const Scenario& sc : scenarios()) {
        LayoutUi h;
        sc.set_up(*h.app);
        for (float zoom : ZOOMS) {
            for (const ImVec2 points : {ImVec2(DEFAULT_W, DEFAULT_H), ImVec2(DEFAULT_W / zoom, DEFAULT_H / zoom)}) {
                if (zoom < 1.0f && points.x != DEFAULT_W) continue;  // wider than the default: nothing new
                h.set(zoom, points);
                for (std::size_t tab : sc.tabs) {
                    h.show(tab);
                    ASSERT_TRUE(h.find(std::string(ui::SETTINGS_TAB_LABELS[tab]), "selectable"));
                    for (const std::string& cut : cut_texts(h, WINDOW))
                        ADD_FAILURE() << sc.name << ", tab " << tab << ", zoom " << zoom << ", " << points.x
                                      << " points wide: " << cut;
                }
            }
        }
    }
}

// The Help window at its default size (500 x 600) at every zoom: its lines wrap at its edge.
TEST(HelpLayout, EveryTextFitsAcrossAtEveryZoom) {
    TextExtents extents;
    HeadlessUi h;
    h.window_pixels = ImVec2(2400, 2000);
    ImVec2 size;
    h.surface = [&](TazuApp& a, ui::UiContext& u) {
        ui::apply_theme(u, a.interface_zoom_factor);
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::SetNextWindowSize(size);
        if (ImGui::Begin("Help", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse))
            ui::help_window_body(a, u);
        ImGui::End();
    };
    for (float zoom : ZOOMS) {
        h.app->interface_zoom_factor = zoom;
        size = ImVec2(500.0f / std::max(zoom, 1.0f), 600.0f / std::max(zoom, 1.0f));
        h.frames(3);
        ASSERT_TRUE(h.find("Keyboard Shortcuts", "text"));
        for (const std::string& cut : cut_texts(h, "Help")) ADD_FAILURE() << "zoom " << zoom << ": " << cut;
    }
}

// The texts the issue named, one by one, in the narrowest window: the slider beside
// "Auto-normalize on load", the second slider of the tone rows, the ramp code boxes,
// the pick buttons, and the open CP437 list, which may be wider than its box.
TEST(SettingsLayout, NamedTextsAreWhole) {
    TextExtents extents;
    ui::force_sections_open(true);
    const std::shared_ptr<void> closed(nullptr, [](void*) { ui::force_sections_open(false); });
    LayoutUi h;
    everything_shown(*h.app);
    auto& ramp = h.app->current_settings.coverage_ramp.entries;
    ramp[0].code = 177;
    ramp[1].code = 178;
    const float zoom = 1.75f;
    h.set(zoom, ImVec2(DEFAULT_W / zoom, DEFAULT_H / zoom));
    auto whole = [&](std::string_view text) {
        const ui::DrawnItem* it = h.find(text, "text");
        if (!it) return ::testing::AssertionFailure() << "no text \"" << text << "\"";
        if (!text_fits_across(*it)) {
            const ClipRect c = text_clip(*it);
            return ::testing::AssertionFailure()
                   << '"' << text << "\" spans " << it->min.x << ".." << it->max.x << ", clip " << c.x0 << ".." << c.x1;
        }
        return ::testing::AssertionSuccess();
    };
    h.show(2);
    EXPECT_TRUE(whole("Normalize strength"));
    EXPECT_TRUE(whole("Pick Image"));
    h.show(3);
    for (const char* t : {"Stretch Low", "Stretch High", "Clip Low", "Clip High"}) EXPECT_TRUE(whole(t));
    h.show(0);
    EXPECT_TRUE(whole("177 MEDIUM SHADE \u2592"));
    EXPECT_TRUE(whole("178 DARK SHADE   \u2593"));

    // Open the first code box: bring it into view, click it, let its list take its place.
    ImGuiWindow* scroll = nullptr;
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::string_view(w->Name).find("controls_panel_scroll") != std::string_view::npos) scroll = w;
    ASSERT_TRUE(scroll);
    const ui::DrawnItem* box = h.find("mode2_ramp_code", "combo");
    ASSERT_TRUE(box);
    scroll->ScrollTarget.y = scroll->Scroll.y + (box->min.y - scroll->Pos.y) - 40.0f;
    h.frames(2);
    box = h.find("mode2_ramp_code", "combo");
    ASSERT_TRUE(box);
    h.click_at(box->centre());
    h.frames(2);
    int entries = 0;
    for (const ui::DrawnItem& it : h.recorder.items) {
        if (it.kind != "text" || !it.window.starts_with("##Combo")) continue;
        ++entries;
        EXPECT_TRUE(text_fits_across(it)) << it.text << " spans " << it.min.x << ".." << it.max.x << ", clip "
                                          << text_clip(it).x0 << ".." << text_clip(it).x1;
    }
    EXPECT_EQ(entries, 256);
}

}  // namespace
}  // namespace tazu::test
