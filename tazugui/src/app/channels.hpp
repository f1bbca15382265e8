// Unbounded first-in-first-out channel between two threads. Either end can be
// dropped: a send to a channel whose receiver is gone fails, and a receive on
// a channel whose sender is gone (and that is empty) reports the close. The
// receiver may name a notifier that each send calls, so a receiver that does
// not block on the channel (the GUI thread waiting for window events) wakes up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tazu {

namespace channel_detail {
template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::function<void()> notifier;  // called by send, outside the lock
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // False when the receiving end has been dropped (the value is then discarded).
    bool send(T value) {
        if (!state_) return false;
        std::function<void()> notify;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->items.push_back(std::move(value));
            notify = state_->notifier;
        }
        state_->ready.notify_one();
        if (notify) notify();
        return true;
    }

    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->sender_alive = false;
        }
        state_->ready.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Blocks until a value arrives; none once the sender is gone and nothing is left.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->items.empty() || !state_->sender_alive; });
        return pop_locked();
    }

    // Blocks until a receive would not block (a value is queued, or the sender is gone), at
    // most `timeout`; false when it still would. Takes nothing.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return true;
        std::unique_lock lock(state_->mutex);
        return state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || !state_->sender_alive; });
    }

    // Called by every later send after its value is queued, on the sending thread; it
    // must be safe to call from there. Closing the receiver drops it.
    void set_notifier(std::function<void()> notifier) {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->notifier = std::move(notifier);
    }

    // Never blocks: none when the channel is empty (or closed and empty).
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
            state_->notifier = nullptr;
        }
        state_.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (state_->items.empty()) return std::nullopt;
        T v = std::move(state_->items.front());
        state_->items.pop_front();
        return v;
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tazu
