// The real program and the runner in a real window on a private X server.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "app/app_fixtures.hpp"
#include "main/gl_textures.hpp"
#include "main/runner.hpp"
#include "plugins/samples.hpp"
#include "window_fixtures.hpp"
#include "x_session.hpp"

extern "C" const char* __lsan_default_options() { return "suppressions=" TAZU_LSAN_SUPPRESSIONS; }

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Window, WithoutADisplayTheProgramFailsWithError) {
    ProgramCopy program;
    const pid_t pid = program.start({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    EXPECT_EQ(wait_process(pid, 30s), 1);
    guard.pid = -1;
    const std::string err = program.err();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_NE(err.find("DISPLAY"), std::string::npos) << err;
    // The application is made only once there is a window: nothing was written.
    EXPECT_FALSE(fs::exists(program.dir / "plugins"));
}

TEST(Window, WithoutOpenGLTheProgramFailsWithError) {
    XServer x({"-extension", "GLX"});
    ASSERT_TRUE(x.running()) << x.failure();
    ProgramCopy program;
    const pid_t pid = program.start({{"DISPLAY", x.display()}});
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    EXPECT_EQ(wait_process(pid, 30s), 1);
    guard.pid = -1;
    const std::string err = program.err();
    EXPECT_TRUE(err.starts_with("Error: cannot create the window")) << err;
    EXPECT_FALSE(fs::exists(program.dir / "plugins"));
}

constexpr int W = 1560, H = 980;
constexpr Rect STATUS_BAR{0, H - 34, W, H};
// Beside the Settings window that is open at first start.
constexpr Rect SOURCE_STRIP{20, 120, 340, H - 80};
constexpr Rect PREVIEW_STRIP{1100, 120, W - 30, H - 80};
// The Settings window at first start: 700 x 600, centred over the main window, offset (-64, -36).
constexpr Rect SETTINGS_OVER_MAIN{366, 154, 1066, 754};

TEST(Window, FirstStartShowsTheWorkbenchAltHOpensHelpAndClosesCleanly) {
    RunningProgram run;
    ASSERT_TRUE(run.ok()) << run.failure();
    const ProgramCopy& program = run.program;
    XClient& client = *run.client;
    const unsigned long win = run.main;

    // First start: Settings is open, as a window of its own over the main window.
    ASSERT_NE(client.wait_for_window("Settings", 30s), 0u) << program.err();
    const TopWindow settings = *client.find_window("Settings");
    EXPECT_EQ((std::array{settings.x, settings.y, settings.width, settings.height}),
              (std::array{SETTINGS_OVER_MAIN.x0, SETTINGS_OVER_MAIN.y0, 700, 600}));

    // Poll until a frame has been drawn over the whole window (the part Settings covers aside:
    // without a compositor, covered pixels read as black).
    RgbaImage first;
    const auto drawn = [](const RgbaImage& img) {
        return img.width == W && img.height == H && share_brighter(img, {0, 0, W, SETTINGS_OVER_MAIN.y0}, 8) > 0.9 &&
               share_near(img, STATUS_BAR, 24, 32, 58, 6) > 0.3 && share_brighter(img, STATUS_BAR, 150) > 0.01;
    };
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        first = client.grab(win);
        if (drawn(first)) break;
        std::this_thread::sleep_for(100ms);
    }
    save_artefact(first, "first_start.png");
    ASSERT_EQ(first.width, std::size_t{W});
    ASSERT_EQ(first.height, std::size_t{H});
    EXPECT_TRUE(drawn(first));
    // The status bar in its panel colour with its text and chips; both empty panes' boxes.
    EXPECT_GT(share_near(first, STATUS_BAR, 24, 32, 58, 6), 0.3);
    EXPECT_GT(share_brighter(first, STATUS_BAR, 150), 0.01);
    for (Rect pane : {SOURCE_STRIP, PREVIEW_STRIP}) EXPECT_GT(share_near(first, pane, 24, 32, 58, 6), 0.6) << pane.x0;

    // Alt+H opens Help as a window of its own: 500 x 600, centred over the main window, offset (100, 50).
    client.alt_key(win, "h");
    ASSERT_NE(client.wait_for_window("Help - Keyboard Shortcuts", 20s), 0u) << program.err();
    const TopWindow help = *client.find_window("Help - Keyboard Shortcuts");
    EXPECT_EQ((std::array{help.x, help.y, help.width, help.height}), (std::array{630, 240, 500, 600}));
    RgbaImage help_shot;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        help_shot = client.grab(help.id);
        if (share_brighter(help_shot, {10, 10, 490, 590}, 120) > 0.01) break;
        std::this_thread::sleep_for(100ms);
    }
    save_artefact(help_shot, "help_window.png");
    // The panel's ink fill and the help text on it.
    EXPECT_GT(share_near(help_shot, {0, 0, 500, 600}, 13, 18, 35, 4), 0.5);
    EXPECT_GT(share_brighter(help_shot, {10, 10, 490, 590}, 120), 0.01);

    // Closed as by the window manager: a normal end, and no window of it is left.
    EXPECT_EQ(run.close_and_wait(), 0) << program.err();
    for (const TopWindow& w : client.top_windows()) EXPECT_FALSE(w.viewable) << w.title;
    // First start beside the executable.
    for (const char* d : {"output", "settings", "plugins"}) EXPECT_TRUE(fs::is_directory(program.dir / d)) << d;
    for (const SamplePlugin& s : SAMPLE_PLUGINS) EXPECT_TRUE(fs::exists(program.dir / "plugins" / s.file_name));
    EXPECT_TRUE(fs::exists(program.dir / "plugins" / "README.md"));
    EXPECT_FALSE(fs::exists(program.dir / "imgui.ini"));
}

GLint texture_size(GLuint id, GLenum which) {
    GLint previous = 0, v = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, id);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, which, &v);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    return v;
}

GLuint texture_id(const std::optional<GuiTexture>& t) {
    return t && t->handle ? static_cast<GLuint>(reinterpret_cast<uintptr_t>(t->handle.get())) : 0;
}

// The runner itself, driven by the test: a photo loaded through the app's own loader.
TEST(Window, RunnerShowsTheLoadedPhotoAndItsPreview) {
    XServer x;
    ASSERT_TRUE(x.running()) << x.failure();
    ASSERT_EQ(setenv("DISPLAY", x.display().c_str(), 1), 0);
    TempDir dir;
    RgbaImage before, after;
    long loaded_at = -1, done_at = -1;
    std::string status;
    GLint scaled_w = 0, scaled_h = 0;
    bool source_is_texture = false, preview_is_texture = false, deleted = false;
    std::array<GLint, 2> source_size{}, preview_size{}, expected_preview{};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    runner::RunProbe probe;
    probe.continuous = true;  // the steps below count frames
    probe.started = [](TazuApp& app) {
        app.settings_window_open = false;  // both panes in full view
        app.help_window_open = false;
    };
    probe.frame_drawn = [&](TazuApp& app, long frame) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (frame == 1) {
            // A side above the limit is scaled down for display; the last handle deletes it.
            const std::vector<uint8_t> px(10 * 4 * 4, 200);
            auto handle = runner::upload_gl_texture(10, 4, px, TextureFilter::Nearest, 5);
            const GLuint id = static_cast<GLuint>(reinterpret_cast<uintptr_t>(handle.get()));
            scaled_w = texture_size(id, GL_TEXTURE_WIDTH);
            scaled_h = texture_size(id, GL_TEXTURE_HEIGHT);
            handle.reset();
            deleted = !glIsTexture(id);
        }
        if (frame == 5) {
            before = runner::read_frame_pixels();
            app.load_source_path(ASTRONAUT, "Loaded");
            loaded_at = frame;
            return true;
        }
        if (loaded_at >= 0 && done_at < 0 && !app.render_busy && app.preview_texture) done_at = frame;
        if (done_at >= 0 && frame >= done_at + 3) {
            after = runner::read_frame_pixels();
            status = app.status_text;
            const GLuint s = texture_id(app.source_texture), p = texture_id(app.preview_texture);
            source_is_texture = s && glIsTexture(s);
            preview_is_texture = p && glIsTexture(p);
            source_size = {texture_size(s, GL_TEXTURE_WIDTH), texture_size(s, GL_TEXTURE_HEIGHT)};
            preview_size = {texture_size(p, GL_TEXTURE_WIDTH), texture_size(p, GL_TEXTURE_HEIGHT)};
            expected_preview = {static_cast<GLint>(app.preview_texture->width),
                                static_cast<GLint>(app.preview_texture->height)};
            return false;
        }
        return true;
    };
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    unsetenv("DISPLAY");
    ASSERT_FALSE(error) << *error;
    save_artefact(before, "runner_placeholder.png");
    save_artefact(after, "runner_astronaut.png");
    EXPECT_EQ(scaled_w, 5);
    EXPECT_EQ(scaled_h, 2);
    EXPECT_TRUE(deleted);
    ASSERT_GE(done_at, 0) << "no preview within the time limit";
    EXPECT_TRUE(status.starts_with("Loaded " + ASTRONAUT.string() + " (512x512) complete: 80x")) << status;
    EXPECT_TRUE(source_is_texture);
    EXPECT_TRUE(preview_is_texture);
    EXPECT_EQ(source_size, (std::array<GLint, 2>{512, 512}));
    EXPECT_EQ(preview_size, expected_preview);
    EXPECT_EQ(after.width, std::size_t{W});
    EXPECT_EQ(after.height, std::size_t{H});
    // The empty boxes gave way to the photo (left) and the converted art (right).
    const Rect source{20, 120, W / 2 - 20, H - 80}, preview{W / 2 + 20, 120, W - 30, H - 80};
    EXPECT_GT(share_changed(before, after, source), 0.3);
    EXPECT_GT(share_changed(before, after, preview), 0.3);
}

TEST(Window, DownscaleAveragesBoxesAndKeepsTheAspect) {
    // 4 x 2 pixels, grey levels 0, 100, 200, 50 / 10, 20, 30, 40 (alpha 255).
    const uint8_t g[8] = {0, 100, 200, 50, 10, 20, 30, 40};
    std::vector<uint8_t> px;
    for (uint8_t v : g) px.insert(px.end(), {v, v, v, 255});
    std::size_t w = 0, h = 0;
    const std::vector<uint8_t> out = runner::downscale_rgba(4, 2, px, 2, w, h);
    ASSERT_EQ(w, 2u);
    ASSERT_EQ(h, 1u);
    EXPECT_EQ(out[0], 33);  // (0 + 100 + 10 + 20) / 4, rounded
    EXPECT_EQ(out[4], 80);  // (200 + 50 + 30 + 40) / 4
    EXPECT_EQ(out[3], 255);
    // A very long strip keeps at least one pixel on its short side.
    std::vector<uint8_t> strip(1000 * 4, 7);
    runner::downscale_rgba(1000, 1, strip, 10, w, h);
    EXPECT_EQ(w, 10u);
    EXPECT_EQ(h, 1u);
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

// The first settled frame of a window: drawn over the whole window and the same twice running.
RgbaImage settled_frame(XClient& client, unsigned long win, int w, int h) {
    RgbaImage last;
    const Rect all{0, 0, w, h};
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(150ms);
        RgbaImage now = client.grab(win);
        if (now.width == std::size_t(w) && now.height == std::size_t(h) && share_brighter(now, all, 8) > 0.9 &&
            last.width == std::size_t(w) && share_changed(last, now, all, 2) < 0.0005)
            return now;
        last = std::move(now);
    }
    return last;
}

RgbaImage wait_for_change(XClient& client, unsigned long win, const RgbaImage& before, Rect where, double share) {
    RgbaImage now;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(100ms);
        now = client.grab(win);
        if (now.width == W && share_changed(before, now, where) > share) break;
    }
    return now;
}

// The page under the Settings window's tab bar, in the window.
constexpr Rect SETTINGS_PAGE{10, 66, 690, 590};
constexpr Rect SAVE_POPUP{126, 42, 306, 140};
constexpr Rect ABOUT_AREA{440, 150, 1120, 830};

// Each Settings tab, the Save popup and About, on screen; each opens as the program starts with the tab stored.
TEST(Window, SettingsTabsSavePopupAndAboutAreDrawn) {
    XServer x;
    ASSERT_TRUE(x.running()) << x.failure();
    std::vector<RgbaImage> tabs;
    for (int tab = 0; tab < 5; ++tab) {
        RunningProgram run(x, ui_state_json(true, false, 1.0f, tab));
        ASSERT_TRUE(run.ok()) << run.failure();
        const ProgramCopy& program = run.program;
        XClient& client = *run.client;
        const unsigned long win = run.main;
        const unsigned long settings = client.wait_for_window("Settings", 30s);
        ASSERT_NE(settings, 0u) << program.err();
        RgbaImage shot = settled_frame(client, settings, 700, 600);
        save_artefact(shot, "settings_tab_" + std::to_string(tab) + ".png");
        ASSERT_EQ(shot.width, std::size_t{700});
        // The page is drawn on the window's ink panel with text and widgets on it.
        EXPECT_GT(share_brighter(shot, SETTINGS_PAGE, 120), 0.003) << tab;
        EXPECT_GT(share_near(shot, {0, 0, 700, 8}, 13, 18, 35, 4), 0.9) << tab;
        tabs.push_back(shot);

        if (tab == 0) {
            // Raised over Settings by the key helper, the main window is drawn again whole.
            client.focus(win);
            shot = settled_frame(client, win, W, H);
            client.alt_key(win, "s");
            RgbaImage popup = wait_for_change(client, win, shot, SAVE_POPUP, 0.2);
            save_artefact(popup, "save_popup.png");
            EXPECT_GT(share_changed(shot, popup, SAVE_POPUP), 0.2);
            client.alt_key(win, "a");
            RgbaImage about = wait_for_change(client, win, popup, ABOUT_AREA, 0.08);
            save_artefact(about, "about.png");
            // Its text over the panes, and its title bar in the toolkit's active title colour.
            EXPECT_GT(share_changed(popup, about, ABOUT_AREA), 0.08);
            EXPECT_TRUE(about_title_bar_shown(about));
        }
        EXPECT_EQ(run.close_and_wait(), 0) << program.err();
    }
    // Every tab shows a page of its own.
    for (std::size_t a = 0; a < tabs.size(); ++a)
        for (std::size_t b = a + 1; b < tabs.size(); ++b)
            EXPECT_GT(share_changed(tabs[a], tabs[b], SETTINGS_PAGE), 0.02) << a << " vs " << b;
}

// At 175 % the main window's 1560 x 980 pixels are 891 x 560 points: About keeps its width and
// shrinks to the main window's height, so its title bar is on screen and its close button works.
TEST(Window, AboutAtTheLargestZoomClosesByItsCloseButton) {
    constexpr float ZOOM = 1.75f;
    RunningProgram run(ui_state_json(false, false, ZOOM));
    ASSERT_TRUE(run.ok()) << run.failure();
    const ProgramCopy& program = run.program;
    XClient& client = *run.client;
    const unsigned long win = run.main;
    const TopWindow main = *client.find_window("tazuKelvaron");
    const RgbaImage before = settled_frame(client, win, W, H);

    // 700 x 560 points centred: x from 95 to 795 points, the title bar from the top edge down
    // (a 14-point title and 3 points of padding above and below it).
    const auto px = [](float points) { return static_cast<int>(points * ZOOM); };
    const Rect title_bar{px(300), px(4), px(760), px(16)};
    const Rect whole{px(100), px(30), px(790), px(550)};
    client.alt_key(win, "a");
    wait_for_change(client, win, before, whole, 0.08);
    // Its first frames may draw with sizes still being baked: the settled one counts.
    const RgbaImage about = settled_frame(client, win, W, H);
    save_artefact(about, "about_zoom_175.png");
    ASSERT_GT(share_changed(before, about, whole), 0.08) << "About did not open";
    // Its title bar, in the toolkit's active title colour, lies on screen.
    EXPECT_GT(share_near(about, title_bar, 41, 74, 122, 6), 0.9);

    // The close button sits at the bar's right end: a font size square, the frame padding in.
    // Each step waits for the frame that shows it: hovered, then pressed, then closed.
    const Rect close_button{px(795 - 4 - 14), px(3), px(795 - 4), px(3 + 14)};
    client.move_pointer(main.x + px(795 - 4 - 7), main.y + px(3 + 7));
    const RgbaImage hovered = wait_for_change(client, win, about, close_button, 0.1);
    EXPECT_GT(share_changed(about, hovered, close_button), 0.1) << "the close button shows no hover";
    client.button(true);
    wait_for_change(client, win, hovered, close_button, 0.1);
    client.button(false);
    const auto title_bar_shown = [&](const RgbaImage& img) { return share_near(img, title_bar, 41, 74, 122, 6) > 0.1; };
    RgbaImage closed = client.grab(win);
    for (auto end = std::chrono::steady_clock::now() + 20s;
         title_bar_shown(closed) && std::chrono::steady_clock::now() < end; closed = client.grab(win))
        std::this_thread::sleep_for(100ms);
    save_artefact(closed, "about_zoom_175_closed.png");
    EXPECT_FALSE(title_bar_shown(closed)) << "About is still open";
    EXPECT_LT(share_changed(before, closed, whole), 0.02);

    EXPECT_EQ(run.close_and_wait(), 0) << program.err();
}

}  // namespace
}  // namespace tazu
