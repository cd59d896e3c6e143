#pragma once

// The shared pool on which the asynchronous commands run, one worker per processor. Made on first
// use and kept until the process ends, so that a task still waiting for the network never holds
// up the end of the process.

#include <functional>

namespace orvane::app::runtime {

void spawn(std::move_only_function<void()> task);

}  // namespace orvane::app::runtime
