#include "platform/cdp/page_ops.hpp"
#include "platform/cdp/fields.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include <boost/json/array.hpp>

#include "platform/text/base64.hpp"
#include "platform/text/number.hpp"

namespace quorvale::platform::cdp {

namespace json = boost::json;

namespace {

json::object viewport_json(const Viewport& v) {
    json::object o;
    o["x"] = v.x;
    o["y"] = v.y;
    o["width"] = v.width;
    o["height"] = v.height;
    o["scale"] = v.scale;
    return o;
}

Json capture_params(const ScreenshotParams& p) {
    Json o;
    if (p.format) o["format"] = *p.format;
    if (p.quality) o["quality"] = *p.quality;
    if (p.clip) o["clip"] = viewport_json(*p.clip);
    if (p.from_surface) o["fromSurface"] = *p.from_surface;
    if (p.capture_beyond_viewport) o["captureBeyondViewport"] = *p.capture_beyond_viewport;
    if (p.optimize_for_speed) o["optimizeForSpeed"] = *p.optimize_for_speed;
    return o;
}

// Where the document was scrolled to before the capture.
struct ScrollPosition {
    double x = 0;
    double y = 0;
};

// A viewport as tall as the document has nothing to scroll, so the override moves the document
// to its top; once the override is gone the document goes back where it was. That is a script
// in the page, which a dialog opened by the page's resize handler would hold: it is given a
// short while, and the capture stands whether or not it ran.
constexpr std::chrono::milliseconds kScrollBackWait{1000};
constexpr std::chrono::milliseconds kScrollBackReply = kScrollBackWait + std::chrono::milliseconds(500);

// The reply to the clear can come before the renderer has taken the cleared size, and a scroll
// made while the viewport is still as large as the document ends at the top. So the script
// scrolls once the position can be reached again (on the resize that brings the size back), or
// at the latest after the wait above.
std::string scroll_back_script(ScrollPosition at) {
    const auto x = text::format_float(at.x), y = text::format_float(at.y);
    return "new Promise(done => { const el = document.scrollingElement || document.documentElement;"
           " const reachable = () => el.scrollWidth - el.clientWidth >= Math.floor(" + x +
           ") && el.scrollHeight - el.clientHeight >= Math.floor(" + y + ");"
           " let timer = 0; const back = () => { removeEventListener('resize', onResize); clearTimeout(timer);"
           " el.scrollTo({left: " + x + ", top: " + y + ", behavior: 'instant'}); done(true); };"
           " const onResize = () => { if (reachable()) back(); };"
           " if (reachable()) return back();"
           " addEventListener('resize', onResize); timer = setTimeout(back, " +
           std::to_string(kScrollBackWait.count()) + "); })";
}

Task<Result<void>> clear_override(PageHandle page, ScrollPosition at) {
    const bool scrolled = at.x != 0 || at.y != 0;
    auto cleared = co_await page.call("Emulation.clearDeviceMetricsOverride");
    if (!cleared && cleared.error().kind == Error::Kind::Dialog) {
        // A dialog the page opened (on the resize, say) holds the page: the browser takes these
        // once the dialog is answered, in this order.
        page.session().send_detached("Emulation.clearDeviceMetricsOverride");
        if (scrolled) {
            Json scroll;
            scroll["expression"] = scroll_back_script(at);
            page.session().send_detached("Runtime.evaluate", std::move(scroll));
        }
        co_return Result<void>{};
    }
    if (!cleared) co_return std::unexpected(cleared.error());
    if (scrolled) (void)co_await runtime::with_timeout(page.evaluate(scroll_back_script(at)), kScrollBackReply);
    co_return Result<void>{};
}

Task<void> clear_override_detached(PageHandle page, ScrollPosition at) { (void)co_await clear_override(page, at); }

// Clears the device-metrics override when the capture leaves without doing so itself, which
// is when it is abandoned: nothing can be awaited then, so the clear is fired on its own.
struct OverrideGuard {
    PageHandle page;
    ScrollPosition at;
    bool armed = true;
    OverrideGuard(PageHandle p, ScrollPosition a) : page(std::move(p)), at(a) {}
    OverrideGuard(const OverrideGuard&) = delete;
    OverrideGuard& operator=(const OverrideGuard&) = delete;
    ~OverrideGuard() {
        if (!armed) return;
        try {
            if (auto rt = page.connection().runtime()) rt->spawn(clear_override_detached(page, at));
        } catch (...) {
        }
    }
};

// The browser refuses a capture while the tab has no frame to copy yet, as between a new
// document's commit and its first frame on a busy machine: tried again after the page's next
// frames, a bounded number of times within the operation's own time-out.
constexpr int kCaptureTries = 10;
constexpr std::chrono::milliseconds kFrameWait{150};  // a page that draws no frames: this long
constexpr const char* kNextFrames = "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))";

bool no_frame_yet(const Error& e) {
    return e.kind == Error::Kind::Protocol && e.message == "Unable to capture screenshot";
}

Task<Result<std::string>> capture_data(const PageHandle& page, Json params) {
    auto reply = co_await page.call("Page.captureScreenshot", params);
    for (int tries = 1; !reply && no_frame_yet(reply.error()) && tries < kCaptureTries; ++tries) {
        (void)co_await runtime::with_timeout(page.evaluate(kNextFrames), kFrameWait);
        reply = co_await page.call("Page.captureScreenshot", params);
    }
    if (!reply) co_return std::unexpected(reply.error());
    const auto* data = reply->if_contains("data");
    if (!data || !data->is_string()) co_return fail(Error::Kind::Decode, "screenshot reply carries no data");
    auto bytes = text::base64_decode(data->as_string());
    if (!bytes) co_return fail(Error::Kind::Decode, "screenshot data is not valid base64");
    co_return std::move(*bytes);
}

bool held_by_dialog(const Error& e) { return e.kind == Error::Kind::Dialog || e.kind == Error::Kind::DialogOpened; }

// Sets the override, captures and clears, to the end, on its own: a capture the browser is
// still drawing puts back, when it ends, the override it began under, so a clear sent while it
// runs (by a caller that stopped waiting) would be undone.
Task<void> capture_under_override(PageHandle page, Json override_params, Json capture, ScrollPosition at,
                                  runtime::EventQueue<Result<std::string>>::Sender to, runtime::AsyncMutex::Guard turn) {
    struct Close {
        runtime::EventQueue<Result<std::string>>::Sender& sender;
        ~Close() { sender.close(); }  // also when the runtime drops the task unanswered
    } close{to};
    OverrideGuard guard{page, at};  // for a task the runtime drops midway
    // Subscribed before anything is sent, so that no closing of a dialog is missed.
    auto closings = page.session().subscribe({"Page.javascriptDialogClosed"});
    auto set = co_await page.call("Emulation.setDeviceMetricsOverride", std::move(override_params));
    Result<std::string> bytes = std::unexpected(Error{});
    if (set) bytes = co_await capture_data(page, std::move(capture));
    else bytes = std::unexpected(set.error());
    if (bytes || !held_by_dialog(bytes.error())) {
        // a refused override may still have half-applied; the clear is harmless either way
        auto cleared = co_await clear_override(page, at);
        guard.armed = false;
        if (bytes && !cleared) bytes = std::unexpected(cleared.error());
        to.push(std::move(bytes));
        co_return;
    }
    // A dialog that the page opened under the override (on the resize, say) holds the page;
    // the browser draws the capture it had begun once the dialog is answered, and puts the
    // override back then. The caller has its answer now; the clear waits for the dialog and
    // comes after a capture that follows the one still running. Other captures meet the dialog
    // meanwhile, as this one did.
    to.push(std::move(bytes));
    turn.unlock();
    while (page.session().dialog()) {
        if (!co_await closings.next()) break;
    }
    Json tiny;
    tiny["clip"] = viewport_json(Viewport{0, 0, 1, 1, 1});
    (void)co_await page.call("Page.captureScreenshot", std::move(tiny));
    (void)co_await clear_override(page, at);
    guard.armed = false;
}

Task<Result<std::string>> capture_full_page(PageHandle page, ScreenshotParams params, runtime::AsyncMutex::Guard turn) {
    auto metrics = co_await page.call("Page.getLayoutMetrics");
    if (!metrics) co_return std::unexpected(metrics.error());
    const auto* size = metrics->if_contains("cssContentSize");
    std::optional<double> w, h;
    if (size && size->is_object()) {
        w = number_of(size->as_object(), "width");
        h = number_of(size->as_object(), "height");
    }
    if (!w || !h || !std::isfinite(*w) || !std::isfinite(*h) || *w <= 0 || *h <= 0)
        co_return fail(Error::Kind::Decode, "layout metrics carry no content size");

    Json override_params;
    override_params["width"] = static_cast<std::int64_t>(std::ceil(*w));
    override_params["height"] = static_cast<std::int64_t>(std::ceil(*h));
    override_params["deviceScaleFactor"] = 1;
    override_params["mobile"] = false;
    ScrollPosition at;
    if (const auto* layout = metrics->if_contains("cssLayoutViewport"); layout && layout->is_object()) {
        at.x = number_of(layout->as_object(), "pageX").value_or(0);
        at.y = number_of(layout->as_object(), "pageY").value_or(0);
        if (!std::isfinite(at.x) || !std::isfinite(at.y)) at = {};
    }
    auto rt = page.connection().runtime();
    if (!rt) co_return fail(Error::Kind::Closed, kConnectionClosed);
    params.clip = Viewport{0, 0, *w, *h, 1};
    auto answer = std::make_shared<runtime::EventQueue<Result<std::string>>>();
    rt->spawn(capture_under_override(page, std::move(override_params), capture_params(params), at, answer->sender(),
                                     std::move(turn)));
    auto done = co_await answer->next();
    if (!done) co_return fail(Error::Kind::Closed, "the full-page capture was abandoned");
    co_return std::move(*done);
}

std::error_code write_file(const std::filesystem::path& path, const std::string& bytes) {
    // Opened without blocking: a FIFO that nobody reads would hold the open for good, past any
    // time-out; it fails instead (ENXIO). The writes then block as usual.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return {errno, std::generic_category()};
    if (const int flags = ::fcntl(fd, F_GETFL); flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        std::error_code ec(errno, std::generic_category());
        ::close(fd);
        return ec;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return ec;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return {errno, std::generic_category()};
    return {};
}

// One capture at a time on a page, the full-page one until its override is cleared: a capture
// that the browser begins while another is drawing under an override is drawn at that size,
// and puts the override back when it ends, after the clear. A full-page capture whose caller
// gave up (a time-out, Ctrl-C) still runs to its clear, and the next capture waits for that.
std::shared_ptr<runtime::AsyncMutex> capture_turns(const PageHandle& page) {
    return std::static_pointer_cast<runtime::AsyncMutex>(
        page.session().keep("screenshot.turns", [] { return std::make_shared<runtime::AsyncMutex>(); }));
}

}  // namespace

Task<Result<std::string>> capture_screenshot(PageHandle page, ScreenshotParams params) {
    auto conn = page.connection();
    if (!conn) co_return fail(Error::Kind::Closed, kConnectionClosed);
    const auto turns = capture_turns(page);
    auto turn = co_await turns->lock();  // without a deadline: granted, or the wait is cancelled
    if (!turn) co_return fail(Error::Kind::Closed, kConnectionClosed);
    Json activate;
    activate["targetId"] = page.target_id();
    auto front = co_await conn.call_root("Target.activateTarget", std::move(activate));
    if (!front) co_return std::unexpected(front.error());
    if (params.full_page) co_return co_await capture_full_page(std::move(page), std::move(params), std::move(*turn));
    co_return co_await capture_data(page, capture_params(params));
}

Task<Result<std::string>> save_screenshot(PageHandle page, ScreenshotParams params, std::filesystem::path path) {
    auto bytes = co_await capture_screenshot(std::move(page), std::move(params));
    if (!bytes) co_return bytes;
    if (auto ec = write_file(path, *bytes)) co_return fail(Error::Kind::Io, ec.message());
    co_return bytes;
}

Task<Result<void>> set_cookie(PageHandle page, CookieParam cookie) {
    json::object c;
    c["name"] = cookie.name;
    c["value"] = cookie.value;
    if (cookie.url) c["url"] = *cookie.url;
    if (cookie.domain) c["domain"] = *cookie.domain;
    if (cookie.path) c["path"] = *cookie.path;
    Json params;
    params["cookies"] = json::array{std::move(c)};
    auto reply = co_await page.call("Network.setCookies", std::move(params));
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>{};
}

Task<Result<void>> delete_cookies(PageHandle page, DeleteCookiesParam p) {
    Json params;
    params["name"] = p.name;
    if (p.url) params["url"] = *p.url;
    if (p.domain) params["domain"] = *p.domain;
    if (p.path) params["path"] = *p.path;
    if (p.partition_key) params["partitionKey"] = *p.partition_key;
    auto reply = co_await page.call("Network.deleteCookies", std::move(params));
    if (!reply) co_return std::unexpected(reply.error());
    co_return Result<void>{};
}

namespace {

std::vector<BrowserCookie> cookies_of(const Json& reply) {
    std::vector<BrowserCookie> out;
    const auto* list = reply.if_contains("cookies");
    if (!list || !list->is_array()) return out;
    for (const auto& v : list->as_array()) {
        if (!v.is_object()) continue;
        const auto& o = v.as_object();
        BrowserCookie c;
        c.name = text_of(o, "name");
        c.value = text_of(o, "value");
        c.domain = text_of(o, "domain");
        c.path = text_of(o, "path");
        c.secure = flag_of(o, "secure");
        c.http_only = flag_of(o, "httpOnly");
        if (auto s = text_of(o, "sameSite"); !s.empty()) c.same_site = std::move(s);
        if (const auto* key = o.if_contains("partitionKey")) {
            c.partitioned = true;
            c.partition_key = *key;
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

Task<Result<std::vector<BrowserCookie>>> get_cookies(PageHandle page, std::vector<std::string> urls) {
    Json params;
    if (!urls.empty()) {
        json::array list;
        for (auto& u : urls) list.emplace_back(std::move(u));
        params["urls"] = std::move(list);
    }
    auto reply = co_await page.call("Network.getCookies", std::move(params));
    if (!reply) co_return std::unexpected(reply.error());
    co_return cookies_of(*reply);
}

Task<Result<std::vector<BrowserCookie>>> get_all_cookies(PageHandle page) {
    auto reply = co_await page.call("Network.getAllCookies");
    if (!reply) co_return std::unexpected(reply.error());
    co_return cookies_of(*reply);
}

}  // namespace quorvale::platform::cdp
