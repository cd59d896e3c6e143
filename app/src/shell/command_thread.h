#pragma once

// The thread that serves the page's commands. The web view draws in this process, on the first
// thread, so a repair that ran there would freeze the window; the first thread only hands each
// message over and goes back to its event loop. One thread, one message at a time, in arrival
// order: two repairs never run at once and the answers leave in the order of the calls.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <pthread.h>

#include "commands.h"

namespace orvane::app::shell {

class CommandThread {
public:
    using Serve = std::function<void(CommandMessage)>;

    explicit CommandThread(Serve serve);
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Returns at once; the message is served after those handed over before it. After stop() the
    // message is dropped unanswered.
    void push(CommandMessage message);

    // Drops the messages not started yet and lets the one being served run on; `finished` runs
    // once it is done, on the command thread (at once, on the caller's, when none runs).
    void close(std::function<void()> finished);

    // Closes, then waits for the command being served, so that a copy being written is complete
    // when this returns.
    void stop();

private:
    static void* entry(void* self);
    void work();

    Serve serve_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CommandMessage> queue_;
    std::function<void()> on_finished_;
    bool stopping_ = false;
    bool worker_done_ = false;
    bool started_ = false;
    bool joined_ = false;
    pthread_t thread_{};
};

}  // namespace orvane::app::shell
