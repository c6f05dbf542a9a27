#pragma once
// Asks `condition` every 10 ms until it holds or `limit` has passed; for conditions the tests
// can only observe from outside (a file appearing, a process gone, a counter in the page).

#include <chrono>
#include <thread>

namespace quorvale::test {

template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace quorvale::test
