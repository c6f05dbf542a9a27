#pragma once
// Shared pieces of the DevTools client tests: a headless Chromium on a temporary profile and
// the event loop task that keeps its connection read.

#include "support/eventually.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/guarded.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace qtest {

namespace rt = quorvale::platform::runtime;
namespace cdp = quorvale::platform::cdp;
using namespace std::chrono_literals;

using quorvale::test::eventually;

// A profile directory of its own, removed with the test.
struct TempDir : quorvale::test::TempDir {
    TempDir() : quorvale::test::TempDir("quorvale-cdp-test") {}
};

inline cdp::LaunchConfig chromium_config(const std::filesystem::path& profile) {
    cdp::LaunchConfig c;
    c.executable = "/usr/bin/chromium";
    c.user_data_dir = profile;
    c.headless = true;
    c.sandbox = false;
    c.default_switches = false;
    for (const char* s : {"disable-gpu", "disable-background-networking", "disable-component-update"})
        c.switches.push_back({s, std::nullopt});
    return c;
}

// Reads the connection until it ends; loop errors are collected for the test to look at.
inline rt::TaskHandle start_pump(const std::shared_ptr<rt::Runtime>& runtime, cdp::Connection conn,
                                 std::shared_ptr<quorvale::platform::Guarded<std::vector<std::string>>> errors = {}) {
    return runtime->spawn([](cdp::Connection c, auto errs) -> rt::Task<void> {
        for (;;) {
            auto e = co_await c.pump();
            if (!e) co_return;
            if (errs) errs->with([&](auto& v) { v.push_back(e->display()); });
        }
    }(std::move(conn), std::move(errors)));
}

inline cdp::PageHandle blank_page(const std::shared_ptr<rt::Runtime>& runtime, const cdp::BrowserHandle& browser) {
    auto id = runtime->block_on(browser.create_target("about:blank"));
    if (!id || !*id) {
        ADD_FAILURE() << "createTarget: " << (id ? id->error().display() : id.error().message);
        return {};
    }
    auto p = runtime->block_on(browser.page(**id));
    if (p && *p) return **p;
    ADD_FAILURE() << "attach: " << (p ? p->error().display() : p.error().message);
    return {};
}

// A launched headless browser with its event loop running.
struct Chromium {
    std::shared_ptr<rt::Runtime> runtime;
    TempDir profile;
    cdp::BrowserHandle browser;
    rt::TaskHandle pump;

    bool start() {
        runtime = rt::Runtime::create().value();
        auto b = runtime->block_on(cdp::BrowserHandle::launch(runtime, chromium_config(profile.path())));
        if (!b || !*b) {
            ADD_FAILURE() << "launch: " << (b ? b->error().display() : b.error().message);
            return false;
        }
        browser = std::move(**b);
        pump = start_pump(runtime, browser.connection());
        return true;
    }

    // A fresh about:blank tab (the start tab is a new-tab page that may navigate by itself).
    cdp::PageHandle first_page() { return blank_page(runtime, browser); }

    ~Chromium() {
        pump.abort();
        browser = cdp::BrowserHandle();
    }
};

}  // namespace qtest
