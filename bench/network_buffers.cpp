// The browser's memory under the network buffers that page sessions ask for (bodies of up to
// 100 MiB stay fetchable) against Chromium's own defaults: a page makes 1000 small requests
// (each body read by the page; 1 KiB, 64 KiB and 256 KiB, the last more than the defaults keep)
// and the memory of the browser's processes (proportional set
// size, summed over the process tree) is read before and after. Each mode gets a browser of
// its own; the defaults are restored by enabling the page's Network domain again without
// sizes. Prints megabytes; never fails.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "target/runner.hpp"
#include "support.hpp"

namespace {

// Pids of the process and all its descendants.
std::set<int> tree_of(int root) {
    std::multimap<int, int> children;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            int ppid = 0;
            rest >> state >> ppid;
            children.emplace(ppid, pid);
        }
        ::closedir(d);
    }
    std::set<int> out{root};
    std::vector<int> todo{root};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it)
            if (out.insert(it->second).second) todo.push_back(it->second);
    }
    return out;
}

// Summed "Pss:" of the tree, in MiB.
double pss_mib(int root) {
    long kib = 0;
    for (int pid : tree_of(root)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("Pss:")) {
                kib += std::atol(line.c_str() + 4);
                break;
            }
        }
    }
    return kib / 1024.0;
}

struct Figures {
    double before = 0, after = 0;
};

std::optional<Figures> run(bool chromium_defaults, int requests, int body_bytes) {
    using namespace quorvale;
    bench::LocalPage local;
    if (!local.start("buffers")) return std::nullopt;
    auto& page = *local.page;
    if (chromium_defaults) {
        auto done = page::block_on(*page.runtime(),
                                   page::execute_page_command_async(page.cdp_page(), "bench", "Network.enable"), "bench");
        if (!done) {
            std::printf("Network.enable failed: %s\n", done.error().message().c_str());
            return std::nullopt;
        }
    }
    const auto pid = local.browser->state()->browser_pid;
    if (!pid) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // let the browser finish its start-up
    Figures f;
    f.before = pss_mib(static_cast<int>(*pid));
    const std::string script = "(async () => { for (let b = 0; b < " + std::to_string(requests) +
                               "; b += 50) await Promise.all(Array.from({length: 50}, (_, i) => fetch('/size/" +
                               std::to_string(body_bytes) + "?' + (b + i)).then(r => r.arrayBuffer()))); return 1; })()";
    if (auto r = page.evaluate(script); !r) {
        std::printf("the requests failed: %s\n", r.error().message().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.after = pss_mib(static_cast<int>(*pid));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
    std::printf("browser memory (PSS of its processes, MiB) around %d requests on one page\n", requests);
    std::printf("  %-10s %-18s %9s %9s %9s\n", "body", "network buffers", "before", "after", "growth");
    for (int body : {1024, 64 * 1024, 256 * 1024}) {
        std::optional<Figures> figures[2];
        for (int i = 0; i < 2; ++i) {
            figures[i] = run(i == 0, requests, body);
            if (!figures[i]) return 0;
            std::printf("  %-10s %-18s %9.1f %9.1f %9.1f\n", (std::to_string(body / 1024) + " KiB").c_str(),
                        i == 0 ? "Chromium defaults" : "ours", figures[i]->before, figures[i]->after,
                        figures[i]->after - figures[i]->before);
        }
        const double base = figures[0]->after - figures[0]->before;
        const double ours = figures[1]->after - figures[1]->before;
        std::printf("  growth with ours minus with the defaults: %.1f MiB (ratio %.2fx)\n", ours - base,
                    base > 0 ? ours / base : 0.0);
    }
    return 0;
}
