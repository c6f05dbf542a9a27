// Scripts given a time-out longer than the DevTools client's own 30 s limit for an unanswered
// command run for the whole of it: the client waits as long as the caller does.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "element/element.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "shadow_root/shadow_root.hpp"
#include "support/browser_suite.hpp"
#include "support/stopped_processes.hpp"

namespace quorvale {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Gives scripts that answer after 32 s, or never, to a page, an element, a shadow root and a
// frame, and checks how each call ends. The handles are found first on one page, the calls go
// together to run_at_once, and the outcomes are read back by index. A call passes by returning 7
// within its time-out, or by failing with Timeout no sooner than its own 34 s, which a cut at the
// client's 30 s would miss.
class LongScriptTest : public test::BrowserSuite<LongScriptTest> {};

// Past the client's limit, well within the time-outs given below.
constexpr const char* kLate = "return new Promise(r => setTimeout(() => r(7), 32000));";
// The promise never settles, so the call can end only through a time-out.
constexpr const char* kNever = "return new Promise(() => {});";
constexpr std::uint64_t kLong = 45000;
// Four seconds above the client's 30 s, so a call ended by that limit fails the lower bound on the
// time taken.
constexpr std::uint64_t kNeverMs = 34000;
// Past what a count of milliseconds holds: no limit, not a negative one.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
// 2^63 is the first value that turns negative as a signed 64-bit count; kHuge would turn into -1.
constexpr std::uint64_t kPastSigned = std::uint64_t{1} << 63;

TEST_F(LongScriptTest, ScriptsRunForTheirWholeTimeOut) {
    Page p = open("/shadow/components.html");
    auto host = p.find("#open");
    ASSERT_TRUE(host) << host.error().message();
    auto root = host->shadow_root();
    ASSERT_TRUE(root && *root) << (root ? "no root" : root.error().message());
    auto frame = p.frame("#frame");
    ASSERT_TRUE(frame) << frame.error().message();

    // A wrong value becomes an error as well, so the one check on the outcome covers both a failed
    // call and a bad answer.
    auto value = [](Result<json::value> r) -> Result<void> {
        if (!r) return fail(std::move(r.error()));
        if (*r != json::value(7)) return fail(QuorvaleError::JavaScript("got " + json::serialize(*r)));
        return {};
    };
    auto ran = [](Result<json::value> r) -> Result<void> {
        if (!r) return fail(std::move(r.error()));
        return {};
    };
    struct Case {
        const char* name;
        std::function<Result<void>()> act;
        bool ends_in_timeout = false;
    };
    const Case cases[] = {
        {"page", [&] { return value(p.run_js_with_options(kLate, {}, false, kLong)); }},
        {"element", [&] { return value(host->run_js_with_options(kLate, {}, false, kLong)); }},
        {"shadow root", [&] { return value((*root)->run_js_with_options(kLate, {}, false, kLong)); }},
        {"frame", [&] { return value(frame->run_js_with_options(kLate, {}, false, kLong)); }},
        {"page, huge time-out", [&] { return value(p.run_js_with_options(kLate, {}, false, kHuge)); }},
        {"element, huge time-out", [&] { return value(host->run_js_with_options(kLate, {}, false, kPastSigned)); }},
        {"shadow root, huge time-out", [&] { return value((*root)->run_js_with_options(kLate, {}, false, kHuge)); }},
        {"frame, huge time-out", [&] { return value(frame->run_js_with_options(kLate, {}, false, kPastSigned)); }},
        {"element, never answered", [&] { return ran(host->run_js_with_options(kNever, {}, false, kNeverMs)); }, true},
        {"page, never answered", [&] { return ran(p.run_js_with_options(kNever, {}, false, kNeverMs)); }, true},
    };
    // The calls hold p, host, root and frame by reference, so these must outlive the run.
    const auto outcomes = test::run_at_once(cases);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& o = outcomes[i];
        if (!cases[i].ends_in_timeout) {
            EXPECT_TRUE(o.done) << o.done.error().message();
            continue;
        }
        // An assertion, since the error is read next; its failure also ends the loop for the cases
        // that follow.
        ASSERT_FALSE(o.done);
        EXPECT_EQ(o.done.error().kind(), QuorvaleError::Kind::Timeout) << o.done.error().message();
        EXPECT_GE(o.took, std::chrono::milliseconds(kNeverMs));
        EXPECT_LT(o.took, std::chrono::milliseconds(kNeverMs) + 5s);
    }
}

}  // namespace
}  // namespace quorvale
