// Saved effect presets: store, delete, their file, and the current preset names.
#include <gtest/gtest.h>

#include <cmath>

#include "app/app_state.hpp"
#include "app/effect_presets.hpp"
#include "app/persist.hpp"
#include "app_fixtures.hpp"
#include "child_process.hpp"
#include "settings/presets.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using namespace std::chrono_literals;

struct PresetApp {
    TempDir dir;
    // Declared after `dir`, so the folder exists before the app is built from it and the app is
    // destroyed before the folder is removed.
    std::unique_ptr<TazuApp> app = std::make_unique<TazuApp>(GuiPorts{}, temp_paths(dir));
    std::filesystem::path file() const { return app->paths().presets(); }
    void restart() {
        // The old app is destroyed before the new one is built, so the new one reads whatever the
        // old one left in the file.
        app.reset();
        app = std::make_unique<TazuApp>(GuiPorts{}, temp_paths(dir));
    }
    // The names the presets file holds, in file order.
    std::vector<std::string> file_names() const {
        // Reads the file on its own, bypassing the app's list; a file that fails to load gives no
        // names.
        auto loaded = load_saved_effect_presets(file());
        std::vector<std::string> names;
        if (loaded.value)
            for (const auto& p : *loaded.value) names.push_back(p.name);
        return names;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& p : app->saved_effect_presets) out.push_back(p.name);
        return out;
    }
};

// Built-in effect settings by preset id, used as distinct, comparable values.
PreRenderEffectsSettings look(std::string_view id) { return pre_render_effects_settings_from_preset(id); }

TEST(PresetNames, TrimAndAsciiCaseMatch) {
    EXPECT_EQ(trim_preset_name("  Comic \t\n"), "Comic");
    // Non-ASCII white space such as the no-break and ideographic spaces is trimmed too.
    EXPECT_EQ(trim_preset_name("\u00a0Comic\u3000"), "Comic");
    EXPECT_EQ(trim_preset_name("\u2003 a b \u2029"), "a b");
    // A name of white space only trims to empty.
    EXPECT_EQ(trim_preset_name(" \u00a0 "), "");
    // A lone lead byte at the end is not white space.
    EXPECT_EQ(trim_preset_name("x\xe2"), "x\xe2");
    EXPECT_TRUE(preset_names_match("COMIC", "comic"));
    EXPECT_FALSE(preset_names_match("Comic", "Comics"));
    // Only ASCII letters fold: É and é stay different.
    EXPECT_FALSE(preset_names_match("\u00c9t\u00e9", "\u00e9t\u00e9"));
}

// A stored name that matches case-insensitively is replaced, not added: the entry takes the newly
// typed spelling and the current effect settings.
TEST(StoreEffectPreset, SameNameInOtherCaseRenamesInPlace) {
    PresetApp t;
    t.app->saved_effect_presets = {{"comic", look("toon_ink")}};
    t.app->current_settings.pre_render_effects = look("comic_ink");
    t.app->effect_preset_name = "Comic";
    t.app->store_effect_preset();
    ASSERT_EQ(t.names(), std::vector<std::string>{"Comic"});
    EXPECT_EQ(t.app->saved_effect_presets[0].settings, look("comic_ink"));
    EXPECT_EQ(t.app->status_text, "Saved pre-render effects preset 'Comic'.");
    EXPECT_EQ(t.file_names(), std::vector<std::string>{"Comic"});
    EXPECT_EQ(t.app->effect_preset_name, "Comic");

    // Renaming keeps the entry's place among others.
    t.app->saved_effect_presets = {{"alpha", look("clean")}, {"beta", look("clean")}, {"gamma", look("clean")}};
    // Surrounding spaces are trimmed before matching, so " BETA " replaces "beta" as "BETA" in the
    // middle slot.
    t.app->effect_preset_name = " BETA ";
    t.app->store_effect_preset();
    EXPECT_EQ(t.names(), (std::vector<std::string>{"alpha", "BETA", "gamma"}));
    EXPECT_EQ(t.app->saved_effect_presets[1].settings, look("comic_ink"));
}

TEST(StoreEffectPreset, NewNamesSortByUnicodeLowerCaseStably) {
    PresetApp t;
    const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
        {"beta", {"beta"}},
        {"Alpha", {"Alpha", "beta"}},
        {"\u00e9clair", {"Alpha", "beta", "\u00e9clair"}},   // é sorts after ASCII letters
        {"\u00c9cole", {"Alpha", "beta", "\u00e9clair", "\u00c9cole"}},  // É lowers to é
        {"Al", {"Al", "Alpha", "beta", "\u00e9clair", "\u00c9cole"}},    // a prefix sorts first
    };
    for (const auto& [name, expected] : steps) {
        t.app->effect_preset_name = name;
        t.app->store_effect_preset();
        EXPECT_EQ(t.names(), expected) << name;
        EXPECT_EQ(t.file_names(), expected) << name;
    }
}

TEST(StoreEffectPreset, EmptyNameTouchesNoFile) {
    PresetApp t;
    // Empty, ASCII-blank and Unicode-blank names are all refused before any list change or file
    // write.
    for (const char* blank : {"", "   ", "\t\u00a0"}) {
        t.app->effect_preset_name = blank;
        t.app->store_effect_preset();
        EXPECT_EQ(t.app->status_text, "Enter a preset name first.");
        EXPECT_FALSE(std::filesystem::exists(t.file()));
        EXPECT_TRUE(t.app->saved_effect_presets.empty());
    }
    // An existing file keeps its bytes.
    t.app->effect_preset_name = "Keep";
    t.app->store_effect_preset();
    const std::string bytes = read_file(t.file());
    // A blank name after a save leaves the existing file byte for byte as it was.
    t.app->effect_preset_name = " ";
    t.app->store_effect_preset();
    EXPECT_EQ(read_file(t.file()), bytes);
    EXPECT_EQ(t.names(), std::vector<std::string>{"Keep"});
}

// Every entry matching the trimmed name case-insensitively goes, not just the first; the status
// quotes the trimmed name as typed, and the field is emptied after success.
TEST(DeleteEffectPreset, RemovesEveryCaseMatchAndClearsTheField) {
    PresetApp t;
    t.app->saved_effect_presets = {{"comic", look("toon_ink")}, {"Comic", look("clean")}, {"other", look("clean")}};
    t.app->effect_preset_name = "  COMIC  ";
    t.app->delete_effect_preset();
    EXPECT_EQ(t.names(), std::vector<std::string>{"other"});
    EXPECT_EQ(t.app->effect_preset_name, "");
    EXPECT_EQ(t.app->status_text, "Deleted pre-render effects preset 'COMIC'.");
    EXPECT_EQ(t.file_names(), std::vector<std::string>{"other"});

    t.app->effect_preset_name = "other";
    t.app->delete_effect_preset();
    EXPECT_TRUE(t.names().empty());
    // Deleting the last preset still writes the file, which then loads as an empty list rather
    // than failing.
    auto empty = load_saved_effect_presets(t.file());
    ASSERT_TRUE(empty.value) << empty.error;
    EXPECT_TRUE(empty.value->empty());
}

TEST(DeleteEffectPreset, EmptyOrUnmatchedNameOnlySetsTheStatus) {
    PresetApp t;
    t.app->saved_effect_presets = {{"comic", look("toon_ink")}};
    // "comics" and "com" show that matching is on the whole name, not a prefix. On no match the
    // typed text stays in the field and no file is created.
    for (const char* name : {"", "  ", "comics", "com"}) {
        t.app->effect_preset_name = name;
        t.app->delete_effect_preset();
        EXPECT_EQ(t.app->status_text, "No saved preset matched that name.") << name;
        EXPECT_EQ(t.app->effect_preset_name, name);
        EXPECT_EQ(t.names(), std::vector<std::string>{"comic"});
        EXPECT_FALSE(std::filesystem::exists(t.file()));
    }
}

TEST(EffectPresetsFile, UnwritableFileKeepsTheListChange) {
    PresetApp t;
    // A folder where the file should be: every write fails.
    std::filesystem::create_directories(t.file());
    t.app->effect_preset_name = "Comic";
    t.app->store_effect_preset();
    // rfind(prefix, 0) == 0 is a starts-with test; the text after the prefix is the system's error
    // message.
    EXPECT_EQ(t.app->status_text.rfind("Failed to write " + t.file().string() + ": ", 0), 0u) << t.app->status_text;
    EXPECT_EQ(t.names(), std::vector<std::string>{"Comic"});

    t.app->delete_effect_preset();
    EXPECT_EQ(t.app->status_text.rfind("Failed to write ", 0), 0u) << t.app->status_text;
    EXPECT_TRUE(t.names().empty());
    // The field is cleared only on success.
    EXPECT_EQ(t.app->effect_preset_name, "Comic");
}

TEST(EffectPresetsFile, NamesAreUserTextAndSurviveARestart) {
    PresetApp t;
    // Characters used by format strings and markup are kept literally in the status, the file and
    // the list.
    const std::string odd = "50%s ##x {} %n";
    t.app->current_settings.pre_render_effects = look("halftone_print");
    t.app->effect_preset_name = odd;
    t.app->store_effect_preset();
    EXPECT_EQ(t.app->status_text, "Saved pre-render effects preset '" + odd + "'.");
    t.app->current_settings.pre_render_effects = look("glitch_scanline");
    t.app->effect_preset_name = "glitch";
    t.app->store_effect_preset();

    // After a restart the list comes only from the file, in the order the two stores left it.
    t.restart();
    ASSERT_EQ(t.names(), (std::vector<std::string>{odd, "glitch"}));
    EXPECT_EQ(t.app->saved_effect_presets[0].settings, look("halftone_print"));
    t.app->current_settings.pre_render_effects = look("halftone_print");
    // A current look equal to a saved preset is reported by its saved name, with the "Saved: "
    // prefix.
    EXPECT_EQ(t.app->current_effect_preset_name(), "Saved: " + odd);
}

TEST(EffectPresetsFile, UnreadableStartFileIsKeptBeforeTheFirstSave) {
    PresetApp t;
    write_file(t.file(), "not json");
    t.restart();
    t.app->effect_preset_name = "Fresh";
    t.app->store_effect_preset();
    // The first successful save over an unreadable file moves it aside to a ".bak" next to it and
    // says so in the status.
    EXPECT_EQ(t.app->status_text.rfind("Saved pre-render effects preset 'Fresh'. The unreadable presets file was kept as ",
                                       0),
              0u)
        << t.app->status_text;
    EXPECT_EQ(read_file(t.file().string() + ".bak"), "not json");
    EXPECT_EQ(t.file_names(), std::vector<std::string>{"Fresh"});
}

// A store that cannot write its file (here: every write past 256 bytes fails, as on a full disk)
// leaves the unreadable file where it was, with no backup and no temporary file; the next store
// that can write keeps it as before.
TEST(EffectPresetsFile, AFailedStoreLeavesTheUnreadableFileInPlace) {
    PresetApp t;
    write_file(t.file(), "not json");
    const std::filesystem::path settings = t.file().parent_path();
    // The child process is run in its "presets-full-disk" mode against this app's base folder; its
    // standard output carries the status text it ended with.
    const ChildResult r = run_child({test_child_path(), "presets-full-disk", t.app->paths().base.string()}, 60s);
    ASSERT_TRUE(r.exited) << r.err;
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("Failed to write " + t.file().string() + ": File too large", 0), 0u) << r.out;
    EXPECT_EQ(read_file(t.file()), "not json");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(settings)) left.push_back(e.path().filename().string());
    // Only the original file is left in its folder: no ".bak" and no temporary file.
    EXPECT_EQ(left, std::vector<std::string>{"pre_render_effects.json"});

    t.restart();
    t.app->effect_preset_name = "Fresh";
    t.app->store_effect_preset();
    EXPECT_EQ(t.app->status_text, "Saved pre-render effects preset 'Fresh'. The unreadable presets file was kept as " +
                                      t.file().string() + ".bak.");
    EXPECT_EQ(read_file(t.file().string() + ".bak"), "not json");
    EXPECT_EQ(t.file_names(), std::vector<std::string>{"Fresh"});
}

TEST(CurrentPresetNames, SavedFirstThenBuiltInThenCustom) {
    PresetApp t;
    TazuApp& app = *t.app;
    // A fresh app reports its built-in defaults by name.
    EXPECT_EQ(app.current_render_style_name(), "Classic Scene Clean");
    EXPECT_EQ(app.current_post_render_name(), "Off");
    EXPECT_EQ(app.current_effect_preset_name(), "Clean");

    app.current_settings.render_style = render_style_settings_from_preset("neutral");
    app.current_settings.post_render = post_render_settings_from_preset("toon_face");
    app.current_settings.pre_render_effects = look("toon_ink");
    EXPECT_EQ(app.current_render_style_name(), "Neutral");
    EXPECT_EQ(app.current_post_render_name(), "Toon Face");
    EXPECT_EQ(app.current_effect_preset_name(), "Toon Ink");

    // A saved preset equal to a built-in one wins; the first equal one in list order.
    app.saved_effect_presets = {{"mine", look("comic_ink")}, {"ink", look("toon_ink")}, {"ink2", look("toon_ink")}};
    EXPECT_EQ(app.current_effect_preset_name(), "Saved: ink");

    // One float step above 0.45 no longer matches any preset, so the name changes to Custom.
    app.current_settings.render_style.outline_priority = std::nextafter(0.45f, 1.0f);
    // Default post-render settings with `enabled` turned on match no preset, so the name is Custom
    // rather than Off.
    app.current_settings.post_render = PostRenderSettings{};
    app.current_settings.post_render.enabled = true;
    app.current_settings.pre_render_effects.row_col_upscale = RowColUpscale::Smooth;
    EXPECT_EQ(app.current_render_style_name(), "Custom");
    EXPECT_EQ(app.current_post_render_name(), "Custom");
    EXPECT_EQ(app.current_effect_preset_name(), "Custom");
}

}  // namespace
}  // namespace tazu
