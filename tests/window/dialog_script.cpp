// The scripted GTK dialog of the window tests.
#include "dialog_script.hpp"

#include <cstdio>

// Ours first: the X headers' macros (None, Bool) must not reach them.
#include "main/file_dialogs.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace tazu::test {

namespace {

struct Script {
    AnsweredDialog* run = nullptr;
    GtkWidget* popup = nullptr;
};
Script g_script;

void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (g_script.run && (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR))) {
        ++g_script.run->criticals;
        std::fprintf(stderr, "%s: %s\n", domain ? domain : "", message);
    }
}

gboolean answer(gpointer) {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
            dialog = GTK_WIDGET(l->data);
    g_list_free(windows);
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

}  // namespace

AnsweredDialog run_answered_open_dialog(const std::filesystem::path& start_dir) {
    AnsweredDialog run;
    g_script.run = &run;
    const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR);
    const guint handlers[3] = {g_log_set_handler("Gtk", levels, count_criticals, nullptr),
                               g_log_set_handler("Gdk", levels, count_criticals, nullptr),
                               g_log_set_handler("GLib-GObject", levels, count_criticals, nullptr)};
    g_timeout_add(20, answer, nullptr);
    run.chosen = runner::open_file_dialog(FileFilter{"Images", {"png"}}, start_dir);
    g_log_remove_handler("Gtk", handlers[0]);
    g_log_remove_handler("Gdk", handlers[1]);
    g_log_remove_handler("GLib-GObject", handlers[2]);
    g_script.run = nullptr;
    return run;
}

void release_dialog_popup() {
    if (g_script.popup) gtk_widget_destroy(g_script.popup);
    g_script.popup = nullptr;
}

}  // namespace tazu::test
