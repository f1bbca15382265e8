// Runs a stage's work in an arena of its own and tells the test as the first pool thread joins it
// to take a piece of that work: the stage is then running, however fast the machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <utility>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

namespace tazu::test {

// `first` is called once, on that pool thread. The thread that runs execute comes in before the
// work begins, and is not counted; a pool thread stands beside it even on one core.
class FirstPieceArena {
public:
    explicit FirstPieceArena(std::function<void()> first) : note_(arena_, std::move(first)) {}

    template <class Work>
    void execute(Work&& work) {
        arena_.execute(std::forward<Work>(work));
    }

private:
    class Note : public tbb::task_scheduler_observer {
    public:
        Note(tbb::task_arena& arena, std::function<void()> first)
            : tbb::task_scheduler_observer(arena), first_(std::move(first)) {
            observe(true);
        }
        // Once the pool threads have left the arena: one still in it holds on to the observer's
        // place in oneTBB, which is then never freed.
        ~Note() override {
            for (int i = 0; i < 10000 && inside_.load() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            observe(false);
        }
        void on_scheduler_entry(bool worker) override {
            if (!worker) return;
            inside_.fetch_add(1);
            if (!taken_.exchange(true)) first_();
        }
        void on_scheduler_exit(bool worker) override {
            if (worker) inside_.fetch_sub(1);
        }

    private:
        std::function<void()> first_;
        std::atomic<bool> taken_{false};
        std::atomic<int> inside_{0};
    };

    static int threads() noexcept { return std::max(2, tbb::info::default_concurrency()); }

    tbb::global_control allow_{tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads())};
    tbb::task_arena arena_{threads()};
    Note note_;
};

}  // namespace tazu::test
