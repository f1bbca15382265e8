// Output-profile choice and the Mode 4 <-> XBIN rule.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;

// Called with no argument, settings_for_profile() equals default ConversionSettings except for 80
// columns and both colour flags off. A new app starts with exactly those settings, a lowered
// cancel flag and only the settings window open.
TEST(AppState, StartUpSettingsAndState) {
    const ConversionSettings s = settings_for_profile();
    ConversionSettings expected;
    expected.columns = 80;
    expected.use_ice = false;
    expected.use_ansi_256 = false;
    EXPECT_EQ(s, expected);

    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    EXPECT_EQ(app.current_settings, s);
    EXPECT_EQ(app.status_text, "Load a source image to begin.");
    EXPECT_EQ(app.preview_grid.columns, 40u);
    EXPECT_EQ(app.preview_grid.rows, 16u);
    EXPECT_FALSE(app.cancel_flag->load());
    EXPECT_TRUE(app.settings_window_open);
    EXPECT_FALSE(app.help_window_open);
}

TEST(AppState, OutputProfileSetsColourFlags) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    struct Case {
        std::size_t index, selected, preferred;
        bool ice, ansi256;
    };
    // One app serves every case, so each case starts from the last. For index 4 the preferred
    // profile stays 3, left by the case before, and index 9 is clamped to 5.
    const Case cases[] = {
        {1, 1, 1, true, false}, {2, 2, 2, false, true}, {0, 0, 0, false, false}, {3, 3, 3, true, false},
        {4, 4, 3, true, false},  // XBIN keeps the preferred profile
        {9, 5, 5, false, false}, // clamped to AVATAR
    };
    for (const Case& c : cases) {
        // The expected selected and preferred profiles and both colour flags are checked after
        // each call.
        app.set_output_profile_internal(c.index);
        EXPECT_EQ(app.selected_profile, c.selected) << c.index;
        EXPECT_EQ(app.preferred_output_profile, c.preferred) << c.index;
        EXPECT_EQ(app.current_settings.use_ice, c.ice) << c.index;
        EXPECT_EQ(app.current_settings.use_ansi_256, c.ansi256) << c.index;
    }
}

TEST(AppState, Mode4SwitchesToXbinAndBack) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    app.set_output_profile_internal(2);
    // Nothing changes outside Mode 4, so the call returns false.
    EXPECT_FALSE(app.sync_output_profile_for_mode());

    app.current_settings.mode = AnsiConversionMode::XbinFont;
    // Entering Mode 4 returns true, selects XBIN and remembers profile 2 so it can be restored.
    EXPECT_TRUE(app.sync_output_profile_for_mode());
    EXPECT_EQ(app.selected_profile, 4u);
    EXPECT_TRUE(app.current_settings.use_ice);
    EXPECT_FALSE(app.current_settings.use_ansi_256);
    EXPECT_EQ(app.profile_before_mode4, std::optional<std::size_t>(2));
    EXPECT_FALSE(app.sync_output_profile_for_mode());  // already on XBIN

    app.current_settings.mode = AnsiConversionMode::CoverageRamp;
    // Leaving Mode 4 restores profile 2 and forgets it, yet returns false. In these steps only the
    // switch to XBIN returns true.
    EXPECT_FALSE(app.sync_output_profile_for_mode());
    EXPECT_EQ(app.selected_profile, 2u);
    EXPECT_TRUE(app.current_settings.use_ansi_256);
    EXPECT_FALSE(app.profile_before_mode4);
}

TEST(AppState, XbinChosenByHandOutsideMode4Stays) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    app.set_output_profile_internal(1);
    app.set_output_profile_internal(4);
    EXPECT_EQ(app.preferred_output_profile, 1u);
    // XBIN chosen by hand outside Mode 4 is never undone: three repeated syncs each return false
    // and leave profile 4 selected.
    for (int frame = 0; frame < 3; ++frame) EXPECT_FALSE(app.sync_output_profile_for_mode());
    EXPECT_EQ(app.selected_profile, 4u);
}

TEST(AppState, UndoHistoryKeepsFive) {
    TempDir dir;
    TazuApp app({}, temp_paths(dir));
    // Seven snapshots with columns 1 to 7. Only the newest five are kept: 1 and 2 are dropped, the
    // oldest kept is 3 and the newest is 7.
    for (uint64_t c = 1; c <= 7; ++c) {
        app.current_settings.columns = c;
        app.push_undo_snapshot();
    }
    ASSERT_EQ(app.undo_history.size(), 5u);
    EXPECT_EQ(app.undo_history.front().columns, 3u);
    EXPECT_EQ(app.undo_history.back().columns, 7u);
}

}  // namespace
}  // namespace tazu
