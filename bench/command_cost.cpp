// What one DevTools command costs the client: a one-command call (Page::title) next to the raw
// round trip of a minimal single-threaded client on the same tab, measured in alternating
// blocks, with the CPU, context switches, heap allocations and exceptions thrown per command of
// each side, counted during that side's own blocks only and split into the calling thread and
// the rest of the process (for ours: its receive loop); find + shadow_root + find + text with the host looked up each time, next
// to one raw evaluate of the same text; and the resident memory over 10 000 find + text calls.
// Prints; never fails.
//
// Usage: bench_command_cost [rounds-scale]   (1 = default; 0.2 for a quick look)
#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "element/element.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support.hpp"

// Every heap allocation of the process, counted on its way to the C library's allocator, and
// those of each thread apart.
namespace {
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> throws{0};
thread_local std::uint64_t thread_allocations = 0;

inline void count_allocation() {
    allocations.fetch_add(1, std::memory_order_relaxed);
    ++thread_allocations;
}
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
    count_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    count_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    count_allocation();
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t alignment, std::size_t n) {
    count_allocation();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    count_allocation();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

// Every throw and rethrow of a C++ exception goes through here.
_Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* e) {
    using Fn = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    throws.fetch_add(1, std::memory_order_relaxed);
    return next(e);
}
}

namespace {

using Clock = std::chrono::steady_clock;

double cpu_us(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

long context_switches() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

double rss_mib() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What the blocks of one side cost, summed over them: the whole process, and the calling
// thread's own share. Only that side runs during its blocks (the raw client has no thread of
// its own), so each side's figures are its own.
struct Cost {
    double cpu = 0;
    double thread_cpu = 0;
    double switches = 0;
    double allocs = 0;
    double thread_allocs = 0;
    double thrown = 0;
    double commands = 0;

    template <class F>
    void measure(double commands_in_block, F&& block) {
        const double c0 = cpu_us();
        const double tc0 = cpu_us(CLOCK_THREAD_CPUTIME_ID);
        const long s0 = context_switches();
        const auto a0 = allocations.load();
        const auto ta0 = thread_allocations;
        const auto t0 = throws.load();
        block();
        cpu += cpu_us() - c0;
        thread_cpu += cpu_us(CLOCK_THREAD_CPUTIME_ID) - tc0;
        switches += static_cast<double>(context_switches() - s0);
        allocs += static_cast<double>(allocations.load() - a0);
        thread_allocs += static_cast<double>(thread_allocations - ta0);
        thrown += static_cast<double>(throws.load() - t0);
        commands += commands_in_block;
    }
    double per(double v) const { return commands > 0 ? v / commands : 0; }
};

constexpr const char* kScene =
    "document.body.insertAdjacentHTML('beforeend', '<p id=\"x\">hello bench</p><div id=\"host\"></div>'); "
    "document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML = '<p id=\"x\">in the root</p>'; true";

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const bench::Rounds n(argc, argv);

    bench::LocalPage local;
    if (!local.start("command-cost")) return 0;
    Page& page = *local.page;
    const auto conn = page.cdp_page().connection();
    if (auto built = page.evaluate_with_options(kScene, std::nullopt, false); !built) {
        std::printf("page set-up failed: %s\n", built.error().message().c_str());
        return 0;
    }

    // The floor: its own session on the same tab.
    bench::RawClient raw(conn.ws_url());
    auto attached = raw.call("Target.attachToTarget", {{"targetId", page.cdp_page().target_id()}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));
    auto raw_eval = [&](const char* expression) {
        raw.call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    };
    // A browser just started is still busy with its own start-up for a moment.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // One command: title() against the raw round trip, in alternating blocks; a round is one
    // paired run, and the ratio's spread is over the rounds.
    const int calls = 50;
    Cost ours, floor;
    std::vector<double> ratios;
    double floor_us = 0, ours_us = 0;
    bench::paired(2, calls, [&] { for (int i = 0; i < calls; ++i) raw_eval("document.title"); },
                  [&] { for (int i = 0; i < calls; ++i) (void)page.title(); });
    for (int round = 0; round < n(5); ++round) {
        auto p = bench::paired(
            n(8), calls,
            [&] { floor.measure(calls, [&] { for (int i = 0; i < calls; ++i) raw_eval("document.title"); }); },
            [&] {
                const auto sent = conn.sent_count();
                double sent_in_block = 0;
                ours.measure(0, [&] {
                    for (int i = 0; i < calls; ++i) (void)page.title();
                    sent_in_block = static_cast<double>(conn.sent_count() - sent);
                });
                ours.commands += sent_in_block;
            });
        ratios.push_back(p.ratio());
        floor_us += p.floor_us;
        ours_us += p.ours_us;
    }
    std::sort(ratios.begin(), ratios.end());
    const double rounds = static_cast<double>(ratios.size());

    // find + shadow_root + find + text, the host looked up each time.
    auto shadow_chain = [&] {
        auto host = page.find("#host");
        if (!host) return;
        auto root = host->shadow_root();
        if (!root || !*root) return;
        if (auto e = (*root)->find("#x")) (void)e->text();
    };
    shadow_chain();
    const auto before_chain = conn.sent_count();
    shadow_chain();
    const double chain_commands = static_cast<double>(conn.sent_count() - before_chain);
    const int chain_calls = 20;
    auto chain = bench::paired(
        n(10), chain_calls,
        [&] {
            for (int i = 0; i < chain_calls; ++i)
                raw_eval("document.getElementById('host').shadowRoot.querySelector('#x').innerText");
        },
        [&] {
            for (int i = 0; i < chain_calls; ++i) shadow_chain();
        });

    // Resident memory over 10 000 find + text calls, read every 2 500.
    std::vector<double> rss{rss_mib()};
    const int total = std::max(1000, static_cast<int>(10000 * std::min(1.0, n.scale)));
    for (int i = 1; i <= total; ++i) {
        if (auto e = page.find("#x")) (void)e->text();
        if (i % (total / 4) == 0) rss.push_back(rss_mib());
    }

    std::printf("%-44s %12s %12s %7s\n", "per command", "raw floor", "ours", "ratio");
    std::printf("%-44s %9.1f us %9.1f us %7.2f  (rounds %.2f-%.2f)\n", "title() / raw round trip",
                floor_us / rounds, ours_us / rounds, ratios[ratios.size() / 2], ratios.front(), ratios.back());
    auto row = [](const char* what, double f, double o, const char* unit) {
        std::printf("%-44s %9.2f %-2s %9.2f %-2s %7.2f\n", what, f, unit, o, unit, f > 0 ? o / f : 0.0);
    };
    std::printf("(each side's own blocks; the calling thread, then the rest of the process)\n");
    row("client CPU per command", floor.per(floor.cpu), ours.per(ours.cpu), "us");
    row("  on the calling thread", floor.per(floor.thread_cpu), ours.per(ours.thread_cpu), "us");
    row("  on other threads", std::max(0.0, floor.per(floor.cpu - floor.thread_cpu)),
        std::max(0.0, ours.per(ours.cpu - ours.thread_cpu)), "us");
    row("context switches per command", floor.per(floor.switches), ours.per(ours.switches), "");
    row("heap allocations per command", floor.per(floor.allocs), ours.per(ours.allocs), "");
    row("  on the calling thread", floor.per(floor.thread_allocs), ours.per(ours.thread_allocs), "");
    row("  on other threads", floor.per(floor.allocs - floor.thread_allocs), ours.per(ours.allocs - ours.thread_allocs),
        "");
    row("exceptions thrown per command", floor.per(floor.thrown), ours.per(ours.thrown), "");
    std::printf("%-44s %9.1f us %9.1f us %7.2f  (%.0f commands; raw: 1 evaluate)\n",
                "find + shadow_root + find + text", chain.floor_us, chain.ours_us, chain.ratio(), chain_commands);
    std::printf("RSS over %d find + text: %.1f MiB at start", total, rss.front());
    for (std::size_t i = 1; i < rss.size(); ++i) std::printf(", %+.2f", rss[i] - rss.front());
    std::printf(" MiB after each %d\n", total / 4);
    return 0;
}
