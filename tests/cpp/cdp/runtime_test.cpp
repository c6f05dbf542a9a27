#include "support.hpp"

#include "platform/runtime/fork.hpp"
#include "platform/runtime/interrupt.hpp"
#include "platform/runtime/loop_gate.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qtest {
namespace {

using quorvale::platform::Guarded;

rt::Task<int> answer(int v) { co_return v; }

rt::Task<void> sleep_forever(std::shared_ptr<std::atomic<int>> state) {
    state->store(1);
    try {
        co_await rt::sleep_until(rt::Deadline::never());
        state->store(2);
    } catch (const boost::system::system_error&) {
        state->store(3);  // cancelled
        throw;
    }
}

TEST(Runtime, BlockOnRunsToCompletionAndRefusesOnItsOwnWorker) {
    auto r = rt::Runtime::create(2).value();
    EXPECT_EQ(r->thread_count(), 2u);
    EXPECT_EQ(r->block_on(answer(41)).value(), 41);
    EXPECT_FALSE(r->on_worker());
    auto inner = r->block_on([](std::shared_ptr<rt::Runtime> rt_) -> rt::Task<int> {
        auto nested = rt_->block_on(answer(1));
        co_return nested ? -1 : static_cast<int>(nested.error().code);
    }(r));
    ASSERT_TRUE(inner);
    EXPECT_EQ(*inner, static_cast<int>(rt::RuntimeError::Code::OnWorker));
    EXPECT_EQ(rt::Runtime::create().value()->thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, BlockOnIsNotHeldUpByWorkItsTaskLeftBehind) {
    auto r = rt::Runtime::create(2).value();
    // The task leaves a timer armed for a minute on the executor it ran on.
    auto leave_timer = []() -> rt::Task<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto timer = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::minutes(1));
        timer->async_wait([timer](boost::system::error_code) {});
        co_return 5;
    };
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(r->block_on(leave_timer()).value(), 5);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        // Whatever was left behind, later calls run normally, timers included.
        EXPECT_EQ(r->block_on(rt::with_timeout(answer(6), 10s)).value().value(), 6);
        auto state = std::make_shared<std::atomic<int>>(0);
        EXPECT_FALSE(r->block_on(rt::with_timeout(sleep_forever(state), 20ms)).value());
        EXPECT_EQ(state->load(), 3);
    }
}

TEST(Runtime, AbortCancelsASpawnedTaskAtItsNextAwait) {
    auto r = rt::Runtime::create(2).value();
    auto state = std::make_shared<std::atomic<int>>(0);
    auto task = r->spawn(sleep_forever(state));
    ASSERT_TRUE(eventually([&] { return state->load() == 1; }));
    EXPECT_FALSE(task.finished());
    task.abort();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_EQ(state->load(), 3);
    task.abort();  // after the end: nothing happens

    // A task parked on a queue is cancelled as well, and the queue stays usable.
    rt::EventQueue<int> q;
    auto got = std::make_shared<std::atomic<int>>(0);
    auto waiter = r->spawn([](rt::EventQueue<int>& q, std::shared_ptr<std::atomic<int>> got) -> rt::Task<void> {
        auto v = co_await q.next();
        got->store(v ? 1 : 2);
    }(q, got));
    waiter.abort();
    ASSERT_TRUE(eventually([&] { return waiter.finished(); }));
    EXPECT_EQ(got->load(), 0);
    q.sender().push(5);
    EXPECT_EQ(r->block_on(q.next()).value().value(), 5);
}

// Event loops (epoll sets) this process holds.
int open_loops() {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]";
    }
    return n;
}

rt::Task<void> drain(rt::EventQueue<int>& q, std::shared_ptr<std::atomic<bool>> ended) {
    for (;;) {
        auto got = co_await q.next(rt::Deadline::after(1h));  // its timer makes the loop's poller
        if (!got) break;
    }
    ended->store(true);
}

// A runtime shut down while its handles live on lets go of its loops and their descriptors once
// no blocking call runs on it any more and its tasks have ended: a task whose events end after
// the shutdown (as when its connection closed) runs to its end then. Nothing is cancelled: a task
// still waiting on something of its own keeps the loops until the runtime goes.
TEST(Runtime, ShutdownLetsGoOfTheLoopsOnceItsTasksHaveEndedAndNoBlockingCallRuns) {
    (void)rt::Runtime::create(1).value()->block_on(answer(0));  // this thread's own loop exists now
    const int base = open_loops();
    auto r = rt::Runtime::create(2).value();
    rt::EventQueue<int> events;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto reader = r->spawn(drain(events, ended));
    ASSERT_TRUE(eventually([&] { return events.waiting() == 1; }));
    EXPECT_GT(open_loops(), base);

    rt::EventQueue<int> q;
    std::optional<int> got;
    std::thread caller([&] { got = r->block_on(q.next()).value().value(); });
    ASSERT_TRUE(eventually([&] { return q.waiting() == 1; }));
    const int while_blocked = open_loops();  // the caller's own loop counted too
    r->shutdown("gone");
    EXPECT_EQ(open_loops(), while_blocked);
    events.close();
    EXPECT_FALSE(ended->load());
    q.sender().push(7);
    caller.join();
    EXPECT_EQ(got, 7);
    EXPECT_TRUE(ended->load() && reader.finished());
    EXPECT_EQ(open_loops(), base);

    auto refused = r->block_on(answer(1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, rt::RuntimeError::Code::Stopped);
    EXPECT_EQ(refused.error().message, "gone");
    auto late = std::make_shared<std::atomic<int>>(0);
    EXPECT_TRUE(r->spawn(sleep_forever(late)).finished());
    EXPECT_EQ(late->load(), 0);
    EXPECT_FALSE(r->loop_gate()->open());
    EXPECT_FALSE(r->executor() || r->io_executor() || r->make_strand());

    auto kept = rt::Runtime::create(2).value();
    auto slept = std::make_shared<std::atomic<int>>(0);
    auto sleeper = kept->spawn(sleep_forever(slept));
    ASSERT_TRUE(eventually([&] { return slept->load() == 1; }));
    kept->shutdown("gone");
    EXPECT_GT(open_loops(), base);
    EXPECT_EQ(slept->load(), 1);
    EXPECT_FALSE(sleeper.finished());
    kept.reset();
    EXPECT_EQ(open_loops(), base);
}

TEST(Runtime, BlockOnReportsACancelledTask) {
    auto r = rt::Runtime::create(1).value();
    auto res = r->block_on([]() -> rt::Task<int> {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
        co_return 0;
    }());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, rt::RuntimeError::Code::Cancelled);
}

TEST(Runtime, WithTimeout) {
    auto r = rt::Runtime::create(2).value();
    // The deadline passes first: the operation is cancelled and awaited.
    auto state = std::make_shared<std::atomic<int>>(0);
    auto slow = r->block_on(rt::with_timeout(sleep_forever(state), 50ms));
    ASSERT_TRUE(slow);
    EXPECT_FALSE(*slow);
    EXPECT_EQ(state->load(), 3);

    // An answer already there wins over a deadline already passed.
    EXPECT_EQ(r->block_on(rt::with_timeout(answer(7), rt::Deadline::after(0ms))).value().value(), 7);
    rt::EventQueue<int> q;
    q.sender().push(9);
    auto queued = r->block_on(rt::with_timeout(q.next(), rt::Deadline::after(-1s)));
    ASSERT_TRUE(queued && *queued && **queued);
    EXPECT_EQ(***queued, 9);

    // A fast operation under a long deadline.
    EXPECT_EQ(r->block_on(rt::with_timeout(answer(3), 10s)).value().value(), 3);
    // No deadline at all.
    EXPECT_EQ(r->block_on(rt::with_timeout(answer(4), rt::Deadline::never())).value().value(), 4);
}

// with_timeout means the same whether its task runs on a thread blocked in block_on (which keeps
// the deadline itself) or on a worker (a timer), nested scopes and time-outs in a row included.
TEST(Runtime, WithTimeoutOnTheCallingThreadAndOnAWorker) {
    auto r = rt::Runtime::create(2).value();
    constexpr int timed_out = -1, failed = -2;
    auto outcome = [](auto&& raced) { return raced ? static_cast<int>(*raced) : timed_out; };
    auto state = std::make_shared<std::atomic<int>>(0);
    rt::EventQueue<int> queue;
    using Make = std::function<rt::Task<int>()>;
    struct Case {
        const char* name;
        Make make;
        int expected;
    };
    const Case cases[] = {
        {"the deadline passes first", [&]() -> rt::Task<int> {
             state->store(0);
             auto raced = co_await rt::with_timeout(sleep_forever(state), 30ms);
             co_return raced ? 0 : state->load();  // 3: unwound by its cancellation
         }, 3},
        {"an answer already there beats a passed deadline", [&]() -> rt::Task<int> {
             co_return outcome(co_await rt::with_timeout(answer(7), rt::Deadline::after(0ms)));
         }, 7},
        {"a queued item beats a passed deadline", [&]() -> rt::Task<int> {
             queue.sender().push(9);
             auto raced = co_await rt::with_timeout(queue.next(), rt::Deadline::after(-1s));
             co_return raced && *raced ? **raced : timed_out;
         }, 9},
        {"an inner time-out, then the outer scope goes on", [&]() -> rt::Task<int> {
             auto raced = co_await rt::with_timeout(
                 []() -> rt::Task<int> {
                     auto inner = co_await rt::with_timeout(sleep_forever(std::make_shared<std::atomic<int>>()), 20ms);
                     co_await rt::sleep_for(1ms);
                     co_return inner ? 1 : 2;
                 }(),
                 10s);
             co_return outcome(raced);
         }, 2},
        {"an outer deadline ends a wait in a later inner scope", [&]() -> rt::Task<int> {
             auto raced = co_await rt::with_timeout(
                 []() -> rt::Task<int> {
                     auto inner = co_await rt::with_timeout(sleep_forever(std::make_shared<std::atomic<int>>()), 10s);
                     co_return inner ? 1 : 2;
                 }(),
                 30ms);
             co_return outcome(raced);
         }, 2},
        {"an outer deadline that passes while the task goes on", [&]() -> rt::Task<int> {
             auto raced = co_await rt::with_timeout(
                 []() -> rt::Task<int> {
                     (void)co_await rt::with_timeout(sleep_forever(std::make_shared<std::atomic<int>>()), 10s);
                     co_await rt::sleep_for(10s);
                     co_return 1;
                 }(),
                 30ms);
             co_return outcome(raced);
         }, timed_out},
        {"a queue wait ends and leaves the queue usable", [&]() -> rt::Task<int> {
             auto raced = co_await rt::with_timeout(queue.next(), 30ms);
             if (raced) co_return 0;
             queue.sender().push(5);
             auto next = co_await queue.next();
             co_return next ? *next : 0;
         }, 5},
        {"time-outs in a row", [&]() -> rt::Task<int> {
             int n = 0;
             for (int i = 0; i < 3; ++i)
                 if (!co_await rt::with_timeout(sleep_forever(std::make_shared<std::atomic<int>>()), 10ms)) ++n;
             co_return n;
         }, 3},
        {"a failure inside passes through", [&]() -> rt::Task<int> {
             try {
                 (void)co_await rt::with_timeout(
                     []() -> rt::Task<int> {
                         co_await rt::sleep_for(1ms);
                         throw std::runtime_error("inside");
                     }(),
                     10s);
             } catch (const std::runtime_error&) {
                 co_return failed;
             }
             co_return 0;
         }, failed},
    };
    for (const auto& c : cases) {
        auto on_caller = r->block_on(c.make());
        ASSERT_TRUE(on_caller) << c.name << ": " << on_caller.error().message;
        EXPECT_EQ(*on_caller, c.expected) << c.name << " (calling thread)";

        auto got = std::make_shared<std::atomic<int>>(-100);
        auto task = r->spawn([](Make make, std::shared_ptr<std::atomic<int>> got) -> rt::Task<void> {
            got->store(co_await make());
        }(c.make, got));
        ASSERT_TRUE(eventually([&] { return task.finished(); })) << c.name;
        EXPECT_EQ(got->load(), c.expected) << c.name << " (worker)";
    }
}

TEST(Runtime, AsyncMutexIsFifoAndTimesOut) {
    auto r = rt::Runtime::create(4).value();
    rt::AsyncMutex m;
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(m.try_lock());

    auto order = std::make_shared<Guarded<std::vector<int>>>();
    std::vector<rt::TaskHandle> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back(r->spawn([](rt::AsyncMutex& m, int i, std::shared_ptr<Guarded<std::vector<int>>> order) -> rt::Task<void> {
            auto g = co_await m.lock();
            order->with([&](auto& v) { v.push_back(i); });
            co_await rt::sleep_for(1ms);
        }(m, i, order)));
        ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // A request that times out leaves the queue and does not get the lock later.
    auto late = r->block_on(m.lock(rt::Deadline::after(30ms)));
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    EXPECT_EQ(m.waiting(), 6u);
    held->unlock();
    ASSERT_TRUE(eventually([&] { return order->get().size() == 6; }));
    EXPECT_EQ(order->get(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(eventually([&] { return m.try_lock().has_value(); }));
    // A free lock is granted even when the deadline has already passed.
    auto free_lock = r->block_on(m.lock(rt::Deadline::after(0ms)));
    ASSERT_TRUE(free_lock && *free_lock);
    EXPECT_TRUE((*free_lock)->owns_lock());
}

// A lock held by code of this thread that waits for an interrupt check (a signal handler runs
// there) goes also to the check's own requests when the lock shares, held since before or
// handed over while the check runs; the check's guard leaves it to the holder. Another thread's
// request, and one on a lock that does not share, wait as before.
TEST(Runtime, AsyncMutexSharedWithTheChecksOfItsHoldersThread) {
    auto r = rt::Runtime::create(2).value();
    struct Check {
        std::function<void()> body;
        std::atomic<bool> ran{false};
        static bool run(void* self) {
            auto* c = static_cast<Check*>(self);
            if (auto body = std::exchange(c->body, nullptr)) body();
            c->ran = true;
            return false;
        }
    };
    auto got = [&](rt::AsyncMutex& m, rt::Deadline until) { return r->block_on(m.lock(until)).value().has_value(); };
    for (const auto in_check : {rt::AsyncMutex::InCheck::Share, rt::AsyncMutex::InCheck::Wait}) {
        const bool shares = in_check == rt::AsyncMutex::InCheck::Share;
        SCOPED_TRACE(shares ? "shares" : "waits");
        rt::AsyncMutex m(in_check);
        {
            // Held here since before: the check's request, then another thread's.
            bool in_check_got = false, other_got = true, left_to_holder = false;
            auto held = m.try_lock();
            Check check{[&] {
                in_check_got = got(m, rt::Deadline::after(100ms));
                std::thread([&] { other_got = got(m, rt::Deadline::after(50ms)); }).join();
                left_to_holder = !m.try_lock();
            }};
            rt::InterruptScope scope(&Check::run, &check);
            // A wait that the check comes due in, however late this thread gets to run: one
            // whose end came first would return without it.
            (void)r->block_on([](const Check& c) -> rt::Task<void> {
                for (int i = 0; !c.ran && i < 1000; ++i) co_await rt::sleep_for(10ms);
            }(check));
            EXPECT_FALSE(check.body);
            EXPECT_EQ(in_check_got, shares);
            EXPECT_FALSE(other_got);
            EXPECT_TRUE(left_to_holder);
        }
        EXPECT_TRUE(m.try_lock());
        {
            // Held by another thread, with this one's request and then the check's queued behind
            // it: handed to this one, it is the check's too.
            std::atomic<bool> taken{false}, queued{false};
            std::thread holder([&] {
                auto held = m.try_lock();
                taken = true;
                queued = eventually([&] { return m.waiting() == 2; });
            });
            ASSERT_TRUE(eventually([&] { return taken.load(); }));
            bool in_check_got = false;
            Check check{[&] { in_check_got = got(m, rt::Deadline::after(shares ? 10s : 300ms)); }};
            rt::InterruptScope scope(&Check::run, &check);
            EXPECT_TRUE(got(m, rt::Deadline::after(10s)));
            holder.join();
            EXPECT_TRUE(queued.load());
            EXPECT_EQ(in_check_got, shares);
        }
        EXPECT_TRUE(m.try_lock());
    }
}

// A request of this thread that gave up (its deadline passed) while still queued, with a check's
// request behind it: the check's request then gets the lock whole, as any next in line, and not
// a share beside a holder that never took it.
TEST(Runtime, AsyncMutexCheckBehindAGivenUpRequestOfItsThreadGetsTheWholeLock) {
    auto r = rt::Runtime::create(2).value();
    rt::AsyncMutex m(rt::AsyncMutex::InCheck::Share);
    struct Check {
        std::function<void()> first, second;
        int runs = 0;
        static bool run(void* self) {
            auto* c = static_cast<Check*>(self);
            const int n = c->runs++;
            if (n == 0 && c->first) c->first();
            if (n == 1 && c->second) c->second();
            return false;
        }
    };
    std::atomic<bool> taken{false}, release{false};
    std::thread holder([&] {
        auto held = m.try_lock();
        taken = held.has_value();
        while (!release) std::this_thread::sleep_for(1ms);
    });
    struct Join {
        std::thread& thread;
        std::atomic<bool>& release;
        ~Join() {
            release = true;
            if (thread.joinable()) thread.join();
        }
    } join{holder, release};
    ASSERT_TRUE(eventually([&] { return taken.load(); }));
    // The outer check sleeps past the request's deadline on its first run, so that the inner one
    // is due again before the loop has seen that request give up.
    Check outer{[] { std::this_thread::sleep_for(800ms); }, nullptr};
    bool queued_behind = false, got = false, alone = false;
    Check inner{nullptr, [&] {
                    queued_behind = m.waiting() == 1;
                    std::thread releaser([&] {
                        if (eventually([&] { return m.waiting() == 2; })) release = true;
                    });
                    auto guard = r->block_on(m.lock(rt::Deadline::after(5s))).value();
                    releaser.join();
                    got = guard.has_value();
                    std::thread([&] { alone = !m.try_lock(); }).join();
                }};
    rt::InterruptScope outer_scope(&Check::run, &outer);
    rt::InterruptScope inner_scope(&Check::run, &inner);
    auto timed_out = r->block_on(m.lock(rt::Deadline::after(400ms)));
    release = true;
    holder.join();
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);
    ASSERT_TRUE(queued_behind) << "the request had left the queue before the check ran";
    EXPECT_TRUE(got);
    EXPECT_TRUE(alone);
    EXPECT_TRUE(m.try_lock());
}

TEST(Runtime, DeadlineSaturates) {
    using D = rt::Deadline;
    struct Case {
        const char* name;
        D deadline;
        bool never;
        bool expired;
    };
    const Case cases[] = {
        {"u64 max ms", D::after_ms(std::numeric_limits<std::uint64_t>::max()), true, false},
        {"2^63 ms", D::after_ms(std::uint64_t(1) << 63), true, false},
        {"hours max", D::after(std::chrono::hours::max()), true, false},
        {"nanoseconds max", D::after(std::chrono::nanoseconds::max()), true, false},
        {"huge double", D::after(std::chrono::duration<double>(1e300)), true, false},
        {"infinite double", D::after(std::chrono::duration<double>(HUGE_VAL)), true, false},
        {"NaN", D::after(std::chrono::duration<double>(std::nan(""))), false, true},
        {"negative", D::after(-5s), false, true},
        {"zero", D::after_ms(0), false, true},
        {"one minute", D::after_ms(60000), false, false},
        {"default", D(), true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.deadline.is_never(), c.never) << c.name;
        EXPECT_EQ(c.deadline.expired(), c.expired) << c.name;
    }
    EXPECT_EQ(D::never().remaining(), D::Clock::duration::max());
    EXPECT_EQ(D::after(-1s).remaining(), D::Clock::duration::zero());
    const auto soon = D::after(1s);
    EXPECT_EQ(soon.min(D::never()).time_point(), soon.time_point());
    EXPECT_EQ(D::never().min(soon).time_point(), soon.time_point());
    EXPECT_EQ(soon.min(D::after(1h)).time_point(), soon.time_point());
}

TEST(Runtime, EventQueueDeliversInOrderThenEnds) {
    auto r = rt::Runtime::create(2).value();
    rt::EventQueue<std::string> q;
    auto snd = q.sender();
    EXPECT_TRUE(snd.push("a"));
    EXPECT_TRUE(snd.push("b"));
    auto empty_wait = rt::EventQueue<std::string>();
    auto timed = r->block_on(empty_wait.next(rt::Deadline::after(20ms))).value();
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), rt::QueueEnd::TimedOut);

    snd.close();
    EXPECT_FALSE(snd.push("c"));
    EXPECT_EQ(r->block_on(q.next()).value().value(), "a");
    EXPECT_EQ(r->block_on(q.next()).value().value(), "b");
    auto end = r->block_on(q.next(rt::Deadline::after(10s))).value();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), rt::QueueEnd::Closed);

    // A consumer parked on the queue is woken by the close.
    rt::EventQueue<int> q2;
    auto closer = q2.sender();
    std::thread t([&] {
        eventually([&] { return q2.waiting() == 1; });
        closer.close();
    });
    auto woken = r->block_on(q2.next()).value();
    t.join();
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error(), rt::QueueEnd::Closed);

    // Dropping the queue leaves its senders with nowhere to deliver.
    rt::EventQueue<int>::Sender orphan;
    {
        rt::EventQueue<int> gone;
        orphan = gone.sender();
        EXPECT_TRUE(orphan.push(1));
    }
    EXPECT_TRUE(orphan.expired());
    EXPECT_FALSE(orphan.push(2));
}

// An interrupt check that says stop from its `stop_at`-th run on (0: never).
struct CountedCheck {
    int stop_at = 0;
    int runs = 0;
    static bool check(void* self) {
        auto* c = static_cast<CountedCheck*>(self);
        ++c->runs;
        return c->stop_at != 0 && c->runs >= c->stop_at;
    }
};

// Every kind of wait of an interruptible thread runs the check while it waits and gives up once
// it trips; from then on the thread's waits give up at once, except under a shield, until the
// scope ends.
TEST(Interrupt, EndsTheWaitsOfItsThreadUntilTheScopeEnds) {
    auto r = rt::Runtime::create(2).value();
    CountedCheck counted;
    {
        rt::InterruptScope scope(&CountedCheck::check, &counted);
        // Not tripping: a wait runs its course, checking meanwhile.
        EXPECT_TRUE(rt::pause_for(3 * rt::kInterruptPoll));
        EXPECT_GE(counted.runs, 1);
        EXPECT_FALSE(rt::interrupted());

        // A task that would never end is cancelled and unwound when the check trips.
        counted.stop_at = counted.runs + 2;
        auto state = std::make_shared<std::atomic<int>>(0);
        auto ran = r->block_on(sleep_forever(state));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().code, rt::RuntimeError::Code::Interrupted);
        EXPECT_EQ(state->load(), 3);
        EXPECT_TRUE(scope.tripped());

        // Then nothing waits any more: a task is not started, a sleep and a condition give up.
        bool started = false;
        auto refused = r->block_on([](bool& started) -> rt::Task<int> {
            started = true;
            co_return 1;
        }(started));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, rt::RuntimeError::Code::Interrupted);
        EXPECT_FALSE(started);
        EXPECT_FALSE(rt::pause_for(std::chrono::hours(1)));
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock lock(m);
        EXPECT_EQ(rt::wait_on(cv, lock, rt::Deadline::never(), [] { return false; }), rt::WaitEnd::Interrupted);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_EQ(rt::wait_on(cv, lock, rt::Deadline::never(), [] { return true; }), rt::WaitEnd::Ready);

        // A shield lets what must finish run as on any thread.
        {
            rt::InterruptShield shield;
            EXPECT_FALSE(rt::interrupted());
            EXPECT_EQ(r->block_on(answer(5)).value(), 5);
            EXPECT_TRUE(rt::pause_for(1ms));
        }
        EXPECT_TRUE(rt::interrupted());
    }
    EXPECT_FALSE(rt::interrupted());
    EXPECT_EQ(r->block_on(answer(6)).value(), 6);
}

// A condition wait without deadline ends at the check's word, with its lock held again and let
// go while the check ran; another thread's waits are not concerned.
TEST(Interrupt, EndsAConditionWaitAndConcernsOnlyItsThread) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    struct LockCheck {
        std::mutex* m;
        int runs = 0;
        bool lock_was_free = true;
        static bool check(void* self) {
            auto* c = static_cast<LockCheck*>(self);
            std::unique_lock probe(*c->m, std::try_to_lock);
            c->lock_was_free = c->lock_was_free && probe.owns_lock();
            return ++c->runs >= 2;
        }
    } checked{&m};
    std::thread other;
    {
        rt::InterruptScope scope(&LockCheck::check, &checked);
        // A thread of its own has no check: it waits for its condition.
        other = std::thread([&] {
            std::unique_lock lock(m);
            EXPECT_EQ(rt::wait_on(cv, lock, rt::Deadline::after(30s), [&] { return ready; }), rt::WaitEnd::Ready);
        });
        std::unique_lock lock(m);
        EXPECT_EQ(rt::wait_on(cv, lock, rt::Deadline::after(30s), [&] { return ready; }), rt::WaitEnd::Interrupted);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_EQ(checked.runs, 2);
        EXPECT_TRUE(checked.lock_was_free);
        ready = true;
    }
    cv.notify_all();
    other.join();
}

// A forked child inherits a runtime without its threads: there block_on refuses at once, naming
// the owner, and dropping the runtime returns (nothing to join) and leaves the parent's running.
TEST(Runtime, ForkedChildNeitherRunsNorJoinsAnInheritedRuntime) {
    auto r = rt::Runtime::create(2).value();
    EXPECT_EQ(r->block_on(answer(1)).value(), 1);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // a join that hangs ends the child as a failure
        auto refused = r->block_on(answer(2));
        const bool ok = !refused && refused.error().code == rt::RuntimeError::Code::Foreign &&
                        refused.error().message.find("process " + std::to_string(parent)) != std::string::npos &&
                        r->foreign_use().has_value();
        r.reset();
        auto own = rt::Runtime::create(1);
        const bool own_runs = own && (*own)->block_on(answer(3)).value_or(0) == 3 && !(*own)->foreign_use();
        ::_exit(ok && own_runs ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(r->foreign_use());
    EXPECT_EQ(r->block_on(answer(4)).value(), 4);
}

// A forked child holds /dev/null where a released descriptor was (the number stays taken);
// one kept again before its number was reused is the child's as it is.
TEST(Runtime, ForkedChildGetsNullInPlaceOfReleasedDescriptors) {
    int released[2], kept[2];
    ASSERT_EQ(::pipe2(released, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(kept, O_CLOEXEC), 0);
    rt::release_in_forked_child(released[1]);
    rt::release_in_forked_child(kept[1]);
    rt::keep_in_forked_child(kept[1]);
    auto target = [](int fd) {
        char buf[64] = {};
        const auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    const std::string kept_target = target(kept[1]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(target(released[1]) == "/dev/null" && target(kept[1]) == kept_target ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(target(released[1]).starts_with("pipe:"));  // the parent's own is untouched
    rt::keep_in_forked_child(released[1]);
    for (int fd : {released[0], released[1], kept[0], kept[1]}) ::close(fd);
}

TEST(Runtime, LastReferenceDroppedOnAWorker) {
    auto r = rt::Runtime::create(2).value();
    std::weak_ptr<rt::Runtime> weak = r;
    auto done = std::make_shared<std::atomic<bool>>(false);
    r->spawn([](std::shared_ptr<rt::Runtime> keep, std::shared_ptr<std::atomic<bool>> done) -> rt::Task<void> {
        co_await rt::sleep_for(20ms);
        done->store(true);
    }(r, done));
    r.reset();  // the task now holds the last reference and drops it on a worker
    ASSERT_TRUE(eventually([&] { return done->load() && weak.expired(); }));
}

// Threads of this process, the calling one included.
int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Drops the last reference of a runtime on one of its workers and exits once it has.
[[noreturn]] void exit_once_a_worker_lets_go() {
    // As many threads as before the runtime. A sanitizer may start one of its own with the
    // process's first thread: one made and joined first has it running before the count.
    std::thread([] {}).join();
    static const int before = thread_count();
    // Runs after the runtime's own exit hook, which is registered later.
    std::atexit(+[] { ::_exit(thread_count() == before ? 0 : 3); });
    static std::atomic<bool> dropped{false};
    struct Last {
        std::shared_ptr<rt::Runtime> runtime;
        Last(std::shared_ptr<rt::Runtime> r) : runtime(std::move(r)) {}
        Last(Last&&) = default;
        ~Last() {
            if (!runtime) return;
            runtime.reset();
            dropped.store(true);
            std::this_thread::sleep_for(50ms);  // the worker is still at it when the exit begins
        }
    };
    auto r = rt::Runtime::create(2).value();
    r->spawn([](Last) -> rt::Task<void> { co_return; }(Last(r)));
    r.reset();
    while (!dropped.load()) std::this_thread::sleep_for(1ms);
    std::exit(0);
}

// Let go on a worker, a runtime's threads are joined by a reaper; an exit right then waits for
// it, so that nothing of the runtime runs while the process tears down.
TEST(Runtime, ExitWaitsForTheReaperOfARuntimeLetGoOnAWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own, with no hook before
    EXPECT_EXIT(exit_once_a_worker_lets_go(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qtest
