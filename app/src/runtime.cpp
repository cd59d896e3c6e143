/*
 * Runs tasks on a fixed set of detached threads that share one mutex-guarded FIFO queue; spawn
 * creates the pool on its first call and hands each task to it.
 */
#include "runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvane::app::runtime {

namespace {

class Pool {
public:
    Pool() {
        // hardware_concurrency may report 0, so at least one worker starts.
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
    }

    void push(std::move_only_function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        // The notify comes after the lock is released, so the woken worker does not block on the
        // lock at once.
        ready_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::move_only_function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock so that other workers can take tasks meanwhile.
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> queue_;
};

}  // namespace

void spawn(std::move_only_function<void()> task) {
    // Never destroyed: detached workers may still be inside a task when the process ends.
    static Pool* const pool = new Pool;
    pool->push(std::move(task));
}

}  // namespace orvane::app::runtime
