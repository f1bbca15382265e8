// The runner's Xlib calls: the X error handler and window ownership.
#include "main/x11.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tazu::runner::x11 {

namespace {

Display* g_display = nullptr;              // GLFW's connection
XErrorHandler g_xlib_default = nullptr;    // Xlib's own handler
XErrorHandler g_forward = nullptr;         // another library's handler, for its own connections
std::atomic<bool> g_error{false};
thread_local int g_depth = 0;              // handlers that chain to each other end here

int on_x_error(Display* display, XErrorEvent* event) {
    if (display == g_display) {
        g_error.store(true);
        return 0;
    }
    if (g_depth > 0) return 0;
    ++g_depth;
    XErrorHandler next = g_forward ? g_forward : g_xlib_default;
    const int r = next ? next(display, event) : 0;
    --g_depth;
    return r;
}

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// The window's property as `type` items of 32 bits, at most `most` of them; empty when it has
// none of that type (or the window is gone, which the connection's handler takes).
std::vector<unsigned long> read_property(Display* d, Window w, Atom property, Atom type, long most) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(d, w, property, 0, most, False, type, &actual, &format, &count, &after, &data) ==
            Success &&
        data && actual == type && format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* v = reinterpret_cast<const unsigned long*>(data);
        items.assign(v, v + count);
    }
    if (data) XFree(data);
    return items;
}

// The published frame, if the window has one.
bool read_frame_extents(Display* d, Window w, FrameExtents& out) {
    const std::vector<unsigned long> v = read_property(d, w, atom(d, "_NET_FRAME_EXTENTS"), XA_CARDINAL, 4);
    if (v.size() != 4) return false;
    const auto side = [](unsigned long px) { return static_cast<int>(std::clamp(static_cast<long>(px), 0L, 10000L)); };
    out = FrameExtents{side(v[0]), side(v[2]), side(v[1]), side(v[3])};
    return true;
}

// Whether the running window manager answers _NET_REQUEST_FRAME_EXTENTS (_NET_SUPPORTED on the root).
bool wm_answers_frame_requests(Display* d) {
    const std::vector<unsigned long> atoms =
        read_property(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTED"), XA_ATOM, 4096);
    return std::find(atoms.begin(), atoms.end(), atom(d, "_NET_REQUEST_FRAME_EXTENTS")) != atoms.end();
}

struct ExtentsChange {
    Window window;
    Atom property;
};

Bool is_extents_change(Display*, XEvent* e, XPointer arg) {
    const auto* want = reinterpret_cast<const ExtentsChange*>(arg);
    return e->type == PropertyNotify && e->xproperty.window == want->window && e->xproperty.atom == want->property;
}

// How long a window the root names as the window manager's is given to name itself.
constexpr auto WM_MARK_WAIT = std::chrono::seconds(1);

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// The window a window-manager mark on `on` names, or 0.
Window named(Display* d, Window on, Atom mark) {
    const std::vector<unsigned long> v = read_property(d, on, mark, XA_WINDOW, 1);
    return v.empty() ? 0 : static_cast<Window>(v[0]);
}

bool exists(Display* d, Window w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, w, &attrs) != 0;
}

// Makes the root's mark one GLFW can start with; returns the window of a mark it hid, to be put back.
// Errors (a window that is gone) are ignored: GLFW is not running yet, and this connection is ours.
Window mark_fit_for_start(Display* d, Atom mark) {
    const Window root = DefaultRootWindow(d);
    const XErrorHandler before = XSetErrorHandler(ignore_errors);
    Window hidden = 0;
    for (const auto end = std::chrono::steady_clock::now() + WM_MARK_WAIT;;) {
        const Window check = named(d, root, mark);
        if (!check || named(d, check, mark) == check) break;  // none, or a live window manager's
        if (!exists(d, check)) {
            // Its window manager ended without cleaning up; one that starts sets it again.
            XDeleteProperty(d, root, mark);
            break;
        }
        // A window manager that is starting may mark the root before its own window.
        if (std::chrono::steady_clock::now() >= end) {
            XDeleteProperty(d, root, mark);
            hidden = check;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XSync(d, False);
    XSetErrorHandler(before);
    return hidden;
}

// The hidden mark goes back, unless the root has one again or its window is gone.
void put_back_mark(Display* d, Atom mark, Window check) {
    const Window root = DefaultRootWindow(d);
    const XErrorHandler before = XSetErrorHandler(ignore_errors);
    if (!named(d, root, mark) && exists(d, check)) {
        const unsigned long value = check;
        XChangeProperty(d, root, mark, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value),
                        1);
    }
    XSync(d, False);
    XSetErrorHandler(before);
}

}  // namespace

bool init_glfw() {
    Display* d = XOpenDisplay(nullptr);
    const Atom mark = d ? XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True) : None;
    const Window hidden = mark != None ? mark_fit_for_start(d, mark) : 0;
    const bool ok = glfwInit() == GLFW_TRUE;
    if (hidden) put_back_mark(d, mark, hidden);
    if (d) XCloseDisplay(d);
    return ok;
}

void install_error_handler() {
    Display* d = glfwGetX11Display();
    if (!d) return;
    g_display = d;
    if (!g_xlib_default) {
        // Setting none installs Xlib's default; setting ours again hands back its address.
        const XErrorHandler before = XSetErrorHandler(nullptr);
        g_xlib_default = XSetErrorHandler(before);
    }
    const XErrorHandler previous = XSetErrorHandler(on_x_error);
    if (previous && previous != on_x_error && previous != g_xlib_default) g_forward = previous;
}

bool take_error() { return g_error.exchange(false); }

bool window_exists(GLFWwindow* window) {
    Display* d = glfwGetX11Display();
    if (!d || !window) return true;
    install_error_handler();
    return exists(d, glfwGetX11Window(window));
}

FrameExtents frame_extents(GLFWwindow* window) {
    FrameExtents out;
    Display* d = glfwGetX11Display();
    if (!d || !window) return out;
    install_error_handler();
    read_frame_extents(d, glfwGetX11Window(window), out);
    return out;
}

FrameExtents request_frame_extents(GLFWwindow* window, double limit_seconds) {
    FrameExtents out;
    Display* d = glfwGetX11Display();
    if (!d || !window) return out;
    install_error_handler();
    const Window w = glfwGetX11Window(window);
    if (read_frame_extents(d, w, out) || !wm_answers_frame_requests(d)) return out;
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = w;
    request.xclient.format = 32;
    request.xclient.message_type = atom(d, "_NET_REQUEST_FRAME_EXTENTS");
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureNotifyMask | SubstructureRedirectMask, &request);
    XFlush(d);
    // The answer is a change of the property; every other event stays queued for GLFW. The
    // deadline is the clock's, so a stream of other events cannot stretch the wait.
    ExtentsChange change{w, atom(d, "_NET_FRAME_EXTENTS")};
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_seconds);
    XEvent e;
    while (!XCheckIfEvent(d, &e, is_extents_change, reinterpret_cast<XPointer>(&change))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return out;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    read_frame_extents(d, w, out);
    return out;
}

void set_transient_for(GLFWwindow* window, GLFWwindow* owner) {
    Display* d = glfwGetX11Display();
    if (!d || !window || !owner) return;
    XSetTransientForHint(d, glfwGetX11Window(window), glfwGetX11Window(owner));
}

unsigned long window_id(GLFWwindow* window) {
    if (!glfwGetX11Display() || !window) return 0;
    return glfwGetX11Window(window);
}

}  // namespace tazu::runner::x11
