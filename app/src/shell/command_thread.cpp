/*
 * Runs each pushed message through serve_ on one worker thread with an 8 MiB stack, one message at
 * a time and in push order. The worker is created on the first push, and push appends to a deque
 * that is guarded by the mutex. The worker waits on ready_, pops one message and serves it outside
 * the lock. close sets stopping_, drops the queued messages and chains a callback for the worker
 * to run as it exits. stop closes and then joins the worker once; when no thread can be created,
 * push serves the message on the caller's thread.
 */
#include "shell/command_thread.h"

#include <utility>

namespace orvane::app::shell {

namespace {

// As much stack as the first thread has, where the commands used to run.
constexpr std::size_t kStack = 8u << 20;

}  // namespace

CommandThread::CommandThread(Serve serve) : serve_(std::move(serve)) {}

CommandThread::~CommandThread() { stop(); }

void CommandThread::push(CommandMessage message) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
        lock.unlock();
        return;  // the message, and with it its responder, goes unanswered
    }
    // The thread is made lazily, so an instance that never receives a message never starts one.
    if (!started_) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        int rc = pthread_attr_setstacksize(&attr, kStack);
        if (rc == 0) rc = pthread_create(&thread_, &attr, &CommandThread::entry, this);
        pthread_attr_destroy(&attr);
        // started_ stays false here, so the next push tries to create the thread again.
        if (rc != 0) {
            // No thread to be had: serve here, as a blocked first thread would.
            lock.unlock();
            serve_(std::move(message));
            return;
        }
        pthread_setname_np(thread_, "orvane-commands");
        started_ = true;
    }
    queue_.push_back(std::move(message));
    // Unlocking before the notify spares the woken worker from blocking at once on the mutex this
    // thread still holds.
    lock.unlock();
    ready_.notify_one();
}

void CommandThread::close(std::function<void()> finished) {
    std::deque<CommandMessage> dropped;
    bool now = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
        // worker_done_ means the worker has already taken on_finished_ and returned, so a callback
        // stored now would never run; it runs here instead.
        if (!started_ || worker_done_) {
            now = true;
        } else if (finished) {
            // A callback from an earlier close is kept, and both run in the order of the close
            // calls.
            on_finished_ = [earlier = std::move(on_finished_), later = std::move(finished)] {
                if (earlier) earlier();
                later();
            };
        }
    }
    ready_.notify_one();
    // The dropped messages are destroyed after the lock is released, so nothing their destruction
    // runs happens while the mutex is held.
    dropped.clear();
    if (now && finished) finished();
}

void CommandThread::stop() {
    close({});
    bool join = false;
    {
        std::lock_guard lock(mutex_);
        // joined_ is set even when no thread was started, so the destructor's stop after an
        // explicit stop never joins twice.
        join = started_ && !joined_;
        joined_ = true;
    }
    if (join) pthread_join(thread_, nullptr);
}

void* CommandThread::entry(void* self) {
    static_cast<CommandThread*>(self)->work();
    return nullptr;
}

void CommandThread::work() {
    for (;;) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The flag is read only between messages, so a message already being served runs to its
        // end before the worker exits.
        if (stopping_) {
            worker_done_ = true;
            auto finished = std::move(on_finished_);
            lock.unlock();
            if (finished) finished();
            return;
        }
        CommandMessage message = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        // Serving outside the lock lets push and close go on while a long command runs.
        serve_(std::move(message));
    }
}

}  // namespace orvane::app::shell
