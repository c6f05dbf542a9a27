#pragma once
// A test suite whose tests share one fixture server and one headless browser, launched with the
// test options (a suite may adjust them with a public static `adjust` of its own) and closed after the last
// test, its temporary directory removed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "browser/browser.hpp"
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

    static inline testing::FixtureServer* server_ = nullptr;
    static inline Browser* browser_ = nullptr;
    static inline std::filesystem::path tmp_;
};

}  // namespace quorvale::test
