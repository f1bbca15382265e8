// What the tests of the runner in this process share: a private X server for it, a watchdog
// that fails a hang, and waits for what its frames report.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/runner.hpp"
#include "ui/secondary_windows.hpp"
#include "window_fixtures.hpp"

namespace tazu::test {

using namespace std::chrono_literals;

// The runner in this process draws on a server of its own.
struct InProcessDisplay {
    XServer x;
    explicit InProcessDisplay(const std::vector<std::string>& server_args = {}) : x(server_args) {
        if (!x.running()) return;
        setenv("DISPLAY", x.display().c_str(), 1);
    }
    ~InProcessDisplay() { unsetenv("DISPLAY"); }
};

// Ends the test process when the runner does not come back: a hang must fail, not wait for ever.
struct Watchdog {
    std::atomic<bool> done{false};
    std::thread t;
    explicit Watchdog(std::chrono::seconds limit) {
        t = std::thread([this, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
            if (!done.load()) {
                std::fprintf(stderr, "the runner did not end within the time limit\n");
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        done.store(true);
        t.join();
    }
};

// Asks `ok` until it holds; false at the limit.
template <class Ok>
bool eventually(Ok&& ok, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
        if (ok()) return true;
    return ok();
}

// Waits on another thread until `flag` is set (by the runner's frames), up to the limit.
inline bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    return eventually([&] { return flag.load(); }, limit);
}

// The frames the runner has run, counted by the probe's after_frame, and waits for the ones to come.
struct FrameCount {
    std::atomic<long> n{0};
    void tick() { n.fetch_add(1); }
    // Waits until `more` frames have ended after the call (false at the limit). With two or more,
    // one of them began after the call (the one running may have read its events before), so it
    // has read every event sent before the call.
    bool wait(long more, std::chrono::seconds limit = 30s) const {
        const long until = n.load() + more;
        for (auto end = std::chrono::steady_clock::now() + limit; n.load() < until;) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // The wait as the key helpers take it: a frame that read the key, and one more, as the runner
    // holds a release back (and what came after it) while the frame holds a press.
    FrameWait next() const {
        return [this] { return wait(3); };
    }
};

// An item as the last frame drew it (of the Settings window unless told), passed to the
// driving thread.
struct SeenItem {
    std::mutex m;
    std::optional<ui::DrawnItem> item;
    void note(const ui::Recorder& r, std::string_view text, std::string_view kind,
              std::string_view window = ui::NATIVE_WINDOW_PANEL) {
        for (const ui::DrawnItem& it : r.items)
            if (it.text == text && it.kind == kind && it.window.starts_with(window)) {
                const std::lock_guard lock(m);
                item = it;
                return;
            }
    }
    std::optional<ui::DrawnItem> get() {
        const std::lock_guard lock(m);
        return item;
    }
    // Waits until the item is drawn and passes `ok`.
    template <class Ok>
    std::optional<ui::DrawnItem> wait(Ok&& ok, std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (auto it = get(); it && ok(*it)) return it;
            std::this_thread::sleep_for(20ms);
        }
        return get();
    }
};

}  // namespace tazu::test
