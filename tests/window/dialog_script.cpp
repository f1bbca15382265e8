// The scripted GTK dialog of the window tests.
#include "dialog_script.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

// Ours first: the X headers' macros (None, Bool) must not reach them.
#include "main/file_dialogs.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tazu::test {

namespace {

// Shared with the GLib timeout callbacks, which receive no data: run points at the caller's result
// only while run_open_dialog is running, dialog is the chooser being typed into, and popup stays
// until release_dialog_popup.
struct Script {
    AnsweredDialog* run = nullptr;
    GtkWidget* popup = nullptr;
    GtkWidget* dialog = nullptr;
};
Script g_script;

// Counts CRITICAL and ERROR messages into the current run and prints each one; outside a run they
// are not counted.
void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (g_script.run && (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))) {
        ++g_script.run->criticals;
        std::fprintf(stderr, "%s: %s\n", domain ? domain : "", message);
    }
}

// Scans the top-level windows and returns the last mapped file chooser dialog, or null when none
// is on screen; only the list is freed, not the windows in it.
GtkWidget* mapped_chooser() {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
    g_list_free(windows);
    return dialog;
}

// Polled every 20 ms: keeps going until a chooser is mapped, then opens a 240 x 120 popup over it,
// records both X window ids and cancels the chooser; the popup outlives the dialog.
gboolean answer(gpointer) {
    GtkWidget* dialog = mapped_chooser();
    if (!dialog) return G_SOURCE_CONTINUE;
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_window_set_transient_for(GTK_WINDOW(popup), GTK_WINDOW(dialog));
    gtk_window_set_default_size(GTK_WINDOW(popup), 240, 120);
    gtk_widget_show(popup);
    g_script.popup = popup;
    g_script.run->popup_xid = gdk_x11_window_get_xid(gtk_widget_get_window(popup));
    g_script.run->dialog_xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
    g_script.run->answered = true;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

// A key as the X server sends it to the chooser, queued behind those put before it.
void put_key(GtkWidget* window, GdkEventType type, guint keyval, GdkModifierType state) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
    GdkEvent* e = gdk_event_new(type);
    // The window is referenced because freeing the event drops its window reference, while
    // gdk_event_put queues its own copy.
    e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    e->key.time = GDK_CURRENT_TIME;
    e->key.state = state;
    e->key.keyval = keyval;
    // The first keymap entry supplies the hardware keycode and group; a keyval with no entry gets
    // zeros.
    e->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    e->key.group = n > 0 ? static_cast<guint8>(keys[0].group) : 0;
    // Control_L is the only modifier key the script sends.
    e->key.is_modifier = keyval == GDK_KEY_Control_L;
    gdk_event_set_device(e, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gdk_event_put(e);
    gdk_event_free(e);
    g_free(keys);
}

// A press, then a release with the same modifier state.
void tap(GtkWidget* window, guint keyval, GdkModifierType state) {
    put_key(window, GDK_KEY_PRESS, keyval, state);
    put_key(window, GDK_KEY_RELEASE, keyval, state);
}

// The location entry once it is on screen and every key typed has been handled.
gboolean answer_typed(gpointer) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(g_script.dialog));
    if (!GTK_IS_ENTRY(focus) || !gtk_widget_get_mapped(focus)) return G_SOURCE_CONTINUE;
    // Any event still queued means the typed keys are not all handled yet; the peeked copy is
    // freed and the poll waits.
    if (GdkEvent* queued = gdk_display_peek_event(gtk_widget_get_display(focus))) {
        gdk_event_free(queued);
        return G_SOURCE_CONTINUE;
    }
    // The entry text is copied into the run before the chooser is cancelled.
    g_script.run->location_text = gtk_entry_get_text(GTK_ENTRY(focus));
    g_script.run->answered = true;
    gtk_dialog_response(GTK_DIALOG(g_script.dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

gboolean type_location(gpointer) {
    GtkWidget* dialog = mapped_chooser();
    // Waits for the chooser, then queues the whole key sequence at once.
    if (!dialog) return G_SOURCE_CONTINUE;
    g_script.dialog = dialog;
    g_script.run->dialog_xid = gdk_x11_window_get_xid(gtk_widget_get_window(dialog));
    // Ctrl+L and a name typed faster than a frame: all in the queue before GTK runs again.
    put_key(dialog, GDK_KEY_PRESS, GDK_KEY_Control_L, GdkModifierType{});
    tap(dialog, GDK_KEY_l, GDK_CONTROL_MASK);
    put_key(dialog, GDK_KEY_RELEASE, GDK_KEY_Control_L, GDK_CONTROL_MASK);
    tap(dialog, GDK_KEY_a, GdkModifierType{});
    tap(dialog, GDK_KEY_b, GdkModifierType{});
    // After the keys, a second poll waits for the location entry to take focus and for the queue
    // to drain.
    g_timeout_add(20, answer_typed, nullptr);
    return G_SOURCE_REMOVE;
}

AnsweredDialog run_open_dialog(const std::optional<std::filesystem::path>& start_dir, GSourceFunc script) {
    AnsweredDialog run;
    g_script.run = &run;
    // Messages from these three domains are counted for as long as the dialog runs.
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR);
    const guint handlers[3] = {g_log_set_handler("Gtk", levels, count_criticals, nullptr),
                               g_log_set_handler("Gdk", levels, count_criticals, nullptr),
                               g_log_set_handler("GLib-GObject", levels, count_criticals, nullptr)};
    // The script is queued before the dialog opens and polls until the chooser is mapped.
    g_timeout_add(20, script, nullptr);
    run.chosen = runner::open_file_dialog(FileFilter{"Images", {"png"}}, start_dir);
    g_log_remove_handler("Gtk", handlers[0]);
    g_log_remove_handler("Gdk", handlers[1]);
    g_log_remove_handler("GLib-GObject", handlers[2]);
    // run is a local about to go out of scope, so the shared pointer is cleared; popup is left for
    // release_dialog_popup.
    g_script.run = nullptr;
    g_script.dialog = nullptr;
    return run;
}

}  // namespace

AnsweredDialog run_answered_open_dialog(const std::filesystem::path& start_dir) {
    return run_open_dialog(start_dir, answer);
}

AnsweredDialog run_location_typed_open_dialog() {
    return run_open_dialog(std::nullopt, type_location);
}

namespace {

// Guarded by m, which chooser_watch and set_chooser_rows also take; rows is how many rows the list
// needs before first_row is recorded.
struct Watch {
    std::mutex m;
    int rows = 1;
    ChooserWatch seen;
};
Watch g_watch;

// Weak-reference callbacks, run when a watched chooser or list model is finalized.
void chooser_finalized(gpointer, GObject*) {
    const std::lock_guard lock(g_watch.m);
    ++g_watch.seen.finalized;
}

void model_finalized(gpointer, GObject*) {
    const std::lock_guard lock(g_watch.m);
    ++g_watch.seen.models_finalized;
}

// Marks an object as noted, once: false when it was already.
bool note_once(gpointer object) {
    if (g_object_get_data(G_OBJECT(object), "tazu-test-watched")) return false;
    g_object_set_data(G_OBJECT(object), "tazu-test-watched", GINT_TO_POINTER(1));
    return true;
}

// Walks depth first through all children, internal ones included, keeping the first mapped tree
// view and skipping the rest once one is found.
void find_tree_view(GtkWidget* w, gpointer found) {
    auto* list = static_cast<GtkTreeView**>(found);
    if (*list) return;
    if (GTK_IS_TREE_VIEW(w) && gtk_widget_get_mapped(w))
        *list = GTK_TREE_VIEW(w);
    else if (GTK_IS_CONTAINER(w))
        gtk_container_forall(GTK_CONTAINER(w), find_tree_view, found);
}

// Never removes itself, so later choosers are watched too; a newly seen chooser resets first_row
// so that each dialog records its own.
gboolean watch_tick(gpointer) {
    GtkWidget* dialog = mapped_chooser();
    if (!dialog) return G_SOURCE_CONTINUE;
    if (note_once(dialog)) {
        g_object_weak_ref(G_OBJECT(dialog), chooser_finalized, nullptr);
        const std::lock_guard lock(g_watch.m);
        ++g_watch.seen.shown;
        g_watch.seen.first_row.reset();
    }
    GtkTreeView* list = nullptr;
    find_tree_view(dialog, &list);
    GtkTreeModel* model = list ? gtk_tree_view_get_model(list) : nullptr;
    if (!model) return G_SOURCE_CONTINUE;
    if (note_once(model)) {
        g_object_weak_ref(G_OBJECT(model), model_finalized, nullptr);
        const std::lock_guard lock(g_watch.m);
        ++g_watch.seen.models;
    }
    const int rows = gtk_tree_model_iter_n_children(model, nullptr);
    const std::lock_guard lock(g_watch.m);
    // The first row is recorded once per chooser, and only when the list has at least rows
    // entries.
    if (rows < g_watch.rows || g_watch.seen.first_row) return G_SOURCE_CONTINUE;
    GtkTreePath* first = gtk_tree_path_new_first();
    GdkRectangle cell{};
    gtk_tree_view_get_cell_area(list, first, gtk_tree_view_get_column(list, 0), &cell);
    gtk_tree_path_free(first);
    // A row that is not laid out yet has no area, so the next tick tries again.
    if (cell.width <= 0 || cell.height <= 0) return G_SOURCE_CONTINUE;
    // On the name, near the row's start.
    int x = 0, y = 0;
    // The point sits on the name, at most 40 pixels into the cell: a cell at (0, 0), 300 wide and
    // 24 high, gives (40, 12) in the list, which is then turned into screen coordinates.
    gdk_window_get_root_coords(gtk_tree_view_get_bin_window(list), cell.x + std::min(cell.width / 2, 40),
                               cell.y + cell.height / 2, &x, &y);
    g_watch.seen.first_row = std::pair{x, y};
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Starts the 20 ms poll, which never stops for the rest of the process.
void watch_choosers() { g_timeout_add(20, watch_tick, nullptr); }

// Returns a copy taken under the lock.
ChooserWatch chooser_watch() {
    const std::lock_guard lock(g_watch.m);
    return g_watch.seen;
}

void set_chooser_rows(int rows) {
    const std::lock_guard lock(g_watch.m);
    g_watch.rows = rows;
}

// From here on, critical messages in any domain abort the process.
void make_criticals_fatal() {
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
}

// Destroys the popup left by the answered dialog, if there is one.
void release_dialog_popup() {
    if (g_script.popup) gtk_widget_destroy(g_script.popup);
    g_script.popup = nullptr;
}

}  // namespace tazu::test
