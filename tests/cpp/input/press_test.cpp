// Where presses and key-downs land, and that each is released: layouts that move the button,
// cover parts of it, transform the frame that holds it or push it past the viewport; handlers
// that keep the page busy past the action's deadline; where typed text goes in a field that
// holds text.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "browser/browser.hpp"
#include "element/element.hpp"
#include "page/frame.hpp"
#include "settings_testing.hpp"
#include "support/browser_suite.hpp"
#include "support/eventually.hpp"
#include "support/stopped_processes.hpp"

namespace quorvale {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class PressTest : public test::BrowserSuite<PressTest> {
protected:
    // The targets of the presses recorded since the last call, emptied.
    static std::string take(const json::value& downs) {
        std::string out;
        if (downs.is_array())
            for (const auto& d : downs.as_array()) out += (out.empty() ? "" : " ") + std::string(d.as_string());
        return out;
    }
    static constexpr const char* kTakeDowns = "(() => { const d = window.downs.slice(); window.downs.length = 0; return d; })()";
};

// An element action without a time-out of its own (re-location, checks, then the command) ends
// within one command time-out, plus the slack of a step begun before it, when the renderer has
// stopped answering: not after a whole time-out for each step.
TEST_F(PressTest, ActionsOnAFrozenRendererEndWithinOneCommandTimeOut) {
    constexpr auto kLimit = 3s;
    settings::testing::ScopedOverride quick([&](SettingsSnapshot& s) { s.cdp_timeout_secs = 3.0; });
    Page p = open("/input/busy.html");
    auto field = p.find("#t");
    ASSERT_TRUE(field) << field.error().message();
    ASSERT_TRUE(field->focus());
    const std::string upload = (tmp_ / "frozen-upload.txt").string();
    std::ofstream(upload) << "x";
    struct Case {
        const char* name;
        std::function<Result<void>()> act;
    };
    const Element& e = *field;
    const Case cases[] = {
        {"press_key", [&] { return e.press_key("a"); }},
        {"focus", [&] { return e.focus(); }},
        {"submit", [&] { return e.submit(); }},
        {"find", [&]() -> Result<void> {
             auto found = e.find("span");
             if (!found) return fail(std::move(found.error()));
             return {};
         }},
        {"find_all", [&]() -> Result<void> {
             auto found = e.find_all("span");
             if (!found) return fail(std::move(found.error()));
             return {};
         }},
        {"set_attr", [&] { return e.set_attr("data-x", "1"); }},
        {"remove_attr", [&] { return e.remove_attr("data-x"); }},
        {"scroll_to_see", [&] { return e.scroll_to_see(element::ScrollMode::CenterWhenCovered); }},
        {"set_file_input_files", [&] { return e.set_file_input_files(UploadFilesInput(std::vector<std::string>{upload})); }},
    };
    std::vector<test::TimedOutcome> outcomes;
    {
        test::StoppedProcesses frozen(tmp_);
        ASSERT_TRUE(frozen.any());
        outcomes = test::run_at_once(cases);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_FALSE(outcomes[i].done) << "a frozen renderer answered";
        EXPECT_EQ(outcomes[i].done.error().root().kind(), QuorvaleError::Kind::Timeout) << outcomes[i].done.error().message();
        EXPECT_LT(outcomes[i].took, kLimit + page::kStepSlack + 500ms);
    }
    // Thawed, the page answers again.
    EXPECT_TRUE(test::eventually([&] { return p.find("#t").has_value(); }));
    (void)std::move(p).close();
}

// Either the press reached the button (and nothing else got one), or the call failed and said
// why, naming what a press would reach or reached. Never a normal return with a press elsewhere.
TEST_F(PressTest, AClickThatReturnsNormallyPressedTheElement) {
    enum class Expect { Lands, Fails, Either };
    struct Layout {
        const char* name;
        Expect expect;
        const char* failure;  // Fails: the text
        int tries;
        bool cross_site = false;
        double zoom = 0;  // set once the frame is there
        const char* pressed = "b";  // Lands: what the press reached
    };
    const Layout layouts[] = {
        {"timer", Expect::Either, "", 6},
        {"glide", Expect::Either, "", 2},
        {"cover-top", Expect::Fails, "click failed because element is covered by div#cover.cover", 1},
        {"cover-centre", Expect::Lands, "", 1},
        {"cover-bottom", Expect::Lands, "", 1},
        {"tilted", Expect::Lands, "", 1},
        {"off-left", Expect::Lands, "", 1},
        {"off-top", Expect::Fails, "click failed because element is outside the viewport", 1},
        {"inline", Expect::Lands, "", 1},
        {"thin", Expect::Lands, "", 1},
        {"tall", Expect::Lands, "", 1},
        {"scroll-box", Expect::Lands, "", 1},
        {"scroll-box-far", Expect::Lands, "", 1},
        {"scroll-box-wide", Expect::Lands, "", 1},
        {"scroll-box-nested", Expect::Lands, "", 1},
        {"rtl-box", Expect::Lands, "", 1},
        {"vertical", Expect::Lands, "", 1},
        {"sticky-box", Expect::Lands, "", 1},
        {"vertical-bar", Expect::Lands, "", 1},
        {"line", Expect::Lands, "", 1},
        {"diagonal", Expect::Lands, "", 1},
        {"ring", Expect::Lands, "", 1},
        {"group", Expect::Lands, "", 1, false, 0, "rect"},
        {"inert", Expect::Fails, "click failed because element is covered by body", 1},
        {"through-child", Expect::Lands, "", 1, false, 0, "c"},
        {"through-middle", Expect::Lands, "", 1, false, 0, "c"},
        {"through-small", Expect::Lands, "", 1, false, 0, "c"},
        {"hidden-disabled", Expect::Fails, "click failed because element is hidden or disabled", 1},
        {"contents-disabled", Expect::Fails, "click failed because element is hidden or disabled", 1},
        {"in-scaled", Expect::Lands, "", 1},
        {"in-turned", Expect::Fails, "click failed because element is covered by div#cover.cover", 1},
        {"frame-scaled", Expect::Lands, "", 2},
        {"frame-rotated", Expect::Lands, "", 2},
        {"frame-tilted", Expect::Lands, "", 2},
        {"frame-scaled", Expect::Lands, "", 2, true},
        {"frame-rotated", Expect::Lands, "", 2, true},
        {"frame-rtl", Expect::Lands, "", 1},
        {"frame-rtl", Expect::Lands, "", 1, true},
        {"frame-lower", Expect::Fails, "click failed because element is outside the viewport", 1},
        {"frame-lower", Expect::Fails, "click failed because element is outside the viewport", 1, true},
        // Covered by the page above the frame, not within it.
        {"frame-covered", Expect::Fails, "click failed because element is covered by div#cover.cover", 1},
        {"frame-covered", Expect::Fails, "click failed because element is covered by div#cover.cover", 1, true},
        // Zoomed while out of view, a frame in another process scrolls to the wrong place.
        {"frame-far", Expect::Lands, "", 1, false, 1.5},
        {"frame-far", Expect::Lands, "", 1, true, 1.5},
        {"frame-far", Expect::Lands, "", 1, true, 3},
        {"frame-far", Expect::Lands, "", 1, true, 4},
    };
    for (const auto& layout : layouts) {
        if (layout.cross_site && server_->other_port == 0) continue;
        const bool framed = std::string_view(layout.name).starts_with("frame");
        // The deadline is part of the outcome only where the click waits it out: a target that
        // keeps moving, a cover or a disabled state that stays. Those still need the time to look
        // once, or they fail for the time-out instead of for what holds them back (a frame of
        // another process takes a pause between looks). A row that lands, or fails at once, gets
        // time to spare: a loaded machine must not turn it into a failure at the deadline.
        const std::string_view failure = layout.failure;
        const bool waits_it_out = failure.starts_with("click failed because element is covered") ||
                                  failure.ends_with("hidden or disabled");
        const std::uint64_t timeout_ms = layout.expect == Expect::Either ? 600
                                         : !waits_it_out                 ? 20000
                                         : layout.cross_site             ? 3000
                                                                         : 1500;
        std::string path = std::string("/input/layouts.html?case=") + layout.name;
        if (layout.cross_site) path += "&other=http://127.0.0.2:" + std::to_string(server_->other_port);
        Page p = open(path);
        std::optional<Frame> frame;
        if (framed) {
            auto f = p.frame("#f");
            ASSERT_TRUE(f) << f.error().message();
            frame.emplace(std::move(*f));
        }
        if (layout.zoom) {
            auto zoomed = p.set_zoom_factor(layout.zoom);
            ASSERT_TRUE(zoomed) << zoomed.error().message();
        }
        for (const bool by_page : {false, true}) {
            // The page's shortcut finds elements of the top document only.
            if (by_page && framed) continue;
            for (int i = 0; i < layout.tries; ++i) {
                SCOPED_TRACE(std::string(layout.name) + (layout.cross_site ? " (cross-site)" : "") +
                             (layout.zoom ? " at zoom " + std::to_string(layout.zoom) : "") +
                             (by_page ? ", Page::click" : ", Element::click") + ", try " + std::to_string(i));
                Result<void> clicked;
                if (by_page) {
                    clicked = p.click_with_timeout("#b", timeout_ms);
                } else {
                    auto button = frame ? frame->find("css:#b") : p.find("#b");
                    ASSERT_TRUE(button) << button.error().message();
                    clicked = button->click_with_timeout(timeout_ms);
                }
                const std::string top = take(eval(p, kTakeDowns));
                const std::string inside = frame ? take(eval_in(*frame, kTakeDowns)) : top;
                if (clicked) {
                    EXPECT_NE(layout.expect, Expect::Fails);
                    EXPECT_EQ(inside, layout.pressed) << "pressed";
                    if (frame) {
                        EXPECT_EQ(top, "") << "pressed outside the frame";
                    }
                    continue;
                }
                EXPECT_NE(layout.expect, Expect::Lands) << clicked.error().message();
                EXPECT_EQ(clicked.error().root().kind(), QuorvaleError::Kind::PageOperation) << clicked.error().message();
                const std::string detail = clicked.error().root().detail();
                if (layout.expect == Expect::Either && detail.starts_with("click failed because the release reached ")) {
                    // Moved away between a press and its release: pressed once, not tried again.
                    EXPECT_EQ(inside, layout.pressed) << detail;
                    if (frame) {
                        EXPECT_EQ(top, "") << detail;
                    }
                    continue;
                }
                EXPECT_EQ(top, "") << clicked.error().message();
                EXPECT_EQ(inside, "") << clicked.error().message();
                if (layout.expect == Expect::Fails) {
                    EXPECT_EQ(detail, layout.failure);
                } else if (detail.starts_with("click failed because the press reached ")) {
                    // Moved away from each press until the deadline: names what got the last one.
                    EXPECT_FALSE(detail.starts_with("click failed because the press reached  ")) << detail;
                } else {
                    // Never still long enough, or no time left once it was.
                    EXPECT_TRUE(detail == "click failed because element did not stop moving" ||
                                detail == "click failed because element is covered")
                        << detail;
                }
            }
        }
        (void)std::move(p).close();
    }
}

// Scrolled to with "centre when covered", an element left under a bar that a scroll of the window
// up or down does not move it from (the sticky header of the box that scrolls it, a bar fixed
// at the window's side) comes out from under it.
TEST_F(PressTest, ScrollToSeeBringsACoveredElementOutFromUnderABar) {
    for (const char* layout : {"sticky-box", "vertical-bar"}) {
        SCOPED_TRACE(layout);
        Page p = open(std::string("/input/layouts.html?case=") + layout);
        auto button = p.find("#b");
        ASSERT_TRUE(button) << button.error().message();
        auto before = button->is_covered();
        ASSERT_TRUE(before) << before.error().message();
        ASSERT_TRUE(*before) << "the layout leaves the button under its bar";
        auto scrolled = button->scroll_to_see(element::ScrollMode::CenterWhenCovered);
        ASSERT_TRUE(scrolled) << scrolled.error().message();
        auto after = button->is_covered();
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_FALSE(*after);
        (void)std::move(p).close();
    }
}

// Either the pointer went onto the element (what it moved over last is the element), or the hover
// failed, having moved nothing or, where something came over the element once it was looked at,
// having seen the pointer go there. Offsets count from the box's top-left corner.
TEST_F(PressTest, AHoverThatReturnsNormallyPutThePointerOnTheElement) {
    struct Case {
        const char* layout;
        std::optional<double> x, y;
        bool lands;
        bool cross_site = false;
        double zoom = 0;  // set once the frame is there
        const char* over = "b";  // lands: what the pointer went over last
        const char* missed = "";  // fails: what the pointer went over
    };
    const Case cases[] = {
        {"cover-top", std::nullopt, std::nullopt, true},
        {"cover-top", 100.0, 5.0, false},     // the cover, not the centre
        {"cover-centre", std::nullopt, std::nullopt, false},
        {"cover-late", std::nullopt, std::nullopt, false, false, 0, "", "cover"},  // over it once looked at
        {"cover-late", 5.0, 5.0, false, false, 0, "", "cover"},
        {"cover-centre", 10.0, 90.0, true},   // clear of the cover, the centre is not
        {"cover-bottom", 100.0, 95.0, false},
        {"plain", 5.0, std::nullopt, true},
        {"plain", 250.0, 50.0, false},        // past the box's right edge
        {"plain", 100.0, -5.0, false},        // above the box
        {"off-left", 5.0, 5.0, false},        // left of the viewport
        {"off-left", 60.0, 5.0, true},
        {"padded", std::nullopt, std::nullopt, true},  // the border box's centre
        {"inline", std::nullopt, std::nullopt, true},  // neither line passes the box's centre
        {"scroll-box-far", std::nullopt, std::nullopt, true},
        {"line", std::nullopt, std::nullopt, true},
        {"sticky-box", std::nullopt, std::nullopt, true},
        {"ring", std::nullopt, std::nullopt, true},      // nothing of it at the centre
        {"group", std::nullopt, std::nullopt, true, false, 0, "rect"},
        {"through-child", std::nullopt, std::nullopt, true, false, 0, "c"},
        {"through-middle", std::nullopt, std::nullopt, true, false, 0, "c"},
        {"through-small", std::nullopt, std::nullopt, true, false, 0, "c"},
        {"frame-covered", std::nullopt, std::nullopt, false},  // by the page, over the frame
        {"frame-covered", 5.0, 5.0, true},
        {"frame-covered", std::nullopt, std::nullopt, false, true},
        {"frame-covered", 5.0, 5.0, true, true},
        {"frame-low", std::nullopt, std::nullopt, false},  // the centre is below the viewport
        {"frame-low", 5.0, 5.0, true},
        {"frame-low", std::nullopt, std::nullopt, false, true},
        {"frame-lower", 5.0, 5.0, false},
        {"frame-covered-scrolled", std::nullopt, std::nullopt, false},
        {"frame-covered-scrolled", 5.0, 5.0, true},
        {"frame-covered-scrolled", 5.0, 5.0, true, true},
        // Zoomed while out of view (see the click).
        {"frame-far", std::nullopt, std::nullopt, true, false, 1.5},
        {"frame-far", std::nullopt, std::nullopt, true, true, 1.5},
        {"frame-far", std::nullopt, std::nullopt, true, true, 4},
        {"frame-far", 5.0, 5.0, true, true, 3},
    };
    for (const auto& c : cases) {
        if (c.cross_site && server_->other_port == 0) continue;
        SCOPED_TRACE(std::string(c.layout) + (c.cross_site ? " (cross-site)" : "") +
                     (c.zoom ? " zoomed " + std::to_string(c.zoom) : "") + " at " +
                     (c.x ? std::to_string(*c.x) : "-") + ", " + (c.y ? std::to_string(*c.y) : "-"));
        std::string path = std::string("/input/layouts.html?case=") + c.layout;
        if (c.cross_site) path += "&other=http://127.0.0.2:" + std::to_string(server_->other_port);
        Page p = open(path);
        std::optional<Frame> frame;
        if (std::string_view(c.layout).starts_with("frame")) {
            auto f = p.frame("#f");
            ASSERT_TRUE(f) << f.error().message();
            frame.emplace(std::move(*f));
        }
        if (c.zoom) {
            auto zoomed = p.set_zoom_factor(c.zoom);
            ASSERT_TRUE(zoomed) << zoomed.error().message();
        }
        auto button = frame ? frame->find("css:#b") : p.find("#b");
        ASSERT_TRUE(button) << button.error().message();
        auto hovered = button->hover_with_offset_and_timeout(c.x, c.y, 1500);
        if (std::string_view(c.layout).ends_with("scrolled")) {
            EXPECT_EQ(eval(p, "window.scrollY"), json::value(50));
        }
        const char* take_moves = "(() => { const m = window.moves.slice(); window.moves.length = 0; return m; })()";
        const std::string top = take(eval(p, take_moves));
        const std::string inside = frame ? take(eval_in(*frame, take_moves)) : top;
        if (c.lands) {
            EXPECT_TRUE(hovered) << hovered.error().message();
            EXPECT_TRUE(inside.ends_with(c.over)) << "moved over: " << inside;
            if (frame) {
                EXPECT_EQ(top, "") << "moved over the page outside the frame";
            }
        } else {
            EXPECT_FALSE(hovered) << "returned normally; moved over: " << top << " / " << inside;
            if (!hovered) {
                EXPECT_EQ(hovered.error().root().detail(),
                          "hover failed because element is not visible, stable, or able to receive pointer events");
            }
            EXPECT_EQ(top, c.missed);
            EXPECT_EQ(inside, c.missed);
        }
        (void)std::move(p).close();
    }
}

// A press, or a key-down, whose handler outlasts the action's deadline: the action fails with
// its time-out and the release still reaches the page after the press.
TEST_F(PressTest, APressCutByTheDeadlineIsStillReleased) {
    struct Case {
        const char* name;
        const char* target;
        const char* pressed;
        const char* released;  // follows `pressed`
        std::function<Result<void>(const Element&)> act;
        int busy_ms = 2500;  // how long the handler keeps the page busy
    };
    const auto keys = [](std::vector<std::string> list) {
        return [list](const Element& e) { return e.input_keys_with_options_and_timeout(ActionsInput(list), false, false, 300); };
    };
    const Case cases[] = {
        // Time for the looks before the press on a loaded machine; with the press's slack past
        // it and the release's, still short of the handler.
        {"click", "#b", "mousedown:b", "mouseup:b", [](const Element& e) { return e.click_with_timeout(1000); }, 4000},
        {"key with modifiers", "#t", "keydown:a", "keyup:a", keys({"ctrl", "a"})},
        {"typed key", "#t", "keydown:q", "keyup:q", keys({"q", "w"})},
        // No time-out of its own: the command time-out is the press's.
        {"pressed key", "#t", "keydown:q", "keyup:q",
         [](const Element& e) -> Result<void> {
             if (auto focused = e.focus(); !focused) return focused;
             settings::testing::ScopedOverride quick([](SettingsSnapshot& s) { s.cdp_timeout_secs = 0.3; });
             return e.press_key("q");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Page p = open("/input/busy.html?busy=" + std::to_string(c.busy_ms));
        auto target = p.find(c.target);
        ASSERT_TRUE(target) << target.error().message();
        const auto start = Clock::now();
        auto done = c.act(*target);
        const auto took = Clock::now() - start;
        ASSERT_FALSE(done) << "the handler outlasts the time-out";
        EXPECT_EQ(done.error().kind(), QuorvaleError::Kind::Timeout) << done.error().message();
        EXPECT_LT(took, std::chrono::milliseconds(c.busy_ms)) << "the action waited for the handler";
        // The page answers once its handler has run.
        std::string seen;
        EXPECT_TRUE(test::eventually([&] {
            seen.clear();
            auto events = p.evaluate("window.events");
            if (events && events->is_array())
                for (const auto& e : events->as_array()) seen += std::string(e.as_string()) + " ";
            return seen.find(c.released) != std::string::npos;
        })) << seen;
        EXPECT_LT(seen.find(c.pressed), seen.find(c.released)) << seen;
        EXPECT_EQ(seen.find("keydown:w"), std::string::npos) << "typed past the time-out: " << seen;
        (void)std::move(p).close();
    }
}

// Text goes after what a field holds; a field that has the focus keeps its caret.
TEST_F(PressTest, TypingGoesAfterWhatTheFieldHolds) {
    struct Case {
        const char* field;
        const char* read;  // the field's content afterwards
        const char* typed_into;
    };
    const Case cases[] = {
        {"#text", "document.getElementById('text').value", "presetXY"},
        {"#area", "document.getElementById('area').value", "line1\nline2XY"},
        {"#editable", "document.getElementById('editable').textContent", "editXY"},
        {"#email", "document.getElementById('email').value", "a@b.cXY"},
    };
    for (const bool by_page : {false, true}) {
        Page p = open("/input/caret.html");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.field) + (by_page ? ", Page::fill" : ", Element::input"));
            Result<void> typed;
            if (by_page) {
                typed = p.fill_with_timeout(c.field, "XY", 1500);
            } else {
                auto field = p.find(c.field);
                ASSERT_TRUE(field) << field.error().message();
                typed = field->input_with_options_and_timeout(ActionsInput(std::string("XY")), false, false, 1500);
            }
            ASSERT_TRUE(typed) << typed.error().message();
            EXPECT_EQ(eval(p, c.read), json::value(c.typed_into));
        }
        eval(p, "(place(), 0)");
        auto placed = p.find("#placed");
        ASSERT_TRUE(placed);
        ASSERT_TRUE(by_page ? p.fill_with_timeout("#placed", "XY", 1500)
                            : placed->input_with_options_and_timeout(ActionsInput(std::string("XY")), false, false, 1500));
        EXPECT_EQ(eval(p, "document.getElementById('placed').value"), json::value("prXYeset"));
        (void)std::move(p).close();
    }
}

}  // namespace
}  // namespace quorvale
