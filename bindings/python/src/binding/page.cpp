// The Page class: navigation, dialogs, tabs, activation, window, content, look-ups and close.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "binding/table.hpp"
#include "browser/browser.hpp"
#include "document/document.hpp"
#include "element/element.hpp"
#include "intercept/intercept.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "page/shortcuts.hpp"

namespace quorvale::binding {

namespace {

// Gives the core a borrowed look at an optional text that a Python caller may have left out. The
// cookie and storage adapters pass their own parameters through it, and those parameters live
// until the core call has returned, so the characters stay in place for as long as the call reads
// them. The result owns nothing: a view kept past the call, or taken from a temporary optional and
// stored, would point at freed memory. Changing the string while a view of it is in use breaks it
// as well.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    // Absent stays absent and does not become an empty text, because the two mean different things
    // to the callers. For the storage setters an absent value removes the key, while a present
    // text of length 0 is a value to store. So nullopt gives nullopt, and a present "" goes on to
    // the next line and gives a view of length 0. Returning an empty view here would turn each
    // removal into a store.
    if (!text) return std::nullopt;
    // The check above has made sure that there is a string to dereference. The view takes its
    // length from the string and does not look for a terminator, so a NUL in the middle does not
    // cut the text: the three characters a, NUL, b give a view of length 3. For the same reason a
    // receiver has to go by the view's size and may not count on a NUL after its last character.
    return std::string_view(*text);
}

// No history is that long: anything past the signed range is simply out of reach.
std::int64_t history_steps(std::uint64_t steps) {
    // The comparison is done in unsigned 64 bits before the cast; std::min needs one common type,
    // hence the spelled-out template argument. 3 stays 3, while 9223372036854775808 (2^63) becomes
    // 9223372036854775807. Cast without the limit, 2^63 would come out as the lowest negative
    // number and 2^64 - 1 as -1, which would turn the direction of the move round. The result lies
    // between 0 and INT64_MAX, so negating it cannot overflow either.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(steps, INT64_MAX));
}

// What every scroll says of itself, in one place.
#define QV_SCROLL_HOLDS \
    "The new position holds when the call returns, also on a page with smooth scrolling and\n" \
    "while a smooth scroll that a key or a link started is still running: that is let end first\n" \
    "(a distance adds to where it ends), which takes the call a few frames (with no_js, which\n" \
    "runs no frame callbacks, the call returns once the scroll is made). The page's edges and\n" \
    "its scroll snapping decide where it stops, and a dialog that its scroll handler opens is\n" \
    "left open (see handle_alert). Only the document scrolls: a page that scrolls an inner box\n" \
    "instead (a body with an overflow of its own) stays put.\n" \
    "\n"
// Closing section for the two scrolls that take no numbers, scroll_to_top and scroll_to_bottom.
// These texts are macros because the compiler joins neighbouring string literals into one
// docstring, which it cannot do with a named constant. They are ordinary literals between raw
// ones, so quotes and line breaks need their backslashes here but not inside the R"doc(...)doc"
// pieces. The text has no line break at its end since nothing follows it, whereas QV_SCROLL_HOLDS
// ends with an empty line to set off the next section.
#define QV_SCROLL_RAISES \
    "Raises:\n" \
    "    RuntimeError: kind \"javascript\" when the script cannot run (a JavaScript dialog is\n" \
    "        open, say), \"timeout\" when it does not end within the script time-out\n" \
    "        (script_timeout_secs)."
// Closing section for the five scrolls that take numbers: scroll_to_location, scroll_up,
// scroll_down, scroll_left and scroll_right. It is written out in full because the invalid_input
// case stands first, in the middle of the sentence that QV_SCROLL_RAISES also begins. The wording
// on "javascript" and "timeout" therefore exists twice, and a change to it belongs in both macros.
// The three macros are undefined right after the table, so a scroll method added later in the file
// could not use them.
#define QV_SCROLL_RAISES_FOR_NUMBERS \
    "Raises:\n" \
    "    RuntimeError: kind \"invalid_input\" for a number that is not finite (before anything is\n" \
    "        sent), \"javascript\" when the script cannot run (a JavaScript dialog is\n" \
    "        open, say), \"timeout\" when it does not end within the script time-out\n" \
    "        (script_timeout_secs)."

// Each entry ties a Python method name to its parameters, a small adapter and a docstring. The
// params() list and the adapter's parameters after the Page must agree in order and type:
// close_tab lists Text and Switch, and its adapter takes a string and a bool. A second argument to
// arg<> is the default; a default of None makes the adapter's parameter a std::optional.
// arg<Opt<Text>> without a default accepts None but must be given. The table later serves as a
// template argument, so all of it has to be a constant expression.
constexpr auto page_table = blocking_methods<Page>(
    "Page",
    method("goto", params(arg<Text>("url")),
           [](const Page& p, const std::string& url) { return p.goto_(url); })
        .doc(R"doc(Navigate the tab to url and wait for it as the load mode says.

The load mode is the browser's (launch keyword load_mode): "normal" waits until the
document is complete, "eager" until it is interactive, then stops loading (a navigation the
document has begun by then, from a script in its head or a form it submits, is followed to
its document first; a refresh it would make later is stopped), "none" only until the
browser has begun the navigation; the browser then holds the page's reads and
look-ups back until the new document has come. A goto replaces a load still under way.
A failed attempt is retried retry_times times, retry_interval_millis apart, each attempt
under the page-load time-out (page_load_timeout_secs, 30 s by default). An address the
browser downloads instead of showing is asked for once and saved once, never retried; so is
one whose server answers 204 or 205, with no document. A download returns on the document
the page had in "eager" and "none" modes; an answer without a document fails "normal" and
"eager" modes, and "none" returns before it comes.
A navigation that another replaces before its document has loaded (a script of the page, or
a goto of another thread on the same tab) waits for that one instead: it returns once the
page shows the replacing document, loaded as the load mode says; replaced before the server
answered, the attempt fails with net::ERR_ABORTED and is retried like any other, as is one
that the page being left replaces or overtakes with a navigation of its own ("the page went
to ... by itself before ... came").

Args:
    url: the address to open; a "file://" address or the path of an existing local file
        opens that file; a "javascript:" address runs its script once in the page shown (one
        whose value is a text replaces the document with that text, as the browser does).

Raises:
    RuntimeError: kind "timeout" when the last attempt did not load in time ("page connect
        timed out: ...", or "navigate timed out after ... ms" when the server never
        answered, and the load is stopped; then the dialog the page shows, if one is open; a
        browser that had stopped answering does not take up the navigation once it goes
        on); "page_operation" for an invalid file address,
        a navigation the browser refused (not retried when it refuses the address itself:
        no url, a port it never uses, a scheme or built-in page it does not load), an
        address that "normal" mode finds downloaded ("... was downloaded instead of shown;
        ...", and where the file went: into download_path, or the browser's temporary
        download directory until it closes), an address that "normal" or "eager" mode finds
        answered without a document ("... was answered with status 204 and no document to
        show; ..."), a tab whose renderer
        process went while it loaded (crashed or killed; retried like any failure), or a
        page that asks before it is left ("a JavaScript beforeunload dialog is open ...", at
        once and not retried; handle_alert(True) then lets the navigation go on), or one
        whose dialog holds the navigation back ("a JavaScript alert dialog is open ...": one
        that opens while the navigation waits for its server, or again as soon as the goto
        dismisses the one open; at once, not retried, the load stopped; handle_alert()
        answers it);
        "javascript" at once, not retried, when an open dialog holds back the script that
        "eager" and "none" modes navigate an http(s) address with, when the new document
        opened a dialog as it loaded, or when the script of a "javascript:" address opened
        one in "normal" or "eager" mode (the script has run once; "none" returns normally);
        the page stays with the dialog open: handle_alert() answers it; "invalid_input"
        before anything is sent for an address longer than the browser opens (2 MiB
        characters as it writes the address, escapes included). The error's operation is
        "goto", with the address as url and the page-load time-out as timeout.)doc"),
    method("refresh", params(arg<Switch>("ignore_cache", false)),
           [](const Page& p, bool ignore_cache) { return p.refresh(ignore_cache); })
        .doc(R"doc(Reload the page.

Returns once the new document is the page's, without waiting for its load. The answer to
a form's POST is reloaded by posting the form again: the browser does not ask first.

Args:
    ignore_cache: reload without the browser's cache.

Raises:
    RuntimeError: kind "page_operation" when the browser refuses the command or has gone;
        "timeout" when it does not answer or the new document does not come within the
        page-load time-out (page_load_timeout_secs, for the whole call; the reload is
        stopped then); "page_operation" at once when the page asks before it is left (a
        beforeunload dialog), and when the server answers the address with no document
        (status 204 or 205: "... no document to show; ...") or the browser downloads it
        ("... was downloaded instead of shown; ..."): the page stays on the document it had;
        "page_operation" too when the browser cannot load the address (its server gone or
        hanging up, say) and shows its error page in place of the document ("the browser
        could not load ... and shows its error page instead").)doc"),
    method("back", params(arg<U64>("steps", 1)),
           [](const Page& p, std::uint64_t steps) { return p.back(history_steps(steps)); })
        .doc(R"doc(Go back steps entries in the tab's history.

Returns once the page shows that entry's document (or has moved within its document),
without waiting for its load, so the next step counts from there.

Args:
    steps: how many entries back; 0 does nothing.

Returns:
    True when the entry was navigated to (or steps is 0); False when the history has no
    entry that far back.

Raises:
    RuntimeError: kind "page_operation" when the browser refuses a command or has gone;
        "timeout" when it does not answer or the entry's document does not come within the
        page-load time-out (for the whole call; its load is stopped then, and the page stays
        where it was); "page_operation" at once when the page asks before it is left (a
        beforeunload dialog), and when the entry's server answers with no document (status
        204 or 205) or the browser downloads its address: the page stays where it was;
        "page_operation" too when the browser cannot load the entry's address (its server
        gone or hanging up, say) and shows its error page in place of the document ("the
        browser could not load ... and shows its error page instead").)doc"),
    method("forward", params(arg<U64>("steps", 1)),
           [](const Page& p, std::uint64_t steps) { return p.forward(history_steps(steps)); })
        .doc(R"doc(Go forward steps entries in the tab's history.

Returns once the page shows that entry's document (or has moved within its document),
without waiting for its load, so the next step counts from there.

Args:
    steps: how many entries forward; 0 does nothing.

Returns:
    True when the entry was navigated to (or steps is 0); False when there is no entry that
    far forward.

Raises:
    RuntimeError: kind "page_operation" when the browser refuses a command or has gone;
        "timeout" when it does not answer or the entry's document does not come within the
        page-load time-out (for the whole call; its load is stopped then, and the page stays
        where it was); "page_operation" at once when the page asks before it is left (a
        beforeunload dialog), and when the entry's server answers with no document (status
        204 or 205) or the browser downloads its address: the page stays where it was;
        "page_operation" too when the browser cannot load the entry's address (its server
        gone or hanging up, say) and shows its error page in place of the document ("the
        browser could not load ... and shows its error page instead").)doc"),
    method("ready_state", [](const Page& p) { return p.ready_state(); })
        .doc(R"doc(The document's readyState: "loading", "interactive" or "complete".

Raises:
    RuntimeError: kind "timeout" when the script cannot run within the script time-out
        (script_timeout_secs: "javascript execution timed out"); "javascript" when it does
        not give a text or a JavaScript dialog holds it back.)doc"),
    method("is_loading", [](const Page& p) { return p.is_loading(); })
        .doc(R"doc(Whether the document is still loading (its readyState is not "complete").

Raises:
    RuntimeError: as ready_state(): kind "timeout" when the script cannot run within the
        script time-out, "javascript" when the ready state cannot be read.)doc"),
    method("wait_for_doc_loaded", params(arg<U64>("timeout_ms", 10000)),
           [](const Page& p, std::uint64_t timeout_ms) { return p.wait_for_doc_loaded(timeout_ms); })
        .doc(R"doc(Wait until the document is complete, reading its readyState every 50 ms.

Args:
    timeout_ms: how long to wait, in milliseconds (0 allows one reading).

Returns:
    True when the document completed in time, False when the time ran out. Reading errors
    during the wait count as "not yet", unless the page can no longer answer.

Raises:
    RuntimeError: at once, the error of a last reading when the page can no longer answer:
        kind "page_operation" once its tab is closed, "javascript" while a JavaScript dialog
        holds it or once Browser.close() has closed the browser.)doc"),
    method("scroll_to_top", [](const Page& p) { return p.scroll_to_top(); })
        .doc(R"doc(Scroll the document to the top, keeping the horizontal position.

)doc" QV_SCROLL_HOLDS QV_SCROLL_RAISES),
    method("scroll_to_bottom", [](const Page& p) { return p.scroll_to_bottom(); })
        .doc(R"doc(Scroll the document to the bottom, keeping the horizontal position.

)doc" QV_SCROLL_HOLDS QV_SCROLL_RAISES),
    method("scroll_to_location", params(arg<Float>("x"), arg<Float>("y")),
           [](const Page& p, double x, double y) { return p.scroll_to_location(x, y); })
        .doc(R"doc(Scroll the document to the position (x, y).

)doc" QV_SCROLL_HOLDS R"doc(Args:
    x: horizontal position in CSS pixels.
    y: vertical position in CSS pixels.

)doc" QV_SCROLL_RAISES_FOR_NUMBERS),
    method("scroll_up", params(arg<Float>("pixels")), [](const Page& p, double pixels) { return p.scroll_up(pixels); })
        .doc(R"doc(Scroll the document up by pixels.

)doc" QV_SCROLL_HOLDS R"doc(Args:
    pixels: distance in CSS pixels (a negative one scrolls down).

)doc" QV_SCROLL_RAISES_FOR_NUMBERS),
    method("scroll_down", params(arg<Float>("pixels")),
           [](const Page& p, double pixels) { return p.scroll_down(pixels); })
        .doc(R"doc(Scroll the document down by pixels.

)doc" QV_SCROLL_HOLDS R"doc(Args:
    pixels: distance in CSS pixels (a negative one scrolls up).

)doc" QV_SCROLL_RAISES_FOR_NUMBERS),
    method("scroll_left", params(arg<Float>("pixels")),
           [](const Page& p, double pixels) { return p.scroll_left(pixels); })
        .doc(R"doc(Scroll the document left by pixels.

)doc" QV_SCROLL_HOLDS R"doc(Args:
    pixels: distance in CSS pixels (a negative one scrolls right).

)doc" QV_SCROLL_RAISES_FOR_NUMBERS),
    method("scroll_right", params(arg<Float>("pixels")),
           [](const Page& p, double pixels) { return p.scroll_right(pixels); })
        .doc(R"doc(Scroll the document right by pixels.

)doc" QV_SCROLL_HOLDS R"doc(Args:
    pixels: distance in CSS pixels (a negative one scrolls left).

)doc" QV_SCROLL_RAISES_FOR_NUMBERS),
    method("has_alert", [](const Page& p) { return p.has_alert(); })
        .doc(R"doc(Whether a JavaScript dialog (alert, confirm, prompt or beforeunload) is open now.

The page's frames, in whatever process they run, open their dialogs in the page.)doc"),
    method("alert_text", [](const Page& p) { return p.alert_text(); })
        .doc(R"doc(The message of the open JavaScript dialog, or None when none is open.)doc"),
    method("handle_alert",
           params(arg<Switch>("accept"), arg<Text>("prompt_text", None), arg<U64>("timeout_ms", 10000)),
           [](const Page& p, bool accept, std::optional<std::string> prompt, std::uint64_t timeout_ms) {
               // The prompt is the adapter's own copy and is not read again, so it is moved on and
               // not copied. Without prompt_text it stays nullopt, and the core decides what
               // answer that means; replacing it here would hide from the core that nothing was
               // given. The time-out is a plain number with a default of 10000 ms, so the
               // browser's base time-out plays no part in this wait. The accept switch has no
               // default: a caller has to choose between accepting and dismissing.
               return p.handle_alert(accept, std::move(prompt), timeout_ms);
           })
        .doc(R"doc(Wait for a JavaScript dialog, answer it and return its message.

A dialog that is already open is answered at once. While one thread waits here, others
can go on, for example to click the button that opens the dialog. Accepting a beforeunload
dialog lets the navigation it held back go on: the call returns once the new document is the
page's (its load is not waited for; wait_for() what you need), or once the load ended
without one, within timeout_ms. After any other dialog it returns once the page has gone on
past it or shown its next (half a second at most), so that has_alert() then tells whether the
page asks again.

Args:
    accept: True accepts (OK), False dismisses (Cancel).
    prompt_text: the answer to a prompt dialog; None answers it with an empty text, not
        with the prompt's default.
    timeout_ms: how long to wait for a dialog, in milliseconds; the browser must take the
        answer to one by a second after that.

Returns:
    The dialog's message, or None when no dialog opened in time.

Raises:
    RuntimeError: the failure the page's dialog tracker recorded, if any, or kind
        "timeout" / "page_operation" when the answer cannot be sent; kind
        "page_operation" at once when the tab is closed or the browser has gone, since no
        dialog can come then, and when the browser takes no answer for the dialog of a
        document that a navigation is replacing (a browser this module attached to, whose
        navigation began before the dialog opened): a goto() dismisses it, as closing the
        tab does.

Example:
    >>> threading.Thread(target=lambda: page.click("#delete")).start()
    >>> page.handle_alert(True, timeout_ms=5000)
    'really delete?')doc"),
    method("tabs_count", [](const Page& p) { return p.tabs_count(); })
        .doc(R"doc(The number of tabs the browser has open (pages and tabs, not DevTools windows).

Raises:
    RuntimeError: kind "unsupported_operation" for a page without a browser;
        "browser_operation" when the tabs cannot be listed.)doc"),
    method("tab_ids", [](const Page& p) { return p.tab_ids(); })
        .doc(R"doc(The target ids of the browser's tabs, the one opened last first.

The tab opened last (by new_page(), a click or the page itself) leads while it is open;
the others follow in the browser's own order, which need not be the order of their opening.

Raises:
    RuntimeError: kind "unsupported_operation" for a page without a browser;
        "browser_operation" when the tabs cannot be listed.)doc"),
    method("new_page",
           params(arg<Text>("url", None), arg<Switch>("new_window", false), arg<Switch>("background", false),
                  arg<Switch>("new_context", false)),
           [](const Page& p, std::optional<std::string> url, bool new_window, bool background, bool new_context) {
               // The three switches are all bool, so the compiler would not notice two of them
               // changing places: new_window, background and new_context have to keep this order
               // here, in params() and in the adapter's parameter list. For example
               // new_page(background=True) arrives as (nullopt, false, true, false). The url is
               // the adapter's own copy and is given away by the move. An address left out goes on
               // as nullopt, so the choice of what to open then is made in the core and not in
               // this adapter.
               return p.new_tab(std::move(url), new_window, background, new_context);
           })
        .doc(R"doc(Open a new tab and return its page.

Returns once the tab exists, without waiting for url: its document may not be there yet, as
with Browser.new_page(). Page.goto() waits for a document. As there too, a tab given a renderer
process that had gone already is closed and opened once more, within the same time-out.

Args:
    url: the address to show, read as Browser.new_page() reads it: None opens "about:blank";
        an http(s) or ws(s) address the browser finds invalid fails at once with kind
        "browser_operation", and so may one the browser downloads instead of showing.
    new_window: open the tab in a new window.
    background: do not bring the new tab to the front.
    new_context: open it in a new isolated browser context (its own cookies and storage),
        which goes when the tab is closed. Without it the tab opens in the browser's context
        (its incognito one with incognito=True), also when this page is one of an isolated
        context: it does not share that page's cookies.

Returns:
    The new tab's Page.

Raises:
    RuntimeError: kind "unsupported_operation" for a page without a browser;
        "browser_operation" or "timeout" when the browser cannot open the tab (also when the
        second tab's renderer went too, as it does when what the address runs crashes it, a
        javascript: address: "... on a fresh renderer too ...").)doc"),
    method("activate_tab", params(arg<Text>("target")),
           [](const Page& p, const std::string& target) -> Result<void> {
               // Tabs belong to the browser, so the page serves here only as the way to it: the
               // target may be another tab than the page's own. What comes back is a Result, since
               // a page can be without a browser, and it has to be checked before use. The local
               // variable stays in scope until the call through it has returned. The text handed
               // over is the operation's name; keep it in step if the operation is renamed.
               auto browser = p.browser_backed_ref("activate_tab");
               // The error sits in a Result of another type than the Result<void> this adapter
               // returns, so it is taken out and wrapped again with fail(). Moving it hands over
               // the error as it stands, with nothing added or reworded here, and the variable is
               // not used afterwards. The return has to come before the next statement, which
               // reads the Result's value: a failed Result has none to read. No tab has been
               // touched at this point.
               if (!browser) return fail(std::move(browser.error()));
               // Two steps hide in this expression: the star takes the value out of the checked
               // Result, and the arrow then calls through that value to the browser. The empty
               // braces hand over a default-made second argument, so a Python caller has no way to
               // set it. The target id goes on exactly as it was given; whether a tab with that id
               // exists is for the browser call to find out, and its failure comes back as this
               // adapter's result.
               return (*browser)->activate_tab(target, {});
           })
        .doc(R"doc(Bring the tab whose target id is target to the front.

Returns once that tab's document has the focus, as activate() does (waiting up to half a
second for it, at most a second for a page that runs no script at the moment); a tab no page
was made of yet is not waited for.

Args:
    target: a target id, as tab_ids() gives them.

Raises:
    RuntimeError: kind "browser_operation" when no tab has that id ("target tab not found")
        or the browser refuses; "unsupported_operation" for a page without a browser.)doc"),
    method("close_tab", params(arg<Text>("target"), arg<Switch>("others", false)),
           [](const Page& p, const std::string& target, bool others) -> Result<std::size_t> {
               // Closing goes by way of the browser as activate_tab does, so a page can close
               // other tabs as well as its own. The name passed is that of the core call below,
               // close_tabs in the plural, while Python callers know the method as close_tab.
               // Whoever searches for one of the two names should look for the other too. The
               // Result has to outlive the call made through it, which the local variable sees to.
               auto browser = p.browser_backed_ref("close_tabs");
               // A page without a browser ends here as a failure and not as a count of 0, so a
               // Python caller gets an exception and cannot take it for "nothing needed closing".
               // The error has to be wrapped again because this adapter returns
               // Result<std::size_t>, a different type from the one that holds the browser. As
               // nothing has been sent to close a tab yet, the tabs are all as they were.
               if (!browser) return fail(std::move(browser.error()));
               // The switch turns the meaning of target round: without others it names the one tab
               // to close, with others the one tab to keep. With plain tabs A, B and C and target
               // B, others=False closes B and gives 1, while others=True closes A and C and gives
               // 2. A wrong default would therefore close the wrong tabs, which is why params()
               // sets others to false. The count is returned as the browser call reports it.
               return (*browser)->close_tabs(target, others);
           })
        .doc(R"doc(Close the tab target, or with others every other tab.

Args:
    target: a target id, as tab_ids() gives them.
    others: close every listed tab except target instead.

Returns:
    How many tabs were closed, once they have left the browser's list. Closing a tab opened
    with new_context=True closes the other tabs of its context too (those it opened): without
    others they are not counted (the call gives 1), with others they are.

Raises:
    RuntimeError: kind "browser_operation" when no tab has that id ("target tab not found";
        nothing is closed then) or a close fails (tabs closed before it stay closed);
        "unsupported_operation" for a page without a browser.)doc"),
    method("activate", [](const Page& p) { return p.activate(); })
        .doc(R"doc(Bring this page's tab to the front.

Returns once the page's document has the focus (what the clipboard calls need), waiting up to
half a second for it; a page that runs no script at the moment (a dialog is open, its renderer
is busy) is brought to the front without that wait, after at most a second.

Raises:
    RuntimeError: kind "timeout" or "page_operation" when the browser does not take it.)doc"),
    method("window_id", [](const Page& p) { return p.window_id(); })
        .doc(R"doc(The id of the browser window that holds this tab.

Raises:
    RuntimeError: kind "timeout" or "page_operation" when the browser does not answer.)doc"),
    method("cookie_header", [](const Page& p) { return p.cookie_header(); })
        .doc(R"doc(The browser's cookies for this page as a Cookie header: "name=value; name2=value2".

As the browser sends them: those of longer paths first (the order among those of one path
length is the browser's list's, which need not be the order it sends), a cookie without a
name as its value alone. HttpOnly cookies are in it too.

Returns:
    The header text, or None when the page has no cookies.

Raises:
    RuntimeError: kind "timeout" or "page_operation" when the cookies cannot be read.)doc"),
    method("set_cookie",
           params(arg<Text>("name"), arg<Text>("value"), arg<Text>("url", None), arg<Text>("domain", None),
                  arg<Text>("path", None)),
           [](const Page& p, const std::string& name, const std::string& value, const std::optional<std::string>& url,
              const std::optional<std::string>& domain, const std::optional<std::string>& path) {
               // The url, domain and path have the same type, so two of them swapped would still
               // compile; the order must follow params(). set_cookie("a", "1",
               // domain="example.com") arrives as "a", "1", nullopt, "example.com", nullopt. An
               // empty text is still a present view at this point: trimming and treating it as
               // left out happen behind this call and not in view(). The views borrow from the
               // adapter's parameters, which last until the call has returned.
               return p.set_cookie(name, value, view(url), view(domain), view(path));
           })
        .doc(R"doc(Set one cookie in the browser.

Texts are trimmed; an empty optional field counts as left out.

Args:
    name: the cookie's name.
    value: its value.
    url: the address the cookie belongs to; None, with no domain either, uses the page's
        address (a page that shows no web address then needs url or domain).
    domain: the cookie's domain: ".example.com" makes a cookie that example.com and its
        sub-domains get; "example.com" without the dot one for that host alone (host-only),
        unlike a Domain attribute in a Set-Cookie header.
    path: the cookie's path (it must begin with "/"); None gives "/", whatever the path
        of url or of the page.

Raises:
    RuntimeError: kind "page_operation" when the browser refuses the cookie (a ";" or a
        control character in it, a "__Secure-" or "__Host-" name for an http address, no
        url or domain on a page without a web address), "timeout" when it does not
        answer.)doc"),
    method("remove_cookie",
           params(arg<Text>("name"), arg<Text>("url", None), arg<Text>("domain", None), arg<Text>("path", None)),
           [](const Page& p, const std::string& name, const std::optional<std::string>& url,
              const std::optional<std::string>& domain, const std::optional<std::string>& path) {
               // The order is that of set_cookie without the value, so the second text here is the
               // url and not a value. remove_cookie("sid", path="/shop") arrives as "sid",
               // nullopt, nullopt, "/shop". A limit that was left out has to reach the core as
               // nullopt: filling in "/" for the path, the value a new cookie gets by default,
               // would narrow the deletion to cookies of that one path and leave the others in
               // place.
               return p.remove_cookie(name, view(url), view(domain), view(path));
           })
        .doc(R"doc(Delete the browser's cookies of that name for url (or domain), and path when given.

Without url and domain it deletes those of the page's address only, and a page that shows
no web address then raises. Partitioned cookies go too, under whichever top-level site they
were set.

Args:
    name: the cookie's name.
    url: limit the deletion to the cookies that this address's host gets, of any path:
        its host-only ones and the domain cookies that cover it; None, with no domain
        either, means the page's address.
    domain: limit it to the cookies of this domain: host-only ones of that host and domain
        cookies of it ("example.com" and ".example.com" alike), not those of sub-domains.
    path: limit it to cookies of exactly this path.

Raises:
    RuntimeError: kind "page_operation" or "timeout" when the browser does not take it.)doc"),
    method("clear_cookies", [](const Page& p) { return p.clear_cookies(); })
        .doc(R"doc(Delete every cookie of this page's browser context (all its tabs), not only this page's.

A tab opened with new_context=True has a context of its own: it keeps its cookies when
another tab clears, and clearing it leaves the other tabs' cookies.

Raises:
    RuntimeError: kind "page_operation" or "timeout" when the browser does not take it.)doc"),
    method("set_session_storage", params(arg<Text>("item"), arg<Opt<Text>>("value")),
           [](const Page& p, const std::string& item, const std::optional<std::string>& value) {
               // One core call both stores and removes, and the optional decides which: ("k", "")
               // stores an empty text, ("k", None) arrives as nullopt and removes the key. The
               // parameter is declared as arg<Opt<Text>> with no default so that a forgotten value
               // is an error and does not delete the entry. Giving it a default of None, as the
               // cookie parameters have, would lose that protection.
               return p.set_session_storage(item, view(value));
           })
        .doc(R"doc(Store value under item in the page's sessionStorage; None removes the item.

The change is made when the call returns: it outlives a reload of the tab.

Args:
    item: the key.
    value: the text to store, or None to remove the key (must be given explicitly).

Raises:
    RuntimeError: kind "javascript" when the page refuses (no storage for its origin, as
        for about:blank, a data: address or a sandboxed document; or the quota is full) or
        the script cannot run (a JavaScript dialog is open, say); "timeout" when it does
        not end within the script time-out (script_timeout_secs).)doc"),
    method("set_local_storage", params(arg<Text>("item"), arg<Opt<Text>>("value")),
           [](const Page& p, const std::string& item, const std::optional<std::string>& value) {
               // The adapter has the same shape as the one for sessionStorage and must treat None
               // in the same way, so a change to how one of them handles a missing value belongs
               // in the other too. ("theme", "dark") arrives as a view of four characters and
               // ("theme", None) as nullopt. Both calls take the key by reference and the value as
               // a view, so the two texts have to stay unchanged until the script that writes them
               // has run; the adapter's parameters do.
               return p.set_local_storage(item, view(value));
           })
        .doc(R"doc(Store value under item in the page's localStorage; None removes the item.

The change is made in the page when the call returns, and it outlives a reload; the origin's
other tabs of this browser context get it a moment later (the browser hands it on to them
asynchronously: a read there right after the call can still give the old value).

Args:
    item: the key.
    value: the text to store, or None to remove the key (must be given explicitly).

Raises:
    RuntimeError: kind "javascript" when the page refuses (no storage for its origin, as
        for about:blank, a data: address or a sandboxed document; or the quota is full) or
        the script cannot run (a JavaScript dialog is open, say); "timeout" when it does
        not end within the script time-out (script_timeout_secs).)doc"),
    method("download", params(arg<Text>("url")), [](const Page& p, const std::string& url) { return p.download(url); })
        .doc(R"doc(Download url without the browser and return the saved file's path.

The request goes through a fresh HTTP session with the page's user agent and, when the page
shows an http(s) address, the cookies of the page's browser context, each sent to url and to
every address it redirects to as the browser would send it. The file goes into the browser's
download_path, else into the current directory (not the browser's temporary directory,
which goes when the browser closes), under the name the server suggests (a filename* of
Content-Disposition as it is written, percent escapes kept), else the last non-empty path
segment of the address it was fetched from (after redirects), else "download"; made safe and
never replacing a file. The request gets 10 s in all; one that fails or meets an error status
is sent again up to 3 times, 2 s apart, while time is left, but a body that breaks off is not.
Nothing is left under the file's name unless the whole body arrived. The file holds the body as it was
served: one sent with a Content-Encoding (gzip, say) stays coded, as a .tar.gz should.

Args:
    url: the address to download.

Returns:
    The path of the saved file.

Raises:
    RuntimeError: kind "http" when the request fails or the server answers with an error
        status or 304 (Not Modified: no body to save), "io" when the file cannot be
        written; "page_operation", before anything is sent, when the page's address cannot be
        read for its cookies (a JavaScript dialog is open, say); "timeout", before anything is
        sent, when the page does not answer the reads of its address, user agent and cookies
        (each under the command time-out of 30 s, the user agent under the script time-out),
        as when its renderer is busy in a script.)doc"),
    method("download_to", params(arg<Text>("url"), arg<Path>("path")),
           [](const Page& p, const std::string& url, const std::string& path) {
               // A path parameter reaches the adapter as a std::string and becomes a
               // std::filesystem::path only here. Building the path does not touch the disk:
               // nothing is looked up, created or made absolute, so a relative path such as
               // "out/a.zip" is still relative when the core gets it. Problems with the file thus
               // show up as failures of the core call and not in this conversion. A NUL in the
               // text is a matter of the parameter's kind, arg<Path>, which save_screenshot and
               // input use as well.
               return p.download_to(url, std::filesystem::path(path));
           })
        .doc(R"doc(Download url like download(), into the file path, and return the saved file's path.

Args:
    url: the address to download.
    path: the file to write (a file, not a directory; a relative path is taken from the
        current directory; missing directories are made). An existing file is replaced and keeps its permission bits; a
        symlink is written through to the file it names; a FIFO or a device is refused.

Returns:
    The path of the saved file.

Raises:
    RuntimeError: kind "http" when the request fails or the server answers with an error
        status or 304 (Not Modified: the file is left as it is), "io" when the file cannot
        be written (path names a directory, a FIFO or a device); "page_operation" and
        "timeout" as for download().
    ValueError: for a NUL character in path.)doc"),
    method("active_element", [](const Page& p) { return p.active_element(); })
        .doc(R"doc(The element that has the focus, the body when no other has it.

None only for a document without either (document.activeElement is null). The focused
element inside an iframe shows as that iframe element.

Raises:
    RuntimeError: kind "javascript" or "page_operation" when it cannot be read, "timeout"
        when its script does not end within the script time-out (script_timeout_secs).)doc"),
    method("remove_element", params(arg<Text>("locator")),
           [](const Page& p, const std::string& locator) { return p.remove_element(PageElementTarget(locator)); })
        .doc(R"doc(Remove the element that locator finds from the document (one look-up, no wait).

Args:
    locator: a locator text (see the README's locator table).

Returns:
    True when an element was removed, False when nothing matched.

Raises:
    RuntimeError: kind "unsupported_locator" for a locator the grammar refuses;
        "element_not_found", as find() raises it, for a query the browser refuses (an invalid
        CSS selector or XPath expression) and while a JavaScript dialog holds the look-up
        back; "page_operation" when the element is still in the document afterwards (the
        page's own Element.prototype.remove kept it, or threw).)doc"),
    method("set_upload_files", params(arg<TextList>("files")),
           [](const Page& p, std::vector<std::string> files) {
               // The files are kept with the page's upload tracker and not answered to anything
               // yet, so this call has to come before the click that opens the chooser. The list
               // is taken by value and moved into the input object, which hands over the paths
               // without copying each string; the local list must not be read afterwards. Whoever
               // wants preparing, clicking and waiting tied together should use click_to_upload,
               // where the order cannot go wrong between two Python calls.
               return p.upload_tracker().set_files(UploadFilesInput(std::move(files)));
           })
        .doc(R"doc(Prepare files for the next file chooser the page opens.

The page's upload tracker answers that chooser with these paths (a chooser for one file
gets only the first); then, or when the paths cannot be given to it (an input that chooses
folders, a chooser of no input element, a file removed since), the page's choosers show as
usual again. Use click_to_upload() to click and wait in one call.

Args:
    files: the paths of the files (at least one).

Raises:
    RuntimeError: kind "invalid_input", before anything is prepared, for a path that names
        no file, a directory, something other than a regular file (a FIFO, a device) or a
        file the process cannot read, or holds a NUL or a line feed; "page_operation" when files is
        empty ("upload_files() requires at least one file") or the browser does not take the
        interception (a JavaScript dialog is open, say; nothing stays prepared then).)doc"),
    method("click_to_upload",
           params(arg<Text>("locator"), arg<TextList>("files"), arg<U64>("timeout_ms", None), arg<Switch>("by_js", false)),
           [](const Page& p, const std::string& locator, const std::vector<std::string>& files,
              std::optional<std::uint64_t> timeout_ms, bool by_js) {
               // A time-out left out goes on as nullopt, and the core finds the base time-out
               // itself, unlike in click(), where the adapter looks it up first. A given 0 is a
               // real time-out and is not the same as None. The one number covers all the steps:
               // with 5000 ms, a wait of 2000 ms for the element leaves 3000 ms for the click and
               // for the files to be taken. The list is only lent here, so it is passed by
               // reference and not moved.
               return p.click_to_upload(locator, files, timeout_ms, by_js);
           })
        .doc(R"doc(Click the element that opens a file chooser and answer it with files.

Prepares the files, waits for locator, clicks the element (by script when by_js) and waits
until the chooser it opened received the files. Calls of several threads on one tab take
turns, so that each one's files go to the chooser its own click opened.

Args:
    locator: the element to click, as a locator text.
    files: the paths of the files to choose (at least one).
    timeout_ms: milliseconds for the whole call: preparing the chooser, finding the element,
        its becoming clickable and the files being taken, all together; None uses the
        browser's base time-out (base_timeout_secs, 10 s).
    by_js: click through a script (this.click(), taken as the user's click: no mouse
        event, no wait for the element to be ready) instead of a real mouse click.

Returns:
    True when the chooser received the files in time (a chooser for one file, of an input
    without multiple, gets only the first); False when the click opened no chooser that took
    them in time (they are then withdrawn).

Raises:
    RuntimeError: kind "invalid_input", before anything is prepared or clicked, for a path
        that names no file, a directory, something other than a regular file (a FIFO, a
        device) or a file the process cannot read, or holds a NUL or a line feed; "page_operation"
        when files is empty, at once while a JavaScript dialog is open, when the element
        did not become clickable in time or its press came to no click of it (see click()),
        when the chooser could not take the files (an
        input that chooses folders, webkitdirectory; a file removed meanwhile), and at once
        when the tab closes or the browser goes while it waits for the files to be taken;
        "timeout" when the element does not appear; "element_detached" when it has no layout
        box and the page took it out of its document while the click waited;
        "unsupported_locator" for a locator the grammar refuses, "element_not_found" for a CSS
        or XPath the browser refuses. The files are withdrawn on every failure.)doc"),
    method("click_for_new_page",
           params(arg<Text>("locator"), arg<U64>("timeout_ms", None), arg<Switch>("by_js", false)),
           [](const Page& p, const std::string& locator, std::optional<std::uint64_t> timeout_ms, bool by_js) {
               // Python's click_for_new_page is click_for_new_tab in the core, so a search for one
               // name alone misses half of the path. The optional time-out is handed on as it is,
               // and the core replaces a missing one with the base time-out. It is a single budget
               // for several waits: of 10000 ms, an element that takes 4000 ms to appear leaves
               // 6000 ms for the new tab to open, get its address and load.
               return p.click_for_new_tab(locator, timeout_ms, by_js);
           })
        .doc(R"doc(Click the element that opens a new tab and return that tab's page.

Waits for locator, clicks the element (by script when by_js), waits for the new tab, for its
address to leave "about:blank" and for its document to load; a load that is not complete
when the time is up does not fail the call. But a new tab that is going to an address whose
server has not answered by then fails it with kind "timeout" ("Browser::get_page() timed
out ..."): until that answer the browser does not take the new tab's page over, and the tab
stays open, going on to its address: its id is among those tab_ids() lists that were not
listed before the call, and close_tab() with that id closes it. The new tab is one this
page opened: a tab that another page opens meanwhile (another thread's click) is not taken
for it.

Args:
    locator: the element to click, as a locator text.
    timeout_ms: milliseconds for the whole call, all these waits together; None uses the
        browser's base time-out (base_timeout_secs, 10 s).
    by_js: click through a script (this.click(), taken as the user's click: no mouse
        event, no wait for the element to be ready) instead of a real mouse click.

Returns:
    The Page of the new tab.

Raises:
    RuntimeError: kind "page_operation" when no new tab opened in time ("failed to wait for
        new tab"), the element did not become clickable in time or its press came to no
        click of it (see click()), and at once when this tab closes or crashes before a new
        tab opened; "element_detached" when it has no layout box and the page took it out of
        its document while the click waited;
        "timeout" when the element does not appear, when the new tab's server did not answer
        in time (the tab stays open), and when the new tab opened a JavaScript
        dialog before it could be taken over (an alert() of its first script): the browser
        gives no access to such a dialog, and until close_tab() closes that tab it also holds
        back this page when both run in one process; "browser_operation" when this tab was
        closed before ("target tab not found"), and at once when the new tab closed again by
        itself before the call took it over ("the new tab closed before it could be taken
        over": a popup that closes itself as it loads or that its opener closes at once, one
        the browser closes as it downloads what the popup went to); "unsupported_operation"
        for a page without a browser; at once, "unsupported_locator" for a locator the
        grammar refuses and "element_not_found" for a CSS or XPath the browser refuses.)doc"),
    method("zoom_factor", [](const Page& p) { return p.zoom_factor(); })
        .doc(R"doc(The page's zoom: the one set_zoom_factor() set, else the browser's own.

Raises:
    RuntimeError: kind "page_operation" when the browser does not give it, "javascript" when the script cannot run (a JavaScript dialog is
        open, say), "timeout" when it does not end within the script time-out
        (script_timeout_secs).)doc"),
    method("set_zoom_factor", params(arg<Float>("factor")),
           [](const Page& p, double factor) { return p.set_zoom_factor(factor); })
        .doc(R"doc(Zoom the page by factor (CSS zoom of the document element); 1.0 is normal size.

The page is drawn and measured at that zoom when the call returns: it overrides a zoom of
the page's own style sheets, and a transition the page has on zoom is finished at once. It
lasts until the tab shows another document (a reload too).

Args:
    factor: from 0.25 to 5, the browser's own zoom range.

Raises:
    RuntimeError: kind "invalid_input" for a factor outside that range (before anything is
        sent); "page_operation" when the page does not take it (a document without a root
        element); "javascript" when the script cannot run (a JavaScript dialog is
        open, say), "timeout" when it does not end within the script time-out
        (script_timeout_secs).)doc"),
    method("reset_zoom_factor", [](const Page& p) { return p.reset_zoom_factor(); })
        .doc(R"doc(Restore the zoom the page had before the first set_zoom_factor().

The page is drawn at that zoom when the call returns; on a page that set_zoom_factor() did
not zoom it changes nothing.

Raises:
    RuntimeError: kind "javascript" when the script cannot run (a JavaScript dialog is
        open, say), "timeout" when it does not end within the script time-out
        (script_timeout_secs).)doc"),
    method("clipboard_read_text", [](const Page& p) { return p.clipboard_read_text(); })
        .doc(R"doc(The clipboard's text, read through the page.

Raises:
    RuntimeError: kind "unsupported_operation" when the page is not a secure context or has
        no clipboard interface ("... requires a secure-context page with
        navigator.clipboard"); "javascript" when the browser refuses the permission (headless,
        it does unless the profile allows the clipboard for the page's origin, as prefs can)
        or the page does not have the focus ("Document is not focused": a tab opened or
        brought to the front after it has it; activate() gives it back); "timeout" when it
        does not end within the script time-out (script_timeout_secs).)doc"),
    method("clipboard_write_text", params(arg<Text>("text")),
           [](const Page& p, const std::string& text) { return p.clipboard_write_text(text); })
        .doc(R"doc(Write text to the clipboard through the page.

Args:
    text: the text to put on the clipboard.

Raises:
    RuntimeError: kind "unsupported_operation" when the page is not a secure context or has
        no clipboard interface ("... requires a secure-context page with
        navigator.clipboard"); "javascript" when the browser refuses the permission (headless,
        it does unless the profile allows the clipboard for the page's origin, as prefs can)
        or the page does not have the focus ("Document is not focused": a tab opened or
        brought to the front after it has it; activate() gives it back); "timeout" when it
        does not end within the script time-out (script_timeout_secs).)doc"),
    method("url", [](const Page& p) { return p.url(); })
        .doc(R"doc(The page's current address.

The browser's error page, shown in place of an address it could not load, is
"chrome-error://chromewebdata/".

Raises:
    RuntimeError: kind "timeout" or "page_operation" when it cannot be read.)doc"),
    method("title", [](const Page& p) { return p.title(); })
        .doc(R"doc(The document's title.

Raises:
    RuntimeError: kind "timeout", "javascript" or "page_operation" when it cannot be read.)doc"),
    method("html", [](const Page& p) { return p.html(); })
        .doc(R"doc(The document's markup, as it is now.

Raises:
    RuntimeError: kind "timeout" or "page_operation" when it cannot be read.)doc"),
    method("wait_for", params(arg<Text>("locator"), arg<U64>("timeout_ms", 10000)),
           [](const Page& p, const std::string& locator, std::uint64_t timeout_ms) {
               // The time-out is a plain number with a default of 10000 ms and not an optional, so
               // the base time-out that the shortcuts use is not asked for here. At one look every
               // 100 ms the default allows for about 100 looks. Running out of time is a failure
               // and not an empty result, in contrast to wait_for_doc_loaded, which answers False:
               // a caller who wants to test for an element has to catch the error.
               return p.wait_for(locator, timeout_ms);
           })
        .doc(R"doc(Wait until locator finds an element and return it; looks every 100 ms.

Each look-up is the one find() makes: an xpath:, text=, role= or label= locator also looks in
the frames that run in the page's process, so the element may be one of a frame's document.

Args:
    locator: a locator text (see the README's locator table).
    timeout_ms: how long to wait, in milliseconds; the first look-up is made even with 0.

Returns:
    The first element found.

Raises:
    RuntimeError: kind "timeout" when nothing was found in time ("wait for element timed
        out: ..."); at once: "unsupported_locator" for a locator the grammar refuses,
        "element_not_found" for a CSS or XPath the browser refuses as invalid.)doc"),
    method("screenshot", params(arg<Switch>("full_page", false)),
           [](const Page& p, bool full_page) -> Result<ByteString> {
               // The two nullopt arguments leave two further settings of the core call unset, and
               // Python callers have no parameter for them. Offering one to Python means adding it
               // to params(), to the adapter's parameters and to the docstring together. The image
               // comes back inside a Result and is kept in a variable, because its bytes have to
               // be put into another type before they are returned; the adapter cannot simply pass
               // the call's result on as its neighbours do.
               auto png = p.screenshot_bytes(full_page, std::nullopt, std::nullopt);
               // A failed capture leaves here with its own error, such as a time-out or a page too
               // large to draw, before anything reads the image. Skipping the check would read
               // bytes from a Result that holds none. The error is wrapped again because the
               // Result of the capture and the Result<ByteString> of this adapter are different
               // types. A caller therefore gets either a whole image or an exception, and no empty
               // image that stands for a failure.
               if (!png) return fail(std::move(png.error()));
               // The wrapper gives the image a type of its own, so that it is not mistaken for a
               // text on its way to Python. The difference matters: a PNG begins with the byte
               // 0x89, which cannot start a character in UTF-8, so decoding the image as text
               // would fail at the first byte. The bytes are moved out of the Result, which is not
               // used again, since a picture of a whole page can be large and a copy would hold it
               // in memory twice.
               return ByteString{std::move(*png)};
           })
        .doc(R"doc(Capture the page as a PNG image.

The viewport is captured as it shows now, in the browser's device pixels. The whole page is
drawn as its own viewport lays it out (what is sized in viewport units keeps that size),
as it shows scrolled to its top (a header fixed to the viewport appears once, at the top),
in CSS pixels: the image has the document's scroll size. When the page has lazy images that
have not loaded yet, or lazy frames that have not, also in open shadow roots, it is first
scrolled through once, so that they load and are drawn (images that began loading are waited
for up to 3 seconds); a page without them is not scrolled (content a script adds on scrolling
is not waited for). It is left scrolled where it was. A whole page is drawn in
one go: beyond what the browser can draw at once (some 130 million pixels of content, such as
3000 x 43000) the image has the page's full size but is blank below that point, and a page
of more than 500 million pixels (such as 23000 x 23000), whose drawing would take the whole
browser down, is refused.

Args:
    full_page: the whole page rather than only the viewport.

Returns:
    The PNG image.

Raises:
    RuntimeError: kind "timeout" or "page_operation" when the capture fails or the page is
        too large to draw ("... pixels is more than the browser can draw").)doc"),
    method("save_screenshot", params(arg<Path>("path"), arg<Switch>("full_page", false)),
           [](const Page& p, const std::string& path, bool full_page) {
               // Capture and writing are one core call, so the image does not pass through Python,
               // and one result reports the failure of either step. That result can be returned as
               // it is, without the unwrapping that screenshot() needs, because there are no bytes
               // to put into another type. The path object is built without touching the disk, so
               // a missing directory is noticed when the core writes and not here. Both screenshot
               // methods default full_page to false; keep the two defaults alike.
               return p.save_screenshot(std::filesystem::path(path), full_page);
           })
        .doc(R"doc(Capture the page as a PNG image and write it to the file path.

A whole page has the limit that screenshot() describes. An existing file is replaced and
keeps its permission bits, a symlink is written through to the file it names, and a FIFO
(one that is read: else it fails at once) or a device is written to. A write that fails (a
full disk, say) leaves the path as it was: no part of the image is left under its name.

Args:
    path: the file to write.
    full_page: the whole page rather than only the viewport.

Raises:
    RuntimeError: kind "io" when the file cannot be written (the message names it; missing
        directories are not made), "timeout" or "page_operation" when the capture fails or
        the page is too large to draw (nothing is written then).
    ValueError: for a NUL character in path.)doc"),
    // A new listener on every call, each with its own packets.
    method("listen", [](const Page& p) { return p.listener(); })
        .doc(R"doc(A new network listener of this page, idle until its start().

Every call makes a separate listener with its own packets. Once started, a listener keeps
capturing until its stop() or the end of the tab, whether or not a handle on it is left,
and keeps every packet nobody takes with wait(): stop listeners you no longer read.

Returns:
    The NetworkListener.

Example:
    >>> listener = page.listen()
    >>> listener.start(targets=["/api/"])
    >>> page.click("#load")
    >>> packet = listener.wait(timeout_ms=5000)
    >>> listener.stop())doc"),
    // Every object shares the page's one interceptor.
    method("intercept", [](const Page& p) { return p.interceptor(); })
        .doc(R"doc(The page's request interceptor, idle until its start().

A page has one interceptor: every handle from intercept() drives the same one. Once
started it keeps pausing the page's matching requests until stop() or the end of the tab,
whether or not a handle on it is left; a paused request waits for its answer.

Returns:
    A NetworkInterceptor over the page's interceptor.

Example:
    >>> interceptor = page.intercept()
    >>> interceptor.start(targets=["/api/items"])
    >>> page.click("#load")
    >>> request = interceptor.wait(timeout_ms=5000)
    >>> request.fulfill(200, b'{"items": []}', {"Content-Type": "application/json"})
    >>> interceptor.stop())doc"),
    // The core consumes a handle; a copy keeps this object a valid handle.
    method("close", [](const Page& p) { return Page(p).close(); })
        .doc(R"doc(Close this page's tab (and its isolated browser context, if it had one).

Returns once the tab has left the browser's list. A page that asks before it is left (a
beforeunload handler) is closed without asking, and an open JavaScript dialog does not hold
the close back. The Page object stays: calls that need
the tab then fail (most with kind "page_operation"), while has_alert(), alert_text(),
listen(), intercept() and the calls on the browser's tabs (tabs_count(), tab_ids(),
new_page(), activate_tab(), close_tab()) still answer.

Raises:
    RuntimeError: kind "browser_operation", "page_operation" or "timeout" when the tab
        cannot be closed.)doc"),
    method("frame", params(arg<Text>("locator"), arg<U64>("timeout_ms", None)),
           [](const Page& p, const std::string& locator, std::optional<std::uint64_t> timeout_ms) {
               // The test asks whether a time-out was given and not whether it is above zero. None
               // calls frame(), one look; 0 calls frame_with_timeout() with 0; 3000 waits up to
               // three seconds. The choice also decides the kind of error for a missing element,
               // "element_not_found" without a time-out and "timeout" with one, so sending None
               // through the waiting call with 0 would change what callers have to catch. Unlike
               // in click() and input(), None does not stand for the base time-out here.
               return timeout_ms ? p.frame_with_timeout(locator, *timeout_ms) : p.frame(locator);
           })
        .doc(R"doc(The frame of the iframe element that locator finds.

Args:
    locator: the iframe element, as a locator text.
    timeout_ms: None makes one look-up; a number waits up to that many milliseconds for the
        element, like wait_for().

Returns:
    The Frame of the document inside the iframe.

Raises:
    RuntimeError: kind "element_not_found" (one look-up) or "timeout" (waiting) when there
        is no such element, "element_not_found" at once for a CSS or XPath the browser
        refuses, "unsupported_locator" for a locator the grammar refuses, "page_operation"
        when the element is no frame, "element_ambiguous" when the page replaces the iframe
        while its frame is being resolved.)doc"),
    method("find", params(arg<Text>("locator")), [](const Page& p, const std::string& locator) { return p.find(locator); })
        .doc(R"doc(The first element that locator finds (one look-up, no wait).

An xpath:, text=, role= or label= locator that matches nothing in the page's document is
looked for in the documents of its frames that run in the page's process too (find_all()
and the CSS forms stay in the page's document; Page.frame() looks inside any frame).

Args:
    locator: a locator text (see the README's locator table), e.g. "#name", "text=Save".

Returns:
    The element.

Raises:
    RuntimeError: kind "element_not_found" when nothing matches or the browser refuses the
        CSS or XPath as invalid, "unsupported_locator" for a locator the grammar refuses (an
        empty one, a malformed role=, a CSS selector nested more than 1000 levels deep, a CSS
        selector or XPath longer than 32768 characters outside its strings).)doc"),
    method("find_all", params(arg<Text>("locator")),
           [](const Page& p, const std::string& locator) { return p.find_all(locator); })
        .doc(R"doc(Every element that locator finds, in document order (one look-up, no wait).

Args:
    locator: a locator text (see the README's locator table).

Returns:
    The elements; an empty list when nothing matches.

Raises:
    RuntimeError: kind "unsupported_locator" for a locator the grammar refuses,
        "element_not_found" when the browser rejects the CSS or XPath, or while the page is
        between two documents ("Cannot find context with specified id").)doc"),
    method("snapshot", [](const Page& p) { return p.snapshot(); })
        .doc(R"doc(The page's current markup as an offline Document, its links resolved as the page resolves them.

Its html is html() but for one more line break after the start tag of a <pre>, <textarea> or
<listing> whose text begins with one, and a carriage return of a text or attribute value
written "&#13;": parsing drops a line break there and turns a carriage return into a line
feed, which the browser's markup does not make up for, and the Document's text would lose them.

It is that markup parsed, not a copy of the page's nodes: a tree a script built that HTML cannot
write (a <div> inside a <p>, a link in a link, nested forms) comes back as the parser builds it,
and shadow roots and the documents of frames are not in it (the README lists these cases).

Raises:
    RuntimeError: kind "timeout" or "page_operation" when the markup cannot be read.)doc"),
    method("click", params(arg<Text>("locator"), arg<U64>("timeout_ms", None)),
           [](const Page& p, const std::string& locator, std::optional<std::uint64_t> timeout_ms) -> Result<void> {
               // Here None means "as long as the browser's base time-out", and the adapter itself
               // puts the number in. Only a missing value is replaced: a caller's 0 is present,
               // skips this block and is passed on as 0. Testing the number in place of its
               // presence would turn a click with no waiting into one that waits for the whole
               // base time-out. After the block the optional holds a value on each path that goes
               // on, which the last line depends on.
               if (!timeout_ms) {
                   // The setting is read through the page at each call that gives no time-out, and
                   // it is not remembered between calls. It comes as a Result because the reading
                   // can fail. A caller who names a time-out does not reach this line, so such a
                   // click does not depend on the setting at all. Moving the reading above the
                   // check would make those clicks able to fail for a number they do not use.
                   auto implicit = p.implicit_wait_timeout_ms();
                   // Without a time-out to go by, the click is given up before an element is
                   // looked for or the mouse is used, so the page has not been changed by this
                   // call. The failure is passed on with its own kind and message; no built-in
                   // number steps in for the missing setting. The adapter writes out its return
                   // type because its two return statements hand back different things, a wrapped
                   // error here and the click's own result at the end, and the compiler could not
                   // deduce one type from both.
                   if (!implicit) return fail(std::move(implicit.error()));
                   // The parameter was taken by value, so the number is written into this call's
                   // own copy and does not carry over to the next click. With a base time-out of
                   // 10 s the optional now holds 10000, just as if the caller had passed
                   // timeout_ms=10000. From here on the two cases cannot be told apart, so a
                   // failure reports this number as the time-out also to a caller who gave none.
                   timeout_ms = *implicit;
               }
               // Both cases meet in this one call, so a click with the base time-out and one with
               // a caller's number follow the same steps and fail in the same ways. The star needs
               // a value in the optional, and the block above guarantees it. The number is a
               // budget for finding the element and for its readiness together: of 5000 ms, an
               // element found after 2000 ms has 3000 ms left to become visible, enabled, still
               // and uncovered.
               return p.click_with_timeout(locator, *timeout_ms);
           })
        .doc(R"doc(Wait for the element that locator finds, then click it with the mouse.

The click is a real press and release at the element's click point, once it is visible,
enabled, still and nothing else is at that point; a press that reached something else is
tried again within the time-out, and one whose release or click the page sent elsewhere
fails (see Element.click()). An element that never gets a layout box, or gets one of no
width or height (display:none, inside a hidden parent, empty), is clicked through a script
once the time is up: its click handlers run, no mouse event is sent, and the call returns
normally (a disabled one fails, and one the page took out of its document meanwhile fails with
element_detached). A click that opens a JavaScript dialog returns normally; handle_alert() answers the
dialog. An option of a select is chosen through a script, as Element.click() says:
click("css:#country option[value=fr]").

Args:
    locator: the element, as a locator text.
    timeout_ms: milliseconds for finding the element and for its readiness together; None
        uses the browser's base time-out (base_timeout_secs, 10 s).

Raises:
    RuntimeError: kind "timeout" when the element did not appear in time; "page_operation"
        when it appeared but did not become clickable in time (the message says why:
        hidden or disabled, covered, moving, outside the viewport), when its document went
        away while it was pressed (the press may not have reached it), or when its release
        went elsewhere or no click came of it; "element_detached" when it has no layout box
        and the page took it out of its document while the click waited; at once,
        "unsupported_locator" for a locator the grammar refuses and "element_not_found" for
        a CSS or XPath the browser refuses. The error's operation is "click", with the
        locator, url, timeout and element_state ("not actionable"); when nothing matched,
        matched_count is 0 and element_state None.)doc"),
    method("input", params(arg<Text>("locator"), arg<Path>("text"), arg<U64>("timeout_ms", None)),
           [](const Page& p, const std::string& locator, const std::string& text,
              std::optional<std::uint64_t> timeout_ms) {
               // The adapter only chooses between two core calls: fill() without a time-out, which
               // goes by the base time-out itself, and fill_with_timeout() with the caller's
               // number, 0 included. Python's name is input, the core's fill, and errors carry the
               // core's name as their operation. The text is declared as arg<Path> although it
               // need not be a path: the parameters of that kind are those documented to raise
               // ValueError for a NUL, so changing it to arg<Text> could change that. It stays a
               // plain string and is not made a filesystem path.
               return timeout_ms ? p.fill_with_timeout(locator, text, *timeout_ms) : p.fill(locator, text);
           })
        .doc(R"doc(Wait for the element that locator finds, then type text into it.

The field is not cleared first: it gets the focus and the text goes after what it holds
(at its own caret or selection when it had the focus already). The text goes in as one
insertion, as with Element.input(): beforeinput and input events, no key events, and a
single-line input turns line breaks into spaces; a maxlength cuts it as it cuts a paste.
Into a file input it is taken as
newline-separated file paths, each of which must name a file. Typing that opens a
JavaScript dialog returns normally; handle_alert() answers the dialog.

Args:
    locator: the element, as a locator text.
    text: the text to type (without NUL characters).
    timeout_ms: milliseconds for finding the element and typing; None uses the browser's
        base time-out (base_timeout_secs, 10 s).

Raises:
    RuntimeError: kind "timeout" when the element did not appear in time; "page_operation"
        when it appeared but did not accept input in time (hidden, disabled, not editable)
        or takes no typed text (a select, checkbox, button, date or range input; click()
        an option to choose it) or took none of it (no input event came: a full maxlength,
        letters for a number field, a beforeinput handler that cancelled it; or the page moved
        the focus on, and the text is kept from where it went), and for a file input that
        takes one file and gets several, gets no path at all
        (an empty text) or chooses folders;
        "invalid_input", before the input gets any file, for a path that names no file, a
        directory, something other than a regular file or a file the process cannot read; at once, "unsupported_locator" for a locator the grammar refuses and
        "element_not_found" for a CSS or XPath the browser refuses. The error's operation
        is "fill", with element_state "not editable" (None, and matched_count 0, when nothing
        matched).
    ValueError: for text with a NUL character.)doc"),
    method("text", params(arg<Text>("locator")), [](const Page& p, const std::string& locator) { return p.text(locator); })
        .doc(R"doc(Wait for the element that locator finds and return its text (innerText).

Args:
    locator: the element, as a locator text; waited for up to the browser's base time-out
        (base_timeout_secs, 10 s).

Returns:
    The text ("" for an element without text), or None for an element that has no
    innerText at all (an SVG element, say).

Raises:
    RuntimeError: kind "timeout" when the element did not appear in time; at once,
        "unsupported_locator" for a locator the grammar refuses and "element_not_found"
        for a CSS or XPath the browser refuses. The error's operation is "text", with
        element_state "text unavailable" (None, and matched_count 0, when nothing
        matched).)doc"),
    method("attr", params(arg<Text>("locator"), arg<Text>("name")),
           [](const Page& p, const std::string& locator, const std::string& name) { return p.attr(locator, name); })
        .doc(R"doc(Wait for the element that locator finds and return its attribute name.

Args:
    locator: the element, as a locator text; waited for up to the browser's base time-out
        (base_timeout_secs, 10 s).
    name: the attribute, read from the markup as Element.attr() reads it: "value" is the
        value the page's HTML gave a field, not what was typed into it; "href" and "src"
        come back absolute.

Returns:
    The value, or None when the element has no such attribute.

Raises:
    RuntimeError: kind "timeout" when the element did not appear in time; at once,
        "unsupported_locator" for a locator the grammar refuses and "element_not_found"
        for a CSS or XPath the browser refuses. The error's operation is "attr", with
        element_state "attribute unavailable" (None, and matched_count 0, when nothing
        matched).)doc"));

#undef QV_SCROLL_HOLDS
#undef QV_SCROLL_RAISES
#undef QV_SCROLL_RAISES_FOR_NUMBERS

// The class docstring holds the rules that many methods share, so that their own docstrings need
// not repeat them: what happens while a dialog is open, when the renderer is gone and when the
// browser has been closed. It names the methods by group, so a new method that looks up elements
// or runs a script belongs in these lists too. The text is a raw literal that ends at the first
// closing parenthesis followed by doc and a quote, which must not occur inside it. A literal lasts
// as long as the program, so the pointer may be kept.
constexpr const char* kPageDoc =
    R"doc(One browser tab: navigation, look-ups, actions, content, dialogs, tabs and network.

Made by Browser.new_page(), Page.new_page() and Page.click_for_new_page(); every Page object
of one tab shares that tab's state. Locators are texts (see the README's locator table):
"#id", "css:...", "xpath:...", "text=...", "role=button[name=\"OK\"]" and more. The
shortcuts click(), input(), text() and attr() wait for their element up to the browser's
base time-out; find() and find_all() look once. Calls from several threads may run at
once; each lets the other Python threads run while it waits. While a JavaScript dialog is
open, look-ups (find(), find_all(), wait_for(), frame() and the shortcuts) fail at once with
kind "element_not_found", reads with "page_operation" and scripts (ready_state(), scrolling,
zoom) with "javascript": answer it with handle_alert(). When the tab's renderer process
crashes or is killed, every call that needs the page fails at once with kind
"page_operation" ("... the page's renderer process is gone (crashed or killed); ..."), also
those waiting for it then, and the other tabs go on; goto(), refresh(), back() and forward()
start a new renderer for the tab. A frame from another site whose renderer went fails alone,
in the same way, until its page loads it again.

Every method that talks to the browser may also raise RuntimeError of kind "timeout"
(the browser did not answer a command within the command time-out, 30 s) or
"page_operation" / "browser_operation" (the browser refused a command, or the connection to
it is gone); those that run a script in the page (ready_state(), scrolling, zoom, storage,
the clipboard, active_element()) raise "javascript" once Browser.close() has closed it.)doc";

}  // namespace

// The only function of this file that other files can call; the table, the helpers and the
// docstring are in the unnamed namespace and stay private to it. Its signature is that of
// RegisterStep, so it can stand in the list of steps that build the module. Changing the parameter
// or the return type would take it out of that form. The int is the outcome of the registration
// and has to go back to the caller, who would otherwise go on with a module that lacks the class.
int register_page(PyObject* module) {
    // This joins the three parts of the class: the C++ type, the table turned into method
    // definitions at compile time, and the class docstring. The name "Page" is written here and
    // again at the head of the table, so a new name has to be set in both places. A method added
    // to page_table needs no change here. The null pointer leaves the argument between the methods
    // and the docstring unset for this class, and the order matters since both are passed by
    // position.
    return register_class<Page>(module, "Page", method_defs<page_table>(), nullptr, kPageDoc);
}

}  // namespace quorvale::binding
