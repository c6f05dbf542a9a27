// Page content (url, markup, title) and scripts evaluated in the page.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <sstream>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include "page/page.hpp"
#include "element/script.hpp"
#include "element/script_call.hpp"
#include "target/runner.hpp"
#include "page/scripts.hpp"
#include "platform/cdp/fields.hpp"
#include "document/parsed_document.hpp"
#include "platform/html/tree.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;
namespace json = boost::json;

namespace {

// A document the browser has just committed has no root element until its parser makes one:
// that is no empty page, so the read waits for the root (or for the parser to finish without
// one) rather than give "".
#define QV_READ_MARKUP                                                                              \
    "(document.doctype ? new XMLSerializer().serializeToString(document.doctype) : '') + "        \
    "(document.documentElement ? document.documentElement.outerHTML : '')"
constexpr const char* kContentScript =
    "(() => { const read = () => " QV_READ_MARKUP "; "
    "if (document.documentElement || document.readyState !== 'loading') return read(); "
    "return new Promise((resolve) => { const done = () => { seen.disconnect(); resolve(read()); }; "
    "const seen = new MutationObserver(() => { if (document.documentElement) done(); }); "
    "seen.observe(document, { childList: true }); "
    "document.addEventListener('readystatechange', done, { once: true }); }); })()";

// A document whose load stopped before its parser made a root (a body that failed to decode)
// stays "loading" without one for good: its markup is read as it is.
constexpr const char* kContentNowScript = QV_READ_MARKUP;
#undef QV_READ_MARKUP

// Every load stops in the end: only one that stopped without its load event is cut off. A
// load that completed says nothing of the next document, which another thread's navigation
// may have committed by the time the read runs, still without a root.
bool stopped_loading(const Page& page) {
    const auto& nav = *page.navigation();
    std::lock_guard lock(nav.mutex);
    const auto& s = nav.state;
    return s.lifecycle_events && s.committed_stopped && !s.committed_loaded;
}

// One evaluation's outcome as the client sees it: the value when there is one.
using Evaluated = cdp::Result<std::optional<json::value>>;

// What a Runtime.evaluate reply says.
Evaluated evaluated(const cdp::Json& reply) {
    if (const auto* details = cdp::object_at(reply, "exceptionDetails"))
        return cdp::fail(cdp::Error::Kind::Script, cdp::exception_text(*details));
    if (const auto* r = reply.if_contains("result"); r && r->is_object()) {
        if (const auto* v = r->as_object().if_contains("value")) return std::optional<json::value>(*v);
    }
    return std::optional<json::value>{};
}

// `limit`: how long the request may wait, when the caller bounds it and that is longer than the
// connection's limit.
rt::Task<Evaluated> evaluate_raw(cdp::PageHandle page, cdp::Json params, std::chrono::milliseconds limit = {}) {
    auto reply = co_await page.call_with_limit("Runtime.evaluate", std::move(params), limit);
    if (!reply) co_return std::unexpected(reply.error());
    co_return evaluated(*reply);
}

cdp::Json plain_params(const std::string& script) {
    cdp::Json params;
    // A function text is called rather than returned.
    params["expression"] = page::looks_like_function(script) ? "(" + script + ")()" : script;
    params["returnByValue"] = true;
    params["awaitPromise"] = true;
    return params;
}

// Under max(ms, 1): the evaluation's value, JavaScript for its failure, Timeout with the fixed text.
Result<std::optional<json::value>> run_script(const Page& page, const cdp::PageHandle& target, cdp::Json params,
                                              std::uint64_t ms) {
    // Within the calling operation's deadline, when it has one.
    ms = std::max<std::uint64_t>(ms, 1);
    return page::block_on_in_scope(
        *page.runtime(),
        element::await_script_call(evaluate_raw(target, std::move(params), rt::milliseconds_saturating(ms)), ms),
        [](std::string_view text) { return QuorvaleError::JavaScript(std::string(text)); });
}

// Reads one text through a content script under the command time-out (or less, when the
// operation's deadline leaves less).
Result<std::optional<std::string>> read_text(const Page& page, const char* script, const char* label,
                                             const rt::Deadline& deadline = {}) {
    // The request lives only until it is written: built here, not on the heap. The command is
    // awaited directly, without a coroutine of its own around it: the reply is read below.
    const cdp::PageHandle target = page.cdp_page();
    alignas(std::max_align_t) unsigned char request_memory[512];
    json::monotonic_resource memory(request_memory, sizeof request_memory);
    cdp::Json params({{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}}, 3,
                     json::storage_ptr(&memory));
    auto reply = page::block_on(*page.runtime(),
                                page::run_page_future_with_cdp_timeout<cdp::Json>(
                                    target.call_with_limit("Runtime.evaluate", std::move(params), {}), label, deadline),
                                label);
    if (!reply) return fail(std::move(reply.error()));
    auto v = evaluated(*reply);
    if (!v) return fail(page::page_operation_error(label, v.error()));
    if (*v && (*v)->is_string()) return std::optional<std::string>(std::string((*v)->as_string()));
    return std::optional<std::string>{};
}

}  // namespace


Result<std::string> Page::url() const { return url_until({}); }

Result<std::string> Page::url_until(const rt::Deadline& deadline) const {
    auto task = [](cdp::PageHandle p) -> rt::Task<cdp::Result<std::string>> {
        auto tree = co_await p.call("Page.getFrameTree");
        if (!tree) co_return std::unexpected(tree.error());
        const auto* ft = tree->if_contains("frameTree");
        const auto* frame = ft && ft->is_object() ? ft->as_object().if_contains("frame") : nullptr;
        if (!frame || !frame->is_object()) co_return std::string();
        co_return page::frame_url_with_fragment(frame->as_object());
    };
    return page::block_on(*runtime_,
                          page::run_page_future_with_cdp_timeout<std::string>(task(cdp_page_), "read url", deadline),
                          "read url");
}

Result<std::string> Page::html() const { return html_until({}); }

Result<std::string> Page::html_until(const rt::Deadline& deadline) const {
    auto text = read_text(*this, stopped_loading(*this) ? kContentNowScript : kContentScript, "read html", deadline);
    if (!text) return fail(std::move(text.error()));
    return text->value_or(std::string());
}

Result<std::string> Page::ready_state_until(const rt::Deadline& deadline) const {
    auto v = evaluate_until("document.readyState", deadline);
    if (!v) return fail(std::move(v.error()));
    if (v->is_string()) return std::string(v->as_string());
    return fail(QuorvaleError::JavaScript(settings::value_did_not_return_message(
        "document.readyState", settings::expected_shape::a_string, json::serialize(*v))));
}

Result<std::string> Page::title() const {
    auto text = read_text(*this, "document.title", "read title");
    if (!text) return fail(std::move(text.error()));
    return text->value_or(std::string());
}

Result<session::Document> Page::snapshot() const {
    auto markup = html();
    if (!markup) return fail(std::move(markup.error()));
    auto base = url();
    // The browser writes no extra line feed after <pre>, and carriage returns as they are:
    // without a line feed more, and a reference for each, the parse would lose them.
    auto kept = platform::html::keep_line_breaks(std::move(*markup));
    if (kept.interrupted)
        return fail(session::parse_interrupted());
    auto document = session::Document::from(std::move(kept.markup),
                                            base ? std::optional<std::string>(std::move(*base)) : std::nullopt);
    document.cell->know(document.html, kept.budget);
    return document;
}

Result<std::string> Page::user_agent() const {
    auto v = evaluate("navigator.userAgent");
    if (!v) return fail(std::move(v.error()));
    if (v->is_string()) return std::string(v->as_string());
    return fail(QuorvaleError::JavaScript(settings::value_did_not_return_message(
        "navigator.userAgent", settings::expected_shape::a_string, json::serialize(*v))));
}

Result<json::value> Page::evaluate(const std::string& script) const { return evaluate_until(script, {}); }

Result<json::value> Page::evaluate_until(const std::string& script, const rt::Deadline& deadline) const {
    auto ms = javascript_timeout_ms();
    if (!ms) return fail(std::move(ms.error()));
    auto v = run_script(*this, cdp_page_, plain_params(script), std::min(*ms, page::remaining_ms(deadline)));
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail(QuorvaleError::JavaScript("No value found"));
    return std::move(**v);
}

Result<json::value> Page::evaluate_with_options(const std::string& script, std::optional<std::uint64_t> timeout_ms,
                                                bool await_promise) const {
    std::uint64_t ms = 0;
    if (timeout_ms) {
        ms = *timeout_ms;
    } else {
        auto d = javascript_timeout_ms();
        if (!d) return fail(std::move(d.error()));
        ms = *d;
    }
    cdp::Json params;
    params["expression"] = script;
    params["awaitPromise"] = await_promise;
    return evaluate_params_with_timeout(std::move(params), ms);
}

Result<json::value> Page::evaluate_params_with_timeout(cdp::Json params, std::uint64_t timeout_ms) const {
    return evaluate_params_on(cdp_page_, std::move(params), timeout_ms);
}

Result<json::value> Page::evaluate_params_on(const cdp::PageHandle& target, cdp::Json params,
                                             std::uint64_t timeout_ms) const {
    if (!params.contains("returnByValue")) params["returnByValue"] = true;
    if (!params.contains("awaitPromise")) params["awaitPromise"] = true;
    auto v = run_script(*this, target, std::move(params), timeout_ms);
    if (!v) return fail(std::move(v.error()));
    return v->value_or(json::value(nullptr));
}

Result<json::value> Page::run_js(const std::string& script) const {
    if (auto file = element::script_file_text(script)) return run_js_with_options(*file, {}, false, std::nullopt);
    return evaluate(script);
}

Result<json::value> Page::run_js_with_options(const std::string& script, const json::array& args,
                                              bool as_expression, std::optional<std::uint64_t> timeout_ms) const {
    std::string text = element::script_file_text(script).value_or(script);
    auto wrapped = page::build_page_js_expression(text, args, as_expression);
    if (!wrapped) return fail(std::move(wrapped.error()));
    return evaluate_with_options(*wrapped, timeout_ms, true);
}

}  // namespace quorvale
