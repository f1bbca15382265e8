// A GTK open dialog answered from inside its own loop, for the window tests (GTK and X
// headers stay in its own file: their macros would clash with the tests').
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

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

// The file choosers that the program shows, as GTK's side sees them while they run.
struct ChooserWatch {
    int shown = 0;                         // choosers seen on screen
    int finalized = 0;                     // of them, those whose objects are gone
    int models = 0, models_finalized = 0;  // the same for the models of their file lists
    // The middle of the first row of the file list of the chooser on screen, on the screen, once the
    // list holds `rows` entries (set_chooser_rows); none until then.
    std::optional<std::pair<int, int>> first_row;
};
// Starts the watch; called on the thread that runs the dialogs, before the first one.
void watch_choosers();
ChooserWatch chooser_watch();
// How many entries the list of the next chooser lists once its folder is read.
void set_chooser_rows(int rows);
// Every GTK, GDK and GLib critical ends the process, as G_DEBUG=fatal-criticals makes it.
void make_criticals_fatal();

}  // namespace tazu::test
