// A GTK open dialog answered from inside its own loop, for the window tests (GTK and X
// headers stay in its own file: their macros would clash with the tests').
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tazu::test {

struct AnsweredDialog {
    bool answered = false;  // the chooser was seen on screen and answered
    std::optional<std::filesystem::path> chosen;
    unsigned long dialog_xid = 0, popup_xid = 0;
    int criticals = 0;  // GTK, GDK and GObject criticals logged meanwhile
    std::string location_text;  // what the location entry held when it was answered
};

// Runs the program's open dialog. Once the chooser is on screen, a popup of its own opens over
// it (as its location completion or a list does), and Cancel answers it.
AnsweredDialog run_answered_open_dialog(const std::filesystem::path& start_dir);
// Runs the program's open dialog without a start folder, so that it opens on the recent files,
// where the location bar is closed. Once the chooser is on screen, Ctrl+L and "ab" reach it in
// one batch, faster than it lays itself out, and Cancel answers it when the location entry shows.
AnsweredDialog run_location_typed_open_dialog();
// Destroys the popup of the last run.
void release_dialog_popup();

}  // namespace tazu::test
