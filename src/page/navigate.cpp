// Navigation with load modes and retries, ready-state waits, history and reload.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>

#include "page/page.hpp"
#include "page/poll.hpp"
#include "target/runner.hpp"
#include "page/scripts.hpp"
#include "platform/url/url.hpp"
#include "settings.hpp"

#include <boost/json/serialize.hpp>

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;
namespace fs = std::filesystem;

namespace {

QuorvaleError connect_timed_out(const std::string& target) {
    return QuorvaleError::Timeout(settings::page_connect_timed_out_message(target));
}

// The longest pause between two checks of a wait.
constexpr std::chrono::milliseconds kPollInterval{50};

// How long an eager goto waits for the browser to begin a navigation the document asked for.
constexpr std::chrono::milliseconds kRequestedNavigationWait{500};

// How long an answered dialog waits for its page to go on or to ask again.
constexpr std::chrono::milliseconds kResumeWait{500};

// What a navigation waits for: the load of the loader Page.navigate named, or, for a script
// navigation, the first document load of the main frame that starts after the script ran (or a
// navigation within the document after it, unless the address cannot be reached so: a page
// that rewrites its own address meanwhile does not stand for the load asked for).
struct Expected {
    std::optional<std::string> loader;
    bool by_script = false;
    bool within_document = true;
};

// The page-load time-out now: the browser's, or the default for a page without one.
std::uint64_t page_load_ms(const Page& page) {
    const auto& b = page.browser();
    return b ? b->timeouts.get().page_load_ms : TimeoutConfig{}.page_load_ms;
}

// The record's counters before a navigation starts, to tell its events from earlier ones.
struct Before {
    std::uint64_t loads_started = 0;
    std::uint64_t same_document = 0;
    std::uint64_t commits = 0;
    std::optional<std::string> committed_loader;
    std::uint64_t crashes = 0;  // the session's crash count
};

Before before_navigation(const Page& page) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    return {nav.state.loads_started, nav.state.same_document, nav.state.commits, nav.state.committed_loader,
            page.cdp_page().session().crash_count()};
}

// Counts a navigation of the main frame about to be sent; the count with it.
std::uint64_t count_sent(const Page& page) {
    auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    return ++nav.state.sent;
}

// The renderer went since `before`: counted before the record sees the crash, which wakes the
// waits.
bool crashed_since(const Page& page, const Before& before) {
    return page.cdp_page().session().crash_count() != before.crashes;
}

// The page's renderer went while a navigation waited: its load went with it.
QuorvaleError renderer_gone() { return page::page_operation_error("navigate", cdp::kPageRendererGone); }

// The page, or one of its frames in whatever process, asks whether it may be left: the
// navigation away from it waits for that answer.
std::optional<platform::cdp::OpenDialog> asks_before_unload(const Page& page) {
    return page.cdp_page().session().unload_dialog();
}

QuorvaleError held_by_dialog(const platform::cdp::OpenDialog& d) {
    return page::page_operation_error("navigate", "a JavaScript " + d.type + " dialog is open (\"" + d.message +
                                                      "\"); it holds back the navigation until it is answered");
}

QuorvaleError held_by_unload_dialog(const platform::cdp::OpenDialog& d) { return held_by_dialog(d); }

// Whether the page shows its next dialog once the last was answered: waits until its renderer
// answers a script (it went on past the dialog) or a dialog holds that script back, until
// `deadline`. A page that asks again at once (a loop of alerts) holds every navigation of it
// back: its new document could not commit into the renderer that shows the dialog.
std::optional<platform::cdp::OpenDialog> asks_again(const Page& page, const rt::Deadline& deadline) {
    (void)page.evaluate_until("true", deadline);
    return page.cdp_page().session().dialog();
}

// Waits until `settled` holds for the record, read after every event in arrival order: false at
// the deadline, the navigation error once the session has ended, the page's renderer went since
// `before` or a beforeunload dialog holds the page.
template <class Settled>
Result<bool> wait_for_navigation(const Page& page, const Before& before, const rt::Deadline& deadline,
                                 Settled&& settled) {
    const auto& nav = *page.navigation();
    for (;;) {
        std::uint64_t seen;
        {
            std::lock_guard lock(nav.mutex);
            if (settled(nav.state)) return true;
            if (nav.state.ended) break;
            if (crashed_since(page, before)) return fail(renderer_gone());
            seen = nav.state.generation;
        }
        // Its opening woke the wait.
        if (auto d = asks_before_unload(page)) return fail(held_by_unload_dialog(*d));
        if (deadline.expired() || rt::interrupted()) return false;
        nav.wait_change(seen, deadline);
    }
    const bool closed = page.cdp_page().connection().closed();
    return fail(page::page_operation_error("navigate", closed ? cdp::kConnectionClosed : cdp::kSessionDetached));
}

// The page moved within its document since `before`, and did so before `loader` began.
bool moved_within_before(const NavigationState& s, const Before& before, const std::string& loader) {
    return std::any_of(s.loads.begin(), s.loads.end(), [&](const DocumentLoad& l) {
        return l.loader_id == loader && l.same_document_before > before.same_document;
    });
}

// Waits until the expected load has committed its document in the main frame, or ended without
// one (a 204, a download), or was replaced by a later load that did. The events are applied in
// arrival order and keyed by loader, so a late event of an earlier load never counts for this
// one. A dialog does not hold this back (the browser commits and dismisses it); the end of the
// session does.
bool expected_settled(const NavigationState& s, const Before& before, Expected& expected) {
    if (expected.by_script && !expected.loader) {
        const auto first = page::first_load_after(s, before.loads_started);
        // Moved within the document before any load began: a load after it is the page's own.
        if (expected.within_document && s.same_document > before.same_document &&
            (!first || moved_within_before(s, before, *first)))
            return true;
        expected.loader = first;
    }
    return expected.loader && page::load_settled(s, *expected.loader);
}

Result<bool> wait_for_commit(const Page& page, const Before& before, Expected expected, const rt::Deadline& deadline) {
    return wait_for_navigation(page, before, deadline,
                               [&](const NavigationState& s) { return expected_settled(s, before, expected); });
}

// Waits until the document the main frame committed last has fired its load event: the
// page's own word that it is complete, so nothing is read. A dialog that holds the load back
// ends the wait with the error of one read that meets it; the end of the session ends it too,
// as does the renderer going since `before`. Without lifecycle events the ready state is polled
// instead.
Result<bool> wait_for_load(const Page& page, const Before& before, const rt::Deadline& deadline);

// The three waits, until `deadline`; each read runs under its own time-out or, inside a goto
// (`reads`: the attempt's deadline), under what is left of the attempt when that is less.
Result<bool> doc_complete(const Page& page, const rt::Deadline& deadline, const rt::Deadline& reads = {}) {
    return page::poll_until(page, deadline, kPollInterval, [&]() -> Result<bool> {
        auto s = page.ready_state_until(reads);
        if (!s) return fail(std::move(s.error()));
        return *s == "complete";
    });
}

// The main frame stopped loading after its last commit: the document being parsed then will
// never be complete. The address, for the error.
std::optional<std::string> stopped_after_commit(const Page& page) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    if (!nav.state.committed_stopped) return std::nullopt;
    return nav.state.url.value_or(std::string());
}

// The main frame's commits so far: a read made while they did not change read the document
// they had committed.
std::uint64_t commit_count(const Page& page) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    return nav.state.commits;
}

// The browser refuses the address itself, before any request, as it would each time it is asked.
bool refused_by_browser(std::string_view net_error) {
    return net_error == "net::ERR_UNSAFE_PORT" || net_error == "net::ERR_INVALID_URL" ||
           net_error == "net::ERR_UNKNOWN_URL_SCHEME" || net_error == "net::ERR_DISALLOWED_URL_SCHEME";
}

// The browser's error page in place of an address: that address, and the network error its
// load failed with when one was reported.
struct ErrorPage {
    std::string unreachable;
    std::optional<std::string> failure;
};

// The main frame committed a document since `before`, and it is the browser's error page.
std::optional<ErrorPage> error_page_since(const Page& page, const Before& before) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    if (nav.state.commits == before.commits || !nav.state.committed_unreachable) return std::nullopt;
    return ErrorPage{*nav.state.committed_unreachable, nav.state.committed_failure};
}

QuorvaleError error_page(const ErrorPage& e) {
    return QuorvaleError::PageOperation(settings::navigation_error_page_message(
        e.unreachable, e.failure ? std::optional<std::string_view>(*e.failure) : std::nullopt));
}

QuorvaleError stopped_incomplete(const std::string& url) {
    return QuorvaleError::PageOperation(settings::navigation_stopped_incomplete_message(url));
}

// Stops the load that a navigation which ran out of time, or was interrupted, left running. Its
// time is up: a browser that does not take the stop at once is not waited for the whole command
// time-out. Sent, the stop still reaches it, after the navigation it stops, once it answers again.
void stop_left_load(const Page& page) {
    // An interrupted thread starts no command: the stop goes without waiting for its answer, so
    // Ctrl-C still ends the call at once, also when the browser is too busy to answer.
    if (rt::interrupted()) {
        page.cdp_page().session().send_detached("Page.stopLoading");
        return;
    }
    (void)page::block_on(*page.runtime(),
                         page::execute_page_command_async(page.cdp_page(), "Page::stop_loading()", "Page.stopLoading",
                                                          {}, rt::Deadline::after(page::kStepSlack)),
                         "Page::stop_loading()");
}

// A document cut off while still "loading" never becomes interactive either. The poll takes a
// failed read for a passing one, so the cut ends the poll and fails after it.
Result<bool> ready_state_changed(const Page& page, const rt::Deadline& deadline, const rt::Deadline& reads) {
    std::optional<std::string> cut;
    auto changed = page::poll_until(page, deadline, kPollInterval, [&]() -> Result<bool> {
        const auto commits = commit_count(page);
        const auto stopped = stopped_after_commit(page);
        auto s = page.ready_state_until(reads);
        if (!s) return fail(std::move(s.error()));
        // A document committed meanwhile (the page sent itself on) is not the one that stopped.
        if (stopped && *s == "loading" && commit_count(page) == commits) cut = *stopped;
        return cut || *s == "interactive" || *s == "complete";
    });
    if (changed && *changed && cut) return fail(stopped_incomplete(*cut));
    return changed;
}

Result<bool> dom_ready(const Page& page, const rt::Deadline& deadline, const rt::Deadline& reads) {
    return page::poll_until(page, deadline, kPollInterval, [&]() -> Result<bool> {
        auto h = page.html_until(reads);
        if (!h) return fail(std::move(h.error()));
        return true;
    });
}

// A wait for the document that ran out: Timeout naming `timeout_ms` when the settings ask for
// one, else false.
Result<bool> doc_loaded_outcome(Result<bool> done, std::uint64_t timeout_ms) {
    if (!done || *done) return done;
    if (settings::snapshot().raise_on_wait_timeout)
        return fail(settings::timeout_error("Page::wait_for_doc_loaded()", timeout_ms));
    return false;
}

Result<bool> wait_for_load(const Page& page, const Before& before, const rt::Deadline& deadline) {
    const auto& nav = *page.navigation();
    bool stop_read = false;  // the document was read once after the frame stopped loading
    for (;;) {
        std::uint64_t seen;
        bool stopped = false;
        std::string url;
        std::uint64_t commits = 0;
        {
            std::lock_guard lock(nav.mutex);
            const auto& s = nav.state;
            if (!s.lifecycle_events || !s.committed_loader) break;
            if (s.committed_loaded) return true;
            if (s.ended) break;
            if (crashed_since(page, before)) return fail(renderer_gone());
            stopped = s.committed_stopped && !stop_read;
            url = s.url.value_or(std::string());
            commits = s.commits;
            seen = s.generation;
        }
        if (stopped) {
            // No load event will come: a document still being parsed will never be complete.
            auto state = page.ready_state_until(deadline);
            if (!state) return fail(std::move(state.error()));
            if (*state == "complete") return true;
            // A document committed meanwhile (the page sent itself on) is not the one that stopped.
            stop_read = commit_count(page) == commits;
            if (*state == "loading" && stop_read) return fail(stopped_incomplete(url));
        }
        if (page.cdp_page().session().holding_dialog()) {
            auto state = page.ready_state_until(deadline);
            if (!state) return fail(std::move(state.error()));
            if (*state == "complete") return true;
        }
        if (deadline.expired() || rt::interrupted()) return false;
        nav.wait_change(seen, deadline);
    }
    return doc_complete(page, deadline, deadline);
}

// What Page.navigate started: the loader that will commit, when the browser names one (none
// for a navigation within the document), or a download instead of a document.
struct Navigated {
    std::optional<std::string> loader;
    bool download = false;
};

// A javascript: address runs its script in the document the page shows; the browser answers
// its Page.navigate with net::ERR_ABORTED once it has run, as nothing new was loaded.
bool is_script_address(std::string_view target) {
    constexpr std::string_view scheme = "javascript:";
    return target.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), target.begin(),
                      [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// Page.navigate under the attempt's deadline alone, not under the command time-out: the browser
// answers it once the server's response has come, which may rightly take as long as the page
// load may. The client's own request limit is stretched to match.
rt::Task<Result<page::Json>> navigate_until(cdp::PageHandle page, std::string target, rt::Deadline deadline,
                                            std::shared_ptr<bool> invalid) {
    const bool script = is_script_address(target);
    const std::uint64_t ms = page::remaining_ms(deadline);
    const auto limit = rt::milliseconds_saturating(ms);
    auto outcome = co_await rt::with_timeout(page.navigate(std::move(target), limit), deadline);
    // the client's own limit of the command ends with the attempt when that is 30 s or more
    if (!outcome || (!*outcome && outcome->error().kind == cdp::Error::Kind::Timeout))
        co_return fail(settings::timeout_error("navigate", ms));
    if (!*outcome && script && outcome->error().kind == cdp::Error::Kind::Navigation &&
        outcome->error().message == "net::ERR_ABORTED")
        co_return page::Json{};
    if (!*outcome) {
        // The browser refuses the address itself, as it would each time it is asked.
        const auto& e = outcome->error();
        *invalid = (e.kind == cdp::Error::Kind::Protocol && e.message.starts_with("Cannot navigate to invalid URL")) ||
                   (e.kind == cdp::Error::Kind::Navigation && refused_by_browser(e.message));
        co_return fail(page::page_operation_error("navigate", e));
    }
    co_return std::move(**outcome);
}

// `invalid`: set when the browser refused the address itself (no url, a port or scheme it
// never loads).
Result<Navigated> navigate_cdp(const Page& page, const std::string& target, const rt::Deadline& deadline,
                               bool* invalid = nullptr) {
    auto refused = std::make_shared<bool>(false);
    (void)count_sent(page);
    auto reply = page::block_on(*page.runtime(), navigate_until(page.cdp_page(), target, deadline, refused), "navigate");
    if (invalid) *invalid = *refused;
    if (!reply) return fail(std::move(reply.error()));
    if (const auto* d = reply->if_contains("isDownload"); d && d->is_bool() && d->as_bool()) return Navigated{{}, true};
    const auto* loader = reply->if_contains("loaderId");
    if (!loader || !loader->is_string() || loader->as_string().empty()) return Navigated{};
    return Navigated{std::string(loader->as_string()), false};
}

// The load Page.navigate began since `before` had its answer, and that answer has no document
// (204 No Content, 205 Reset Content): the browser keeps the page on the document it had, as it
// would each time it is asked. Its status.
std::optional<std::int64_t> answered_without_document(const Page& page, const Before& before) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    for (const auto& l : nav.state.loads)
        if (l.number == before.loads_started + 1 && !l.committed && l.status && (*l.status == 204 || *l.status == 205))
            return l.status;
    return std::nullopt;
}

// The address became a download: no document will come, and asking again would only save the
// file once more.
QuorvaleError downloaded(const Page& page, const std::string& target) {
    auto dir = page.download_path();
    std::optional<std::string_view> where;
    if (dir && *dir) where = **dir;
    return QuorvaleError::PageOperation(settings::navigation_downloaded_message(target, where));
}

// The main frame's newest document load has begun and neither committed nor ended: until it
// does, the browser holds back every command its renderer answers (a script among them), though
// not Page.stopLoading.
std::optional<std::string> pending_load_in(const NavigationState& s) {
    for (const auto& l : s.loads)
        if (l.number != 0 && l.number == s.loads_started && !l.committed && !l.stopped) return l.loader_id;
    return std::nullopt;
}

std::optional<std::string> pending_load(const Page& page) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    return pending_load_in(nav.state);
}

bool load_pending(const Page& page) { return pending_load(page).has_value(); }

// An address less its fragment.
std::string without_fragment(const platform::url::Url& u) {
    auto text = u.href();
    return text.substr(0, text.find('#'));
}

// Sending the page showing `current` to `target` moves within its document, as the browser
// decides it: the same address but for a fragment, which the target has. When the address
// shown is unknown or unreadable, it may.
bool may_go_within_document(const std::optional<std::string>& current, const std::string& target) {
    namespace url = platform::url;
    auto from = current ? url::parse(*current) : std::nullopt;
    if (!from) return true;
    auto to = url::parse(target, &*from);
    if (!to) return true;
    if (!to->fragment()) return false;
    return without_fragment(*from) == without_fragment(*to);
}

bool within_document_target(const Page& page, const std::string& target) {
    const auto& nav = *page.navigation();
    std::optional<std::string> current;
    {
        std::lock_guard lock(nav.mutex);
        current = nav.state.url;
    }
    return may_go_within_document(current, target);
}

// A document committed since `before`, or, for an address within the document, the page moved
// within it: the page is where a script navigation sent it, not still on what it showed.
bool moved_since(const Page& page, const Before& before, bool within_document) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    return nav.state.commits != before.commits || (within_document && nav.state.same_document != before.same_document);
}

// `url` and `target` name the same document (fragments aside); unreadable ones count as the same.
bool same_address(const std::string& url, const std::string& target) {
    auto a = platform::url::parse(url);
    auto b = platform::url::parse(target);
    if (!a || !b) return true;
    return without_fragment(*a) == without_fragment(*b);
}

// The page shows a document for another address than `target`, committed since `before`, from
// a load that no navigation sent after ours (`sent`) began and that no document come since
// `before` began: the document being left went there by itself (a load of its own under way,
// or begun while ours was), and the browser dropped or overtook the navigation our script had
// asked for. That address.
std::optional<std::string> went_elsewhere(const Page& page, const Before& before, const std::string& target,
                                          std::uint64_t sent, bool within_document) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    const auto& s = nav.state;
    if (s.sent != sent || s.commits == before.commits || !s.committed_loader) return std::nullopt;
    const DocumentLoad* ours = nullptr;
    const DocumentLoad* shown = nullptr;
    for (const auto& l : s.loads) {
        if (l.number > before.loads_started) {
            if (!l.url) return std::nullopt;
            if (same_address(*l.url, target)) ours = &l;
        }
        if (l.loader_id == *s.committed_loader) shown = &l;
    }
    if (!shown || shown->number == 0 || !shown->url || same_address(*shown->url, target)) return std::nullopt;
    // Begun once the page had moved within its document to the target: it sends the page on.
    if (within_document && shown->same_document_before > before.same_document) return std::nullopt;
    // Begun once a document had come since `before`: that document sends the page on.
    if (ours && ours->committed && shown->commits_before > before.commits) return std::nullopt;
    return shown->url;
}

// A script navigation's wait ended with no document committed since `before`, and no load
// begun since then had its answer from the server: it was cancelled (a stop, or a navigation
// that took its place and went nowhere), not answered with a 204 or a download, which leave
// the page on its document on purpose.
bool cancelled_unanswered(const Page& page, const Before& before, bool within_document) {
    if (moved_since(page, before, within_document)) return false;
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    const auto& s = nav.state;
    return std::none_of(s.loads.begin(), s.loads.end(),
                        [&](const DocumentLoad& l) { return l.number > before.loads_started && l.status; });
}

// A script navigation's wait ended with no document committed since `before`, and its load was
// answered without one.
std::optional<std::int64_t> script_answered_without_document(const Page& page, const Before& before,
                                                             bool within_document) {
    if (moved_since(page, before, within_document)) return std::nullopt;
    return answered_without_document(page, before);
}

// The wall-clock time (ms since the epoch) at `deadline`; none for a deadline without end.
std::optional<std::int64_t> wall_ms_at(const rt::Deadline& deadline) {
    if (deadline.is_never()) return std::nullopt;
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch() + deadline.remaining()).count();
}

// A navigating script is run by the page when it gets to it: one that reached a renderer (or a
// browser) that stopped would run once that goes on, long after its goto was reported failed,
// and start the navigation all the same (with each retry's script after it). So the script
// navigates only until its evaluation is given up (the attempt's deadline, or the script
// time-out when that comes first), by the page's clock. A page whose clock is ahead of ours
// refuses while the call still waits: that refusal is answered by the plain script.
Result<void> navigate_script(const Page& page, const std::string& target, const rt::Deadline& attempt) {
    auto script_ms = page.javascript_timeout_ms();
    if (!script_ms) return fail(std::move(script_ms.error()));
    const auto deadline = attempt.min(rt::Deadline::after_ms(*script_ms));
    const auto until = wall_ms_at(deadline);
    auto script = until ? page::navigation_script_until(target, *until) : page::navigation_script(target);
    if (!script) return fail(std::move(script.error()));
    // A load still waiting for its server (an earlier goto that did not wait, a link the page
    // followed) would hold the script back until that server answers; the script's navigation
    // replaces it anyway.
    if (load_pending(page)) {
        (void)page::block_on(*page.runtime(),
                             page::execute_page_command_async(page.cdp_page(), "Page::stop_loading()", "Page.stopLoading",
                                                              {}, attempt),
                             "Page::stop_loading()");
    }
    auto done = page.evaluate_until(*script, deadline);
    if (done && until && done->is_bool() && !done->as_bool() && !deadline.expired()) {
        script = page::navigation_script(target);
        if (!script) return fail(std::move(script.error()));
        done = page.evaluate_until(*script, deadline);
    }
    if (!done) {
        if (auto d = asks_before_unload(page)) return fail(held_by_unload_dialog(*d));
        return fail(std::move(done.error()));
    }
    return {};
}

// One attempt of a goto: one deadline bounds the whole of it, its commit wait, its ready-state
// checks and every command inside it.
struct Attempt {
    const Page& page;
    const std::string& target;
    std::uint64_t load_ms;
    rt::Deadline deadline;
    Before before;
    // Set when no further attempt may be made (the navigation became a download).
    mutable bool final = false;
    // Set when the navigation was sent and the browser did not answer in time (a browser or
    // renderer that stopped): it may begin the load once it answers again.
    mutable bool unanswered = false;
    // The count of navigations sent, with this attempt's script.
    mutable std::uint64_t sent = 0;

    // The navigation became a download: an error where a document is waited for.
    Result<void> download() const {
        final = true;
        return fail(downloaded(page, target));
    }

    // Page.navigate; an address the browser refuses itself would be refused again.
    Result<Navigated> navigate() const {
        // The browser dismisses a dialog open as the navigation begins. One the page opens
        // again then would hold the navigation back for as long as the page asks: it is
        // dismissed first, and a page that asks again is not navigated.
        if (auto open = page.cdp_page().session().dialog(); open && open->type != "beforeunload") {
            (void)page::block_on(*page.runtime(), alert::handle_dialog(page.cdp_page(), false, std::nullopt),
                                 "AlertTracker::handle_dialog()");
            if (auto again = asks_again(page, deadline)) {
                final = true;
                return fail(held_by_dialog(*again));
            }
        }
        bool invalid = false;
        auto started = navigate_cdp(page, target, deadline, &invalid);
        if (invalid) final = true;
        if (!started && started.error().root().kind() == QuorvaleError::Kind::Timeout) unanswered = true;
        if (!started) {
            if (auto status = answered_without_document(page, before)) {
                final = true;
                return fail(QuorvaleError::PageOperation(settings::navigation_no_content_message(target, *status)));
            }
        }
        return started;
    }

    // The navigating script. A dialog that holds it back holds back every further attempt's
    // script as well, until someone answers it.
    Result<void> by_script() const {
        sent = count_sent(page);
        auto done = navigate_script(page, target, deadline);
        if (!done && done.error().root().kind() == QuorvaleError::Kind::Timeout) unanswered = true;
        if (!done && page.cdp_page().session().holding_dialog()) final = true;
        return done;
    }

    // A wait that ran out of time fails the attempt as a connect time-out.
    Result<void> expect(Result<bool> r) const {
        if (!r) return fail(std::move(r.error()));
        if (!*r) return fail(connect_timed_out(target));
        return {};
    }
};

// Page.navigate, then its document's commit; none to wait for within the document.
Result<void> navigate_and_commit(const Attempt& a) {
    auto started = a.navigate();
    if (!started) return fail(std::move(started.error()));
    if (started->download) return a.download();
    if (!started->loader) return {};
    return a.expect(wait_for_commit(a.page, a.before, Expected{started->loader, false}, a.deadline));
}

// A document committed (its own, or one that replaced it): then that document's load event.
// Within the document, or a load that committed nothing (the old document stays): its ready
// state.
Result<void> load_normal(const Attempt& a) {
    auto started = a.navigate();
    if (!started) return fail(std::move(started.error()));
    if (started->download) return a.download();
    const auto& loader = started->loader;
    bool committed = false;
    if (loader) {
        if (auto ok = a.expect(wait_for_commit(a.page, a.before, Expected{loader, false}, a.deadline)); !ok) return ok;
        const auto& nav = *a.page.navigation();
        std::lock_guard lock(nav.mutex);
        committed = nav.state.committed_loader != a.before.committed_loader;
    }
    auto complete = committed ? wait_for_load(a.page, a.before, a.deadline) : doc_complete(a.page, a.deadline, a.deadline);
    return a.expect(doc_loaded_outcome(std::move(complete), a.load_ms));
}

// A page whose renderer is gone runs no script: Page.navigate starts a new renderer.
bool navigates_by_script(const Attempt& a) {
    return page::is_web_target(a.target) && !a.page.cdp_page().session().crashed();
}

// Until the document is interactive; a web page is then stopped once its DOM can be read.
Result<void> load_eager(const Attempt& a) {
    if (!navigates_by_script(a)) {
        if (auto ok = navigate_and_commit(a); !ok) return ok;
        return a.expect(ready_state_changed(a.page, a.deadline, a.deadline));
    }
    const bool within = within_document_target(a.page, a.target);
    if (auto ok = a.by_script(); !ok) return ok;
    // The page may drop the navigation for a move within its own document (a handler of its
    // navigate event rewriting its address): no load begins then, and none will.
    if (!within) {
        const auto begun = a.deadline.min(rt::Deadline::after(kRequestedNavigationWait));
        auto started = wait_for_navigation(a.page, a.before, begun, [&](const NavigationState& s) {
            return page::first_load_after(s, a.before.loads_started).has_value();
        });
        if (!started) return fail(std::move(started.error()));
        if (!*started && moved_since(a.page, a.before, true) && cancelled_unanswered(a.page, a.before, false))
            return fail(page::page_operation_error("navigate", "net::ERR_ABORTED"));
    }
    if (auto ok = a.expect(wait_for_commit(a.page, a.before, Expected{std::nullopt, true, within}, a.deadline)); !ok)
        return ok;
    const auto arrived = [&]() -> Result<void> {
        if (auto url = went_elsewhere(a.page, a.before, a.target, a.sent, within))
            return fail(QuorvaleError::PageOperation(settings::navigation_went_elsewhere_message(*url, a.target)));
        return {};
    };
    if (auto ok = arrived(); !ok) return ok;
    // Page.navigate reports a load that failed; a script navigation learns of it only from the
    // error page the browser committed in its place, which is interactive at once.
    if (auto shown = error_page_since(a.page, a.before)) {
        if (shown->failure && refused_by_browser(*shown->failure)) a.final = true;
        return fail(error_page(*shown));
    }
    // As Page.navigate reports a 204 or 205: the page still shows the document it had, and would
    // each time it is asked.
    if (auto status = script_answered_without_document(a.page, a.before, within)) {
        a.final = true;
        return fail(QuorvaleError::PageOperation(settings::navigation_no_content_message(a.target, *status)));
    }
    // As Page.navigate reports a load cancelled before its answer: the page still shows the
    // document it had.
    if (cancelled_unanswered(a.page, a.before, within)) return fail(page::page_operation_error("navigate", "net::ERR_ABORTED"));
    if (auto ok = a.expect(ready_state_changed(a.page, a.deadline, a.deadline)); !ok) return ok;
    // The document sends the page on (a script in its head, a refresh of 0, a form it submits,
    // another thread's goto): the stop below would cancel that navigation and leave the page
    // on a document it was leaving. Its document is waited for instead.
    for (;;) {
        // A navigation the document asked for is begun by the browser a moment later; one it
        // never begins (a javascript: address) holds the stop back this long at most.
        const auto begun = a.deadline.min(rt::Deadline::after(kRequestedNavigationWait));
        if (auto r = wait_for_navigation(a.page, a.before, begun,
                                         [](const NavigationState& s) { return !s.navigation_requested; });
            !r)
            return fail(std::move(r.error()));
        auto next = pending_load(a.page);
        if (!next) break;
        if (auto ok = a.expect(wait_for_commit(a.page, a.before, Expected{*next, false}, a.deadline)); !ok) return ok;
        if (auto ok = a.expect(ready_state_changed(a.page, a.deadline, a.deadline)); !ok) return ok;
    }
    (void)page::block_on(*a.page.runtime(),
                         page::execute_page_command_async(a.page.cdp_page(), "Page::stop_loading()", "Page.stopLoading",
                                                          {}, a.deadline),
                         "Page::stop_loading()");
    if (auto ok = a.expect(dom_ready(a.page, a.deadline, a.deadline)); !ok) return ok;
    // A load the page had under way, or began before ours committed, may be what it shows.
    return arrived();
}

// Starts the navigation and waits for nothing: a download is as good as a document. A script's
// navigation has started once the browser has begun it: a goto right after it then finds it
// under way, and replaces it instead of being held back by it.
Result<void> load_none(const Attempt& a) {
    if (navigates_by_script(a)) {
        if (auto ok = a.by_script(); !ok) return ok;
        return a.expect(wait_for_navigation(a.page, a.before, a.deadline, [&](const NavigationState& s) {
            return s.loads_started > a.before.loads_started || s.same_document > a.before.same_document;
        }));
    }
    if (auto started = a.navigate(); !started) return fail(std::move(started.error()));
    return {};
}

// How an attempt that failed ended.
struct AttemptEnd {
    bool final = false;       // no further attempt may follow
    bool unanswered = false;  // the browser did not answer the navigation in time
};

Result<void> load_once(const Page& page, const std::string& target, LoadMode mode, std::uint64_t load_ms,
                       AttemptEnd& end) {
    const Attempt a{page, target, load_ms, rt::Deadline::after_ms(std::max<std::uint64_t>(load_ms, 1)),
                    before_navigation(page)};
    auto outcome = [&] {
        switch (static_cast<LoadMode::Value>(mode)) {
            case LoadMode::Normal:
                return load_normal(a);
            case LoadMode::Eager:
                return load_eager(a);
            case LoadMode::None:
            default:
                return load_none(a);
        }
    }();
    end = {a.final, a.unanswered};
    return outcome;
}

// An attempt that ran out of time leaves its load running, and the browser would answer the
// same navigation asked again with net::ERR_ABORTED: the next attempt starts afresh. The pause
// ends with the page's session: a browser that is closing aborts the load before its
// connection ends. False when the session ended during the pause.
bool before_retry(const Page& page, const QuorvaleError& last, std::uint64_t interval_ms) {
    if (last.root().kind() == QuorvaleError::Kind::Timeout) stop_left_load(page);
    if (interval_ms == 0) return true;
    // after_ms: an interval past the clock's range is a pause without end, not a wrapped one.
    return !page.navigation()->wait_ended(rt::Deadline::after_ms(interval_ms));
}

// A load begun since `before` that its server answered and that stopped without a document of
// its own: a 204 or 205, or a download. A page restored from the back-forward cache asks no
// server, so its early stop is not one.
const DocumentLoad* answered_without_commit(const NavigationState& s, const Before& before) {
    for (const auto& l : s.loads)
        if (l.number > before.loads_started && !l.committed && l.stopped && l.status) return &l;
    return nullptr;
}

// A reload has happened once its load committed the new document, a history step once the main
// frame committed a document or moved within its own: until then the page still shows, and
// answers for, the one it leaves. A load of either that its server answered without a document
// (a 204, a download) fails it, the page staying where it was. A page restored from the back-forward
// cache commits under its old loader, after its step's load has already reported a stop, so a
// step waits for the commit itself. A new document is the page's once its main world exists:
// until then a renderer it moved to answers no command of the page ("Not attached to an active
// page"). Its load is not waited for. Bounded by the operation's deadline, of the page-load
// time-out `load_ms`.
Result<void> wait_until_moved(const Page& page, const Before& before, bool history, const char* label,
                              const rt::Deadline& deadline, std::uint64_t load_ms) {
    const auto frames = page.cdp_page().session().frames();
    Expected reload{std::nullopt, true};
    auto moved = wait_for_navigation(page, before, deadline, [&](const NavigationState& s) {
        if (s.same_document > before.same_document) return true;
        if (history && s.commits == before.commits) return answered_without_commit(s, before) != nullptr;
        if (!history && !expected_settled(s, before, reload)) return false;
        return !frames || frames->context_id(frames->main_frame_id()).has_value();
    });
    if (!moved) return fail(std::move(moved.error()));
    if (const auto now = page.navigation()->copy();
        *moved && now.commits == before.commits && now.same_document == before.same_document) {
        // A load that stopped without a document may have been ended by the renderer's crash,
        // whose word can come just after the stop: one round trip to the page lets it arrive.
        (void)page.ready_state_until(deadline);
        if (crashed_since(page, before)) return fail(renderer_gone());
        // The page stays on the document it had: the step or reload did not happen.
        if (const auto* load = answered_without_commit(now, before)) {
            const std::string url = load->url.value_or(now.url.value_or(std::string()));
            if (*load->status == 204 || *load->status == 205)
                return fail(QuorvaleError::PageOperation(settings::navigation_no_content_message(url, *load->status)));
            return fail(downloaded(page, url));
        }
    }
    // As a goto there fails: the page shows no document of the address, but the browser's
    // page saying it could not load it.
    if (*moved)
        if (auto shown = error_page_since(page, before)) return fail(error_page(*shown));
    if (!*moved) {
        // As after a goto that ran out of time: the load left running would hold the page's
        // next calls back until its server answers.
        stop_left_load(page);
        return fail(settings::timeout_error(label, load_ms));
    }
    return {};
}

// A command of the page that meets it between two renderers, as a load commits its document in
// a new one, finds no page to answer it for a moment.
bool between_renderers(const QuorvaleError& e) {
    return e.message().find("Not attached to an active page") != std::string::npos;
}

// Waits until no load of the main frame is under way and the document it shows has its main
// world: the page answers commands again. False at the deadline.
Result<bool> wait_until_settled(const Page& page, const rt::Deadline& deadline) {
    const auto frames = page.cdp_page().session().frames();
    return wait_for_navigation(page, before_navigation(page), deadline, [&](const NavigationState& s) {
        return !pending_load_in(s) && (!frames || frames->context_id(frames->main_frame_id()).has_value());
    });
}

// Runs `step`; one that met the page between two renderers (just after a goto that did not
// wait) runs once more when the document that came answers, within `deadline`.
template <class F>
auto again_after_renderer_switch(const Page& page, const rt::Deadline& deadline, const char* label,
                                 std::uint64_t load_ms, F&& step) -> decltype(step()) {
    auto done = step();
    if (done || !between_renderers(done.error())) return done;
    auto settled = wait_until_settled(page, deadline);
    if (!settled) return fail(std::move(settled.error()));
    if (!*settled) return fail(settings::timeout_error(label, load_ms));
    return step();
}

QuorvaleError goto_failed(QuorvaleError e, const std::string& target, std::optional<std::uint64_t> timeout_ms) {
    ErrorDiagnostic d;
    d.operation = "goto";
    d.url = target;
    d.timeout_ms = timeout_ms;
    d.failure_reason = e.message();
    return QuorvaleError::Diagnosed(std::move(e), std::move(d));
}

}  // namespace


Result<std::optional<std::string>> Page::handle_alert(bool accept, std::optional<std::string> prompt_text,
                                                      std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    // The answer and the reads around it end with the call, not each at the command time-out
    // (a browser that stopped answering held the call for that long).
    page::DeadlineScope scope(deadline, "Page::handle_alert()", timeout_ms);
    std::optional<Before> before;
    std::uint64_t stops = 0;
    bool main_load = false;  // a load of the main frame had begun when the dialog held it
    auto answered = trackers_->alert.handle_alert(accept, std::move(prompt_text), timeout_ms,
                                                  [&](const cdp::OpenDialog& dialog) {
                                                      if (!accept || dialog.type != "beforeunload") return;
                                                      // Nothing commits while the dialog holds the navigation.
                                                      before = before_navigation(*this);
                                                      main_load = pending_load(*this).has_value();
                                                      std::lock_guard lock(navigation()->mutex);
                                                      stops = navigation()->state.stops;
                                                  });
    if (!answered || !*answered) return answered;
    if (!before) {
        // Once the page has gone on past its dialog, or shown its next, has_alert() tells which:
        // a goto right after meets a page that asks again instead of missing its next dialog.
        (void)asks_again(*this, deadline.min(rt::Deadline::after(kResumeWait)));
        return answered;
    }
    // The navigation held may be a frame's own, which leaves the page's document in place: one of
    // the main frame begins at once after the answer, or not at all.
    if (!main_load) {
        const auto begun = deadline.min(rt::Deadline::after(kRequestedNavigationWait));
        auto moved = wait_for_navigation(*this, *before, begun, [&](const NavigationState& s) {
            return s.loads_started != before->loads_started || s.commits != before->commits ||
                   s.same_document != before->same_document;
        });
        if (!moved || !*moved) return answered;
    }
    // As after a reload: the new document is the page's once its main world exists (its load
    // is not waited for); a load that ends without a document leaves the page where it was.
    // The answer was taken: a tab that closed or crashed meanwhile, or a server that has not
    // answered by the deadline, leaves it so for the next call to meet.
    const auto frames = cdp_page_.session().frames();
    (void)wait_for_navigation(*this, *before, deadline, [&](const NavigationState& s) {
        if (s.same_document != before->same_document) return true;
        if (s.commits == before->commits) return s.stops != stops;
        return !frames || frames->context_id(frames->main_frame_id()).has_value();
    });
    return answered;
}

Result<void> Page::goto_(const std::string& target) const {
    const std::uint64_t retries = browser_ ? browser_->retry_times.get() : 0;
    const std::uint64_t interval = browser_ ? browser_->retry_interval_millis.get() : 0;
    const std::optional<std::uint64_t> diag_timeout = page_load_ms(*this);
    auto wrap = [&](QuorvaleError e) { return fail(goto_failed(std::move(e), target, diag_timeout)); };
    auto mode = load_mode_value();
    if (!mode) return wrap(std::move(mode.error()));
    auto normalized = page::normalize_navigation_target(target);
    if (!normalized) return wrap(std::move(normalized.error()));
    const std::string& t = *normalized;

    std::optional<QuorvaleError> last;
    for (std::uint64_t attempt = 0;; ++attempt) {
        // Read for each attempt: a time-out set meanwhile applies to the next one.
        const std::uint64_t load_ms = page_load_ms(*this);
        AttemptEnd end;
        auto outcome = load_once(*this, t, *mode, load_ms, end);
        if (outcome) return {};
        last = std::move(outcome.error());
        if (rt::interrupted()) {
            // As after a time-out: the load left running would hold the page's next calls back
            // until its server answers.
            stop_left_load(*this);
            break;
        }
        // A page whose session ended cannot load anything: no attempt or pause would help; nor
        // while a dialog is open, which each attempt would meet (the page asks whether it may
        // be left, or the new document opened it as it loaded and would open it again).
        // Another attempt at a javascript: address would run its script again.
        if (end.final || attempt >= retries || is_script_address(t) || trackers_->navigation->tasks_finished() ||
            cdp_page_.session().holding_dialog() || asks_before_unload(*this)) {
            // Left running, the load of an attempt that ran out of time before its document
            // came would hold the page's next calls back until its server answers, and then
            // show the address reported as failed; so would one a stopped browser begins once
            // it answers again.
            // Nor can one commit that a dialog holds back (but one that asks whether the page may
            // be left, whose answer decides), and once its document is on its way the dialog
            // could no longer be answered.
            const auto open = cdp_page_.session().dialog();
            if ((last->root().kind() == QuorvaleError::Kind::Timeout && (end.unanswered || load_pending(*this))) ||
                (open && open->type != "beforeunload" && load_pending(*this)))
                stop_left_load(*this);
            break;
        }
        if (!before_retry(*this, *last, interval)) break;
    }
    // The renderer takes no new document while its page shows a dialog (one the page opened
    // again once the navigation's start had closed the last): a goto that ran out of time with
    // one open says so.
    if (last->root().kind() == QuorvaleError::Kind::Timeout)
        if (auto d = cdp_page_.session().dialog())
            last = QuorvaleError::Timeout(
                settings::navigation_held_by_dialog_message(last->root().detail(), d->type, d->message));
    return wrap(std::move(*last));
}

Result<std::string> Page::ready_state() const {
    auto v = evaluate("document.readyState");
    if (!v) return fail(std::move(v.error()));
    if (v->is_string()) return std::string(v->as_string());
    return fail(QuorvaleError::JavaScript(settings::value_did_not_return_message(
        "document.readyState", settings::expected_shape::a_string, boost::json::serialize(*v))));
}

Result<bool> Page::is_loading() const {
    auto s = ready_state();
    if (!s) return fail(std::move(s.error()));
    return *s != "complete";
}

Result<bool> Page::wait_for_doc_loaded(std::uint64_t timeout_ms) const {
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(timeout_ms, 1));
    // A read the page is slow to answer ends with the wait, not with the script time-out.
    page::DeadlineScope scope(deadline, "Page::wait_for_doc_loaded()", timeout_ms);
    return doc_loaded_outcome(doc_complete(*this, deadline), timeout_ms);
}

Result<bool> Page::wait_for_doc_loaded_until(const rt::Deadline& deadline) const {
    const auto timeout_ms = page::remaining_ms(deadline);
    return doc_loaded_outcome(doc_complete(*this, deadline, deadline), timeout_ms);
}

Result<void> Page::stop_loading() const {
    auto done = page::block_on(*runtime_,
                               page::execute_page_command_async(cdp_page_, "Page::stop_loading()", "Page.stopLoading"),
                               "Page::stop_loading()");
    if (!done) return fail(std::move(done.error()));
    return {};
}

Result<bool> Page::back(std::int64_t steps) const {
    // Negating the smallest value would overflow; no history reaches that far back anyway.
    if (steps == std::numeric_limits<std::int64_t>::min()) return navigate_history(std::numeric_limits<std::int64_t>::max());
    return navigate_history(-steps);
}

Result<bool> Page::forward(std::int64_t steps) const { return navigate_history(steps); }

namespace {

// One history step: the history read, the step to its entry and the wait for that document.
Result<bool> step_history(const Page& page, std::int64_t delta, const rt::Deadline& deadline, std::uint64_t load_ms) {
    const char* label = "Page::navigate_history()";
    auto history = page::block_on(
        *page.runtime(), page::execute_page_command_async(page.cdp_page(), label, "Page.getNavigationHistory", {}, deadline),
        label);
    if (!history) return fail(std::move(history.error()));
    std::int64_t current = 0;
    if (const auto* c = history->if_contains("currentIndex"); c && c->is_int64()) current = c->as_int64();
    const auto* entries = history->if_contains("entries");
    const std::size_t count = entries && entries->is_array() ? entries->as_array().size() : 0;
    // Magnitudes only: no step count overflows, and a step past either end gives false.
    const bool forward = delta > 0;
    const std::uint64_t steps = forward ? static_cast<std::uint64_t>(delta) : 0 - static_cast<std::uint64_t>(delta);
    auto target = page::history_target_index(current, forward, steps, count);
    if (!target) return false;
    const auto& entry = entries->as_array()[*target];
    const auto* id = entry.is_object() ? entry.as_object().if_contains("id") : nullptr;
    if (!id) return false;
    page::Json params;
    params["entryId"] = *id;
    const Before before = before_navigation(page);
    (void)count_sent(page);
    auto done = page::block_on(*page.runtime(),
                               page::execute_page_command_async(page.cdp_page(), label, "Page.navigateToHistoryEntry",
                                                                std::move(params), deadline),
                               label);
    if (!done) {
        // Cut by Ctrl-C while the step was asked for, as a goto: it may have begun.
        if (rt::interrupted()) stop_left_load(page);
        return fail(std::move(done.error()));
    }
    if (auto moved = wait_until_moved(page, before, true, label, deadline, load_ms); !moved)
        return fail(std::move(moved.error()));
    return true;
}

}  // namespace

Result<bool> Page::navigate_history(std::int64_t delta) const {
    if (delta == 0) return true;
    // One deadline for the step, its commands among it: a browser that stopped answering costs
    // the page-load time-out, not a command time-out for each.
    const std::uint64_t load_ms = page_load_ms(*this);
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(load_ms, 1));
    // Met between two renderers (just after a goto that did not wait), the step is taken again
    // from the document that came.
    return again_after_renderer_switch(*this, deadline, "Page::navigate_history()", load_ms,
                                       [&] { return step_history(*this, delta, deadline, load_ms); });
}

Result<void> Page::refresh(bool ignore_cache) const {
    page::Json params;
    params["ignoreCache"] = ignore_cache;
    // One deadline for the reload, its command among it.
    const std::uint64_t load_ms = page_load_ms(*this);
    const auto deadline = rt::Deadline::after_ms(std::max<std::uint64_t>(load_ms, 1));
    // Met between two renderers, the document that came is reloaded.
    Before before;
    auto done = again_after_renderer_switch(*this, deadline, "Page::refresh()", load_ms, [&] {
        before = before_navigation(*this);
        (void)count_sent(*this);
        return page::block_on(
            *runtime_, page::execute_page_command_async(cdp_page_, "Page::refresh()", "Page.reload", params, deadline),
            "Page::refresh()");
    });
    if (!done) {
        // Cut by Ctrl-C while the reload was asked for, as a goto: it may have begun.
        if (rt::interrupted()) stop_left_load(*this);
        return fail(std::move(done.error()));
    }
    return wait_until_moved(*this, before, false, "Page::refresh()", deadline, load_ms);
}

}  // namespace quorvale
