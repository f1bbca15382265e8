// Native open and save dialogs through GTK 3, started once on first use.
#include "main/file_dialogs.hpp"

// Ours first: the X headers' macros (None, Bool) must not reach them.
#include "main/runner.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cctype>
#include <cstdio>
#include <system_error>

namespace tazu::runner {

namespace {

bool gtk_ready() {
    static const bool ready = [] {
        // The dialogs carry the program's window class, as its own windows do, so the window
        // manager and the taskbar take them as the program's. (GTK sets a class of its own, the
        // name capitalized, while it starts.)
        g_set_prgname(WINDOW_INSTANCE);
        const bool ok = gtk_init_check(nullptr, nullptr);
        gdk_set_program_class(WINDOW_CLASS);
        if (!ok) std::fprintf(stderr, "File dialogs unavailable: GTK could not open the display.\n");
        return ok;
    }();
    return ready;
}

// Lets GTK finish what the dialog left: the X server has taken every request sent so far
// (unmapping, destroying), and GTK has handled the events that came back while the objects
// they are for still exist. GTK is not run between dialogs, so nothing may wait for later.
void settle_gtk() {
    GdkDisplay* display = gdk_display_get_default();
    // Bounded: a source that is always ready must not keep the frame loop waiting.
    for (int round = 0; round < 3; ++round) {
        if (display) gdk_display_sync(display);
        int n = 0;
        while (n < 1000 && gtk_events_pending()) {
            gtk_main_iteration_do(FALSE);
            ++n;
        }
        if (n == 0) break;
    }
}

// Whether the window is the chooser or one of the popups and menus it opened (transient for it,
// or for one of those).
bool belongs_to(GtkWindow* window, GtkWindow* chooser) {
    // Bounded: a cycle of transient parents must not hang the frame.
    for (int depth = 0; window && depth < 32; ++depth, window = gtk_window_get_transient_for(window))
        if (window == chooser) return true;
    return false;
}

// Whatever window of the dialog is still on screen (a list or completion popup it opened, or the
// dialog itself when its loop was left before it hid) is hidden now: GTK is not run again until
// the next dialog, and a mapped window would sit there dead until then. GTK's other windows stay
// as they are: the window its drags grab, say, is kept mapped from one drag to the next, and a
// drag without it would fail.
void hide_own_windows(GtkWidget* chooser) {
    if (!chooser) return;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (GtkWidget* w = GTK_WIDGET(l->data);
            (gtk_widget_get_mapped(w) || gtk_widget_get_visible(w)) && belongs_to(GTK_WINDOW(w), GTK_WINDOW(chooser)))
            gtk_widget_hide(w);
    g_list_free(windows);
}

// Ctrl+L on the recent files moves the focus to the chooser's location entry, which lies in a bar
// that opens, and so is realized, only at the window's next layout. Keys already queued behind it
// (the Ctrl release, letters typed fast) would go to an unrealized widget, which GTK refuses with
// a critical, losing the key: the window's focus is realized before it takes a key.
gboolean realize_focus_for_key(GtkWidget* window, GdkEvent*, gpointer) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (focus && gtk_widget_get_visible(focus) && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
    return FALSE;
}

// Once the chooser's own X window exists, and before it is shown, it is made the owner's tool
// window (WM_TRANSIENT_FOR).
void own_when_realized(GtkWidget* window, gpointer owner) {
    gdk_window_set_transient_for(gtk_widget_get_window(window), GDK_WINDOW(owner));
}

// Without a window manager nobody hands the keyboard to a window that shows: the dialog takes it
// once it is on screen, and gives it back to the window that opened it when it ends. (With one,
// the manager does both.) No raise: the owner would go above the program's other windows.
void focus_without_manager(GdkWindow* window) {
    if (!window) return;
    GdkScreen* screen = gdk_window_get_screen(window);
    if (!GDK_IS_X11_SCREEN(screen) ||
        gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW")))
        return;
    GdkDisplay* display = gdk_window_get_display(window);
    // The owner may be gone already (another client destroyed it): the error is dropped.
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
    gdk_x11_display_error_trap_pop_ignored(display);
    // Sent now: GTK does not run again until the next dialog.
    gdk_display_flush(display);
}

gboolean focus_when_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    focus_without_manager(gtk_widget_get_window(window));
    return FALSE;
}

// The native dialog shows a chooser window of its own unless a portal answers; it is made with the
// dialog, so it is the one chooser window among the toplevels that was not there before. Its keys
// find their focus realized, it takes the keyboard, and it belongs to the owner's window (when
// there is one). Returns it; none when a portal answers.
GtkWidget* prepare_chooser_window(GList* toplevels_before, GdkWindow* owner) {
    GtkWidget* chooser = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l; l = l->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && !g_list_find(toplevels_before, l->data)) {
            chooser = GTK_WIDGET(l->data);
            g_signal_connect(chooser, "key-press-event", G_CALLBACK(realize_focus_for_key), nullptr);
            g_signal_connect(chooser, "key-release-event", G_CALLBACK(realize_focus_for_key), nullptr);
            g_signal_connect(chooser, "map-event", G_CALLBACK(focus_when_mapped), nullptr);
            if (owner) g_signal_connect_after(chooser, "realize", G_CALLBACK(own_when_realized), owner);
        }
    g_list_free(windows);
    return chooser;
}

// The owner, a window of another connection (GLFW's), as GTK's display knows it; none when
// there is no owner, the display is not X11's, or the window is gone already.
GdkWindow* foreign_owner(unsigned long owner) {
    GdkDisplay* display = gdk_display_get_default();
    if (!owner || !display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return gdk_x11_window_foreign_new_for_display(display, owner);
}

// Hides the dialog with the windows it opened, which also ends its loop (and the loop of a
// question it asks, such as whether to replace a file) when it is still running.
void end_dialog(GtkFileChooserNative* dialog, GtkWidget* chooser) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    hide_own_windows(chooser);
}

// Ends a dialog however its loop was left: hidden first, its events handled while it is still
// realized, then destroyed and released.
void finish_dialog(GtkFileChooserNative* dialog, GtkWidget* chooser) {
    end_dialog(dialog, chooser);
    settle_gtk();
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    settle_gtk();
}

// Ends the dialog, as cancelled, when another client destroys the window that opened it or the
// main window: nobody is left to answer it, and the program waits for its answer. GTK's
// connection is told of their destruction (StructureNotify, which another connection's selection
// does not give it) while the dialog is up; nothing is polled.
class OwnersWatch {
public:
    OwnersWatch(GtkFileChooserNative* dialog, GtkWidget* chooser, unsigned long owner, unsigned long main)
        : dialog_(dialog), chooser_(chooser) {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return;
        display_ = display;
        Display* x = GDK_DISPLAY_XDISPLAY(display);
        for (const unsigned long id : {owner, main}) {
            if (!id || (count_ > 0 && windows_[0].id == id)) continue;
            Watched& w = windows_[count_++];
            w.id = id;
            gdk_x11_display_error_trap_push(display);
            XWindowAttributes attrs;
            const bool there = XGetWindowAttributes(x, id, &attrs) != 0;
            if (there) {
                w.mask_before = attrs.your_event_mask;
                XSelectInput(x, id, w.mask_before | StructureNotifyMask);
            }
            // Checked after the selection: a window destroyed before it would never be reported.
            if (gdk_x11_display_error_trap_pop(display) != 0 || !there) gone_ = true;
        }
        if (count_ > 0) gdk_window_add_filter(nullptr, on_event, this);
    }
    ~OwnersWatch() {
        if (ending_) g_source_remove(ending_);
        if (count_ == 0) return;
        gdk_window_remove_filter(nullptr, on_event, this);
        // GTK's connection takes no more of their events than before, between dialogs least of all,
        // when nobody reads them. A window that is gone refuses: dropped.
        gdk_x11_display_error_trap_push(display_);
        for (int i = 0; i < count_; ++i)
            XSelectInput(GDK_DISPLAY_XDISPLAY(display_), windows_[i].id, windows_[i].mask_before);
        gdk_x11_display_error_trap_pop_ignored(display_);
    }
    OwnersWatch(const OwnersWatch&) = delete;
    OwnersWatch& operator=(const OwnersWatch&) = delete;

    // One of the windows is gone (it may have been before the dialog showed).
    bool gone() const { return gone_; }

private:
    struct Watched {
        unsigned long id = 0;
        long mask_before = 0;
    };

    static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
        auto* self = static_cast<OwnersWatch*>(data);
        const XEvent* e = static_cast<const XEvent*>(xevent);
        if (e->type == DestroyNotify && !self->ending_)
            for (int i = 0; i < self->count_; ++i)
                if (self->windows_[i].id == e->xdestroywindow.window) {
                    self->gone_ = true;
                    // Once GDK has taken the event, not in the middle of it.
                    self->ending_ = g_idle_add_full(G_PRIORITY_HIGH, end_now, self, nullptr);
                }
        return GDK_FILTER_CONTINUE;
    }
    static gboolean end_now(gpointer data) {
        auto* self = static_cast<OwnersWatch*>(data);
        self->ending_ = 0;
        end_dialog(self->dialog_, self->chooser_);
        return G_SOURCE_REMOVE;
    }

    GtkFileChooserNative* dialog_;
    GtkWidget* chooser_;
    GdkDisplay* display_ = nullptr;
    Watched windows_[2];
    int count_ = 0;
    bool gone_ = false;
    guint ending_ = 0;
};

std::optional<std::filesystem::path> run_dialog(GtkFileChooserAction action, const char* title,
                                                const char* accept, const FileFilter& filter,
                                                const std::optional<std::filesystem::path>& start_dir,
                                                const std::string* suggested_name, unsigned long owner,
                                                unsigned long main_window) {
    if (!gtk_ready()) return std::nullopt;
    GdkWindow* owner_window = foreign_owner(owner);
    GList* toplevels_before = gtk_window_list_toplevels();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, nullptr, action, accept, "_Cancel");
    GtkWidget* chooser_window = prepare_chooser_window(toplevels_before, owner_window);
    g_list_free(toplevels_before);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!filter.extensions.empty()) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const std::string& ext : filter.extensions)
            gtk_file_filter_add_pattern(f, case_insensitive_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the filter's floating reference
    }
    std::error_code ec;
    if (start_dir && std::filesystem::is_directory(*start_dir, ec))
        gtk_file_chooser_set_current_folder(chooser, start_dir->c_str());
    if (suggested_name) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!suggested_name->empty()) gtk_file_chooser_set_current_name(chooser, suggested_name->c_str());
    }
    std::optional<std::filesystem::path> chosen;
    {
        const OwnersWatch owners(dialog, chooser_window, owner, main_window);
        // Not shown at all for a window that is gone already.
        if (!owners.gone() && gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT &&
            !owners.gone()) {
            if (char* name = gtk_file_chooser_get_filename(chooser)) {
                chosen = std::filesystem::path(name);
                g_free(name);
            }
        }
    }
    finish_dialog(dialog, chooser_window);
    focus_without_manager(owner_window);
    // Only a wrapper: the owner's window itself is left as it is.
    if (owner_window) g_object_unref(owner_window);
    return chosen;
}

}  // namespace

std::string case_insensitive_pattern(const std::string& extension) {
    std::string p = "*.";
    for (char c : extension) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            p += '[';
            p += static_cast<char>(std::tolower(u));
            p += static_cast<char>(std::toupper(u));
            p += ']';
        } else if (c == '[' || c == ']' || c == '*' || c == '?') {
            p += '[';
            p += c;
            p += ']';
        } else {
            p += c;
        }
    }
    return p;
}

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      unsigned long owner, unsigned long main_window) {
    return run_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, "Open", "_Open", filter, start_dir, nullptr, owner, main_window);
}

std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      const std::string& suggested_name, unsigned long owner,
                                                      unsigned long main_window) {
    return run_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", "_Save", filter, start_dir, &suggested_name, owner,
                      main_window);
}

}  // namespace tazu::runner
