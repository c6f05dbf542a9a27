// Pure parts of the page code: script quoting, deadlines, error texts, the navigation record,
// console message conversion and upload path preparation.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console.hpp"
#include "target/navigation.hpp"
#include "element/element.hpp"
#include "page/page.hpp"
#include "platform/runtime/interrupt.hpp"
#include "target/runner.hpp"
#include "upload/upload.hpp"

namespace quorvale {
namespace {

// Parses an event literal and returns the object by value, so it outlives the temporary parsed
// value. Malformed JSON in a literal throws, which fails the test that used it.
boost::json::object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

TEST(JsonString, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line\nbreak\ttab\r\b\f", "\"line\\nbreak\\ttab\\r\\b\\f\""},
        {std::string("\x01\x1b", 2), "\"\\u0001\\u001b\""},
        {"/é</script>\x7f", "\"/é</script>\x7f\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(page::json_string(c.in).value(), c.out) << c.in;
    // Five characters go in. The quote and the backslash take two each, which makes seven, and the
    // surrounding quotes bring the size to 9.
    EXPECT_EQ(page::json_string("a\"b\\c")->size(), 9u);
}

TEST(RemainingTimeout, RoundsDownAndNeverWraps) {
    const auto now = std::chrono::steady_clock::now();
    // The result is unsigned, so a deadline an hour in the past must be clamped to 0; a plain
    // subtraction would wrap to a huge time-out.
    EXPECT_EQ(page::remaining_timeout_ms(now - std::chrono::hours(1)), 0u);
    EXPECT_EQ(page::remaining_timeout_ms(now), 0u);
    // 1900 µs rounds down to 1 ms. The clock moves on between reading now and the call, so the
    // result may also be 0, and the check is therefore an upper bound.
    const auto left = page::remaining_timeout_ms(now + std::chrono::microseconds(1900));
    EXPECT_LE(left, 1u);
    // Two hours are 7,200,000 ms; the bound leaves 200 s for time spent between the two clock
    // readings.
    EXPECT_GE(page::remaining_timeout_ms(now + std::chrono::hours(2)), 7'000'000u);
}

// A command inside an operation gets the smaller of the command time-out and what is left of the
// operation's deadline, and its time-out message names the time it was given.
TEST(CommandBudget, SmallerOfCommandTimeoutAndWhatIsLeft) {
    namespace rt = platform::runtime;
    // Without an operation deadline the budget is the full command time-out, and it still carries
    // a real deadline, so a command cannot wait for ever.
    const auto plain = page::command_budget();
    EXPECT_EQ(plain.ms, 30000u);
    ASSERT_FALSE(plain.deadline.is_never());
    EXPECT_EQ(page::command_budget(rt::Deadline::after(std::chrono::hours(1))).ms, 30000u);
    // With 250 ms left, less than the 30000 ms command time-out, the budget takes over this very
    // deadline instead of computing a new one. Its ms value is what is left at the time of the
    // call, so the checks below accept 200 to 250.
    const auto near = rt::Deadline::after(std::chrono::milliseconds(250));
    const auto short_one = page::command_budget(near);
    EXPECT_EQ(short_one.deadline.time_point(), near.time_point());
    EXPECT_LE(short_one.ms, 250u);
    EXPECT_GE(short_one.ms, 200u);
    // A deadline that has already passed gives a budget of 0, not a negative number converted to a
    // large unsigned one.
    EXPECT_EQ(page::command_budget(rt::Deadline::after(std::chrono::milliseconds(-5))).ms, 0u);

    // Sleeps far longer than the 30 ms it is given below, so the value 1 can never win against the
    // time-out.
    auto late = []() -> rt::Task<platform::cdp::Result<int>> {
        co_await rt::sleep_for(std::chrono::seconds(5));
        co_return 1;
    };
    auto runtime = rt::Runtime::create(1).value();
    // Two layers come back: the outer one says whether the runtime ran the task to its end, the
    // inner one holds the page result. A time-out is an ordinary finish for the runtime, hence a
    // true outer and a false inner result.
    auto r = runtime->block_on(page::run_page_future_with_cdp_timeout<int>(
        late(), "Page::test()", rt::Deadline::after(std::chrono::milliseconds(30))));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), QuorvaleError::Kind::Timeout);
    // The number after this prefix is the time that was left when the command began, 30 ms or
    // slightly less, so it is not compared.
    EXPECT_NE(r->error().detail().find("Page::test() timed out after "), std::string::npos) << r->error().detail();
}

namespace rt = platform::runtime;

// Stands in for a browser command that takes the given time to answer. It returns the
// protocol-level result type because that is what the time-out wrapper takes.
rt::Task<platform::cdp::Result<int>> answer_after(std::chrono::milliseconds wait) {
    co_await rt::sleep_for(wait);
    co_return 1;
}

// The flag is set by the first statement of the body, so it shows whether the task was begun at
// all, not merely whether it finished. The shared pointer is taken by value, which keeps the flag
// alive in the coroutine however long the task lives.
rt::Task<Result<int>> note_start(std::shared_ptr<std::atomic<bool>> started) {
    started->store(true);
    co_return 2;
}

// Inside a deadline scope every blocking step ends by the operation's deadline plus the slack,
// with the error of the scope whose deadline that is; once it has passed, no step begins. An
// inner scope only brings the bound forward, and a cut is noted up to the scope that set it.
TEST(DeadlineScope, BoundsEveryStepOfTheOperation) {
    using Clock = std::chrono::steady_clock;
    auto runtime = rt::Runtime::create(1).value();
    // Builds a new task on each call, since a task is handed over to the wait that runs it. Its 10
    // s are far beyond the 100 ms and 50 ms scopes below, so an early end can come from a scope
    // alone.
    const auto slow_step = [] {
        return page::run_page_future_with_cdp_timeout<int>(answer_after(std::chrono::seconds(10)), "Page::step()");
    };
    {
        // The third argument is the number the error text prints; it is passed separately from the
        // deadline and has to agree with it. The inner scope's hour must not lengthen the outer
        // 100 ms, so the error below names the outer scope although the inner one is the current
        // scope.
        page::DeadlineScope outer(rt::Deadline::after(std::chrono::milliseconds(100)), "Page::outer()", 100);
        page::DeadlineScope inner(rt::Deadline::after(std::chrono::hours(1)), "Element::inner()", 3'600'000);
        const auto start = Clock::now();
        auto r = page::block_on(*runtime, slow_step(), "Page::step()");
        const auto took = Clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), QuorvaleError::Kind::Timeout);
        EXPECT_EQ(r.error().detail(), "Page::outer() timed out after 100 ms");
        // The start is read after the outer deadline was set, so the measured time can fall
        // slightly short of 100 ms plus the slack; the 5 ms allow for that. The upper bound leaves
        // half a second for a busy machine.
        EXPECT_GE(took, std::chrono::milliseconds(100) + page::kStepSlack - std::chrono::milliseconds(5));
        EXPECT_LT(took, std::chrono::milliseconds(100) + page::kStepSlack + std::chrono::milliseconds(500));
        // Both scopes report the cut: it was the outer deadline that struck, and the inner scope
        // lies on the way to it. In the block below the inner deadline strikes, and the outer
        // scope stays unmarked.
        EXPECT_TRUE(inner.ran_out());
        EXPECT_TRUE(outer.ran_out());

        // The outer deadline has passed by now. This task would finish at once with 2, so getting
        // the error with the flag still false shows that it was refused before it began, not cut
        // while running.
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto late = page::block_on(*runtime, note_start(started), "Page::late()");
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().detail(), "Page::outer() timed out after 100 ms");
        EXPECT_FALSE(started->load());
    }
    {
        // The reverse nesting: the nearer deadline now belongs to the inner scope, so its label
        // and its 50 ms appear in the error.
        page::DeadlineScope outer(rt::Deadline::after(std::chrono::hours(1)), "Page::outer()", 3'600'000);
        page::DeadlineScope inner(rt::Deadline::after(std::chrono::milliseconds(50)), "Element::inner()", 50);
        auto r = page::block_on(*runtime, slow_step(), "Page::step()");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail(), "Element::inner() timed out after 50 ms");
        EXPECT_TRUE(inner.ran_out());
        EXPECT_FALSE(outer.ran_out());
    }
    // Without a scope a step has its own time-out only.
    EXPECT_EQ(page::DeadlineScope::current(), nullptr);
    // Both scopes were destroyed at the end of their blocks, so the expired deadlines above no
    // longer affect this step and it returns its value.
    auto quick = page::block_on(*runtime,
                                page::run_page_future_with_cdp_timeout<int>(answer_after(std::chrono::milliseconds(1)), "Page::step()"),
                                "Page::step()");
    ASSERT_TRUE(quick);
    EXPECT_EQ(*quick, 1);
}

rt::Task<Result<int>> wait_for_flag(const std::atomic<bool>& flag) {
    // Polls every 10 ms and gives up after 1000 rounds, about 10 s, so a check that never runs
    // cannot hang the test. It returns 3 in either case, which is why the caller also tests the
    // flag. The flag is held by reference and must outlive the task.
    for (int i = 0; !flag && i < 1000; ++i) co_await rt::sleep_for(std::chrono::milliseconds(10));
    co_return 3;
}

// An interrupt check runs outside the operation whose wait it interrupts: what it calls itself
// (a signal handler's own calls) sees no deadline scope, so that operation's bound does not cut
// it, and it may block on the runtime the operation waits on. The operation's scope is back once
// the check has run.
TEST(DeadlineScope, AnInterruptCheckRunsOutsideTheOperation) {
    auto runtime = rt::Runtime::create(1).value();
    // The state shared by the test and its interrupt check, passed through a void pointer.
    // scope_seen starts as true, the failing value, so a check that never ran cannot look like a
    // pass.
    struct Check {
        rt::Runtime& runtime;
        std::atomic<bool> ran{false};
        bool scope_seen = true;
        std::optional<Result<int>> nested;
        static bool run(void* self) {
            auto* c = static_cast<Check*>(self);
            // The check can be called many times during one wait; the calls after the first do
            // nothing.
            if (c->ran) return false;
            c->scope_seen = page::DeadlineScope::current() != nullptr;
            // Blocks on the same runtime that is still driving the outer wait, which has to work
            // without a deadlock.
            c->nested = page::block_on(c->runtime, note_start(std::make_shared<std::atomic<bool>>()), "Page::nested()");
            // Set last, because the waiting task ends once it sees the flag; by then the results
            // above are already stored.
            c->ran = true;
            // Returning false lets the interrupted wait go on.
            return false;
        }
    } check{*runtime, {}, true, std::nullopt};
    page::DeadlineScope operation(rt::Deadline::after(std::chrono::hours(1)), "Page::operation()", 3'600'000);
    // Holds a plain pointer to the check, which is declared earlier and is therefore destroyed
    // later than this scope.
    rt::InterruptScope scope(&Check::run, &check);
    auto waited = page::block_on(*runtime, wait_for_flag(check.ran), "Page::wait()");
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 3);
    ASSERT_TRUE(check.ran);
    EXPECT_FALSE(check.scope_seen);
    // First whether the check stored anything, then whether its nested call succeeded, then the
    // value: an optional around a result.
    ASSERT_TRUE(check.nested);
    ASSERT_TRUE(*check.nested) << check.nested->error().detail();
    EXPECT_EQ(**check.nested, 2);
    // Compares addresses, so the very same scope object must be current again, not merely some
    // scope.
    EXPECT_EQ(page::DeadlineScope::current(), &operation);
}

TEST(PageOperationError, NamesLabelAndBrowserMessage) {
    auto e = page::page_operation_error("Page::refresh()",
                                        platform::cdp::Error::protocol(-32000, "Could not find node with given id"));
    EXPECT_EQ(e.kind(), QuorvaleError::Kind::PageOperation);
    EXPECT_EQ(e.detail(), "page operation Page::refresh() failed: Error -32000: Could not find node with given id");
    // The detail is already a full sentence with the label, and the message puts the general
    // category in front of it, so the words "page operation" appear twice by design of the two
    // accessors.
    EXPECT_EQ(e.message(), "page operation failed: " + e.detail());
}

TEST(ValueAsOptionalString, NullStringOrJavaScriptError) {
    // A JavaScript null is a success without a string, not an error and not an empty string.
    EXPECT_EQ(page::value_as_optional_string(nullptr, "title").value(), std::nullopt);
    EXPECT_EQ(page::value_as_optional_string("x", "title").value(), "x");
    // Any other type is refused, and the error prints the value as JSON, here true, after the
    // caller's label.
    auto e = page::value_as_optional_string(true, "Frame::title()");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), QuorvaleError::Kind::JavaScript);
    EXPECT_EQ(e.error().detail(), "Frame::title() did not return a string or null: true");
}

TEST(ActionsInput, ListFormKeepsEmptyList) {
    // An empty list has to stay in the list alternative of the variant and not turn into another
    // form.
    ActionsInput in(std::vector<std::string>{});
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(in.value));
    EXPECT_TRUE(std::get<std::vector<std::string>>(in.value).empty());
}

// The record with no main frame adopts the first event's frame, numbers loaders once each
// and moves loaded_seq only forward.
TEST(NavigationRecord, LifecycleFrameAndSameDocumentUpdates) {
    NavigationShared nav;
    // The first init makes M the main frame and gives loader A number 1. The repeated init adds no
    // number, and the one from CHILD is ignored because M is already known, so the count stays at
    // 1 with one loader pending.
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"M","loaderId":"A","name":"init"})"));
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"M","loaderId":"A","name":"init"})"));
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"CHILD","loaderId":"X","name":"init"})"));
    auto s = nav.copy();
    EXPECT_EQ(s.main_frame_id, "M");
    EXPECT_EQ(s.navigation_seq, 1u);
    EXPECT_EQ(s.loader_seqs.size(), 1u);

    // A new loader B in the main frame gets number 2, and the fragment, which arrives as a
    // separate field, is appended to the URL. The second frame has a parentId and so changes
    // nothing.
    page::update_navigation_from_frame_navigated(
        nav, obj(R"({"frame":{"id":"M","loaderId":"B","url":"http://h/p","urlFragment":"#f"}})"));
    page::update_navigation_from_frame_navigated(
        nav, obj(R"({"frame":{"id":"C","parentId":"M","loaderId":"Z","url":"http://h/child"}})"));
    s = nav.copy();
    EXPECT_EQ(s.loader_id, "B");
    EXPECT_EQ(s.url, "http://h/p#f");
    EXPECT_EQ(s.navigation_seq, 2u);

    // B's load event raises loaded_seq to 2. The late one of A, number 1, must not lower it, and
    // neither it nor DOMContentLoaded may leave a pending entry behind.
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"M","loaderId":"B","name":"load"})"));
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"M","loaderId":"A","name":"load"})"));
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"M","loaderId":"B","name":"DOMContentLoaded"})"));
    s = nav.copy();
    EXPECT_EQ(s.loaded_seq, 2u);
    EXPECT_TRUE(s.loader_seqs.empty());

    // D's init takes number 3 and leaves it pending. The same-document change takes 4 and counts
    // as loaded at once, since no load event follows it; that also clears D's entry, while the
    // loader id stays D.
    page::update_navigation_from_lifecycle(nav, obj(R"({"frameId":"M","loaderId":"D","name":"init"})"));
    page::update_navigation_from_same_document(nav, obj(R"({"frameId":"M","url":"http://h/p#g"})"));
    s = nav.copy();
    EXPECT_EQ(s.navigation_seq, 4u);
    EXPECT_EQ(s.loaded_seq, 4u);
    EXPECT_TRUE(s.loader_seqs.empty());
    EXPECT_EQ(s.loader_id, "D");
    EXPECT_EQ(s.url, "http://h/p#g");
}

TEST(NavigationRecord, SameDocumentAdoptsFrameWhenUnknownAndTopFrameReplacesMain) {
    NavigationShared nav;
    // With no frame known yet, a same-document event also sets the main frame.
    page::update_navigation_from_same_document(nav, obj(R"({"frameId":"F","url":"u#1"})"));
    EXPECT_EQ(nav.copy().main_frame_id, "F");
    // G has no parentId, so it is a top frame and replaces F. Its empty fragment adds no trailing
    // # to the URL.
    page::update_navigation_from_frame_navigated(nav, obj(R"({"frame":{"id":"G","loaderId":"L","url":"v","urlFragment":""}})"));
    auto s = nav.copy();
    EXPECT_EQ(s.main_frame_id, "G");
    EXPECT_EQ(s.url, "v");
}

// Which load a navigation waits for, and when it is over, from the main frame's events in the
// order the browser sent them; events of other frames and late ones of earlier loads never
// settle a later load.
TEST(NavigationRecord, LoadsSettleByTheirOwnLoaderOrALaterOne) {
    // These helpers return a method name with its parameters as JSON text, so each case below
    // reads as the sequence of events the browser sends.
    auto started = [](const char* frame, const char* loader, const char* type = "differentDocument") {
        return std::pair<std::string, std::string>{
            "Page.frameStartedNavigating",
            std::string(R"({"frameId":")") + frame + R"(","loaderId":")" + loader + R"(","navigationType":")" + type +
                R"("})"};
    };
    // The frame is fixed to M and has no parent, so each commit built here is one of the main
    // frame.
    auto committed = [](const char* loader) {
        return std::pair<std::string, std::string>{
            "Page.frameNavigated", std::string(R"({"frame":{"id":"M","loaderId":")") + loader + R"(","url":"u"}})"};
    };
    auto loading = [](const char* frame) {
        return std::pair<std::string, std::string>{"Page.frameStartedLoading",
                                                   std::string(R"({"frameId":")") + frame + R"("})"};
    };
    auto stopped = [](const char* frame) {
        return std::pair<std::string, std::string>{"Page.frameStoppedLoading",
                                                   std::string(R"({"frameId":")") + frame + R"("})"};
    };
    // settled is the expected answer for loader once all events have been applied. A stop counts
    // for a load only if loading was seen after that load's start. In the case of the previous
    // load's stop, the loading event came before B started, so B stays open; with a second loading
    // event after B's start, the same stop ends both loads.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> events;
        const char* loader;
        bool settled;
    } cases[] = {
        {"started only", {started("M", "B")}, "B", false},
        {"committed", {started("M", "B"), committed("B")}, "B", true},
        {"committed without a start seen", {committed("B")}, "B", true},
        {"stopped without a commit (204, download)", {started("M", "B"), loading("M"), stopped("M")}, "B", true},
        {"a stop before it started", {stopped("M"), started("M", "B"), loading("M")}, "B", false},
        {"the previous load's stop after its start",
         {started("M", "A"), loading("M"), committed("A"), started("M", "B"), stopped("M")}, "B", false},
        {"a stop after two starts ends both",
         {started("M", "A"), loading("M"), started("M", "B"), loading("M"), stopped("M")}, "B", true},
        {"a child frame's loading", {started("M", "B"), loading("CHILD"), stopped("M")}, "B", false},
        {"late events of the previous load", {started("M", "B"), committed("A"), stopped("CHILD")}, "B", false},
        {"replaced by a later load that committed", {started("M", "B"), started("M", "C"), committed("C")}, "B", true},
        {"an earlier load committing later", {started("M", "A"), started("M", "B"), committed("A")}, "B", false},
        {"a child frame's load", {started("CHILD", "B"), committed("B")}, "X", false},
        {"within the document is no load", {started("M", "B", "sameDocument"), loading("M"), stopped("M")}, "B", false},
        {"unknown loader", {started("M", "B"), committed("B")}, "Z", false},
    };
    for (const auto& c : cases) {
        // Each case starts with a fresh record whose committed loader is L0, a name no case uses,
        // so nothing is settled from the outset.
        NavigationShared nav(PageNavigationSnapshot{"M", "L0", "u"});
        for (const auto& [method, params] : c.events) page::apply_navigation_event(nav, method, obj(params));
        EXPECT_EQ(page::load_settled(nav.copy(), c.loader), c.settled) << c.name;
    }

    // A script navigation waits for the first load that starts after the script ran.
    NavigationShared nav(PageNavigationSnapshot{"M", "L0", "u"});
    page::apply_navigation_event(nav, "Page.frameStartedNavigating", obj(R"({"frameId":"M","loaderId":"A"})"));
    // The count is taken after A has started, as it would be just before a script runs. A is
    // therefore not the script's load, and its commit further down does not make it one; only a
    // new start does.
    const auto before = nav.copy().loads_started;
    EXPECT_EQ(page::first_load_after(nav.copy(), before), std::nullopt);
    page::apply_navigation_event(nav, "Page.frameNavigated", obj(R"({"frame":{"id":"M","loaderId":"A","url":"u"}})"));
    EXPECT_EQ(page::first_load_after(nav.copy(), before), std::nullopt);
    page::apply_navigation_event(nav, "Page.frameStartedNavigating", obj(R"({"frameId":"M","loaderId":"B"})"));
    page::apply_navigation_event(nav, "Page.frameStartedNavigating", obj(R"({"frameId":"M","loaderId":"C"})"));
    // C started later, but the answer is the first load after the mark, not the newest one.
    EXPECT_EQ(page::first_load_after(nav.copy(), before), "B");
    // A navigation within the document only counts.
    const auto same = nav.copy().same_document;
    page::apply_navigation_event(nav, "Page.navigatedWithinDocument", obj(R"({"frameId":"M","url":"u#x"})"));
    EXPECT_EQ(nav.copy().same_document, same + 1);
}

// The answer and the failure of a main-frame load's document request, and a navigation the
// document asked for in its own tab, are what tell a cancelled load from one answered without a
// document, and when a stop would cut off a navigation the page began.
TEST(NavigationRecord, DocumentAnswersFailuresAndRequestsOfTheMainFrame) {
    NavigationShared nav(PageNavigationSnapshot{"M", "L0", "u"});
    auto apply = [&](const char* method, const char* params) { page::apply_navigation_event(nav, method, obj(params)); };
    // Returns a copy of the load, because the snapshot it is found in ends with the loop. The loop
    // itself is sound: binding to a member of the returned temporary keeps the whole snapshot
    // alive until the loop is done.
    auto load = [&](const char* loader) -> std::optional<DocumentLoad> {
        for (const auto& l : nav.copy().loads)
            if (l.loader_id == loader) return l;
        return std::nullopt;
    };
    apply("Page.frameStartedNavigating", R"({"frameId":"M","loaderId":"B","navigationType":"differentDocument"})");
    // The response is matched to the load through its loader id and is taken as the document's
    // answer because its type is Document.
    apply("Network.responseReceived", R"({"requestId":"B","loaderId":"B","type":"Document","response":{"status":204}})");
    apply("Network.responseReceived", R"({"requestId":"CHILD","loaderId":"CHILD","type":"Document","response":{"status":200}})");
    EXPECT_EQ(load("B")->status, 204);
    EXPECT_FALSE(load("CHILD"));  // not a load of the main frame: nothing is made for it

    apply("Page.frameStartedNavigating", R"({"frameId":"M","loaderId":"C","navigationType":"differentDocument"})");
    // An image fetched by C's document carries C's loader id too, but its status must not pass for
    // the document's own, so C still has none below.
    apply("Network.responseReceived", R"({"requestId":"I","loaderId":"C","type":"Image","response":{"status":200}})");
    // This event carries no loader id, so the failure is matched through the request id, which for
    // a document request equals the loader id.
    apply("Network.loadingFailed", R"({"requestId":"C","type":"Document","errorText":"net::ERR_UNSAFE_PORT"})");
    EXPECT_EQ(load("C")->status, std::nullopt);
    EXPECT_EQ(load("C")->failure, "net::ERR_UNSAFE_PORT");
    // The browser commits an error page under the failed load's own loader. The record keeps the
    // address that could not be reached, and the failure text noted for C moves along with the
    // commit.
    apply("Page.frameNavigated",
          R"({"frame":{"id":"M","loaderId":"C","url":"chrome-error://chromewebdata/","unreachableUrl":"http://h:1/"}})");
    EXPECT_EQ(nav.copy().committed_unreachable, "http://h:1/");
    EXPECT_EQ(nav.copy().committed_failure, "net::ERR_UNSAFE_PORT");

    // Asked for in another tab, or by a child frame: nothing to wait for in this one.
    apply("Page.frameRequestedNavigation", R"({"frameId":"M","reason":"formSubmissionPost","disposition":"newTab"})");
    apply("Page.frameRequestedNavigation", R"({"frameId":"CHILD","reason":"scriptInitiated","disposition":"currentTab"})");
    EXPECT_FALSE(nav.copy().navigation_requested);
    apply("Page.frameRequestedNavigation", R"({"frameId":"M","reason":"formSubmissionPost","disposition":"currentTab"})");
    EXPECT_TRUE(nav.copy().navigation_requested);
    // The start of the load fulfils the request, so the mark is cleared and the load itself is
    // what remains to wait for.
    apply("Page.frameStartedNavigating", R"({"frameId":"M","loaderId":"D","navigationType":"differentDocument"})");
    EXPECT_FALSE(nav.copy().navigation_requested);
}

TEST(ConsoleMessage, ArgumentsTextsAndCallFrame) {
    auto m = console::console_message_from_api_call(obj(R"({
        "type":"log",
        "args":[{"type":"string","value":"a"},{"type":"number","value":1},{"type":"boolean","value":true},
                {"type":"object","value":{"k":[1,null]}},{"type":"number","unserializableValue":"NaN"},
                {"type":"function","description":"function f() {}"},{"type":"undefined"}],
        "stackTrace":{"callFrames":[{"url":"","lineNumber":3,"columnNumber":7}]}})"));
    EXPECT_EQ(m.source, "console");
    EXPECT_EQ(m.level, "log");
    // Arguments are joined with single spaces. Strings appear without quotes and objects as
    // compact JSON; NaN comes from unserializableValue, the function from its description, and
    // undefined, which has neither, from its type.
    EXPECT_EQ(m.text, "a 1 true {\"k\":[1,null]} NaN function f() {} undefined");
    EXPECT_EQ(m.args.size(), 7u);
    // An empty URL in the call frame counts as no URL, while line and column are passed on exactly
    // as sent, 3 and 7.
    EXPECT_EQ(m.url, std::nullopt);
    EXPECT_EQ(m.line, 3);
    EXPECT_EQ(m.column, 7);
    EXPECT_TRUE(m.raw.is_object());

    // Without a stack trace there is no position at all, and an empty argument list gives an empty
    // text.
    auto empty = console::console_message_from_api_call(obj(R"({"type":"warning","args":[]})"));
    EXPECT_EQ(empty.text, "");
    EXPECT_TRUE(empty.args.empty());
    EXPECT_EQ(empty.line, std::nullopt);
    EXPECT_EQ(empty.url, std::nullopt);
}

TEST(ConsoleMessage, NothingKeptWhileNotListening) {
    ConsoleShared shared;
    // A new record is not listening. The push still reports success, so its result does not tell
    // whether the message was stored.
    ASSERT_TRUE(console::push_console_message(shared, {}));
    EXPECT_TRUE(shared.read([](const ConsoleState& s) { return s.messages.empty(); }));
}

TEST(UploadPaths, RelativeJoinedOntoWorkingDirectoryUnchanged) {
    const auto cwd = std::filesystem::current_path().string();
    // Relative paths are joined to the working directory as text: spaces stay, dots are not
    // resolved, and an empty entry becomes the directory with a trailing slash. The order and
    // number of entries are kept.
    auto paths = upload::prepare_upload_file_paths(UploadFilesInput({"/abs/f.txt", " a b ", "../x/./y", ""}));
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 4u);
    EXPECT_EQ((*paths)[0], "/abs/f.txt");
    EXPECT_EQ((*paths)[1], cwd + "/ a b ");
    EXPECT_EQ((*paths)[2], cwd + "/../x/./y");
    EXPECT_EQ((*paths)[3], cwd + "/");
}

// What the checks say for files that exist but cannot be read by the process. Run as the
// unprivileged user when the test runs as root, for whom every file reads.
int unreadable_checks() {
    // True only if the check refuses the file and gives the expected reason; being refused for
    // another reason, such as a missing file, does not count.
    const auto says = [](const char* path, std::string_view what) {
        auto checked = upload::check_upload_file(path);
        return !checked && checked.error().detail().find(what) != std::string::npos;
    };
    // The paths are relative, so the caller must have changed into the test directory first.
    // inner.txt is shut off by its directory, not by its own permissions. open.txt is the
    // counter-check that the directory can be entered and that not everything is refused.
    const bool ok = says("private.txt", "cannot be read") && says("closed/inner.txt", "cannot be read") &&
                    upload::check_upload_file("open.txt").has_value();
    // An int and not a bool, because it also serves as the exit status of the child process.
    return ok ? 0 : 1;
}

TEST(UploadPaths, FilesThatCannotBeReadAreRefused) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("upload-perms-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "closed");
    // The files are written before any permission is taken away, as closed could not be written to
    // afterwards by an ordinary user.
    for (const char* name : {"private.txt", "open.txt", "closed/inner.txt"}) std::ofstream(dir / name) << "x";
    // The child runs as a different user than the directory's owner, so others need read and
    // search rights to get in; open.txt gets its read right for the same reason.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir / "open.txt", fs::perms::owner_read | fs::perms::others_read);
    fs::permissions(dir / "private.txt", fs::perms::none);
    fs::permissions(dir / "closed", fs::perms::none);
    const auto cwd = fs::current_path();
    fs::current_path(dir);  // the paths are relative: its parents may be closed to the user
    int result = 0;
    if (::geteuid() != 0) {
        result = unreadable_checks();
    } else {
        const pid_t child = ::fork();
        if (child == 0) {
            // The group is changed first, since the process may no longer do so once it has given
            // up root. Status 77 is kept apart from the results 0 and 1 and means that the switch
            // failed. _exit skips the exit handlers and buffered output copied from the test
            // process.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
            ::_exit(unreadable_checks());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child ended by a signal has no exit status; it is given 2, which fails the check at
        // the end.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    }
    // The working directory belongs to the whole process, so it is put back before the directory
    // is deleted and before other tests rely on it.
    fs::current_path(cwd);
    // Without its rights back, closed could not be listed by an ordinary user and the removal
    // would fail.
    fs::permissions(dir / "closed", fs::perms::owner_all);
    fs::remove_all(dir);
    // Skipping returns from the test at this point, so it comes after the clean-up.
    if (result == 77) GTEST_SKIP() << "no unprivileged user to run as";
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace quorvale
