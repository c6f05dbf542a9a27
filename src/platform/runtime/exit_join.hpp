#pragma once
// Threads that an exit of the process waits for.

#include <functional>

namespace quorvale::platform::runtime {

// Runs `job` on a thread of its own, for work let go of on a worker that must not stall it. The
// process waits for such threads on its way out (at most 10 s in all), so that what they end or
// remove is gone once it has exited. False, `job` dropped unrun, when no thread could be started.
bool run_joined_at_exit(std::function<void()> job);

}  // namespace quorvale::platform::runtime
