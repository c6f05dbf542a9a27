// Click, hover, typing, key presses, clearing, file inputs, focus, submit and the element waits,
// against a real headless Chromium and fixture pages that record the events they receive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "http/fixture_server.hpp"
#include "page/frame.hpp"
#include "settings_testing.hpp"
#include "support/browser_suite.hpp"
#include "support/test_options.hpp"

namespace quorvale {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using element::MouseButton;

// Reads the steady clock, so a change of the system time cannot bend a measurement. The cast cuts
// fractions off: 299.9 ms reads as 299, so a check for at least 300 passes after no less than 300
// real milliseconds.
long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The tests mostly follow one pattern: open a fixture page, empty its event record, act on an
// element, then take the record and compare it. The record lives in the page as window.events, so
// whatever is left there from an earlier step shows up in the next take_events unless it was
// drained first.
class InputTest : public test::BrowserSuite<InputTest> {
protected:
    // Queries the page at every call, so two calls with one locator may give different nodes. A
    // test that must act twice through the same handle keeps the returned Element.
    static Element find(const Page& p, const std::string& locator) {
        auto e = p.find(locator);
        EXPECT_TRUE(e) << locator << ": " << e.error().message();
        return std::move(*e);
    }

    // Runs statements in the page for their effect.
    static void act(const Page& p, const std::string& statements) { eval(p, "(() => { " + statements + "; return 0; })()"); }

    // The recorded events of the given types, oldest first; the record is emptied.
    static std::vector<json::object> take_events(const Page& p, std::initializer_list<std::string_view> types = {}) {
        // The copy and the emptying happen in one script, so no event can be recorded between the
        // two and get lost. Setting length to 0 empties the array in place: page handlers go on
        // pushing into the same object.
        auto all = eval(p, "(() => { const e = window.events.slice(); window.events.length = 0; return e; })()");
        std::vector<json::object> out;
        if (!all.is_array()) return out;
        for (auto& e : all.as_array()) {
            const auto& type = e.as_object().at("type").as_string();
            // An empty list of types lets everything through. The result keeps the order of the
            // record, not that of the types asked for. Events of other types are dropped for good,
            // because the page's record is already empty by now.
            if (types.size() == 0 || std::find(types.begin(), types.end(), std::string_view(type)) != types.end())
                out.push_back(e.as_object());
        }
        return out;
    }

    // Joins the events into one string, so a single comparison checks types, targets, order and
    // number at once. A press and a click on target give "mousedown:target click:target ", with a
    // space after the last entry too; no events give "".
    static std::string kinds(const std::vector<json::object>& events) {
        std::string s;
        for (const auto& e : events) s += std::string(e.at("type").as_string()) + ":" + std::string(e.at("id").as_string()) + " ";
        return s;
    }

    // The kind and the exact detail text are compared, so rewording an error message means
    // changing the tests as well. A failed ASSERT here leaves this helper but not the test that
    // called it.
    static void expect_failure(const Result<void>& r, QuorvaleError::Kind kind, const std::string& detail) {
        // Has to come first: error() is meaningful just for a failed result, and the return on
        // success keeps the two lines below from reading it.
        ASSERT_FALSE(r) << "succeeded; expected " << detail;
        EXPECT_EQ(r.error().kind(), kind) << r.error().message();
        EXPECT_EQ(r.error().detail(), detail);
    }

};

// ------------------------------------------------------------------------ click

TEST_F(InputTest, ClickPressesAndReleasesAtTheRoundedCentreBelowTheTopBorder) {
    Page p = open("/input/click.html");
    // Drops whatever was recorded while the page loaded, so the list taken after the click holds
    // what the click caused.
    take_events(p);
    ASSERT_TRUE(find(p, "#target").click());
    auto events = take_events(p, {"mousedown", "mouseup", "click"});
    ASSERT_EQ(kinds(events), "mousedown:target mouseup:target click:target ");
    // Border box 100..181 x 50..80: centre 140.5 rounds to 141; 50 + 2 px border + 3 = 55.
    for (const auto& e : events) {
        EXPECT_EQ(e.at("x"), json::value(141)) << e.at("type");
        EXPECT_EQ(e.at("y"), json::value(55)) << e.at("type");
        EXPECT_EQ(e.at("button"), json::value(0));
        // For mouse events, detail is the running click count, so a single click carries 1 in the
        // press, the release and the click.
        EXPECT_EQ(e.at("detail"), json::value(1));
    }
    // Unlike button, buttons is a bit mask of what is held at that moment: 1 while the left button
    // is down, 0 once the release has been handled.
    EXPECT_EQ(events[0].at("buttons"), json::value(1));
    EXPECT_EQ(events[1].at("buttons"), json::value(0));
}

TEST_F(InputTest, ClickCountsButtonsAndOffsets) {
    Page p = open("/input/click.html");
    Element target = find(p, "#target");
    take_events(p);

    ASSERT_TRUE(target.click_at_runtime(std::nullopt, std::nullopt, MouseButton::Left, 2));
    // Leaves mouseup out, so the indexes below are 0 and 2 for the two presses, 1 and 3 for the
    // two clicks and 4 for the double click.
    auto twice = take_events(p, {"mousedown", "click", "dblclick"});
    ASSERT_EQ(kinds(twice), "mousedown:target click:target mousedown:target click:target dblclick:target ");
    EXPECT_EQ(twice[0].at("detail"), json::value(1));
    // The second press has to carry a count of 2. Two presses that both say 1 are two single
    // clicks to the browser, and no dblclick follows.
    EXPECT_EQ(twice[2].at("detail"), json::value(2));

    ASSERT_TRUE(target.click_at_runtime(std::nullopt, std::nullopt, MouseButton::Right, 1));
    auto right = take_events(p, {"mousedown", "mouseup", "contextmenu"});
    // The context menu event is expected at the press, before the release, and the right button
    // gives no click event.
    ASSERT_EQ(kinds(right), "mousedown:target contextmenu:target mouseup:target ");
    // Both numbers are 2 for different reasons: button is an index (0 left, 1 middle, 2 right),
    // while buttons is a mask in which the right button has the value 2.
    EXPECT_EQ(right[0].at("button"), json::value(2));
    EXPECT_EQ(right[0].at("buttons"), json::value(2));
    EXPECT_EQ(right[2].at("buttons"), json::value(0));

    // Offsets count from the box's top-left corner; a missing one is 0.
    ASSERT_TRUE(target.click_at_runtime(5.0, std::nullopt, MouseButton::Left, 1));
    auto offset = take_events(p, {"mousedown"});
    ASSERT_EQ(offset.size(), 1u);
    // The box starts at 100, 50, so an x offset of 5 gives 105 and the missing y offset gives 50,
    // which is on the border itself. With neither offset given, the click goes to the centre
    // instead.
    EXPECT_EQ(offset[0].at("x"), json::value(105));
    EXPECT_EQ(offset[0].at("y"), json::value(50));

    // Script click: no mouse events at all.
    ASSERT_TRUE(target.click_with_options(true, 1500, true));
    // The press and release types are asked for as well, so that their absence is checked and not
    // just the presence of the click.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "mouseup", "click"})), "click:target ");
}

TEST_F(InputTest, ClickWaitsUntilEnabledWithinItsTimeOut) {
    Page p = open("/input/click.html");
    Element late = find(p, "#late");
    take_events(p);
    act(p, "enableLater(300)");
    // The page's 300 ms timer was started by the call before, so a little of it has run when this
    // clock starts. That is why the lower bound below is 250 and not 300.
    auto start = Clock::now();
    ASSERT_TRUE(late.click_with_timeout(5000));
    EXPECT_GE(elapsed_ms(start), 250);
    EXPECT_EQ(kinds(take_events(p, {"click"})), "click:late ");

    // Disabled for good: what runs out is the wait for it to be enabled, since the box and the
    // stillness, looked at first, take a small part of the time-out even on a busy machine.
    act(p, "document.getElementById('late').disabled = true");
    // Restarted, because the bounds below are about the second click alone.
    start = Clock::now();
    expect_failure(late.click_with_timeout(1000), QuorvaleError::Kind::PageOperation,
                   "click failed because element is hidden or disabled");
    EXPECT_GE(elapsed_ms(start), 1000);
    // Its own time-out ends it, well before the 30 s a page script may take.
    EXPECT_LT(elapsed_ms(start), 10000);
    // A click that timed out must not have pressed anything on its way: neither a press nor a
    // click was recorded.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click"})), "");

    // A button of a disabled fieldset is disabled as well, though its own property says not:
    // the browser sends it no mouse events.
    Element fenced = find(p, "#fenced");
    // The fallback is the opposite of the expected answer, so a call that returns an error fails
    // the check instead of passing for the right value. The same idiom recurs in other tests here.
    EXPECT_EQ(fenced.is_enabled().value_or(true), false);
    // Long enough for the looks at the box and the stillness before it, as above.
    expect_failure(fenced.click_with_timeout(1000), QuorvaleError::Kind::PageOperation,
                   "click failed because element is hidden or disabled");
    // The id given names what to enable, here the fieldset's instead of the button's. The button
    // has to become clickable through it, and the handle from before is used again.
    act(p, "enableLater(200, 'fence')");
    ASSERT_TRUE(fenced.click_with_timeout(5000));
    EXPECT_EQ(fenced.is_enabled().value_or(false), true);
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click"})), "mousedown:fenced click:fenced ");
}

TEST_F(InputTest, ClickWaitsForACoverToGo) {
    Page p = open("/input/click.html");
    Element under = find(p, "#under");
    take_events(p);
    // Time for a look or two before the deadline on a loaded machine (a frame drawn late), or it
    // fails for the time the stillness check had left instead of for the cover.
    expect_failure(under.click_with_timeout(2000), QuorvaleError::Kind::PageOperation,
                   "click failed because element is covered by div#overlay");
    // Empty for the whole page, not just for the button: the refused click did not land on the
    // cover either.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click"})), "");

    act(p, "uncoverLater(200)");
    // Lands as the cover goes: the time-out only has to outlast a slow page.
    ASSERT_TRUE(under.click_with_timeout(20000));
    // Exactly one press and one click: the looks made while the cover was still there must not
    // have left extra events.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click"})), "mousedown:under click:under ");
}

TEST_F(InputTest, ClickOfAnElementWithoutBoxFallsBackToScript) {
    Page p = open("/input/click.html");
    take_events(p);
    auto start = Clock::now();
    ASSERT_TRUE(find(p, "#gone").click_with_timeout(200));
    // The script click is the last resort. The whole time-out is first spent waiting for a box to
    // appear, so an element that gets its box late would still be clicked with the mouse.
    EXPECT_GE(elapsed_ms(start), 200);
    auto events = take_events(p, {"mousedown", "mouseup", "click"});
    ASSERT_EQ(kinds(events), "click:gone ");
    // A click made by script carries a detail of 0, where one from the mouse carries at least 1.
    // This tells the fallback apart from a real press.
    EXPECT_EQ(events[0].at("detail"), json::value(0));
}

TEST_F(InputTest, ClickWaitsForAMovingElementToStop) {
    Page p = open("/input/click.html");
    Element mover = find(p, "#mover");
    take_events(p);
    // The movement runs on in the page after this call returns, so the click below starts while
    // the element is still under way.
    act(p, "moveFor(500)");
    ASSERT_TRUE(mover.click());
    // The page sets stoppedAt when the movement ends. Until then it is undefined, which is turned
    // into -1 so that the check for at least 0 can tell a click made too early. to_number takes
    // whole and fractional numbers alike.
    const double stopped_at = eval(p, "window.stoppedAt === undefined ? -1 : window.stoppedAt").to_number<double>();
    auto events = take_events(p, {"mousedown", "click"});
    ASSERT_EQ(kinds(events), "mousedown:mover click:mover ");
    ASSERT_GE(stopped_at, 0) << "clicked while still moving";
    // Both times were taken in the page, so the comparison does not depend on how its clock
    // relates to the test's or on how long the commands took.
    EXPECT_GE(events[0].at("at").to_number<double>(), stopped_at) << "pressed before the element stopped";
}

// A still element waits about one frame, not a fixed pause: one look answers every check, then
// the press and release.
TEST_F(InputTest, StillButtonIsClickedOnceWithoutRepeatedLooks) {
    Page p = open("/input/click.html");
    Element target = find(p, "#target");
    ASSERT_TRUE(target.click());  // the first action of an element also asks for its node
    take_events(p);
    const auto connection = p.cdp_page().session().connection();
    // The counter is read after the record has been emptied and again before it is next taken,
    // because take_events sends commands of its own that would be counted with the click.
    const auto before = connection.commands_sent();
    ASSERT_TRUE(target.click());
    // Connected?, tag, scroll into view, the look, mouse move, press, release, the press check.
    EXPECT_EQ(connection.commands_sent() - before, 8u);
    // The lower number of commands must not cost anything: the element still gets one full press,
    // release and click.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "mouseup", "click"})), "mousedown:target mouseup:target click:target ");
}

TEST_F(InputTest, ClickWaitsForACssAnimationToEndAndPressesAtTheFinalPlace) {
    Page p = open("/input/click.html");
    Element slider = find(p, "#slider");
    take_events(p);
    act(p, "slideFor(500)");
    const auto start = Clock::now();
    ASSERT_TRUE(slider.click());
    // The animation lasts 500 ms but has been running since the call before, so 100 ms of slack
    // are left for the part that passed before the clock started.
    EXPECT_GE(elapsed_ms(start), 400);
    const double slid_at = eval(p, "window.slidAt === undefined ? -1 : window.slidAt").to_number<double>();
    auto events = take_events(p, {"mousedown", "click"});
    ASSERT_EQ(kinds(events), "mousedown:slider click:slider ");
    ASSERT_GE(slid_at, 0) << "clicked while still moving";
    // Checked apart from the elapsed time: the lower bound above shows that the click waited, this
    // shows that the press itself came after the end.
    EXPECT_GE(events[0].at("at").to_number<double>(), slid_at) << "pressed before the animation ended";
    // At rest: 300..380 x 350..380, so the centre 340 and 3 px below the top edge (and its 2 px
    // border).
    auto box = eval(p, "(e => [e.getBoundingClientRect().left, e.clientTop])(document.getElementById('slider'))").as_array();
    // Makes sure the element rests where the expected coordinates assume it does. From 300 to 380
    // the centre is 340, with nothing to round.
    EXPECT_EQ(box[0].to_number<double>(), 300.0);
    EXPECT_EQ(events[0].at("x"), json::value(340));
    // The border width is read from the page: with 2 px this is 350 + 2 + 3 = 355. The sum is a
    // double, so the recorded value is converted before the comparison.
    EXPECT_EQ(events[0].at("y").to_number<double>(), 350 + box[1].to_number<double>() + 3);
}

TEST_F(InputTest, ClickOnAnOptionTogglesItThroughItsSelect) {
    Page p = open("/input/click.html");
    take_events(p);
    ASSERT_TRUE(find(p, "#s2").click());
    EXPECT_EQ(eval(p, "document.getElementById('single').value"), json::value("two"));
    // Choosing an option involves no mouse: the press and click types are asked for and stay away.
    // The input and change events come from the select, so their id is that of the select and not
    // s2.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click", "input", "change"})), "input:single change:single ");
    // Already selected in a single select: stays selected.
    ASSERT_TRUE(find(p, "#s2").click());
    EXPECT_EQ(eval(p, "document.getElementById('single').value"), json::value("two"));

    // In a multiple select a selected option is deselected.
    take_events(p);
    // The option starts out selected, so this one click is enough to see it being switched off.
    ASSERT_TRUE(find(p, "#m1").click());
    EXPECT_EQ(eval(p, "document.getElementById('m1').selected"), json::value(false));
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click", "input", "change"})), "input:multi change:multi ");

    // A disabled option, one of a disabled group or of a disabled select, is not chosen: the
    // click waits for it to be enabled, then fails.
    for (const char* id : {"#l2", "#l3", "#ls2"}) {
        // Names the option in the output when a check inside the loop fails, since the three share
        // one expected message.
        SCOPED_TRACE(id);
        expect_failure(find(p, id).click_with_timeout(100), QuorvaleError::Kind::PageOperation,
                       "click failed because element is hidden or disabled");
    }
    // Both selects are read in one script and compared as one array, so a wrong value in either
    // shows next to the other.
    EXPECT_EQ(eval(p, "[document.getElementById('locked-options').value, document.getElementById('locked-select').value]"),
              (json::array{"one", "one"}));
    // Covers all three refused clicks together, since the record was not emptied between them.
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click", "input", "change"})), "");
    act(p, "enableLater(200, 'l2')");
    // The same option that was refused above is now chosen, so the refusal was due to its state
    // and not to the kind of element.
    ASSERT_TRUE(find(p, "#l2").click_with_timeout(5000));
    EXPECT_EQ(eval(p, "document.getElementById('locked-options').value"), json::value("two"));
}

// Goes down two levels: the outer frame is found from the page, the element that holds the inner
// frame is found inside the outer one, and the inner frame is got from that element. What was
// clicked is then read inside the inner frame, as its window has its own records.
TEST_F(InputTest, ClickReachesNestedFramesAndLandsInsideAnIframeElement) {
    Page p = open("/input/nested.html");
    auto outer = p.frame("#outer");
    ASSERT_TRUE(outer) << outer.error().message();
    auto inner_owner = outer->find("css:#inner");
    ASSERT_TRUE(inner_owner) << inner_owner.error().message();
    // The element is moved into the call, so inner_owner must not be used after this line.
    auto inner = p.frame_from_element(std::move(*inner_owner));
    ASSERT_TRUE(inner) << inner.error().message();
    auto button = inner->find("css:#target");
    ASSERT_TRUE(button) << button.error().message();
    ASSERT_TRUE(button->click());
    // Evaluated by frame id. take_events reads the events of the page it is given, and this record
    // belongs to the window of the inner frame.
    auto clicks = p.evaluate_in_frame_with_options(inner->frame_id(), "window.clicks", std::nullopt, false);
    ASSERT_TRUE(clicks) << clicks.error().message();
    ASSERT_EQ(clicks->as_array().size(), 1u) << json::serialize(*clicks);
    // A detail of 1 proves that the mouse click got through both frames: the script fallback would
    // have left 0.
    EXPECT_EQ(clicks->as_array()[0].at("detail"), json::value(1));

    // Hovering with an offset in that frame lands at the offset within the element.
    auto spot = inner->find("css:#spot");
    ASSERT_TRUE(spot);
    ASSERT_TRUE(spot->hover_with_offset_and_timeout(5.0, 6.0, 1500));
    // Just the last move counts, since the pointer may pass other places before it. slice(-1) of
    // an empty record is an empty array, which the size check catches.
    auto moves = p.evaluate_in_frame_with_options(inner->frame_id(), "window.moves.slice(-1)", std::nullopt, false);
    ASSERT_TRUE(moves && moves->as_array().size() == 1) << (moves ? json::serialize(*moves) : moves.error().message());
    EXPECT_EQ(moves->as_array()[0].at("x"), json::value(5));
    EXPECT_EQ(moves->as_array()[0].at("y"), json::value(6));

    // An iframe element itself is clicked in its own box.
    Page q = open("/input/click.html");
    take_events(q);
    ASSERT_TRUE(find(q, "#framed").click());
    auto down = take_events(q, {"mousedown"});
    ASSERT_EQ(kinds(down), "mousedown:framed ");
    // The exact point is left open here; it just has to be inside the box. The right and bottom
    // edges are excluded, because a point at x equal to right already belongs to whatever lies
    // beside the element.
    auto box = eval(q, "(r => [r.left, r.top, r.right, r.bottom])(document.getElementById('framed').getBoundingClientRect())")
                   .as_array();
    const double x = down[0].at("x").to_number<double>(), y = down[0].at("y").to_number<double>();
    EXPECT_GE(x, box[0].to_number<double>());
    EXPECT_LT(x, box[2].to_number<double>());
    EXPECT_GE(y, box[1].to_number<double>());
    EXPECT_LT(y, box[3].to_number<double>());
}

TEST_F(InputTest, ClickScrollsAnElementBelowTheFoldIntoView) {
    Page p = open("/input/click.html");
    take_events(p);
    ASSERT_TRUE(find(p, "#far").click());
    EXPECT_EQ(kinds(take_events(p, {"mousedown", "click"})), "mousedown:far click:far ");
    // A newly opened page stands at 0, so anything above that was scrolled by the click itself.
    EXPECT_GT(eval(p, "window.scrollY").to_number<double>(), 0);
}

TEST_F(InputTest, ClickOnAReplacedNodeActsOnTheNodeFoundAgain) {
    Page p = open("/input/click.html");
    // Taken before the replacement, so this handle refers to the node that is about to leave the
    // document.
    Element target = find(p, "#target");
    // The clone keeps the id, so the same locator finds it, yet it is a different node to the
    // browser.
    act(p, "const old = document.getElementById('target'); old.replaceWith(old.cloneNode(true))");
    take_events(p);
    ASSERT_TRUE(target.click());
    EXPECT_EQ(kinds(take_events(p, {"click"})), "click:target ");
    EXPECT_FALSE(target.is_alive().value_or(true)) << "the caller's element is not updated";
}

// ------------------------------------------------------------------------ hover and waits

TEST_F(InputTest, HoverAndWaits) {
    Page p = open("/input/waits.html");
    ASSERT_TRUE(find(p, "#hover-me").hover());
    // One entry means that the hover entered the element once and was not repeated.
    EXPECT_EQ(eval(p, "window.hovered.length"), json::value(1));
    expect_failure(find(p, "#hidden").hover_with_timeout(200), QuorvaleError::Kind::PageOperation,
                   "hover failed because element is not visible, stable, or able to receive pointer events");

    Element hidden = find(p, "#hidden");
    const auto conn = p.cdp_page().connection();
    // The counter is read right before and right after the wait, with no other command between, so
    // the difference belongs to the wait alone.
    auto sent_before = conn.sent_count();
    auto start = Clock::now();
    auto shown = hidden.wait_until_displayed(300);
    ASSERT_TRUE(shown) << shown.error().message();
    // The answer has two layers. The result says whether the wait could be carried out, and the
    // bool in it whether the condition came true. Running out of time is by default a success that
    // holds false.
    EXPECT_FALSE(*shown);
    EXPECT_GE(elapsed_ms(start), 300);
    const auto polled = conn.sent_count() - sent_before;
    // 0 is one check: a fraction of the commands of a wait that polls for 300 ms.
    sent_before = conn.sent_count();
    EXPECT_EQ(hidden.wait_until_displayed(0).value_or(true), false);
    const auto once = conn.sent_count() - sent_before;
    // Without this, a check that sent nothing at all would pass the comparison below.
    EXPECT_GT(once, 0u);
    // Compared as a ratio, because the number of polls that fit into 300 ms depends on the
    // machine. If one check takes 2 commands, the polling wait must have sent at least 7.
    EXPECT_LT(once * 3, polled) << once << " commands for one check, " << polled << " for 300 ms";
    {
        // The override ends with this block, so the waits after it answer with false again instead
        // of an error.
        settings::testing::ScopedOverride raising([](SettingsSnapshot& s) { s.raise_on_wait_timeout = true; });
        auto raised = hidden.wait_until_displayed(300);
        ASSERT_FALSE(raised);
        EXPECT_EQ(raised.error().kind(), QuorvaleError::Kind::Timeout);
        EXPECT_EQ(raised.error().detail(), "Element::wait_until() timed out after 300 ms");
        // Raising is about time running out. A condition that holds at the first look still gives
        // a plain true, even with a time-out of 0.
        EXPECT_EQ(hidden.wait_until_hidden(0).value_or(false), true);
        // Tests the result itself, not the bool inside: with the setting on, a single failed check
        // is an error as well.
        EXPECT_FALSE(find(p, "#shown").wait_until_hidden(0));
    }
    act(p, "showLater('hidden', 200)");
    EXPECT_EQ(hidden.wait_until_displayed(3000).value_or(false), true);

    Element visible = find(p, "#shown");
    act(p, "hideLater('shown', 200)");
    start = Clock::now();
    EXPECT_EQ(visible.wait_until_hidden(3000).value_or(false), true);
    // The timer in the page started one call earlier, so 50 of its 200 ms are allowed to have
    // passed before the clock started.
    EXPECT_GE(elapsed_ms(start), 150);
    EXPECT_EQ(find(p, "#invisible").wait_until_hidden(0).value_or(false), true);
}

TEST_F(InputTest, GeometryOfABoxAndOfNoBox) {
    Page p = open("/input/click.html");
    Element target = find(p, "#target");
    auto corners = target.rect_viewport_corners();
    ASSERT_TRUE(corners && *corners);
    // The corners run clockwise from the top left, and callers that index them rely on that order.
    EXPECT_EQ(**corners, (Element::Corners{{100, 50}, {181, 50}, {181, 80}, {100, 80}}));
    // The midpoint is not rounded: (100 + 181) / 2 = 140.5 and (50 + 80) / 2 = 65.
    EXPECT_EQ(target.rect_viewport_midpoint().value_or(std::nullopt), std::make_optional(Element::Point{140.5, 65}));
    // Here the centre is rounded, 140.5 to 141. The height is the true middle, 65, and not the 55
    // near the top edge that a plain click uses.
    EXPECT_EQ(target.offset_target_point(std::nullopt, std::nullopt).value_or(Element::TargetPoint{}), (Element::TargetPoint{141, 65}));
    // Offsets may be negative and lead out of the box: 100 - 2.5 = 97.5, which rounds up to 98.
    // The missing y offset counts as 0 and gives 50.
    EXPECT_EQ(target.offset_target_point(-2.5, std::nullopt).value_or(Element::TargetPoint{}), (Element::TargetPoint{98, 50}));
    act(p, "window.scrollTo(0, 500)");
    auto page_corners = target.rect_corners();
    ASSERT_TRUE(page_corners && *page_corners);
    // These are page coordinates. After scrolling by 500 the box is at -450 in the viewport, and
    // adding the scroll position gives 50 again, so the answer does not move with the scrolling.
    EXPECT_EQ((**page_corners)[0], (Element::Point{100, 50}));
    EXPECT_EQ(target.rect_size().value_or(std::nullopt), std::make_optional(Element::Point{81, 30}));

    Element gone = find(p, "#gone");
    EXPECT_EQ(gone.has_rect().value_or(true), false);
    // Having no box is an answer and not an error: the call succeeds with an empty optional. The
    // fallback is a real point, so an actual error cannot pass for that empty answer.
    EXPECT_EQ(gone.rect_size().value_or(Element::Point{1, 1}), std::nullopt);
    auto no_point = gone.offset_target_point(std::nullopt, std::nullopt);
    // Unlike the size, a target point is needed to act on, so here the missing box is an error.
    ASSERT_FALSE(no_point);
    EXPECT_EQ(no_point.error().detail(), "element does not have a visible rect");
}

// ------------------------------------------------------------------------ typing and keys

TEST_F(InputTest, TypingInsertsTextAndTypesKeyLists) {
    Page p = open("/input/typing.html");
    take_events(p);
    // The first flag asks for the field to be emptied beforehand and the second for script mode.
    // With both off, the text is added to what the field holds.
    ASSERT_TRUE(find(p, "#empty").input_with_options_and_timeout(ActionsInput(std::string("héllo 世界")), false, false, 1500));
    EXPECT_EQ(eval(p, "document.getElementById('empty').value"), json::value("héllo 世界"));
    auto inputs = take_events(p, {"input", "keydown"});
    // One input event for the whole text of eight characters and no keydown: the text is inserted
    // in one go. That is how characters without a key on the keyboard get in.
    ASSERT_EQ(kinds(inputs), "input:empty ");
    EXPECT_EQ(inputs[0].at("inputType"), json::value("insertText"));

    // Typed after what is there.
    ASSERT_TRUE(find(p, "#prefilled").input_with_options_and_timeout(ActionsInput(std::string("X")), false, false, 1500));
    EXPECT_EQ(eval(p, "document.getElementById('prefilled').value"), json::value("abcX"));

    // A one-entry list is that text: the word, not the key.
    Element free_input = find(p, "#free-input");
    ASSERT_TRUE(free_input.input_with_options_and_timeout(ActionsInput(std::vector<std::string>{"Enter"}), false, false, 1500));
    EXPECT_EQ(eval(p, "document.getElementById('free-input').value"), json::value("Enter"));
    EXPECT_EQ(kinds(take_events(p, {"submit"})), "");

    // With more than one entry the list is read as keys and text, so the last entry is the Enter
    // key here. The first flag clears the "Enter" left by the step before; otherwise the value
    // would read "Enterhello".
    ASSERT_TRUE(free_input.input_with_options_and_timeout(ActionsInput(std::vector<std::string>{"hello", "Enter"}), true, false,
                                                          1500));
    EXPECT_EQ(eval(p, "document.getElementById('free-input').value"), json::value("hello"));
    EXPECT_EQ(kinds(take_events(p, {"submit"})), "submit:free ");

    // Script mode sets the value and fires input and change.
    ASSERT_TRUE(free_input.input_with_options_and_timeout(ActionsInput(std::string("set")), true, true, 1500));
    EXPECT_EQ(eval(p, "document.getElementById('free-input').value"), json::value("set"));
    // Two pairs, because emptying the field and setting the new value each fire input and change.
    // No keydown shows that the keyboard was not used.
    EXPECT_EQ(kinds(take_events(p, {"input", "change", "keydown"})),
              "input:free-input change:free-input input:free-input change:free-input ");

    // Readiness: disabled for a while, then typed into; never displayed fails with the input text.
    act(p, "enableLater(300)");
    ASSERT_TRUE(find(p, "#late-input").input_with_options_and_timeout(ActionsInput(std::string("x")), false, false, 1500));
    EXPECT_EQ(eval(p, "document.getElementById('late-input').value"), json::value("x"));
    auto start = Clock::now();
    expect_failure(find(p, "#hidden-input").input_with_options_and_timeout(ActionsInput(std::string("x")), false, false, 200),
                   QuorvaleError::Kind::PageOperation, "input failed because element is not visible, enabled, or editable");
    // An element that is not displayed might still appear, so the failure comes after the whole
    // time-out and not at once.
    EXPECT_GE(elapsed_ms(start), 200);
}

TEST_F(InputTest, KeyPressesCarryTheirDefinitionsAndModifiers) {
    Page p = open("/input/typing.html");
    Element box = find(p, "#empty");
    // Gives the field some text for the cases below: Backspace takes a character away, and Ctrl+A
    // needs something left to select.
    ASSERT_TRUE(box.input_with_options_and_timeout(ActionsInput(std::string("abc")), false, false, 1500));
    struct Case {
        std::vector<std::string> keys;  // one entry: press_key; more: a key list
        const char* key;
        const char* code;
        int key_code;
        // The first two are the modifier flags expected on the keydown. The last says whether a
        // keypress must follow it, which Enter and printable keys give but Tab, the arrows, F5 and
        // Ctrl+A do not.
        bool shift, ctrl, keypress;
        // Which side or part of the keyboard the key is on, as the DOM numbers it: 0 for the
        // standard keys, 1 for the left one of a pair, 3 for the numeric pad.
        int location = 0;
    };
    const Case cases[] = {
        {{"Tab"}, "Tab", "Tab", 9, false, false, false},
        {{"Enter"}, "Enter", "Enter", 13, false, false, true},
        {{"Backspace"}, "Backspace", "Backspace", 8, false, false, false},
        {{"ArrowLeft"}, "ArrowLeft", "ArrowLeft", 37, false, false, false},
        {{"F5"}, "F5", "F5", 116, false, false, false},
        {{"q"}, "q", "KeyQ", 81, false, false, true},
        {{"ctrl", "a"}, "a", "KeyA", 65, false, true, false},
        {{"shift", "Tab"}, "Tab", "Tab", 9, true, false, false},
        // As a keyboard gives them: a modifier key is down with its own modifier, on its side.
        {{"Shift"}, "Shift", "ShiftLeft", 16, true, false, false, 1},
        {{"Control"}, "Control", "ControlLeft", 17, false, true, false, 1},
        {{"*"}, "*", "NumpadMultiply", 106, false, false, true, 3},
        {{"PageDown"}, "PageDown", "Numpad3", 34, false, false, false, 3},
    };
    for (const auto& c : cases) {
        // Needed in each round: the Tab cases may move the focus away, and press_key refuses an
        // element that does not hold it. The record is emptied afterwards, so the focusing leaves
        // no trace in it.
        ASSERT_TRUE(box.focus());
        take_events(p);
        // A single key has to go through press_key, as a list of one entry may be taken as text.
        // Longer lists go through the call for key lists.
        auto pressed = c.keys.size() == 1 ? box.press_key(c.keys[0])
                                          : box.input_keys_with_options_and_timeout(ActionsInput(c.keys), false, false, 1500);
        ASSERT_TRUE(pressed) << c.key << ": " << pressed.error().message();
        auto downs = take_events(p, {"keydown", "keypress", "keyup"});
        ASSERT_FALSE(downs.empty()) << c.key;
        // A copy, since pop_back on the next line destroys the element that back() refers to.
        const auto up = downs.back();
        downs.pop_back();
        EXPECT_EQ(up.at("type"), json::value("keyup")) << c.key;
        EXPECT_EQ(up.at("location"), json::value(c.location)) << c.key;
        // Just single keys are checked: in a combination the modifier may still be held when the
        // main key goes up. Shift pressed alone has its flag set at the keydown and cleared at the
        // keyup.
        if (c.keys.size() == 1) {
            EXPECT_FALSE(up.at("shift").as_bool() || up.at("ctrl").as_bool()) << c.key << ": no modifier is down at the key-up";
        }
        ASSERT_FALSE(downs.empty()) << c.key;
        const auto& d = downs[0];
        EXPECT_EQ(d.at("type"), json::value("keydown")) << c.key;
        EXPECT_EQ(d.at("key"), json::value(c.key));
        EXPECT_EQ(d.at("code"), json::value(c.code)) << c.key;
        EXPECT_EQ(d.at("keyCode"), json::value(c.key_code)) << c.key;
        EXPECT_EQ(d.at("shift"), json::value(c.shift)) << c.key;
        EXPECT_EQ(d.at("ctrl"), json::value(c.ctrl)) << c.key;
        EXPECT_EQ(d.at("location"), json::value(c.location)) << c.key;
        if (downs.size() > 1) {
            EXPECT_EQ(downs[1].at("location"), json::value(c.location)) << c.key;
        }
        // For combinations this also says that the modifier sends no key event of its own: "ctrl"
        // and "a" give one keydown for a with the ctrl flag set, not two.
        EXPECT_EQ(downs.size(), c.keypress ? 2u : 1u) << c.key << ": keydown then keypress, nothing else";
        // Flags on an event are not enough here: the browser must also have carried the shortcut
        // out and selected the whole text.
        if (c.keys[0] == "ctrl") {
            EXPECT_EQ(eval(p, "(e => e.selectionStart === 0 && e.selectionEnd === e.value.length && e.value.length > 0)"
                              "(document.getElementById('empty'))"),
                      json::value(true));
        }
    }

    expect_failure(box.input_keys_with_options_and_timeout(ActionsInput(std::vector<std::string>{"alt", "é"}), false, false, 1500),
                   QuorvaleError::Kind::PageOperation, "unsupported key: é");
    // The same missing key is worded differently here, as a single key press and a key list fail
    // in different places.
    expect_failure(box.press_key("é"), QuorvaleError::Kind::PageOperation,
                   "element operation press key failed: no key definition for é");

    // Keys go to whatever has the focus: a key pressed on another element fails and goes nowhere.
    ASSERT_TRUE(box.focus());
    take_events(p);
    // Read now instead of written out, because the cases above have changed the text since "abc"
    // was typed.
    const auto held = eval(p, "document.getElementById('empty').value");
    expect_failure(find(p, "#prefilled").press_key("x"), QuorvaleError::Kind::PageOperation,
                   "press_key failed because the focus is not in the element");
    EXPECT_EQ(kinds(take_events(p, {"keydown"})), "");
    EXPECT_EQ(eval(p, "document.getElementById('empty').value"), held);
    // One that holds the focused element takes it.
    ASSERT_TRUE(find(p, "body").press_key("x"));
    // The key is sent through body but arrives at the focused input, so the recorded id is empty
    // and not that of body.
    EXPECT_EQ(kinds(take_events(p, {"keydown"})), "keydown:empty ");
    take_events(p);
    expect_failure(box.input_keys_with_options_and_timeout(ActionsInput(std::vector<std::string>{"x", "aé"}), false, false, 1500),
                   QuorvaleError::Kind::PageOperation, "element operation type text failed: no key definition for é");
    // The entry before it was typed; of the text with é, nothing.
    EXPECT_EQ(kinds(take_events(p, {"keydown"})), "keydown:empty ");
}

TEST_F(InputTest, ClearingByKeyboardAndByScript) {
    Page p = open("/input/typing.html");
    take_events(p);
    Element area = find(p, "#area");
    ASSERT_TRUE(area.clear());
    EXPECT_EQ(eval(p, "document.getElementById('area').value"), json::value(""));
    bool deleted = false;
    // Looks through all the keydowns, as the Delete that removes the text may be preceded by
    // others, such as those that select it.
    for (const auto& e : take_events(p, {"keydown"})) deleted |= e.at("key") == "Delete" && e.at("id") == "area";
    EXPECT_TRUE(deleted);

    // Not editable is said at once, not after the time-out.
    auto start = Clock::now();
    expect_failure(find(p, "#plain").clear_with_timeout(30000), QuorvaleError::Kind::PageOperation,
                   "input failed because element is not visible, enabled, or editable");
    // The bound is far below the 30 s time-out but generous for a slow machine: waiting cannot
    // make a plain element editable, so the answer must not take that long.
    EXPECT_LT(elapsed_ms(start), 10000);

    take_events(p);
    // Script mode does not ask for an editable element. It empties the very element that the
    // keyboard mode has just refused.
    ASSERT_TRUE(find(p, "#plain").clear_with_mode(element::ClearMode::Script));
    EXPECT_EQ(eval(p, "document.getElementById('plain').textContent"), json::value(""));
    EXPECT_EQ(kinds(take_events(p, {"input", "change"})), "input:plain change:plain ");

    ASSERT_TRUE(find(p, "#editable").clear());
    // An editable element that is not a form field has no value, so its text content is read
    // instead.
    EXPECT_EQ(eval(p, "document.getElementById('editable').textContent"), json::value(""));
}

// A read-only field takes no text: typing into it or clearing it fails and leaves it as it was.
// A lone Enter still goes to it (it may submit the form).
TEST_F(InputTest, ReadOnlyFieldsRefuseTextAndClearing) {
    Page p = open("/input/typing.html");
    struct Case {
        const char* field;
        // What the field must hold after the attempt, refused or not.
        const char* value;
        // Takes the element as an argument, so that one loop can run typing, key lists and
        // clearing on an element looked up anew for each case.
        std::function<Result<void>(const Element&)> act;
        bool refused;
    };
    const auto typed = [](std::string text) {
        // Captures the text by value: the function is kept in the table and runs long after the
        // parameter of the outer lambda is gone.
        return [text](const Element& e) { return e.input_with_options_and_timeout(ActionsInput(text), false, false, 1500); };
    };
    const auto keys = [](std::vector<std::string> list) {
        return [list](const Element& e) { return e.input_keys_with_options_and_timeout(ActionsInput(list), false, false, 1500); };
    };
    const auto cleared = [](const Element& e) { return e.clear_with_timeout(1500); };
    const Case cases[] = {
        {"locked", "locked", typed("x"), true},
        {"locked", "locked", keys({"a", "b"}), true},
        {"locked", "locked", cleared, true},
        {"locked-area", "kept", typed("x"), true},
        {"locked-area", "kept", cleared, true},
        {"locked", "locked", typed("\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        take_events(p);
        auto done = c.act(find(p, std::string("#") + c.field));
        if (c.refused) {
            expect_failure(done, QuorvaleError::Kind::PageOperation,
                           "input failed because element is not visible, enabled, or editable");
            // The refusal must come before the first key, or part of the text or a clearing
            // shortcut would already have reached the page.
            EXPECT_EQ(kinds(take_events(p, {"keydown", "input"})), "");
        } else {
            // The line break stands for the Enter key. It brings no text into the field, so the
            // read-only check lets it pass and the value below is unchanged.
            EXPECT_TRUE(done) << done.error().message();
        }
        EXPECT_EQ(eval(p, std::string("document.getElementById('") + c.field + "').value"), json::value(c.value));
    }
}

// ------------------------------------------------------------------------ files, focus, submit

TEST_F(InputTest, FileInputsGetPathsNotText) {
    Page p = open("/input/typing.html");
    take_events(p);
    Element upload = find(p, "#upload");
    // The process id keeps test runs that share the temporary directory from using or deleting
    // each other's files.
    const fs::path dir = fs::temp_directory_path() / ("quorvale-file-input-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* name : {"a.txt", "b.txt"}) std::ofstream(dir / name) << name;
    // One path per line, with blanks around each trimmed and empty lines skipped: these four
    // pieces of padding and the blank line must still come out as exactly two files.
    const std::string text = "  " + (dir / "a.txt").string() + " \n\n " + (dir / "b.txt").string() + " ";
    auto given = upload.input_with_options_and_timeout(ActionsInput(text), false, false, 1500);
    ASSERT_TRUE(given) << given.error().message();
    // The page sees the bare names and not the directories, and in the order in which the paths
    // were given.
    EXPECT_EQ(eval(p, "Array.from(document.getElementById('upload').files).map(f => f.name)"), (json::array{"a.txt", "b.txt"}));
    EXPECT_EQ(kinds(take_events(p, {"input", "change"})), "input:upload change:upload ");

    // Two files for an input that takes one, or files for a disabled input: refused, nothing set.
    expect_failure(find(p, "#one-file").input_with_options_and_timeout(ActionsInput(text), false, false, 1500),
                   QuorvaleError::Kind::PageOperation,
                   "set_file_input_files() takes one file for an input without multiple, 2 were given");
    expect_failure(find(p, "#off-file").input_with_options_and_timeout(ActionsInput((dir / "a.txt").string()), false, false, 1500),
                   QuorvaleError::Kind::PageOperation, "input failed because element is not visible, enabled, or editable");
    // Neither refused input took a file, not even the first of the two that were one too many.
    EXPECT_EQ(eval(p, "[document.getElementById('one-file').files.length, document.getElementById('off-file').files.length]"),
              (json::array{0, 0}));
    EXPECT_EQ(kinds(take_events(p, {"input", "change"})), "");
    // The same input accepts a single path, so the refusal above was about the number of files.
    ASSERT_TRUE(find(p, "#one-file").input_with_options_and_timeout(ActionsInput((dir / "b.txt").string()), false, false, 1500));
    EXPECT_EQ(eval(p, "Array.from(document.getElementById('one-file').files).map(f => f.name)"), (json::array{"b.txt"}));

    // Nothing but blanks leaves an empty list of paths, which is an error and not a way to empty
    // the selection.
    expect_failure(upload.input_with_options_and_timeout(ActionsInput(std::string(" \n ")), false, false, 1500),
                   QuorvaleError::Kind::PageOperation, "set_file_input_files() requires at least one file");

    // The browser reads type="File" as a file input too: it gets the path, not typed text,
    // which would go nowhere.
    ASSERT_TRUE(find(p, "#capital").input_with_options_and_timeout(ActionsInput((dir / "a.txt").string()), false, false, 1500));
    EXPECT_EQ(eval(p, "Array.from(document.getElementById('capital').files).map(f => f.name)"), (json::array{"a.txt"}));
    // Comes last, because the uploads above name files in this directory by path.
    fs::remove_all(dir);
}

TEST_F(InputTest, FocusSubmitAndAttributes) {
    Page p = open("/input/typing.html");
    take_events(p);
    ASSERT_TRUE(find(p, "#empty").focus());
    EXPECT_EQ(eval(p, "document.activeElement.id"), json::value("empty"));
    // A handler that passes the focus on: the element does not keep it, and focus says so.
    act(p, "document.getElementById('prefilled').focus()");
    expect_failure(find(p, "#bouncer").focus(), QuorvaleError::Kind::PageOperation,
                   "focus failed because the focus moved on from the element");
    // The focus was put on another field just before the attempt, so finding it here shows that
    // the handler moved it and that it is not left over from the first step.
    EXPECT_EQ(eval(p, "document.activeElement.id"), json::value("empty"));

    // requestSubmit runs the form's validation: an empty required field stops it.
    Element in_form = find(p, "#in-form");
    // A required field left empty: the form is not submitted, and submit says so.
    expect_failure(in_form.submit(), QuorvaleError::Kind::PageOperation,
                   "submit failed because the form did not pass its validation");
    EXPECT_EQ(kinds(take_events(p, {"submit"})), "");
    // The value attribute is a field's default and shows as its value as long as nobody has edited
    // the field. That is enough here for the required check to pass.
    ASSERT_TRUE(find(p, "#needed").set_attr("value", "filled"));
    ASSERT_TRUE(in_form.submit());
    EXPECT_EQ(kinds(take_events(p, {"submit"})), "submit:form ");
    // The form itself can be submitted as well as an element inside it, and the event carries the
    // form's id in both cases.
    ASSERT_TRUE(find(p, "#form").submit());
    EXPECT_EQ(kinds(take_events(p, {"submit"})), "submit:form ");
    expect_failure(find(p, "#outside").submit(), QuorvaleError::Kind::PageOperation,
                   "submit failed because element is not associated with a form");

    Element outside = find(p, "#outside");
    // A quote and a backslash would end or change a string literal if the value were put into a
    // script unescaped. Reading the same text back shows that it arrived whole.
    ASSERT_TRUE(outside.set_attr("data-x", "a\"b\\c"));
    EXPECT_EQ(outside.attr("data-x").value_or(std::nullopt), std::make_optional<std::string>("a\"b\\c"));
    auto bad = outside.set_attr("1 bad", "x");
    ASSERT_FALSE(bad);
    // A name with a space is not a valid attribute name, so the browser throws. The exception is
    // reported as a JavaScript error, not as the PageOperation kind that the refusals above use.
    EXPECT_EQ(bad.error().kind(), QuorvaleError::Kind::JavaScript) << bad.error().message();
}

}  // namespace
}  // namespace quorvale
