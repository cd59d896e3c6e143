// The command thread's discipline: the caller is never held, one message at a time in arrival
// order, and a stop lets the running command finish while the queued ones never start.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/command_thread.h"

namespace {

using orvane::app::CommandMessage;
using orvane::app::Json;
using orvane::app::Reply;
using orvane::app::shell::CommandThread;

// A one-way gate the test opens.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What the served commands did, seen from the test.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> started, finished, answers;
    int running = 0;
    int most_at_once = 0;

    template <class Pred>
    void wait_until(Pred pred) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pred(*this); });
    }
};

// Each message names its command; "hold" waits for the gate before it answers.
CommandThread::Serve serve_into(Log& log, Gate& gate) {
    return [&log, &gate](CommandMessage m) {
        {
            std::lock_guard lock(log.mutex);
            log.started.push_back(m.command);
            log.most_at_once = std::max(log.most_at_once, ++log.running);
        }
        log.changed.notify_all();
        if (m.command == "hold") gate.wait();
        {
            std::lock_guard lock(log.mutex);
            --log.running;
            log.finished.push_back(m.command);
        }
        m.respond(Json(m.command));
        log.changed.notify_all();
    };
}

// Its responder records the answer; `token` lives as long as the message does.
CommandMessage message(Log& log, std::string name, std::shared_ptr<int> token = nullptr) {
    CommandMessage m;
    m.command = std::move(name);
    m.respond = [&log, token](Reply r) {
        {
            std::lock_guard lock(log.mutex);
            log.answers.push_back(r ? r->get<std::string>() : "rejected");
        }
        log.changed.notify_all();
    };
    return m;
}

// A command thread whose first command is held at the gate until the test opens it.
class CommandThreadTest : public ::testing::Test {
protected:
    void hold_first() {
        commands.push(message(log, "hold"));
        log.wait_until([](Log& l) { return l.started.size() == 1; });
    }
    // A test that failed early must not leave its command held.
    void TearDown() override { gate.open(); }

    Log log;
    Gate gate;
    CommandThread commands{serve_into(log, gate)};
};

}  // namespace

TEST_F(CommandThreadTest, ServesOneMessageAtATimeInArrivalOrderWithoutHoldingTheCaller) {
    hold_first();
    // The first command is held: these pushes return all the same, and wait their turn.
    const std::vector<std::string> rest = {"a", "b", "c", "d"};
    for (const auto& name : rest) commands.push(message(log, name));
    {
        std::lock_guard lock(log.mutex);
        EXPECT_EQ(log.started, std::vector<std::string>{"hold"});
        EXPECT_TRUE(log.answers.empty());
    }
    gate.open();
    log.wait_until([](Log& l) { return l.answers.size() == 5; });
    const std::vector<std::string> all = {"hold", "a", "b", "c", "d"};
    EXPECT_EQ(log.started, all);
    EXPECT_EQ(log.answers, all);
    EXPECT_EQ(log.most_at_once, 1);
}

TEST_F(CommandThreadTest, StopFinishesTheRunningCommandAndDropsTheQueuedOnes) {
    hold_first();
    auto token = std::make_shared<int>(0);
    commands.push(message(log, "queued-1", token));
    commands.push(message(log, "queued-2", token));

    std::atomic<bool> stopped{false};
    std::thread closer([&] {
        commands.stop();
        stopped = true;
    });
    // The queued messages are dropped first, while the held command still runs.
    while (token.use_count() > 1) std::this_thread::yield();
    EXPECT_FALSE(stopped);
    gate.open();
    closer.join();

    EXPECT_EQ(log.started, std::vector<std::string>{"hold"});
    EXPECT_EQ(log.finished, std::vector<std::string>{"hold"});
    EXPECT_EQ(log.answers, std::vector<std::string>{"hold"});

    // Later messages are dropped unanswered too, and a second stop has nothing to wait for.
    commands.push(message(log, "late", token));
    EXPECT_EQ(token.use_count(), 1);
    commands.stop();
    EXPECT_EQ(log.started, std::vector<std::string>{"hold"});
}

// The window's loop goes on while the running command finishes: closing does not wait, and says
// when that command is done.
TEST_F(CommandThreadTest, CloseReturnsAtOnceAndTellsWhenTheRunningCommandIsDone) {
    hold_first();
    commands.push(message(log, "queued"));

    std::atomic<int> told{0};
    std::atomic<bool> finished_first{false};
    commands.close([&] {
        std::lock_guard lock(log.mutex);
        finished_first = log.finished == std::vector<std::string>{"hold"};
        ++told;
    });
    EXPECT_EQ(told, 0);
    gate.open();
    commands.stop();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(finished_first);
    EXPECT_EQ(log.started, std::vector<std::string>{"hold"});

    // Nothing runs any more: told at once.
    commands.close([&] { ++told; });
    EXPECT_EQ(told, 2);
}

TEST(CommandThread, AStopBeforeAnyMessageEndsCleanly) {
    Log log;
    Gate gate;
    {
        CommandThread commands(serve_into(log, gate));
        commands.stop();
        commands.push(message(log, "late"));
    }
    EXPECT_TRUE(log.started.empty());
}
