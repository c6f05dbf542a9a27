#pragma once
// A test suite whose tests share one fixture server and one headless browser, launched with the
// test options (a suite may adjust them with a public static `adjust` of its own) and closed after the last
// test, its temporary directory removed. Its tests open pages of the server and evaluate in them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "browser/browser.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "http/fixture_server.hpp"
#include "support/test_options.hpp"

namespace quorvale::test {

template <class Suite>
class BrowserSuite : public ::testing::Test {
protected:
    static void adjust(LaunchOptions&) {}

    static void SetUpTestSuite() {
        server_ = new testing::FixtureServer();
        tmp_ = std::filesystem::temp_directory_path() / ("qv-suite-" + std::to_string(::getpid()));
        std::filesystem::create_directories(tmp_);
        auto options = test_options(tmp_);
        Suite::adjust(options);
        auto b = Browser::launch(std::move(options));
        ASSERT_TRUE(b) << b.error().message();
        browser_ = new Browser(std::move(*b));
    }
    static void TearDownTestSuite() {
        if (browser_) (void)browser_->close();
        delete browser_;
        browser_ = nullptr;
        delete server_;
        server_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }

    // A new tab at a path of the fixture server.
    static Page open(const std::string& path) {
        auto p = browser_->new_page(std::nullopt);
        EXPECT_TRUE(p) << p.error().message();
        auto went = p->goto_(server_->url(path));
        EXPECT_TRUE(went) << went.error().message();
        return std::move(*p);
    }

    static boost::json::value eval(const Page& p, const std::string& expression) {
        auto v = p.evaluate(expression);
        EXPECT_TRUE(v) << expression << ": " << v.error().message();
        return v ? *v : boost::json::value(nullptr);
    }

    static boost::json::value eval_in(const Frame& f, const std::string& expression) {
        auto v = f.page().evaluate_in_frame_with_options(f.frame_id(), expression, std::nullopt, false);
        EXPECT_TRUE(v) << expression << ": " << v.error().message();
        return v ? *v : boost::json::value(nullptr);
    }

    static inline testing::FixtureServer* server_ = nullptr;
    static inline Browser* browser_ = nullptr;
    static inline std::filesystem::path tmp_;
};

}  // namespace quorvale::test
