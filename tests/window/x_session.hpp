// A private X server for the window tests, child processes, and the X11 calls the
// tests make: find a window, grab its pixels, type keys, ask it to close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/raster.hpp"

namespace tazu::test {

// Environment of this process with some variables replaced (value) or removed (none).
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

// Held while a program file is written and while a child is started: a child started by another
// thread meanwhile would keep the file open for writing, so that it could not be run ("text file busy").
std::mutex& files_written_lock();

// Starts argv[0] with the environment; stdout and stderr go to the two files.
pid_t spawn_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::filesystem::path& out, const std::filesystem::path& err);
// The exit status (or 128 + signal), or none when it is still running at the deadline.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit);
void kill_process(pid_t pid);

// An Xvfb of its own (a free display number picked by the server), stopped by the destructor.
class XServer {
public:
    explicit XServer(const std::vector<std::string>& extra_args = {});
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool running() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& failure() const { return failure_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string failure_;
};

// A window manager (openbox) on a server, started by the constructor and stopped by the
// destructor; ready once it has claimed the screen.
class WindowManager {
public:
    explicit WindowManager(const std::string& display);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    bool running() const { return ready_; }
    const std::string& failure() const { return failure_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string failure_;
};

// Returns once the program has run a frame that took every event sent before the call; false
// when none came in time. Each test makes it from what its program reports of its frames.
using FrameWait = std::function<bool()>;

// A top-level window as the server lists it.
struct TopWindow {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0, width = 0, height = 0;  // on the screen
    bool viewable = false;
};

// One client connection to the server.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool connected() const { return display_ != nullptr; }

    // The children of the root window with a title (XQueryTree), in stacking order.
    std::vector<TopWindow> top_windows();
    // The viewable top-level window with this title, if there is one now.
    std::optional<TopWindow> find_window(const std::string& title);
    // A mapped top-level window with this title, waiting up to the limit; 0 when none appeared.
    unsigned long wait_for_window(const std::string& title, std::chrono::milliseconds limit);
    // Waits until no viewable top-level window has this title; false at the limit.
    bool wait_for_no_window(const std::string& title, std::chrono::milliseconds limit);
    // The window's pixels (RGBA, alpha 255); empty on failure.
    RgbaImage grab(unsigned long window);
    // The whole screen's pixels, as the user sees them.
    RgbaImage grab_screen();
    // Alt held while `key` (an X keysym name such as "h") is pressed and released.
    void alt_key(unsigned long window, const char* key);
    // Alt pressed and held until `seen` reports a frame that took it, then `key` down, `key` up
    // and Alt up sent at once, faster than a frame: the frame that sees the key no longer sees
    // Alt held. False when no frame came.
    [[nodiscard]] bool alt_chord_released_at_once(unsigned long window, const char* key, const FrameWait& seen);
    // Types the letters into the window that has the keyboard focus, each pressed and released.
    void type(const std::string& letters);
    // Ctrl held until `seen` reports a frame that took it, then `key` pressed, and `key` and Ctrl
    // released at once: a chord tapped faster than a frame. Ctrl goes up first when asked, as
    // some tools and quick hands release it. False when no frame came.
    enum class Release { KeyFirst, CtrlFirst };
    [[nodiscard]] bool ctrl_tap(const char* key, const FrameWait& seen, Release order = Release::KeyFirst);
    // What the window manager's close button sends.
    void request_close(unsigned long window);
    // What another client's XDestroyWindow does (xdotool windowclose).
    void destroy_window(unsigned long window);
    // The window destroyed, and the pointer moved to a screen position in the same batch, so
    // the program wakes to the pointer's events and the destruction at once.
    void destroy_window_moving_pointer(unsigned long window, int x, int y);
    // Whether the window still exists on the server (mapped or not).
    bool exists(unsigned long window);
    // Moves the window as a window manager would (its top-left corner on the screen).
    void move_window(unsigned long window, int x, int y);
    // Resizes the window as a user dragging its border would.
    void resize_window(unsigned long window, int width, int height);
    // The smallest size the window allows (WM_NORMAL_HINTS); none when it sets no minimum.
    std::optional<std::pair<int, int>> min_size(unsigned long window);
    // Raises the window and gives it the keyboard focus.
    void focus(unsigned long window);
    // The pointer: moved to a screen position, a button pressed or released (XTest).
    void move_pointer(int x, int y);
    void button(bool down, int button = 1);
    // Waits until the server has handled every request sent so far.
    void sync();
    // Whether the window (any window, by its id) exists and is mapped and viewable.
    bool viewable(unsigned long window);
    // From now on, the windows' unmaps and destructions are noted in the order the server makes
    // them (and not missed, however briefly a window stays unmapped before it goes).
    void watch_unmaps_and_destroys(const std::vector<unsigned long>& windows);
    // What was noted since, until `last` is destroyed or the limit passes: each window with
    // whether it was destroyed (else unmapped).
    struct WindowChange {
        unsigned long window = 0;
        bool destroyed = false;
    };
    std::vector<WindowChange> changes_until_destroyed(unsigned long last, std::chrono::milliseconds limit);

    // Under a window manager (its frames hide the clients from the window tree):
    // the client windows it manages, bottom to top (_NET_CLIENT_LIST_STACKING), with titles.
    std::vector<TopWindow> managed_windows();
    // Where the window lies in that order (0 = bottom); -1 when it is not listed.
    int stacking_index(unsigned long window);
    // The managed window with this title, waiting up to the limit; 0 when none appeared.
    unsigned long wait_for_managed(const std::string& title, std::chrono::milliseconds limit);
    // The window with the frame its window manager drew around it (_NET_FRAME_EXTENTS), on the
    // screen; the window alone when it has none. None when the window is gone.
    std::optional<TopWindow> framed(unsigned long window);
    // The window a window manager names as its own on the root (_NET_SUPPORTING_WM_CHECK); 0 when none.
    unsigned long window_manager_mark();
    // Names `window` on `on` (the root when 0) as the window manager's, as a window manager does
    // on the root and on its own window.
    void set_window_manager_mark(unsigned long on, unsigned long window);
    // A window of this client's own, never mapped; it goes with the client's connection.
    unsigned long create_window();
    // The window manager's active window (_NET_ACTIVE_WINDOW); 0 when none.
    unsigned long active_window();
    // Waits until `window` has the keyboard focus; false at the deadline.
    bool wait_for_input_focus(unsigned long window, std::chrono::milliseconds limit);
    // WM_CLASS: instance and class names; empty when the window has none.
    std::pair<std::string, std::string> window_class(unsigned long window);
    // WM_TRANSIENT_FOR: the window it is a tool window or dialog of; 0 when none.
    unsigned long transient_for(unsigned long window);
    // The window that owns the selection (such as "XdndSelection", which a drag holds); 0 when none.
    unsigned long selection_owner(const char* selection);
    // Waits until the window manager has handled every event the server sent it so far (the
    // clicks given, the windows mapped): it answers a request made after them. False at the limit.
    bool sync_window_manager(std::chrono::milliseconds limit);
    // A primary-button click at a point of the window (its own coordinates), with Ctrl held
    // when `ctrl`.
    void click(unsigned long window, int x, int y, bool ctrl = false);
    // A key (an X keysym name such as "Control_L") pressed or released, on its own.
    void key(const char* name, bool down);
    // A click at a point of the window and the release of a Ctrl held since before, sent at
    // once, faster than a frame.
    void click_releasing_ctrl(unsigned long window, int x, int y);

private:
    void* display_ = nullptr;
};

// Pixel checks over a rectangle [x0, x1) x [y0, y1), clipped to the image.
struct Rect {
    int x0, y0, x1, y1;
};
// Share of pixels within `tolerance` of the colour on every channel.
double share_near(const RgbaImage& img, Rect r, uint8_t red, uint8_t green, uint8_t blue, int tolerance = 4);
// Share of pixels whose brightest channel passes the threshold.
double share_brighter(const RgbaImage& img, Rect r, int threshold);
// Share of pixels that differ by more than `tolerance` on some channel between two same-sized images.
double share_changed(const RgbaImage& a, const RgbaImage& b, Rect r, int tolerance = 8);

// Saves a PNG under the build folder's window-test artefacts; returns its path.
std::filesystem::path save_artefact(const RgbaImage& img, const std::string& name);

// User plus system CPU time the process has used so far, in seconds (/proc/<pid>/stat; 0 = this process).
double process_cpu_seconds(pid_t pid = 0);
// Waits until the process has used at most `share` of one core over a whole second (its start-up
// or a render is over), however long that takes on a loaded machine, up to `limit`. False at the limit.
bool wait_until_settled(pid_t pid, double share, std::chrono::seconds limit);
// Resident memory of the process in bytes (/proc/<pid>/status; 0 = this process).
std::size_t process_resident_bytes(pid_t pid = 0);

}  // namespace tazu::test
