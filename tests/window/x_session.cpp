// Xvfb, child processes and the X11 client calls of the window tests.
#include "x_session.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tazu::test {

namespace {

// Casts back the untyped connection pointer that XClient keeps in display_, so that the Xlib types
// stay out of the shared header.
Display* dpy(void* p) { return static_cast<Display*>(p); }

// Installed by every XClient. Xlib's default handler ends the process on any protocol error. With
// this handler, a query about a window that has just vanished (a BadWindow error, for example)
// instead fails in the call's own return value, and the tests check that value.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// A client message of the named type about `window`, in 32-bit values; the values are 0.
XEvent client_message(Display* d, Window window, const char* type) {
    // Zeroing the whole event leaves every data slot at 0, so callers fill in only the slots the
    // message needs.
    XEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, type, False);
    ev.xclient.format = 32;
    return ev;
}

// The modifier pressed and held until a frame has taken it, then the key pressed, the key
// released and the modifier released at once, faster than a frame. False (the modifier let go)
// when no frame came.
bool chord_released_at_once(Display* d, KeySym modifier, const char* key, const FrameWait& seen,
                            bool modifier_first = false) {
    // Keysyms are mapped to the server's keycodes. The key is looked up by its keysym name, such
    // as "h" or "Return".
    const KeyCode m = XKeysymToKeycode(d, modifier);
    const KeyCode k = XKeysymToKeycode(d, XStringToKeysym(key));
    // Sending only the modifier press and syncing lets the program see Ctrl or Alt held on its own
    // for at least one frame before the key arrives.
    XTestFakeKeyEvent(d, m, True, 0);
    XSync(d, False);
    // If no frame shows the modifier, it is released again, so that no key stays held down on the
    // server for the tests that come after.
    if (!seen()) {
        XTestFakeKeyEvent(d, m, False, 0);
        XSync(d, False);
        return false;
    }
    // The three events that follow go out with no sync or sleep between them, so they reach the
    // program together within one frame. The release order is what modifier_first picks: the
    // modifier is released before or after the key.
    XTestFakeKeyEvent(d, k, True, 0);
    if (modifier_first) XTestFakeKeyEvent(d, m, False, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    if (!modifier_first) XTestFakeKeyEvent(d, m, False, 0);
    XSync(d, False);
    return true;
}

}  // namespace

// Starts from this process's environment and drops every variable named in changes. It then
// appends each change that has a value, so a nullopt removes the variable. For example,
// {"DISPLAY", nullopt} leaves the child without DISPLAY, while {"DISPLAY", ":5"} replaces it.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> env;
    // environ is a null-terminated array of "NAME=value" strings. The name is everything before
    // the first '='.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (!changes.count(name)) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// A single process-wide mutex. ProgramCopy holds it while copying the executable, and
// spawn_process holds it around posix_spawn. Because of this, no child is started while another
// thread has a copied file open for writing, so a child cannot inherit that write descriptor.
std::mutex& files_written_lock() {
    static std::mutex m;
    return m;
}

// Starts argv[0] as a path, with no PATH search, and gives it exactly the environment env. Its
// stdin is /dev/null, and stdout and stderr go to out and err, which are truncated first. The
// result is -1 when the spawn fails.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& out, const std::filesystem::path& err) {
    // posix_spawn takes non-const, null-terminated arrays. The pointers point into argv and env,
    // so both must outlive the call.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    {
        const std::lock_guard lock(files_written_lock());
        if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Polls every 20 ms without blocking. It returns the exit code for a normal exit, 128 plus the
// signal number for a child ended by a signal (SIGKILL gives 137), and -1 when waitpid fails. When
// the limit runs out first, it returns nullopt.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        // Once waitpid has returned the child, the child is reaped. A later kill_process on the
        // same pid would then hit an unrelated process or none, which is why callers reset their
        // guard's pid when they get a status.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Guards use pid -1 to mean that there is nothing to kill. Without this check, kill(-1) would
// signal every process the caller may signal, and kill(0) would signal its whole process group.
void kill_process(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    // A blocking wait that reaps the killed child, so that no zombie is left behind.
    waitpid(pid, &status, 0);
}

// The pipe's write end is inherited by Xvfb, which -displayfd needs. The read end is marked
// close-on-exec so that only this process holds it. -noreset keeps the server from resetting when
// its last client disconnects between the runs of one test.
XServer::XServer(const std::vector<std::string>& extra_args) {
    int fds[2];
    if (pipe(fds) != 0) {
        failure_ = "pipe failed";
        return;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // The server picks a free display number and writes it to the pipe once it listens.
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     "1920x1080x24", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn_process(argv, environment_with({}), "/dev/null", "/dev/null");
    // The parent closes its own write end. After that, only Xvfb holds it, and the read below sees
    // end-of-file (n == 0) if Xvfb exits without reporting.
    close(fds[1]);
    if (pid_ <= 0) {
        failure_ = "cannot start /usr/bin/Xvfb (package xvfb)";
        close(fds[0]);
        return;
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads in 200 ms polls until a newline arrives, end-of-file is reached, or 30 s pass. For
    // example, reading "12\n" gives the display ":12".
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[32];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
            if (number.find('\n') != std::string::npos) break;
        }
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) {
        failure_ = "Xvfb did not report a display";
        // A server that never reported its display is killed, and pid_ is set to -1, so the
        // destructor finds nothing left to kill.
        kill_process(pid_);
        pid_ = -1;
        return;
    }
    display_ = ":" + number;
}

XServer::~XServer() { kill_process(pid_); }

// --sm-disable stops openbox from connecting to a session manager. The constructor returns only
// once the window manager is ready, or has failed; failure_ holds the reason.
WindowManager::WindowManager(const std::string& display) {
    pid_ = spawn_process({"/usr/bin/openbox", "--sm-disable"}, environment_with({{"DISPLAY", display}}), "/dev/null",
                         "/dev/null");
    if (pid_ <= 0) {
        failure_ = "cannot start /usr/bin/openbox (package openbox)";
        return;
    }
    // Ready once it names itself on the root window.
    Display* d = XOpenDisplay(display.c_str());
    if (!d) {
        failure_ = "cannot connect to " + display;
        return;
    }
    // The window manager counts as ready when the root window holds _NET_SUPPORTING_WM_CHECK with
    // exactly one window in it. The property is polled every 50 ms, for up to 30 s.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !ready_ && std::chrono::steady_clock::now() < end;) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            n == 1)
            ready_ = true;
        if (data) XFree(data);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    XCloseDisplay(d);
    if (!ready_) failure_ = "openbox did not claim the screen";
}

WindowManager::~WindowManager() { kill_process(pid_); }

// The error handler is set for the whole process, not just this connection. display_ stays null
// when the connection fails, and every method then returns an empty result.
XClient::XClient(const std::string& display) {
    XSetErrorHandler(ignore_x_errors);
    display_ = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
    if (display_) XCloseDisplay(dpy(display_));
}

namespace {

// The window's place and size on the screen, and whether it is viewable; false when it is gone.
bool place(Display* d, TopWindow& w) {
    // XGetWindowAttributes returns 0 for a window that is gone. XTranslateCoordinates gives the
    // position of the window's origin relative to the root, which is the screen position even when
    // the window sits inside a frame.
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w.id, &attrs)) return false;
    Window child = 0;
    XTranslateCoordinates(d, w.id, DefaultRootWindow(d), 0, 0, &w.x, &w.y, &child);
    w.width = attrs.width;
    w.height = attrs.height;
    w.viewable = attrs.map_state == IsViewable;
    return true;
}

}  // namespace

// Lists the root's direct children, bottom of the stack first, and skips those without a name.
// Under a window manager, these children are frames, which is why the tests use managed_windows
// there instead.
std::vector<TopWindow> XClient::top_windows() {
    std::vector<TopWindow> out;
    if (!display_) return out;
    Display* d = dpy(display_);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(d, children[i], &name) || !name) continue;
        TopWindow w;
        w.id = children[i];
        w.title = name;
        XFree(name);
        // If the window vanished after XQueryTree, place fails and the entry keeps the position
        // and size it started with.
        place(d, w);
        out.push_back(std::move(w));
    }
    if (children) XFree(children);
    return out;
}

// Hidden windows are skipped. When several visible windows share a title, the lowest in the stack
// is returned.
std::optional<TopWindow> XClient::find_window(const std::string& title) {
    for (TopWindow& w : top_windows())
        if (w.viewable && w.title == title) return w;
    return std::nullopt;
}

// Polls every 50 ms and returns the window's id, or 0 once the limit has passed.
unsigned long XClient::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    if (!display_) return 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto w = find_window(title)) return w->id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

bool XClient::wait_for_no_window(const std::string& title, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!find_window(title)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A last check after the deadline, so that a window that closed during the final sleep still
    // counts as gone.
    return !find_window(title);
}

// Copies the window's own contents as they are on the server. Without a compositor, parts covered
// by other windows read as black. The result is an empty image when the window is gone or cannot
// be read.
RgbaImage XClient::grab(unsigned long window) {
    RgbaImage img;
    if (!display_ || !window) return img;
    Display* d = dpy(display_);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window, &attrs)) return img;
    XImage* x = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                          AllPlanes, ZPixmap);
    if (!x) return img;
    img.width = static_cast<std::size_t>(attrs.width);
    img.height = static_cast<std::size_t>(attrs.height);
    img.pixels.resize(img.width * img.height * 4);
    // Turns one colour field of a pixel into 0 to 255, using the mask the server gives. For
    // example, a mask of 0xff0000 shifts by 16, and the value is scaled by 255/255. A 5-bit mask
    // of 0x1f maps 31 to 255.
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
        if (!mask) return 0;
        int shift = 0;
        while (!((mask >> shift) & 1)) ++shift;
        const unsigned long v = (pixel & mask) >> shift, max = mask >> shift;
        return static_cast<uint8_t>(v * 255 / max);
    };
    for (std::size_t y = 0; y < img.height; ++y)
        for (std::size_t x0 = 0; x0 < img.width; ++x0) {
            const unsigned long p = XGetPixel(x, static_cast<int>(x0), static_cast<int>(y));
            uint8_t* o = &img.pixels[(y * img.width + x0) * 4];
            o[0] = channel(p, x->red_mask);
            o[1] = channel(p, x->green_mask);
            o[2] = channel(p, x->blue_mask);
            // The server's pixels have no alpha, so every pixel is stored as opaque.
            o[3] = 255;
        }
    XDestroyImage(x);
    return img;
}

RgbaImage XClient::grab_screen() { return display_ ? grab(DefaultRootWindow(dpy(display_))) : RgbaImage{}; }

// Puts the pointer inside the window, at the middle of its width and 10 pixels above its bottom
// edge. It then raises and focuses the window and plays Alt+key. Each event is synced and followed
// by 80 ms, so every frame in between sees each state.
void XClient::alt_key(unsigned long window, const char* key) {
    if (!display_) return;
    Display* d = dpy(display_);
    XWindowAttributes attrs;
    if (XGetWindowAttributes(d, window, &attrs)) {
        int rx = 0, ry = 0;
        Window child = 0;
        XTranslateCoordinates(d, window, DefaultRootWindow(d), attrs.width / 2, attrs.height - 10, &rx, &ry, &child);
        XTestFakeMotionEvent(d, -1, rx, ry, 0);
    }
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
    const KeyCode k = XKeysymToKeycode(d, XStringToKeysym(key));
    auto step = [&](KeyCode code, bool down) {
        XTestFakeKeyEvent(d, code, down, 0);
        XSync(d, False);
        // About as long as a person holds a key.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    };
    step(alt, true);
    step(k, true);
    step(k, false);
    step(alt, false);
}

// Focuses the window first, so the chord reaches the program, then hands over to
// chord_released_at_once with Alt as the modifier.
bool XClient::alt_chord_released_at_once(unsigned long window, const char* key, const FrameWait& seen) {
    if (!display_) return false;
    focus(window);
    return chord_released_at_once(dpy(display_), XK_Alt_L, key, seen);
}

void XClient::type(const std::string& letters) {
    if (!display_) return;
    Display* d = dpy(display_);
    // Each character is looked up as a keysym of the same one-letter name, then pressed and
    // released. A sync comes after every letter.
    for (char c : letters) {
        const KeyCode k = XKeysymToKeycode(d, XStringToKeysym(std::string(1, c).c_str()));
        XTestFakeKeyEvent(d, k, True, 0);
        XTestFakeKeyEvent(d, k, False, 0);
        XSync(d, False);
    }
}

// Release::CtrlFirst lets go of Ctrl before the key. Any other order releases the key first.
bool XClient::ctrl_tap(const char* key, const FrameWait& seen, Release order) {
    return display_ && chord_released_at_once(dpy(display_), XK_Control_L, key, seen, order == Release::CtrlFirst);
}

void XClient::destroy_window(unsigned long window) {
    if (!display_) return;
    XDestroyWindow(dpy(display_), window);
    XSync(dpy(display_), False);
}

// The pointer moves twice, 5 pixels apart, in the same batch as the destroy. The program therefore
// gets motion events right after the window is gone.
void XClient::destroy_window_moving_pointer(unsigned long window, int x, int y) {
    if (!display_) return;
    XDestroyWindow(dpy(display_), window);
    XTestFakeMotionEvent(dpy(display_), -1, x, y, 0);
    XTestFakeMotionEvent(dpy(display_), -1, x + 5, y + 5, 0);
    XSync(dpy(display_), False);
}

bool XClient::exists(unsigned long window) {
    if (!display_) return false;
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy(display_), window, &attrs) != 0;
}

void XClient::move_window(unsigned long window, int x, int y) {
    if (!display_) return;
    XMoveWindow(dpy(display_), window, x, y);
    XSync(dpy(display_), False);
}

void XClient::resize_window(unsigned long window, int width, int height) {
    if (!display_) return;
    XResizeWindow(dpy(display_), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(dpy(display_), False);
}

// nullopt when the window has no normal hints, or when the hints set no minimum size (no PMinSize
// flag).
std::optional<std::pair<int, int>> XClient::min_size(unsigned long window) {
    if (!display_) return std::nullopt;
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(dpy(display_), window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::pair<int, int>{hints.min_width, hints.min_height};
}

// Raises the window and gives it the input focus directly, without going through a window manager.
void XClient::focus(unsigned long window) {
    if (!display_) return;
    Display* d = dpy(display_);
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
}

void XClient::move_pointer(int x, int y) {
    if (!display_) return;
    XTestFakeMotionEvent(dpy(display_), -1, x, y, 0);
    XSync(dpy(display_), False);
}

void XClient::button(bool down, int b) {
    if (!display_) return;
    XTestFakeButtonEvent(dpy(display_), static_cast<unsigned>(b), down, 0);
    XSync(dpy(display_), False);
}

void XClient::sync() {
    if (display_) XSync(dpy(display_), False);
}

// Unlike exists, this also requires the window and all its ancestors to be mapped.
bool XClient::viewable(unsigned long window) {
    if (!display_) return false;
    XWindowAttributes attrs;
    return XGetWindowAttributes(dpy(display_), window, &attrs) && attrs.map_state == IsViewable;
}

// Must be called before the windows are unmapped or destroyed. Only events selected here are
// queued on this connection for changes_until_destroyed to read.
void XClient::watch_unmaps_and_destroys(const std::vector<unsigned long>& windows) {
    if (!display_) return;
    for (unsigned long w : windows) XSelectInput(dpy(display_), w, StructureNotifyMask);
    XSync(dpy(display_), False);
}

// Drains the queued events every 5 ms and records each unmap as false and each destroy as true, in
// the order they came. It returns as soon as the destroy of last arrives, or when the limit runs
// out. For example, watching {a, b} and destroying both gives [a unmapped, a destroyed, b
// destroyed] and stops at b.
std::vector<XClient::WindowChange> XClient::changes_until_destroyed(unsigned long last,
                                                                   std::chrono::milliseconds limit) {
    std::vector<WindowChange> out;
    if (!display_) return out;
    Display* d = dpy(display_);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == UnmapNotify) out.push_back({ev.xunmap.window, false});
            if (ev.type == DestroyNotify) {
                out.push_back({ev.xdestroywindow.window, true});
                if (ev.xdestroywindow.window == last) return out;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return out;
}

namespace {

// A property of format 32 as a list of longs (windows, atoms); empty when absent.
std::vector<unsigned long> long_property(Display* d, Window w, const char* name, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib hands format-32 data back as an array of C longs, so on 64-bit each entry is read as an
    // unsigned long, not as 32 bits. The result is empty if the property is absent, holds another
    // type or format, or the call fails. At most 4096 entries are read.
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &n, &after,
                           &data) == Success &&
        data && format == 32) {
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        out.assign(v, v + n);
    }
    if (data) XFree(data);
    return out;
}

}  // namespace

// Lists the client windows named in the window manager's stacking list, bottom first, each with
// its title and position. Windows without a name are kept with an empty title. Without a window
// manager, the list is empty.
std::vector<TopWindow> XClient::managed_windows() {
    std::vector<TopWindow> out;
    if (!display_) return out;
    Display* d = dpy(display_);
    for (unsigned long id : long_property(d, DefaultRootWindow(d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
        TopWindow w;
        w.id = id;
        char* name = nullptr;
        if (XFetchName(d, id, &name) && name) {
            w.title = name;
            XFree(name);
        }
        place(d, w);
        out.push_back(std::move(w));
    }
    return out;
}

// The position in that stacking list, so a larger index means higher on screen. A window that is
// not listed gives -1, which is why the tests compare indexes with EXPECT_GT.
int XClient::stacking_index(unsigned long window) {
    const std::vector<TopWindow> list = managed_windows();
    const auto it = std::find_if(list.begin(), list.end(), [&](const TopWindow& w) { return w.id == window; });
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// Like wait_for_window, but searches the window manager's client list, where the program's own
// windows appear instead of their frames.
unsigned long XClient::wait_for_managed(const std::string& title, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        for (const TopWindow& w : managed_windows())
            if (w.viewable && w.title == title) return w.id;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// Widens the window's place and size by its frame. For example, a window at (100, 120), 700 x 600,
// with extents 1, 1, 20, 1 gives a frame at (99, 100), 702 x 621. Without frame extents, the
// window's own place is returned.
std::optional<TopWindow> XClient::framed(unsigned long window) {
    if (!display_) return std::nullopt;
    Display* d = dpy(display_);
    TopWindow w;
    w.id = window;
    if (!place(d, w)) return std::nullopt;
    // Left, right, top, bottom.
    const auto f = long_property(d, window, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (f.size() == 4) {
        w.x -= static_cast<int>(f[0]);
        w.y -= static_cast<int>(f[2]);
        w.width += static_cast<int>(f[0] + f[1]);
        w.height += static_cast<int>(f[2] + f[3]);
    }
    return w;
}

// The window named on the root by _NET_SUPPORTING_WM_CHECK, or 0 when there is none.
unsigned long XClient::window_manager_mark() {
    if (!display_) return 0;
    Display* d = dpy(display_);
    const auto v = long_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    return v.empty() ? 0 : v[0];
}

// Writes that one window into _NET_SUPPORTING_WM_CHECK on `on`, or on the root when `on` is 0. A
// window manager that names itself carries the same property on its own window, pointing to
// itself.
void XClient::set_window_manager_mark(unsigned long on, unsigned long window) {
    if (!display_) return;
    Display* d = dpy(display_);
    const unsigned long value = window;
    XChangeProperty(d, on ? on : DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(d, False);
}

// A 1 x 1 window that is never mapped, so it is never viewable and never appears in find_window.
unsigned long XClient::create_window() {
    if (!display_) return 0;
    Display* d = dpy(display_);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSync(d, False);
    return w;
}

// The window manager's _NET_ACTIVE_WINDOW. Without a window manager, nobody sets this property,
// and the result is 0.
unsigned long XClient::active_window() {
    if (!display_) return 0;
    Display* d = dpy(display_);
    const auto v = long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0 : v[0];
}

// Polls the server's focus window every 20 ms. Unlike active_window, this works without a window
// manager.
bool XClient::wait_for_input_focus(unsigned long window, std::chrono::milliseconds limit) {
    if (!display_) return false;
    Display* d = dpy(display_);
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == window) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::pair<std::string, std::string> XClient::window_class(unsigned long window) {
    std::pair<std::string, std::string> out;
    if (!display_) return out;
    // Both strings start as null, so the frees below are right whether or not XGetClassHint filled
    // them in.
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(dpy(display_), window, &hint)) {
        if (hint.res_name) out.first = hint.res_name;
        if (hint.res_class) out.second = hint.res_class;
    }
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

// 0 when the window has no WM_TRANSIENT_FOR hint, or when there is no connection.
unsigned long XClient::transient_for(unsigned long window) {
    Window owner = 0;
    if (!display_ || !XGetTransientForHint(dpy(display_), window, &owner)) return 0;
    return owner;
}

// The window owning the named selection, such as "CLIPBOARD", or 0 (None) when no one owns it.
unsigned long XClient::selection_owner(const char* selection) {
    if (!display_) return 0;
    Display* d = dpy(display_);
    return XGetSelectionOwner(d, XInternAtom(d, selection, False));
}

// Returns true once the window manager has answered with frame extents on the probe window. It
// returns false on timeout or when no window manager is running. The probe is destroyed either
// way.
bool XClient::sync_window_manager(std::chrono::milliseconds limit) {
    if (!display_) return false;
    Display* d = dpy(display_);
    // A window it does not manage asks for the frame it would get; the answer comes in order.
    const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XEvent ev = client_message(d, probe, "_NET_REQUEST_FRAME_EXTENTS");
    // Client messages meant for the window manager go to the root with the substructure masks, the
    // way EWMH requests are sent.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XSync(d, False);
    bool answered = false;
    for (auto end = std::chrono::steady_clock::now() + limit; !answered && std::chrono::steady_clock::now() < end;) {
        answered = long_property(d, probe, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    return answered;
}

namespace {

// The pointer moved to a point of the window, in its own coordinates.
void move_pointer_into(Display* d, Window window, int x, int y) {
    // The point is given in the window's own coordinates and is turned into a screen position,
    // since XTest moves the pointer in screen coordinates.
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d, window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, 0);
    XSync(d, False);
}

}  // namespace

void XClient::click(unsigned long window, int x, int y, bool ctrl) {
    if (!display_) return;
    Display* d = dpy(display_);
    move_pointer_into(d, window, x, y);
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L);
    // When ctrl is set, Ctrl is held down around the button's press and release and let go right
    // after.
    if (ctrl) XTestFakeKeyEvent(d, control, True, 0);
    button(true);
    button(false);
    if (ctrl) XTestFakeKeyEvent(d, control, False, 0);
    XSync(d, False);
}

void XClient::key(const char* name, bool down) {
    if (!display_) return;
    Display* d = dpy(display_);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XStringToKeysym(name)), down, 0);
    XSync(d, False);
}

// Clicks button 1 and, in the same batch, releases a Ctrl that the caller pressed earlier, for
// example with key("Control_L", true). The Ctrl release therefore arrives right after the button
// release.
void XClient::click_releasing_ctrl(unsigned long window, int x, int y) {
    if (!display_) return;
    Display* d = dpy(display_);
    move_pointer_into(d, window, x, y);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Control_L), False, 0);
    XSync(d, False);
}

void XClient::request_close(unsigned long window) {
    if (!display_) return;
    Display* d = dpy(display_);
    // The standard close request. It is sent straight to the window with an empty event mask,
    // which delivers it to the client that created the window, as a window manager's close button
    // would.
    XEvent ev = client_message(d, window, "WM_PROTOCOLS");
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &ev);
    XSync(d, False);
}

namespace {

template <class F>
double share_where(const RgbaImage& img, Rect r, F&& pred) {
    // The rectangle is clipped to the image before counting. An empty or fully outside rectangle
    // gives 0.0. For example, {-10, 0, 10, 10} on a 100 x 100 image counts over 10 x 10 = 100
    // pixels.
    const int w = static_cast<int>(img.width), h = static_cast<int>(img.height);
    const int x0 = std::max(r.x0, 0), y0 = std::max(r.y0, 0), x1 = std::min(r.x1, w), y1 = std::min(r.y1, h);
    if (x0 >= x1 || y0 >= y1) return 0.0;
    std::size_t hits = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) hits += pred(static_cast<std::size_t>(y) * img.width + static_cast<std::size_t>(x));
    return static_cast<double>(hits) / static_cast<double>((x1 - x0) * (y1 - y0));
}

}  // namespace

double share_near(const RgbaImage& img, Rect r, uint8_t red, uint8_t green, uint8_t blue, int tolerance) {
    return share_where(img, r, [&](std::size_t i) {
        const uint8_t* p = &img.pixels[i * 4];
        // Each colour channel must be within tolerance of its target, and alpha is ignored. For
        // example, (46, 70, 120) matches (41, 74, 122) at tolerance 6.
        return std::abs(p[0] - red) <= tolerance && std::abs(p[1] - green) <= tolerance &&
               std::abs(p[2] - blue) <= tolerance;
    });
}

double share_brighter(const RgbaImage& img, Rect r, int threshold) {
    return share_where(img, r, [&](std::size_t i) {
        const uint8_t* p = &img.pixels[i * 4];
        // A pixel counts when its brightest channel is strictly above the threshold.
        return std::max({p[0], p[1], p[2]}) > threshold;
    });
}

double share_changed(const RgbaImage& a, const RgbaImage& b, Rect r, int tolerance) {
    // Images of different sizes count as wholly changed. This is why the polls above first check
    // the grabbed width, so that an empty or resized grab is not taken as a change.
    if (a.width != b.width || a.height != b.height) return 1.0;
    return share_where(a, r, [&](std::size_t i) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(a.pixels[i * 4 + c] - b.pixels[i * 4 + c]) > tolerance) return true;
        return false;
    });
}

std::filesystem::path save_artefact(const RgbaImage& img, const std::string& name) {
    // Artefacts go under the build directory, so they can be looked at after a failed run.
    const std::filesystem::path dir = std::filesystem::path(TAZU_BINARY_DIR) / "tests" / "window_artifacts";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    EncodedImage enc = encode_image_for_path(path, img);
    // The encoding follows the path. When encoding fails, nothing is written, but the path is
    // still returned.
    if (enc.error.empty()) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(enc.bytes.data()),
                                                                       static_cast<std::streamsize>(enc.bytes.size()));
    return path;
}

double process_cpu_seconds(pid_t pid) {
    // pid 0 or below reads this process's own figures.
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/stat" : "/proc/self/stat";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name may hold blanks: the fields are counted after its closing parenthesis.
    const std::size_t close = text.rfind(')');
    // A file that cannot be read has no ')', so the result is 0.0.
    if (close == std::string::npos) return 0.0;
    // Skips ") ", so the first field read is the state, which is field 3 in /proc/<pid>/stat.
    // utime and stime are fields 14 and 15, in clock ticks. For example, 250 + 50 ticks at 100
    // ticks a second gives 3.0 s.
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) {
            stime = std::stoull(f);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Measures CPU time over 1 s windows. It returns true once one window used at most share times the
// wall time; a share of 0.05 over 1.0 s allows 0.05 s. A process whose stat file cannot be read
// gives 0 both times, so it counts as settled.
bool wait_until_settled(pid_t pid, double share, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const double c0 = process_cpu_seconds(pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (process_cpu_seconds(pid) - c0 <= share * wall) return true;
    }
    return false;
}

std::size_t process_resident_bytes(pid_t pid) {
    const std::string path = pid > 0 ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace tazu::test
