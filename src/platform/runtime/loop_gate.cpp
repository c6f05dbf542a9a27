#include "platform/runtime/loop_gate.hpp"

#include "platform/runtime/runtime_impl.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <list>

namespace quorvale::platform::runtime {

namespace asio = boost::asio;

namespace {
// What on_io_loop leaves with a loop: the jobs posted there and not yet run, which the loop's
// thread runs as it leaves the loop for good, and whether it has.
class LoopEnd final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit LoopEnd(asio::execution_context& context) : service(context) {}

    struct Job {
        std::atomic<bool> taken{false};
        std::function<void()> run;
        void take() {
            if (taken.exchange(true)) return;
            auto fn = std::move(run);
            fn();
        }
    };

    // False when the loop has ended: the caller runs the job itself.
    bool add(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        if (ended_) return false;
        pending_.push_back(job);
        return true;
    }
    void remove(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        pending_.remove(job);
    }
    // On the loop's thread, once it has left the loop.
    void end() {
        std::list<std::shared_ptr<Job>> left;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            left.swap(pending_);
        }
        for (auto& job : left) job->take();
    }

private:
    void shutdown() override {}
    std::mutex mutex_;
    bool ended_ = false;
    std::list<std::shared_ptr<Job>> pending_;
};

asio::execution_context::id LoopEnd::id;

}  // namespace

void on_io_loop(const Executor& io, std::function<void()> job) {
    auto& end = asio::use_service<LoopEnd>(asio::query(io, asio::execution::context));
    auto shared = std::make_shared<LoopEnd::Job>();
    shared->run = std::move(job);
    if (!end.add(shared)) {
        shared->take();
        return;
    }
    asio::post(io, [&end, shared] {
        end.remove(shared);
        shared->take();
    });
}

void end_io_loop(asio::io_context& io) { asio::use_service<LoopEnd>(io).end(); }

}  // namespace quorvale::platform::runtime
