#include "platform/cdp/page_ops.hpp"
#include "platform/cdp/fields.hpp"

#include <cmath>
#include <optional>
#include <system_error>

#include <boost/json/array.hpp>

#include "platform/fs/files.hpp"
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

// A capture beyond the viewport leaves the document without its scroll bars until the size of
// the viewport next changes; so the page is given a viewport one pixel shorter (taller, when it
// is a single pixel) and then its own again (which also undoes any override), and scrolled
// back where it was if that moved it.
struct Restore {
    ScrollPosition at;
    std::int64_t other_height = 0;  // 0: the page has no scroll bar to bring back
};

// Scrolling back is a script in the page, which a dialog opened by the page's resize handler
// would hold: it is given a short while, and the capture stands whether or not it ran.
constexpr std::chrono::milliseconds kScrollBackWait{1000};
constexpr std::chrono::milliseconds kScrollBackReply = kScrollBackWait + std::chrono::milliseconds(500);

// The reply to the clear can come before the renderer has taken the cleared size, and a scroll
// made while the viewport is still the other size can end short. So the script scrolls once
// the position can be reached again (on the resize that brings the size back), or at the latest
// after the wait above.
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

// Fixed and sticky boxes are drawn where the current scroll puts them: the whole page is
// captured as it shows scrolled to its top.
constexpr const char* kScrollToTop =
    "(() => { const el = document.scrollingElement || document.documentElement;"
    " el.scrollTo({left: 0, top: 0, behavior: 'instant'}); return true; })()";

// What the page loads only once it comes near the viewport is not drawn beyond it otherwise:
// lazy images not loaded yet and lazy frames still on their first empty document, in the
// document or its open shadow roots. A page with any is scrolled through a viewport at a time,
// a frame each, then to its top, and the images that have begun loading are waited for, all
// within a short while. A page without is left as it is: scrolling it would only cost time and
// fire its scroll handlers. (Content that a script of the page adds on scrolling is not looked
// for; boxes that skip their content out of view, content-visibility: auto, skip it again once
// scrolled back, so scrolling would not draw them.)
constexpr std::chrono::milliseconds kScrollThroughWait{3000};
constexpr std::chrono::milliseconds kScrollThroughReply = kScrollThroughWait + std::chrono::milliseconds(1000);

// True when it scrolled. It ends whatever the page's scripts have replaced of what it uses.
std::string scroll_through_script() {
    return "new Promise(async done => { let moved = false; try { const end = performance.now() + " +
           std::to_string(kScrollThroughWait.count()) +
           "; const waiting = e => e.localName === 'img' ? e.loading === 'lazy' && !e.complete"
           " : e.localName === 'iframe' && e.loading === 'lazy' && e.contentDocument?.URL === 'about:blank'"
           " && (e.hasAttribute('srcdoc') || !/^(about:|$)/.test(e.src));"
           " const any = () => { const roots = [document];"
           " for (let i = 0; i < roots.length; ++i) { const walk = document.createTreeWalker(roots[i], NodeFilter.SHOW_ELEMENT);"
           " for (let e = walk.nextNode(); e; e = walk.nextNode()) { if (e.shadowRoot) roots.push(e.shadowRoot);"
           " if (waiting(e)) return true; } } return false; };"
           " if (!any()) return; moved = true;"
           " const el = document.scrollingElement || document.documentElement;"
           " const frame = () => new Promise(r => { setTimeout(r, 100); requestAnimationFrame(() => requestAnimationFrame(r)); });"
           " const step = Math.max(1, innerHeight);"
           " for (let y = step; y < el.scrollHeight - innerHeight + step && performance.now() < end; y += step) {"
           " el.scrollTo({left: 0, top: y, behavior: 'instant'}); await frame(); }"
           " el.scrollTo({left: 0, top: 0, behavior: 'instant'}); await frame();"
           " const loading = [...document.images].filter(i => !i.complete).map(i => i.decode().catch(() => {}));"
           " await Promise.race([Promise.all(loading), new Promise(r => setTimeout(r, Math.max(0, end - performance.now())))]);"
           " } finally { done(moved); } })";
}

bool scrolled(ScrollPosition at) { return at.x != 0 || at.y != 0; }

Json other_viewport(std::int64_t height) {
    Json o;
    o["width"] = 0;  // 0: the page's own width, and below its own scale factor
    o["height"] = height;
    o["deviceScaleFactor"] = 0;
    o["mobile"] = false;
    return o;
}

Task<Result<void>> restore_page(PageHandle page, Restore r) {
    if (r.other_height > 0) {
        auto other = co_await page.call("Emulation.setDeviceMetricsOverride", other_viewport(r.other_height));
        Result<Json> cleared = std::unexpected(Error::make(Error::Kind::Dialog, ""));
        if (other || other.error().kind != Error::Kind::Dialog)
            cleared = co_await page.call("Emulation.clearDeviceMetricsOverride");
        if (!cleared && cleared.error().kind == Error::Kind::Dialog) {
            // A dialog the page opened (on the resize, say) holds the page: the browser takes
            // these once the dialog is answered, in this order.
            if (!other)
                page.session().send_detached("Emulation.setDeviceMetricsOverride", other_viewport(r.other_height));
            page.session().send_detached("Emulation.clearDeviceMetricsOverride");
            if (scrolled(r.at)) {
                Json scroll;
                scroll["expression"] = scroll_back_script(r.at);
                page.session().send_detached("Runtime.evaluate", std::move(scroll));
            }
            co_return Result<void>{};
        }
        if (!cleared) co_return std::unexpected(cleared.error());
    }
    if (scrolled(r.at)) (void)co_await runtime::with_timeout(page.evaluate(scroll_back_script(r.at)), kScrollBackReply);
    co_return Result<void>{};
}

Task<void> restore_page_detached(PageHandle page, Restore r) { (void)co_await restore_page(page, r); }

// Puts the page back when the capture leaves without doing so itself, which is when it is
// abandoned: nothing can be awaited then, so the restoring is fired on its own.
struct RestoreGuard {
    PageHandle page;
    Restore restore;
    bool armed = true;
    RestoreGuard(PageHandle p, Restore r) : page(std::move(p)), restore(r) {}
    RestoreGuard(const RestoreGuard&) = delete;
    RestoreGuard& operator=(const RestoreGuard&) = delete;
    ~RestoreGuard() {
        if (!armed) return;
        try {
            if (auto rt = page.connection().runtime()) rt->spawn(restore_page_detached(page, restore));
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

// A bitmap of some 2 GiB (536 million pixels of RGBA) takes the whole browser down as it is
// drawn: a capture that large is refused before it is begun.
constexpr double kMaxCapturePixels = 500'000'000;

std::optional<Error> too_large(const Viewport& clip, double device_pixels) {
    const double w = std::ceil(clip.width * clip.scale * device_pixels);
    const double h = std::ceil(clip.height * clip.scale * device_pixels);
    if (w * h <= kMaxCapturePixels) return std::nullopt;
    return Error::make(Error::Kind::Invalid, "a capture of " + text::format_float(w) + " x " + text::format_float(h) +
                                                 " pixels is more than the browser can draw (at most " +
                                                 text::format_float(kMaxCapturePixels) + " pixels)");
}

// What a capture beyond the viewport needs of the page's layout.
struct Layout {
    double width = 0;   // of the content, in CSS pixels
    double height = 0;
    double device_pixels = 1;  // per CSS pixel
    Restore restore;
};

Result<Layout> layout_of(const Json& metrics) {
    Layout out;
    const auto* size = metrics.if_contains("cssContentSize");
    std::optional<double> w, h;
    if (size && size->is_object()) {
        w = number_of(size->as_object(), "width");
        h = number_of(size->as_object(), "height");
    }
    if (!w || !h || !std::isfinite(*w) || !std::isfinite(*h) || *w <= 0 || *h <= 0)
        return fail(Error::Kind::Decode, "layout metrics carry no content size");
    out.width = *w;
    out.height = *h;
    // the older field gives the same size in device pixels
    if (const auto* device = metrics.if_contains("contentSize"); device && device->is_object()) {
        const auto dw = number_of(device->as_object(), "width").value_or(0);
        if (std::isfinite(dw) && dw > 0) out.device_pixels = dw / *w;
    }
    if (const auto* layout = metrics.if_contains("cssLayoutViewport"); layout && layout->is_object()) {
        const auto& l = layout->as_object();
        out.restore.at.x = number_of(l, "pageX").value_or(0);
        out.restore.at.y = number_of(l, "pageY").value_or(0);
        if (!std::isfinite(out.restore.at.x) || !std::isfinite(out.restore.at.y)) out.restore.at = {};
        const auto cw = number_of(l, "clientWidth").value_or(0), ch = number_of(l, "clientHeight").value_or(0);
        // without content beyond the viewport there are no scroll bars to bring back
        if (std::isfinite(cw) && std::isfinite(ch) && (*w > cw || *h > ch)) {
            const auto own = static_cast<std::int64_t>(std::floor(ch));
            out.restore.other_height = own > 1 ? own - 1 : own + 1;
        }
    }
    return out;
}

// Captures and puts the page back, to the end, on its own: a capture the browser is still
// drawing hides the scroll bars again when it ends, so a restoring sent while it runs (by a
// caller that stopped waiting) would be undone.
Task<void> capture_and_restore(PageHandle page, ScreenshotParams params, Restore restore,
                               runtime::EventQueue<Result<std::string>>::Sender to, runtime::AsyncMutex::Guard turn) {
    const bool to_top = params.full_page;
    struct Close {
        runtime::EventQueue<Result<std::string>>::Sender& sender;
        ~Close() { sender.close(); }  // also when the runtime drops the task unanswered
    } close{to};
    RestoreGuard guard{page, restore};  // for a task the runtime drops midway
    // Subscribed before anything is sent, so that no closing of a dialog is missed.
    auto closings = page.session().subscribe({"Page.javascriptDialogClosed"});
    Result<std::string> bytes = std::unexpected(Error{});
    bool ready = true;
    // Whether the page is moved from where its layout was read: to its top when it is scrolled,
    // and through it unless the script said it left the page as it was.
    bool moved = scrolled(restore.at);
    // The page's own scripts may have replaced what these use: only a dialog stops the capture.
    if (to_top && restore.other_height > 0 && !page.session().scripts_disabled()) {
        auto through = co_await runtime::with_timeout(page.evaluate(scroll_through_script()), kScrollThroughReply);
        if (through && !*through && held_by_dialog((*through).error())) {
            bytes = std::unexpected((*through).error());
            ready = false;
        }
        const bool stayed = through && *through && (*through)->is_bool() && !(*through)->as_bool();
        moved = moved || !stayed;
    }
    if (ready && to_top && moved) {
        auto top = co_await page.evaluate(kScrollToTop);
        if (!top && held_by_dialog(top.error())) {
            bytes = std::unexpected(top.error());
            ready = false;
        }
    }
    if (ready && to_top && moved) {
        // what came into view may have made the document larger
        auto metrics = co_await page.call("Page.getLayoutMetrics");
        if (metrics)
            if (auto now = layout_of(*metrics)) {
                params.clip = Viewport{0, 0, now->width, now->height, 1 / now->device_pixels};
                if (auto big = too_large(*params.clip, now->device_pixels)) {
                    bytes = std::unexpected(std::move(*big));
                    ready = false;
                }
            }
    }
    if (ready) bytes = co_await capture_data(page, capture_params(params));
    if (bytes || !held_by_dialog(bytes.error())) {
        auto restored = co_await restore_page(page, restore);
        guard.armed = false;
        if (bytes && !restored) bytes = std::unexpected(restored.error());
        to.push(std::move(bytes));
        co_return;
    }
    // A dialog that the page opened (on the resize the capture fires, say) holds the page; the
    // browser draws the capture it had begun once the dialog is answered. The caller has its
    // answer now; the document is scrolled back once the dialog is answered. The viewport is
    // left to the browser: a change of its size while that capture is drawn (which nothing
    // shows from here) makes the browser keep the capture's own size as the page's, so the
    // scroll bars stay hidden until the viewport's size next changes. Other captures meet the
    // dialog meanwhile, as this one did.
    guard.armed = false;
    to.push(std::move(bytes));
    turn.unlock();
    while (page.session().dialog()) {
        if (!co_await closings.next()) break;
    }
    if (scrolled(restore.at))
        (void)co_await runtime::with_timeout(page.evaluate(scroll_back_script(restore.at)), kScrollBackReply);
}

// A capture beyond the viewport (the whole page, or a clip), one at a time on the page until
// the page is back as it was.
Task<Result<std::string>> capture_beyond_viewport(PageHandle page, ScreenshotParams params, runtime::AsyncMutex::Guard turn) {
    auto metrics = co_await page.call("Page.getLayoutMetrics");
    if (!metrics) co_return std::unexpected(metrics.error());
    auto layout = layout_of(*metrics);
    if (!layout) co_return std::unexpected(layout.error());
    const bool whole = params.full_page;
    if (whole) {
        // The page as its own viewport lays it out: a viewport as tall as the document would
        // stretch what is sized in viewport units (100vh) and lay the page out anew. In CSS
        // pixels, whatever the device scale factor.
        params.clip = Viewport{0, 0, layout->width, layout->height, 1 / layout->device_pixels};
    }
    params.capture_beyond_viewport = true;
    if (params.clip)
        if (auto big = too_large(*params.clip, layout->device_pixels)) co_return std::unexpected(std::move(*big));
    auto rt = page.connection().runtime();
    if (!rt) co_return fail(Error::Kind::Closed, kConnectionClosed);
    auto answer = std::make_shared<runtime::EventQueue<Result<std::string>>>();
    rt->spawn(capture_and_restore(page, std::move(params), layout->restore, answer->sender(), std::move(turn)));
    auto done = co_await answer->next();
    if (!done) co_return fail(Error::Kind::Closed, "the capture was abandoned");
    co_return std::move(*done);
}

}  // namespace

// One capture at a time on a page, one beyond the viewport until the page is back as it was:
// a capture that the browser begins while another is drawing would meet the page in between.
// A capture whose caller gave up (a time-out, Ctrl-C) still runs to its end, and the next
// capture waits for that.
std::shared_ptr<runtime::AsyncMutex> capture_turns(const PageHandle& page) {
    return std::static_pointer_cast<runtime::AsyncMutex>(
        page.session().keep("screenshot.turns", [] { return std::make_shared<runtime::AsyncMutex>(); }));
}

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
    if (params.full_page || params.capture_beyond_viewport.value_or(false))
        co_return co_await capture_beyond_viewport(std::move(page), std::move(params), std::move(*turn));
    co_return co_await capture_data(page, capture_params(params));
}

Task<Result<std::string>> save_screenshot(PageHandle page, ScreenshotParams params, std::filesystem::path path) {
    auto bytes = co_await capture_screenshot(std::move(page), std::move(params));
    if (!bytes) co_return bytes;
    // A failed write (a full disk, say) leaves what the path held, and never a part of the image.
    if (auto ec = fs::write_file_whole(path, *bytes)) co_return fail(Error::Kind::Io, ec.message());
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
