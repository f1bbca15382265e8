// The runner's own Xlib calls, apart from the rest of it: window ownership, and the
// X errors of the window system's own connection, taken without ending the process, so a
// window that another client destroyed can be told from a live one and the run ends cleanly.
// GLFW 3.3 puts Xlib's default handler (which prints and exits) back after some of its own
// calls, so the runner installs this one again before it waits and after it makes windows.
#pragma once

struct GLFWwindow;

namespace tazu::runner::x11 {

// glfwInit. GLFW 3.3 aborts at start-up when the root's _NET_SUPPORTING_WM_CHECK names a window
// that does not name itself: one a window manager left when it ended without cleaning up, or one
// of a window manager that is starting and has marked the root before its own window. So a mark
// whose window is gone is removed first (a window manager that starts sets it again); a window
// that is there is given a moment to name itself, and else its mark is hidden from GLFW's start
// alone and put back after it.
bool init_glfw();
// Installs (again) the handler; errors on other connections go on to the handler that was
// installed before it (GTK's, for the dialogs), else to Xlib's default.
void install_error_handler();
// True when an X error arrived on the window system's connection since the last call.
bool take_error();
// Whether the window still exists on the X server (one round trip); true off X11.
bool window_exists(GLFWwindow* window);
// The window manager's frame around a window, in pixels on each side.
struct FrameExtents {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// The frame as the window manager has published it (_NET_FRAME_EXTENTS): one round trip, never a
// wait for the window manager, and zeros when it published none (no window manager, a window not
// shown yet, or one that is gone).
FrameExtents frame_extents(GLFWwindow* window);
// For a window about to be shown: asks the window manager for its frame when none is published yet
// and waits for the answer up to `limit_seconds` (zeros then), however many other events come.
FrameExtents request_frame_extents(GLFWwindow* window, double limit_seconds);
// Makes `window` a tool window of `owner` (WM_TRANSIENT_FOR): the window manager keeps it
// above its owner. Call before the window is shown; nothing off X11.
void set_transient_for(GLFWwindow* window, GLFWwindow* owner);
// The window's X window id, for another X client (the file dialogs); 0 for none and off X11.
unsigned long window_id(GLFWwindow* window);

}  // namespace tazu::runner::x11
