// A GTK open dialog answered from inside its own loop, for the window tests (GTK and X
// headers stay in its own file: their macros would clash with the tests').
#pragma once

#include <filesystem>
#include <optional>

namespace tazu::test {

struct AnsweredDialog {
    bool answered = false;  // the chooser was seen on screen and answered
    std::optional<std::filesystem::path> chosen;
    unsigned long dialog_xid = 0, popup_xid = 0;
    int criticals = 0;  // GTK, GDK and GObject criticals logged meanwhile
};

// Runs the program's open dialog. Once the chooser is on screen, a popup of its own opens over
// it (as its location completion or a list does), and Cancel answers it.
AnsweredDialog run_answered_open_dialog(const std::filesystem::path& start_dir);
// Destroys the popup of the last run.
void release_dialog_popup();

}  // namespace tazu::test
