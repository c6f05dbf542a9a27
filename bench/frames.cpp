// Look-ups inside a frame and inside a shadow root, the frame or root kept between calls: find +
// text, on a small page and on one with a 1 MB DOM around, each next to its floor (a raw
// DevTools client that reads the same text with one Runtime.evaluate), measured in alternating
// blocks in the same run, with the DevTools commands each of our calls sends. Prints; never fails.
//
// Usage: bench_frames [rounds-scale]   (1 = default; 0.2 for a quick look)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "raw_client.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support.hpp"

namespace {

// A same-origin frame and an open shadow root, each holding #x; `filler` divs of about 100
// bytes each around them. Resolves once the frame has loaded.
std::string build_script(int filler) {
    return "new Promise((done) => { "
           "const block = '<div class=\"filler\"><span>' + 'x'.repeat(60) + '</span><a href=\"#\">link</a></div>'; "
           "document.body.insertAdjacentHTML('beforeend', block.repeat(" +
           std::to_string(filler) +
           ")); "
           "const host = document.createElement('div'); host.id = 'host'; document.body.appendChild(host); "
           "host.attachShadow({ mode: 'open' }).innerHTML = '<p>other</p><p id=\"x\">in the root</p>'; "
           "const f = document.createElement('iframe'); f.id = 'f'; "
           "f.srcdoc = '<p>other</p><p id=\"x\">in the frame</p>'; f.onload = () => done(true); "
           "document.body.appendChild(f); })";
}

struct Row {
    std::string name;
    double floor_us = 0, ours_us = 0, commands = 0;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvale;
    const bench::Rounds n(argc, argv);

    bench::LocalPage local;
    if (!local.start("frames")) return 0;
    Page& page = *local.page;
    const auto conn = page.cdp_page().connection();

    // The raw floor uses a tab of its own with the same content.
    bench::RawClient raw(conn.ws_url());
    auto target = raw.call("Target.createTarget", {{"url", local.origin + "/"}});
    auto attached = raw.call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    raw.use_session(std::string(attached.at("sessionId").as_string()));
    raw.call("Page.enable");

    std::vector<Row> rows;
    for (const int filler : {0, 10000}) {
        const std::string around = filler ? ", 1 MB DOM around" : "";
        (void)page.goto_(local.origin + "/");
        raw.call("Page.navigate", {{"url", local.origin + "/"}});
        raw.wait_event("Page.loadEventFired");
        auto built = page.evaluate_with_options(build_script(filler), std::nullopt, true);
        if (!built) {
            std::printf("page set-up failed: %s\n", built.error().message().c_str());
            return 0;
        }
        raw.call("Runtime.evaluate", {{"expression", build_script(filler)}, {"awaitPromise", true}});

        auto frame = page.frame("#f");
        auto host = page.find("#host");
        auto root = host ? host->shadow_root() : Result<std::optional<ShadowRoot>>(std::optional<ShadowRoot>{});
        if (!frame || !root || !*root) {
            std::printf("frame or root not found\n");
            return 0;
        }
        const int calls = 20;
        struct Case {
            std::string name;
            std::string floor_expression;
            std::function<void()> ours;
        };
        std::vector<Case> cases = {
            {"frame find + text, frame kept" + around,
             "document.getElementById('f').contentDocument.querySelector('#x').innerText",
             [&] {
                 if (auto e = frame->find("#x")) (void)e->text();
             }},
            {"shadow find + text, root kept" + around,
             "document.getElementById('host').shadowRoot.querySelector('#x').innerText",
             [&] {
                 if (auto e = (*root)->find("#x")) (void)e->text();
             }},
        };
        for (auto& c : cases) {
            c.ours();  // warm
            const auto before = conn.sent_count();
            c.ours();
            const auto per_call = static_cast<double>(conn.sent_count() - before);
            auto p = bench::paired(
                n(10), calls,
                [&] {
                    for (int i = 0; i < calls; ++i)
                        raw.call("Runtime.evaluate", {{"expression", c.floor_expression}, {"returnByValue", true}});
                },
                [&] {
                    for (int i = 0; i < calls; ++i) c.ours();
                });
            rows.push_back({c.name, p.floor_us, p.ours_us, per_call});
        }
    }

    std::printf("%-46s %12s %12s %7s %9s\n", "operation", "raw floor", "ours", "ratio", "commands");
    for (const auto& r : rows)
        std::printf("%-46s %9.1f us %9.1f us %7.2f %9.1f\n", r.name.c_str(), r.floor_us, r.ours_us,
                    r.floor_us > 0 ? r.ours_us / r.floor_us : 0.0, r.commands);
    std::printf("commands: DevTools commands one of our calls sends (the floor sends 1)\n");
    return 0;
}
