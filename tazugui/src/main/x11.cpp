// The runner's Xlib calls: the X error handler and window ownership.
#include "main/x11.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <atomic>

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

}  // namespace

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
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, glfwGetX11Window(window), &attrs) != 0;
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
