#include "platform/runtime/exit_join.hpp"

#include "platform/runtime/fork.hpp"
#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorvale::platform::runtime {

namespace {
// Work let go of on a worker that must not stall it (a runtime's join, a browser's end). The
// process waits for it on its way out: a reaper still joining threads and freeing a loop while
// the exit tears down what they use (the libraries' statics and exit handlers) may crash it,
// and one cut off while it ends a browser leaves the browser's directories behind.
struct Reapers {
    struct Reaper {
        std::thread thread;
        bool finished = false;  // only its thread's exit is left
    };
    explicit Reapers(std::uint32_t g) : generation(g) {}
    const std::uint32_t generation;
    std::mutex mutex;
    std::condition_variable changed;
    std::list<Reaper> all;

    // Under the lock.
    void join_finished() {
        for (auto it = all.begin(); it != all.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            it->thread.join();
            it = all.erase(it);
        }
    }
};

// Never destroyed: the exit comes late. A forked child has no thread of its parent's reapers: it
// leaves their list as it is and keeps its own.
std::atomic<Reapers*> current_reapers{nullptr};

Reapers& reapers() {
    const std::uint32_t generation = fork_generation();
    Reapers* r = current_reapers.load(std::memory_order_acquire);
    while (!r || r->generation != generation) {
        auto* fresh = new Reapers(generation);
        if (current_reapers.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *r;
}

std::atomic<bool> reapers_awaited_at_exit{false};

void await_reapers() {
    Reapers* r = current_reapers.load(std::memory_order_acquire);
    // On a worker the reaper of its own runtime would wait for this thread in turn.
    if (!r || r->generation != fork_generation() || on_runtime_worker()) return;
    std::unique_lock lock(r->mutex);
    // Bounded: a worker stuck in a handler must not hold the exit for ever.
    r->changed.wait_for(lock, std::chrono::seconds(10), [&] {
        return std::all_of(r->all.begin(), r->all.end(), [](const auto& x) { return x.finished; });
    });
    r->join_finished();
}
}  // namespace

bool run_joined_at_exit(std::function<void()> job) {
    auto& r = reapers();
    if (!reapers_awaited_at_exit.exchange(true)) {
        // Registered now, after what the runtime's users set up before: it runs before their
        // exit handlers and static destructors.
        std::atexit(await_reapers);
    }
    std::lock_guard lock(r.mutex);
    r.join_finished();
    auto& reaper = r.all.emplace_back();
    try {
        reaper.thread = std::thread([&r, &reaper, job = std::move(job)]() mutable {
            job();
            job = nullptr;  // what it holds goes before the exit stops waiting
            {
                std::lock_guard lock(r.mutex);
                reaper.finished = true;
            }
            r.changed.notify_all();
        });
    } catch (const std::system_error&) {
        r.all.pop_back();
        return false;
    }
    return true;
}

}  // namespace quorvale::platform::runtime
