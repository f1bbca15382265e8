// UI state, saved effect presets and profile files on a real temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/file_read.hpp"
#include "app/folders.hpp"
#include "app/persist.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using nlohmann::json;

// Parses the writer's text back into a JSON tree, so a test can change, add or erase single keys
// and hand the edited text to a reader.
json profile_json(const AppProfile& p) { return json::parse(app_profile_to_json(p)); }

TEST(Folders, BaseDirAndLegacyRoot) {
    // The base folder must equal the folder of the running executable, found here through
    // /proc/self/exe, so this check relies on Linux procfs.
    EXPECT_EQ(app_base_dir(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
    // The expected values show the parent of the path's parent ("/a/b/c" gives "/a"). When a path
    // is too short to have one, as with "c" or "/c", the result is ".".
    EXPECT_EQ(legacy_workspace_root_for("/a/b/c"), std::filesystem::path("/a"));
    EXPECT_EQ(legacy_workspace_root_for("c"), std::filesystem::path("."));
    EXPECT_EQ(legacy_workspace_root_for("/c"), std::filesystem::path("."));
    // Built into the program: outside its own folder.
    EXPECT_FALSE(legacy_workspace_root().empty());

    TempDir dir;
    const auto primary = dir / "p.json", legacy = dir / "l.json";
    // The choice follows which files exist. With neither present, or with both, the primary path
    // wins. Only a lone legacy file is chosen.
    EXPECT_EQ(primary_or_legacy_path(primary, legacy), primary);
    write_file(legacy, "{}");
    EXPECT_EQ(primary_or_legacy_path(primary, legacy), legacy);
    write_file(primary, "{}");
    EXPECT_EQ(primary_or_legacy_path(primary, legacy), primary);

    // A regular file where a folder should be.
    write_file(dir / "blocker", "x");
    // ensure_directory returns an optional error, empty on success. The text begins "Failed to
    // create <path>: " and ends with system wording, so only that prefix is compared.
    auto e = ensure_directory(dir / "blocker" / "settings");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rfind("Failed to create " + (dir / "blocker" / "settings").string() + ": ", 0), 0u) << *e;
    // A regular file that already sits at the path is an error too; it is not taken as the folder.
    e = ensure_directory(dir / "blocker");
    ASSERT_TRUE(e);
    // Two missing levels, x and then y, are made in one call without error.
    EXPECT_FALSE(ensure_directory(dir / "x" / "y"));
}

TEST(UiStateFile, WrittenFormAndMissingKeys) {
    UiState s;
    s.settings_window_pos = std::array<float, 2>{12.5f, 40.0f};
    s.selected_settings_tab = 3;
    // The exact text fixes the writer's form: two-space indent, fixed key order with version 2
    // first, floats always written with a decimal point (1.0, 40.0), and an unset position written
    // as null.
    const std::string text = ui_state_to_json(s);
    EXPECT_EQ(text,
              "{\n  \"version\": 2,\n  \"interface_zoom_factor\": 1.0,\n  \"floating_panel_font_size\": 14.0,\n"
              "  \"settings_window_pos\": [\n    12.5,\n    40.0\n  ],\n  \"settings_window_open\": true,\n"
              "  \"selected_settings_tab\": 3,\n  \"help_window_pos\": null,\n  \"help_window_open\": false\n}");
    // Reading the written text gives back an equal UiState, so writer and reader agree on every
    // field.
    auto back = ui_state_from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error;
    EXPECT_EQ(*back.value, s);

    // In the object form, zoom, font size and settings position may be left out and take 1.0, 14.0
    // and unset. Unknown keys such as "extra" are ignored.
    auto r = ui_state_from_json_text(
        R"({"version":2,"settings_window_open":false,"selected_settings_tab":1,"help_window_open":true,"extra":5})");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->interface_zoom_factor, 1.0f);
    EXPECT_EQ(r.value->floating_panel_font_size, 14.0f);
    EXPECT_FALSE(r.value->settings_window_pos);

    // settings_window_open has no default. Column 63 is the closing brace, where the reader finds
    // out the key is missing.
    r = ui_state_from_json_text(R"({"version":2,"selected_settings_tab":1,"help_window_open":true})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error, "missing field `settings_window_open` at line 1 column 63");
    // Positional form: defaulted fields may not stand in for required ones.
    r = ui_state_from_json_text(R"([2, 1.2, 12.0])");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.find("invalid length 3, expected struct UiState with 8 elements"), std::string::npos) << r.error;
    // The eight values fill the fields in the written key order: version, zoom, font size,
    // settings position (null), settings open, tab (4), help position [1, 2], help open.
    r = ui_state_from_json_text(R"([2, 1.2, 12.0, null, true, 4, [1, 2], false])");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.value->selected_settings_tab, 4u);
}

TEST(UiStateFile, StartUpReadsPrimaryOrLegacyAndClamps) {
    TempDir dir;
    const AppPaths paths = temp_paths(dir);
    // Only the legacy file exists, and it carries the older version 1 with out-of-range zoom and
    // font size.
    write_file(paths.legacy_ui_state(),
               R"({"version":1,"interface_zoom_factor":3.0,"floating_panel_font_size":8,)"
               R"("settings_window_open":false,"selected_settings_tab":2,"help_window_open":true})");
    {
        // The primary file is missing, so the legacy one is read. The expected values show zoom
        // capped at 1.75 and a font size of 8 raised to 11.
        TazuApp app({}, paths);
        EXPECT_EQ(app.interface_zoom_factor, 1.75f);
        EXPECT_EQ(app.floating_panel_font_size, 11.0f);
        EXPECT_FALSE(app.settings_window_open);
        EXPECT_TRUE(app.help_window_open);
        EXPECT_EQ(app.selected_settings_tab, 2u);
        EXPECT_FALSE(app.settings_window_pos);  // positions start unset
        app.help_window_open = false;
        // The save writes the primary ui_state path. The scope closes this app before the next one
        // reads the files.
        app.save_window_state();
    }
    ASSERT_TRUE(std::filesystem::exists(paths.ui_state()));
    {
        TazuApp app({}, paths);
        EXPECT_FALSE(app.help_window_open);  // the primary file now wins
    }
    // Newer, unparsable and unreadable files give the defaults.
    const std::string bad[] = {
        R"({"version":3,"settings_window_open":false,"selected_settings_tab":2,"help_window_open":true})",
        R"({"version":2,"settings_window_open":"no","selected_settings_tab":2,"help_window_open":true})",
        "not json",
    };
    // For each rejected file the app quietly keeps the defaults: settings open, help closed, zoom
    // 1.0, font 14, tab 0. A version above 2 and a string where a bool belongs are both refused.
    for (const std::string& text : bad) {
        write_file(paths.ui_state(), text);
        TazuApp app({}, paths);
        EXPECT_TRUE(app.settings_window_open) << text;
        EXPECT_FALSE(app.help_window_open);
        EXPECT_EQ(app.interface_zoom_factor, 1.0f);
        EXPECT_EQ(app.floating_panel_font_size, 14.0f);
        EXPECT_EQ(app.selected_settings_tab, 0u);
    }
    // The file still holds "not json" from the last pass. load_ui_state itself returns the error
    // that the app drops at start-up, with the "Failed to parse <path>: " prefix and a position.
    EXPECT_EQ(load_ui_state(paths.ui_state()).error, "Failed to parse " + paths.ui_state().string() +
                                                         ": expected ident at line 1 column 2");
    // A version the reader does not know gets its own message naming the number and the path, not
    // a parse error.
    write_file(paths.ui_state(), R"({"version":7,"settings_window_open":true,"selected_settings_tab":0,"help_window_open":true})");
    EXPECT_EQ(load_ui_state(paths.ui_state()).error, "Unsupported UI state version 7 in " + paths.ui_state().string());
}

TEST(EffectPresetsFile, SortedByUnicodeLowerCaseAndStable) {
    std::vector<SavedEffectsPreset> list(5);
    const char* names[] = {"beta", "Alpha", "alpha", "\xC3\x89mile", "zeta"};  // Émile
    // Two names differ only in case. Their box_blur values (1.0 and 2.0) tell them apart after
    // sorting.
    for (int i = 0; i < 5; ++i) list[i].name = names[i];
    list[1].settings.box_blur = 1.0f;
    list[2].settings.box_blur = 2.0f;
    sort_saved_effect_presets(list);
    std::vector<std::string> got;
    for (auto& p : list) got.push_back(p.name);
    // é (0xC3 0xA9) sorts after every ASCII letter.
    EXPECT_EQ(got, (std::vector<std::string>{"Alpha", "alpha", "beta", "zeta", "\xC3\x89mile"}));
    EXPECT_EQ(list[0].settings.box_blur, 1.0f);
    // Two-byte capitals map to their two-byte lower-case forms, and the space passes through
    // unchanged.
    EXPECT_EQ(unicode_lower("\xC3\x89MILE \xCE\xA3"), "\xC3\xA9mile \xCF\x83");
}

TEST(EffectPresetsFile, RoundTripAndRefusals) {
    TempDir dir;
    std::vector<SavedEffectsPreset> list(2);
    list[0].name = "soft";
    list[0].settings.box_blur = 0.35f;
    list[1].name = "hard";
    // The settings folder does not exist yet. Saving creates it and returns an empty optional on
    // success.
    const auto path = dir / "settings" / "pre_render_effects.json";
    ASSERT_FALSE(save_saved_effect_presets(list, path));
    // The reader sorts what it reads. "hard" comes first although it was saved second, and entry 1
    // ("soft") keeps the 0.35 blur.
    auto back = load_saved_effect_presets(path);
    ASSERT_TRUE(back.value) << back.error;
    ASSERT_EQ(back.value->size(), 2u);
    EXPECT_EQ((*back.value)[0].name, "hard");  // sorted on reading
    EXPECT_EQ((*back.value)[1].settings, list[0].settings);

    // Text read: a repeated key is refused with its position.
    std::string text = read_file(path);
    const auto at = text.find("\"box_blur\"");
    ASSERT_NE(at, std::string::npos);
    text.insert(at, "\"box_blur\": 1.0,\n      ");
    write_file(path, text);
    auto dup = load_saved_effect_presets(path);
    ASSERT_FALSE(dup.value);
    EXPECT_NE(dup.error.find("duplicate field `box_blur` at line"), std::string::npos) << dup.error;

    // A preset with no "settings" is refused; that field has no default.
    write_file(path, R"([{"name":"x"}])");
    dup = load_saved_effect_presets(path);
    EXPECT_NE(dup.error.find("missing field `settings`"), std::string::npos) << dup.error;
}

TEST(EffectPresetsFile, UnreadableFileIsKeptBeforeTheNextSave) {
    TempDir dir;
    const AppPaths paths = temp_paths(dir);
    // The JSON is cut off mid-object, so the file cannot be parsed.
    const std::string damaged = "[{\"name\": \"mine\", \"settings\": {\"box_blur\": 0.5,";
    write_file(paths.presets(), damaged);
    // At start-up the unreadable file leaves the list empty and sets unreadable_presets_file,
    // which the next save acts on.
    TazuApp app({}, paths);
    EXPECT_TRUE(app.saved_effect_presets.empty());
    ASSERT_TRUE(app.unreadable_presets_file);

    app.saved_effect_presets.push_back(SavedEffectsPreset{"new", {}});
    std::string note;
    // The save returns an empty optional on success. Before writing, it copies the damaged file
    // byte for byte to "<path>.bak" and reports the backup through note.
    ASSERT_FALSE(app.save_effect_presets(&note));
    const auto backup = std::filesystem::path(paths.presets().string() + ".bak");
    EXPECT_EQ(read_file(backup), damaged);
    EXPECT_EQ(note, "The unreadable presets file was kept as " + backup.string() + ".");
    // The new file holds only the one preset added in memory. Nothing from the damaged file is
    // merged in.
    auto now = load_saved_effect_presets(paths.presets());
    ASSERT_TRUE(now.value);
    EXPECT_EQ(now.value->size(), 1u);

    // Later saves replace the (now readable) file without another backup.
    note.clear();
    // After the first save the file is readable again, so no note is written and no numbered
    // second backup appears.
    ASSERT_FALSE(app.save_effect_presets(&note));
    EXPECT_TRUE(note.empty());
    EXPECT_FALSE(std::filesystem::exists(paths.presets().string() + ".bak1"));
}

TEST(ProfileFile, WriterReaderAndVersion) {
    TempDir dir;
    AppProfile p;
    p.selected_profile = 2;
    p.preferred_output_profile = 2;
    p.settings = settings_for_profile();
    p.settings.columns = 132;
    // The folder "a" does not exist yet; save_profile_file creates it.
    const auto path = dir / "a" / "tazukelvaron.profile.json";
    ASSERT_FALSE(save_profile_file(path, p));
    const std::string text = read_file(path);
    // The prefix fixes the top-level key order (version, selected_profile,
    // preferred_output_profile, settings). Inside settings, mode comes first, written as its
    // variant name.
    EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"selected_profile\": 2,\n  \"preferred_output_profile\": 2,\n"
                         "  \"settings\": {\n    \"mode\": \"GeometricScan\",",
                         0),
              0u);
    auto back = load_profile_file(path);
    ASSERT_TRUE(back.value) << back.error;
    EXPECT_EQ(*back.value, p);

    json v = profile_json(p);
    // Only version 1 is accepted. The path given to app_profile_from_text appears in the message.
    v["version"] = 2;
    auto r = app_profile_from_text(v.dump(), path);
    EXPECT_EQ(r.error, "Unsupported profile version 2 in " + path.string());

    // Missing and defaulted keys.
    v = profile_json(p);
    // preferred_output_profile becomes 0 when absent. use_ice falls back to a default as well, so
    // neither key is required.
    v.erase("preferred_output_profile");
    v["settings"].erase("use_ice");
    r = app_profile_from_text(v.dump(), path);
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->preferred_output_profile, 0u);
    EXPECT_TRUE(r.value->settings.use_ice);  // the record's default, not the start-up one
    // selected_profile is required. This message is compared whole and carries no line or column,
    // unlike the UI state reader's.
    v.erase("selected_profile");
    r = app_profile_from_text(v.dump(), path);
    EXPECT_EQ(r.error, "Failed to parse " + path.string() + ": missing field `selected_profile`");

    // Repeated key in a profile: the last one wins.
    r = app_profile_from_text(R"({"version":1,"selected_profile":1,"selected_profile":3,"settings":{}})", path);
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->selected_profile, 3u);
}

TEST(ProfileFile, BadInputGivesTheReaderText) {
    const std::filesystem::path path = "/x/p.json";
    struct Case {
        std::string text, error;
    };
    // An empty error means the text must load. Otherwise the error must start with the given
    // prefix. The cases cover: a wrong type for version; -1 for an unsigned index; 1e300;
    // 18446744073709551616, one past the largest 64-bit value and so read as a float; an unknown
    // mode; a version past 32 bits; 2^20 open brackets, past the 256-level depth bound; and 200
    // levels inside an unknown key, under that bound and accepted.
    const Case cases[] = {
        {"", "Failed to parse /x/p.json: "},
        {"[1, 2]", "Failed to parse /x/p.json: invalid length 2, expected struct AppProfile with 4 elements"},
        {R"({"version":"1","selected_profile":0,"settings":{}})",
         "Failed to parse /x/p.json: invalid type: string \"1\", expected u32"},
        {R"({"version":1,"selected_profile":-1,"settings":{}})",
         "Failed to parse /x/p.json: invalid value: integer `-1`, expected usize"},
        {R"({"version":1,"selected_profile":1e300,"settings":{}})",
         "Failed to parse /x/p.json: invalid type: floating point"},
        {R"({"version":1,"selected_profile":0,"settings":{"columns":18446744073709551616}})",
         "Failed to parse /x/p.json: invalid type: floating point"},
        {R"({"version":1,"selected_profile":0,"settings":{"mode":"Mode9"}})",
         "Failed to parse /x/p.json: unknown variant `Mode9`"},
        {R"({"version":1,"selected_profile":0,"settings":[]})", ""},
        {R"({"version":4294967296,"selected_profile":0,"settings":{}})",
         "Failed to parse /x/p.json: invalid value: integer `4294967296`, expected u32"},
        {std::string(1 << 20, '['), "Failed to parse /x/p.json: nested deeper than 256 levels"},
        {R"({"version":1,"selected_profile":0,"settings":{},"extra":)" + std::string(200, '[') +
             std::string(200, ']') + "}",
         ""},
    };
    for (const Case& c : cases) {
        auto r = app_profile_from_text(c.text, path);
        if (c.error.empty()) {
            EXPECT_TRUE(r.value) << c.text << " -> " << r.error;
            continue;
        }
        EXPECT_FALSE(r.value) << c.text;
        // rfind(prefix, 0) == 0 is a prefix test, so any detail after the expected text may vary.
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.text << " -> " << r.error;
    }
    // Huge floats saturate instead of overflowing.
    auto r = app_profile_from_text(
        R"({"version":1,"selected_profile":0,"settings":{"dither_strength":1e300,"preview_scale_x":18446744073709551615}})",
        path);
    // The largest 64-bit integer for preview_scale_x is accepted, and dither_strength from 1e300
    // stays finite.
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_TRUE(std::isfinite(r.value->settings.dither_strength));
}

TEST(ProfileFile, LegacyScriptMovesIntoEmptySlots) {
    struct Case {
        AnsiConversionMode mode;
        bool scripted;
        bool has_source;  // a source script already present
        std::optional<std::string> want_source, want_sampler;
    };
    // Across the cases, the sampler slot gets the old script exactly when the detection method is
    // Scripted. The source slot gets it when the mode is not GeometricScan and no source script is
    // present. A script already there ("kept") is not replaced.
    const Case cases[] = {
        {AnsiConversionMode::PluginRender, false, false, "old", std::nullopt},
        {AnsiConversionMode::PluginCoverageRamp, true, false, "old", "old"},
        {AnsiConversionMode::PluginRender, true, true, "kept", "old"},
        {AnsiConversionMode::GeometricScan, true, false, std::nullopt, "old"},
        {AnsiConversionMode::CoverageRamp, false, false, "old", std::nullopt},
    };
    for (const Case& c : cases) {
        AppProfile p;
        p.settings.mode = c.mode;
        if (c.scripted) p.settings.geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
        if (c.has_source) p.settings.source_plugin_script = "kept";
        json v = profile_json(p);
        // The old single-script keys are added to the written settings to imitate an older file.
        v["settings"]["plugin_script"] = "old";
        v["settings"]["plugin_name"] = "legacy";
        auto r = app_profile_from_text(v.dump(), "p.json");
        ASSERT_TRUE(r.value) << r.error;
        EXPECT_EQ(r.value->settings.source_plugin_script, c.want_source);
        EXPECT_EQ(r.value->settings.sampler_plugin_script, c.want_sampler);
        // When the script goes to the sampler, its legacy name goes with it.
        if (c.want_sampler) {
            EXPECT_EQ(r.value->settings.sampler_plugin_name, std::optional<std::string>("legacy"));
        }
    }
    // A name without a script is ignored.
    json v = profile_json(AppProfile{});
    v["settings"]["plugin_name"] = "orphan";
    auto r = app_profile_from_text(v.dump(), "p.json");
    ASSERT_TRUE(r.value);
    EXPECT_FALSE(r.value->settings.source_plugin_name);
}

TEST(ProfileMenu, LoadAppliesChoicesAndQueues) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // The font, font path and typed preset name are set first so the test can see that loading
    // clears them.
    app.custom_font = std::make_shared<const FontBank>();
    app.custom_font_path = dir / "font.bin";
    app.effect_preset_name = "typed";

    AppProfile p;
    p.selected_profile = 2;
    p.preferred_output_profile = 4;
    p.settings.mode = AnsiConversionMode::XbinFont;
    p.settings.columns = 120;
    const auto path = dir / "profiles" / "mode4.profile.json";
    ASSERT_FALSE(save_profile_file(path, p));

    // The expected results: the XbinFont mode forces selected_profile to 4, the file's 2 becomes
    // preferred_output_profile and is also kept in profile_before_mode4. Font and preset name are
    // cleared, the folder is remembered, and one undo entry is added. With no source, no job is
    // queued.
    app.load_profile_from_path(path);
    EXPECT_EQ(app.status_text, "Loaded profile: " + path.string());
    EXPECT_EQ(app.selected_profile, 4u);  // Mode 4 holds XBIN
    EXPECT_EQ(app.preferred_output_profile, 2u);
    EXPECT_EQ(app.profile_before_mode4, std::optional<std::size_t>(2));
    EXPECT_EQ(app.current_settings.columns, 120u);
    EXPECT_TRUE(app.current_settings.use_ice);
    EXPECT_FALSE(app.custom_font);
    EXPECT_FALSE(app.custom_font_path);
    EXPECT_TRUE(app.effect_preset_name.empty());
    EXPECT_EQ(app.last_settings_dir, path.parent_path());
    EXPECT_EQ(app.undo_history.size(), 1u);
    EXPECT_EQ(app.next_job_id, 0u);  // no source: nothing queued

    app.current_settings.mode = AnsiConversionMode::GeometricScan;
    // Leaving the XBIN mode restores the profile kept in profile_before_mode4.
    app.sync_output_profile_for_mode();
    EXPECT_EQ(app.selected_profile, 2u);  // "ANSI 256" comes back

    // An out-of-range index of 9 is saved. After loading it ends as 5.
    p = AppProfile{};
    p.selected_profile = 9;
    ASSERT_FALSE(save_profile_file(path, p));
    // Once a source is installed, the load queues a render. pump_until_idle lets it finish before
    // the app is torn down.
    install_source(app, 8, 8);
    app.load_profile_from_path(path);
    EXPECT_EQ(app.selected_profile, 5u);  // AVATAR
    EXPECT_EQ(app.status_text, "Applying loaded profile: queued.");
    pump_until_idle(app);
}

TEST(ProfileMenu, FailedLoadChangesNothing) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    app.set_output_profile_internal(1);
    app.current_settings.columns = 99;
    app.custom_font = std::make_shared<const FontBank>();
    const ConversionSettings before = app.current_settings;

    AppProfile p;
    json v = profile_json(p);
    v["version"] = 2;
    write_file(dir / "v2.json", v.dump());
    write_file(dir / "bad.json", R"({"version":1,"selected_profile":0,"settings":{"columns":true}})");
    write_file(dir / "folder_is_file", "x");
    // Read failures carry the system text with its error number (2, 20, 21). Version and type
    // errors keep the reader's own message. Each is prefixed "Failed to load profile: ".
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir / "v2.json", "Failed to load profile: Unsupported profile version 2 in " + (dir / "v2.json").string()},
        {dir / "bad.json", "Failed to load profile: Failed to parse " + (dir / "bad.json").string() +
                               ": invalid type: boolean `true`, expected usize"},
        {dir / "missing.json", "Failed to load profile: Failed to read " + (dir / "missing.json").string() +
                                   ": No such file or directory (os error 2)"},
        {dir / "folder_is_file" / "p.json", "Failed to load profile: Failed to read " +
                                                (dir / "folder_is_file" / "p.json").string() +
                                                ": Not a directory (os error 20)"},
        {dir.path, "Failed to load profile: Failed to read " + dir.path.string() + ": Is a directory (os error 21)"},
    };
    // Every failed load must leave settings, profile, font, undo history and last folder exactly
    // as they were. Validation has to finish before anything is applied.
    for (const auto& [path, text] : cases) {
        app.load_profile_from_path(path);
        EXPECT_EQ(app.status_text, text);
        EXPECT_EQ(app.current_settings, before);
        EXPECT_EQ(app.selected_profile, 1u);
        EXPECT_TRUE(app.custom_font);
        EXPECT_TRUE(app.undo_history.empty());
        EXPECT_FALSE(app.last_settings_dir);
    }
}

TEST(ProfileMenu, SaveIsAtomicAndReportsErrors) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    const auto path = dir / "keep.profile.json";
    // A successful save sets the status and remembers the file's parent folder in
    // last_settings_dir.
    app.save_profile_to_path(path);
    EXPECT_EQ(app.status_text, "Saved profile: " + path.string());
    EXPECT_EQ(app.last_settings_dir, dir.path);
    const std::string first = read_file(path);

    write_file(dir / "blocker", "x");
    app.last_settings_dir.reset();
    // The parent is a regular file, so creating the folder fails, and the message names the
    // parent, not the target. last_settings_dir was reset beforehand and stays unset on failure.
    app.save_profile_to_path(dir / "blocker" / "p.json");
    EXPECT_EQ(app.status_text.rfind("Failed to save profile: Failed to create " + (dir / "blocker").string() + ": ", 0),
              0u)
        << app.status_text;
    EXPECT_FALSE(app.last_settings_dir);

    // Writing over a folder fails without touching anything.
    std::filesystem::create_directories(dir / "adir");
    // The target is itself a folder. The message says "Failed to write", and the profile saved
    // earlier is unchanged.
    app.save_profile_to_path(dir / "adir");
    EXPECT_EQ(app.status_text.rfind("Failed to save profile: Failed to write " + (dir / "adir").string() + ": ", 0), 0u)
        << app.status_text;
    EXPECT_EQ(read_file(path), first);
}

// Every settings file is read back under one bound: a profile whose encoding would pass it is
// refused at save, before anything is written, while the largest scripts of ordinary text fit.
TEST(ProfileMenu, SaveIsRefusedWhenTheFileCouldNotBeLoadedAgain) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    const auto path = dir / "two.profile.json";

    // Script text at the script bound: lines, tabs, quotes, each escaped on writing.
    std::string text;
    while (text.size() < SCRIPT_FILE_LIMIT) text += "\tset_pixel(x, y, \"r\", 0); // \u00e9\n";
    text.resize(SCRIPT_FILE_LIMIT);
    app.current_settings.source_plugin_script = text;
    app.current_settings.sampler_plugin_script = text;
    // Two such scripts still encode within the bound, so the save goes through and the file loads
    // back equal.
    app.save_profile_to_path(path);
    ASSERT_EQ(app.status_text, "Saved profile: " + path.string());
    const ConversionSettings saved = app.current_settings;
    app.current_settings = settings_for_profile();
    app.load_profile_from_path(path);
    ASSERT_EQ(app.status_text, "Loaded profile: " + path.string());
    EXPECT_TRUE(app.current_settings == saved);  // (too large to print)
    const std::string first = read_file(path);

    // Control bytes take six bytes each: two such scripts pass the bound.
    const std::string refusal = "Failed to save profile: Failed to encode profile: the file would be larger than 16 MiB, "
                                "the most that is read back";
    // Two scripts of SCRIPT_FILE_LIMIT control bytes, each byte written as a six-byte escape,
    // encode past the bound that the message names as 16 MiB.
    app.current_settings.source_plugin_script = std::string(SCRIPT_FILE_LIMIT, '\x01');
    app.current_settings.sampler_plugin_script = std::string(SCRIPT_FILE_LIMIT, '\x1f');
    // Both an existing file and a target in a folder not yet made are refused. Because the refusal
    // comes before any folder is created, "new" never appears.
    for (const std::filesystem::path& target : {path, dir / "new" / "p.json"}) {
        app.last_settings_dir.reset();
        app.save_profile_to_path(target);
        EXPECT_EQ(app.status_text, refusal) << target;
        EXPECT_FALSE(app.last_settings_dir) << target;
    }
    EXPECT_TRUE(read_file(path) == first) << "the refused save changed the old file";
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    // Besides the entry named app, only the earlier profile is left, so no temporary or partial
    // file stays behind.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"app", "two.profile.json"}));

    // The presets file is bounded the same way; the old file stays.
    const auto presets = dir / "presets.json";
    ASSERT_FALSE(save_saved_effect_presets({SavedEffectsPreset{"small", {}}}, presets));
    const std::string small = read_file(presets);
    // A single name of SETTINGS_FILE_LIMIT bytes is enough to pass the bound. This free function
    // returns its message without the "Failed to save" prefix.
    EXPECT_EQ(save_saved_effect_presets({SavedEffectsPreset{std::string(SETTINGS_FILE_LIMIT, 'n'), {}}}, presets),
              "Failed to encode effect presets: the file would be larger than 16 MiB, the most that is read back");
    EXPECT_TRUE(read_file(presets) == small) << "the refused save changed the old file";
}

// A file that is not JSON gives the parser's own message in every reader, without the JSON
// library's bracketed code: "Failed to parse {path}: ... line ... column ...".
TEST(SettingsFiles, ParseFailuresNameWhereWithoutTheLibrarysCode) {
    TempDir dir;
    const auto path = dir / "f.json";
    const std::string bad[] = {"", "x", "{", "[1,", "{\"version\" 1}", "\"\\uZZZZ\"", "[1] 2", "\"a\x01\""};
    struct Reader {
        const char* name;
        std::function<std::string()> error;
    };
    // All three readers read the same file, so each bad input is checked against every reader.
    const Reader readers[] = {
        {"UI state", [&] { return load_ui_state(path).error; }},
        {"presets", [&] { return load_saved_effect_presets(path).error; }},
        {"profile", [&] { return load_profile_file(path).error; }},
    };
    for (const std::string& text : bad) {
        write_file(path, text);
        for (const Reader& r : readers) {
            const std::string e = r.error();
            const std::string what = std::string(r.name) + " of \"" + text + "\": " + e;
            EXPECT_EQ(e.rfind("Failed to parse " + path.string() + ": ", 0), 0u) << what;
            EXPECT_EQ(e.find("[json.exception"), std::string::npos) << what;
            EXPECT_EQ(e.find("json.exception"), std::string::npos) << what;
            EXPECT_NE(e.find("line 1"), std::string::npos) << what;
            EXPECT_NE(e.find("column"), std::string::npos) << what;
        }
    }
    // The parser's message is kept whole.
    write_file(path, "x");
    EXPECT_EQ(load_profile_file(path).error, "Failed to parse " + path.string() +
                                                 ": parse error at line 1, column 1: syntax error while parsing value - "
                                                 "invalid literal; last read: 'x'");
}

}  // namespace
}  // namespace tazu
