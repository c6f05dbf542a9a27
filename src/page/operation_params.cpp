// The fixed scripts and parameters of the page operations.
#include "page/operations.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "page/markers.hpp"
#include "target/runner.hpp"
#include "platform/http/cookie_store.hpp"
#include "platform/text/number.hpp"
#include "platform/text/unicode.hpp"
#include "platform/url/url.hpp"
#include "session/cookies.hpp"
#include "settings.hpp"

namespace quorvale::page {

namespace cdp = platform::cdp;
namespace text = platform::text;

namespace {

// Fills {0}, {1}, ... with the given texts; a placeholder may occur more than once.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 64);
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 2] == '}' && tmpl[i + 1] >= '0' &&
            static_cast<std::size_t>(tmpl[i + 1] - '0') < args.size()) {
            out += args.begin()[tmpl[i + 1] - '0'];
            i += 2;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

std::optional<std::string> trimmed_optional(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    auto t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// The browser's own zoom range; far beyond it the document's zoom no longer reads back as set.
constexpr double kMinZoomFactor = 0.25;
constexpr double kMaxZoomFactor = 5.0;

Result<void> check_zoom_factor(double factor) {
    auto refused = [](settings::Message message) {
        return fail(QuorvaleError::BrowserOperation(std::move(message)).with_code(QuorvaleError::Code::InvalidInput));
    };
    if (!(std::isfinite(factor) && factor > 0)) return refused(settings::zoom_factor_must_be_positive_message(factor));
    if (factor < kMinZoomFactor || factor > kMaxZoomFactor) return refused(settings::zoom_factor_out_of_range_message(factor));
    return {};
}

Result<void> check_finite(std::string_view name, double value) {
    if (std::isfinite(value)) return {};
    return fail(QuorvaleError::BrowserOperation(settings::number_must_be_finite_message(name, value))
                    .with_code(QuorvaleError::Code::InvalidInput));
}

std::string zoom_factor_script() {
    return fill(
        "(() => { const root = document.documentElement; if (!root || root.getAttribute('{0}') !== '1') return null; "
        "const raw = getComputedStyle(root).zoom || root.style.zoom || '1'; const value = Number.parseFloat(raw); "
        "return Number.isFinite(value) && value > 0 ? value : 1; })()",
        {kZoomManagedAttribute});
}

// A page's transition on zoom would draw the new zoom only after the call has returned.
constexpr std::string_view kFinishZoomTransitions =
    "for (const a of root.getAnimations()) if (a.transitionProperty === 'zoom') a.finish(); ";

std::string set_zoom_factor_script(double factor) {
    const std::string number = text::format_float(factor);
    // Important, so that a zoom the page's style sheet marks important cannot override it.
    return fill(
        "(() => { const root = document.documentElement; if (!root) return null; if (root.getAttribute('{0}') !== '1') "
        "{ root.setAttribute('{0}', '1'); const kept = root.style.zoom || ''; "
        "root.setAttribute('{1}', kept && root.style.getPropertyPriority('zoom') ? kept + ' !important' : kept); } "
        "root.style.setProperty('zoom', String({2}), 'important'); {3}"
        "const value = Number.parseFloat(getComputedStyle(root).zoom || root.style.zoom || '1'); return "
        "Number.isFinite(value) && value > 0 ? value : 1; })()",
        {kZoomManagedAttribute, kZoomOriginalAttribute, number, kFinishZoomTransitions});
}

std::string reset_zoom_factor_script() {
    // An element that had no style attribute before the first change is left without one; a
    // zoom of its own marked important is kept with that mark (" !important" after the value).
    return fill(
        "(() => { const root = document.documentElement; if (!root) return null; if (root.getAttribute('{0}') === '1') "
        "{ const original = root.getAttribute('{1}') || ''; if (original === '') { root.style.removeProperty('zoom'); "
        "if (root.getAttribute('style') === '') root.removeAttribute('style'); } else { "
        "const important = original.endsWith(' !important'); root.style.setProperty('zoom', important ? "
        "original.slice(0, -11) : original, important ? 'important' : ''); } "
        "root.removeAttribute('{0}'); root.removeAttribute('{1}'); {2}} return true; })()",
        {kZoomManagedAttribute, kZoomOriginalAttribute, kFinishZoomTransitions});
}

Result<std::string> clipboard_write_script(std::string_view value) {
    auto quoted = json_string(value);
    if (!quoted) return fail(std::move(quoted.error()));
    return "navigator.clipboard.writeText(" + *quoted + ").then(() => true)";
}

Result<std::string> storage_script(bool local, std::string_view key, std::optional<std::string_view> value) {
    auto k = json_string(key);
    if (!k) return fail(std::move(k.error()));
    const std::string_view area = local ? "localStorage" : "sessionStorage";
    if (!value) return fill("(() => { {0}.removeItem({1}); return true; })()", {area, *k});
    auto v = json_string(*value);
    if (!v) return fail(std::move(v.error()));
    return fill("(() => { {0}.setItem({1}, {2}); return true; })()", {area, *k, *v});
}

namespace {

// A page's scroll-behavior: smooth would animate the scroll after the call has returned.
constexpr const char* kInstant = ", behavior: 'instant'";

// A frame, or 100 ms when none comes (a page that draws none). The position is watched until it
// has stayed put for four frames: a key's scroll may first show two frames after the key
// returned, or later when a busy renderer draws a late frame and the next one back to back.
// Hidden pages run no scroll animation and draw no frames: they answer at once. At most 2 s in all.
constexpr std::string_view kScrollHoldingScript =
    "(async () => { const se = document.scrollingElement; const move = () => { {0}; }; move(); "
    "if (document.visibilityState !== 'visible' || typeof requestAnimationFrame !== 'function') return true; "
    "const frame = () => new Promise(r => { requestAnimationFrame(() => r()); setTimeout(r, 100); }); "
    "const at = () => se.scrollLeft + ',' + se.scrollTop; const t0 = performance.now(); "
    "for (let round = 0; round < 3; round++) { const want = at(), height = se.scrollHeight; "
    "for (let still = 0, last = want; still < 4 && performance.now() - t0 < 2000; ) { await frame(); "
    "const now = at(); still = now === last ? still + 1 : 0; last = now; } "
    "if (at() === want || !{1} || se.scrollHeight !== height || performance.now() - t0 >= 2000) return true; "
    "move(); } "
    "return true; })()";

}  // namespace

std::string scroll_holding_script(std::string_view move, bool absolute) {
    return fill(kScrollHoldingScript, {move, absolute ? "true" : "false"});
}

Result<std::string> scroll_vertical_script(double pixels) {
    if (auto ok = check_finite("pixels", pixels); !ok) return fail(std::move(ok.error()));
    return scroll_holding_script("se.scrollBy({top: " + text::format_float(pixels) + kInstant + "})", false);
}

Result<std::string> scroll_horizontal_script(double pixels) {
    if (auto ok = check_finite("pixels", pixels); !ok) return fail(std::move(ok.error()));
    return scroll_holding_script("se.scrollBy({left: " + text::format_float(pixels) + kInstant + "})", false);
}

Result<std::string> scroll_to_script(double x, double y) {
    if (auto ok = check_finite("x", x); !ok) return fail(std::move(ok.error()));
    if (auto ok = check_finite("y", y); !ok) return fail(std::move(ok.error()));
    return scroll_holding_script(
        "se.scrollTo({left: " + text::format_float(x) + ", top: " + text::format_float(y) + kInstant + "})", true);
}

std::string scroll_to_top_script() {
    return scroll_holding_script("se.scrollTo({left: se.scrollLeft, top: 0, behavior: 'instant'})", true);
}

std::string scroll_to_bottom_script() {
    return scroll_holding_script("se.scrollTo({left: se.scrollLeft, top: se.scrollHeight, behavior: 'instant'})", true);
}

Result<std::string> active_element_script(std::string_view marker) {
    auto attr = json_string(kPageMarkerAttribute);
    if (!attr) return fail(std::move(attr.error()));
    auto value = json_string(marker);
    if (!value) return fail(std::move(value.error()));
    return fill(
        "(() => { const active = document.activeElement; if (!active) return null; const had = active.getAttribute({0}); "
        "active.setAttribute({0}, had ? had + ' ' + {1} : {1}); return true; })()",
        {*attr, *value});
}

Result<std::string> clear_page_markers_script(const std::vector<std::string>& markers) {
    boost::json::array list;
    for (const auto& m : markers) list.emplace_back(m);
    const std::string array = boost::json::serialize(list);
    auto attr = json_string(kPageMarkerAttribute);
    if (!attr) return fail(std::move(attr.error()));
    return fill(
        "(() => { const attr = {0}; const markers = {1}; for (const marker of markers) { const element = "
        "document.querySelector(`[${attr}~=\"${marker}\"]`); if (!element) continue; "
        "const rest = element.getAttribute(attr).split(' ').filter(m => m && m !== marker); "
        "if (rest.length) element.setAttribute(attr, rest.join(' ')); else element.removeAttribute(attr); } return "
        "true; })()",
        {*attr, array});
}

cdp::CookieParam cookie_param(std::string_view name, std::string_view value, std::optional<std::string_view> url,
                              std::optional<std::string_view> domain, std::optional<std::string_view> path) {
    cdp::CookieParam p;
    p.name = std::string(text::trim(name));
    p.value = std::string(text::trim(value));
    p.url = trimmed_optional(url);
    p.domain = trimmed_optional(domain);
    p.path = trimmed_optional(path);
    return p;
}

cdp::DeleteCookiesParam delete_cookie_param(std::string_view name, std::optional<std::string_view> url,
                                            std::optional<std::string_view> domain,
                                            std::optional<std::string_view> path) {
    cdp::DeleteCookiesParam p;
    p.name = std::string(text::trim(name));
    p.url = trimmed_optional(url);
    p.domain = trimmed_optional(domain);
    p.path = trimmed_optional(path);
    return p;
}

std::vector<cdp::DeleteCookiesParam> domain_cookie_deletions(const std::vector<cdp::BrowserCookie>& cookies,
                                                             const cdp::DeleteCookiesParam& param) {
    using platform::text::ascii_lower;
    std::optional<std::string> domain;
    std::optional<std::string> host;
    bool host_is_ip = false;
    if (param.domain) {
        domain = ascii_lower(*param.domain);
        if (!domain->empty() && domain->front() == '.') domain->erase(0, 1);
    } else if (param.url) {
        auto parsed = platform::url::parse(*param.url);
        if (!parsed) return {};
        host = ascii_lower(parsed->hostname());
        host_is_ip = parsed->host_kind() == platform::url::HostKind::IPv4 || parsed->host_kind() == platform::url::HostKind::IPv6;
    } else {
        return {};
    }
    std::vector<cdp::DeleteCookiesParam> out;
    for (const auto& c : cookies) {
        if (c.name != param.name || c.domain.empty()) continue;
        if (param.path && c.path != *param.path) continue;
        const bool domain_cookie = c.domain.size() >= 2 && c.domain.front() == '.';
        // the browser's own deletion has reached an unpartitioned host-only cookie already
        if (!domain_cookie && !c.partitioned) continue;
        const std::string bare = ascii_lower(domain_cookie ? c.domain.substr(1) : c.domain);
        const bool covered = domain                ? bare == *domain
                             : domain_cookie ? platform::http::domain_match(*host, bare, host_is_ip)
                                             : bare == *host;
        if (!covered) continue;
        cdp::DeleteCookiesParam d;
        d.name = c.name;
        d.domain = c.domain;
        d.path = c.path;
        if (c.partitioned) d.partition_key = c.partition_key;
        out.push_back(std::move(d));
    }
    return out;
}

std::optional<std::string> cookie_header_of(const std::vector<cdp::BrowserCookie>& cookies) {
    if (cookies.empty()) return std::nullopt;
    // The browser's list comes in no particular order; it sends the longest paths first, so a
    // server that takes the first of two same-named cookies sees the one the browser means.
    std::vector<const cdp::BrowserCookie*> order;
    order.reserve(cookies.size());
    for (const auto& c : cookies) order.push_back(&c);
    std::ranges::stable_sort(order, std::ranges::greater{}, [](const cdp::BrowserCookie* c) { return c->path.size(); });
    std::string out;
    for (const auto* c : order) {
        if (!out.empty()) out += "; ";
        // a nameless cookie goes out as its value alone, as the browser sends it
        if (!c->name.empty()) {
            out += c->name;
            out += '=';
        }
        out += c->value;
    }
    return out;
}

std::vector<session::SessionCookieParam> download_cookie_params(const std::vector<cdp::BrowserCookie>& cookies) {
    std::vector<session::SessionCookieParam> out;
    out.reserve(cookies.size());
    for (const auto& c : cookies) {
        // A partitioned cookie belongs to the site it was set under, which a jar without
        // partitions cannot tell apart: it would reach every other site's download too.
        if (c.domain.empty() || c.partitioned) continue;
        session::SessionCookieParam p;
        p.name = c.name;
        p.value = c.value;
        p.path = c.path.empty() || c.path.front() != '/' ? std::string("/") : c.path;
        p.secure = c.secure;
        p.http_only = c.http_only;
        p.same_site = c.same_site;
        if (c.domain.front() == '.') {
            p.domain = c.domain;
        } else {
            // host-only: no Domain attribute, stored under the host's own URL
            std::string host = c.domain;
            if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
            p.url = std::string(c.secure ? "https://" : "http://") + host + *p.path;
        }
        if (!session::cookies::cookie_scope_url_from_param(p)) continue;
        out.push_back(std::move(p));
    }
    return out;
}

Result<cdp::ScreenshotParams> screenshot_params(bool full_page, std::optional<std::pair<double, double>> left_top,
                                                std::optional<std::pair<double, double>> right_bottom) {
    cdp::ScreenshotParams p;
    p.format = "png";
    if (full_page) {
        p.full_page = true;
        return p;
    }
    if (left_top && right_bottom) {
        const double width = right_bottom->first - left_top->first;
        const double height = right_bottom->second - left_top->second;
        // NaN and infinite corners are refused with the same text
        if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height) ||
            !std::isfinite(left_top->first) || !std::isfinite(left_top->second))
            return fail(QuorvaleError::PageOperation(
                settings::localized(settings::fixed_text::screenshot_clip_requires_ordered_corners)));
        // the browser moves such a clip into the page instead: the image would show another area
        if (left_top->first < 0 || left_top->second < 0)
            return fail(QuorvaleError::PageOperation(
                settings::localized(settings::fixed_text::screenshot_clip_requires_left_top_in_page)));
        p.clip = cdp::Viewport{left_top->first, left_top->second, width, height, 1};
        p.capture_beyond_viewport = true;
        return p;
    }
    if (left_top || right_bottom)
        return fail(QuorvaleError::PageOperation(
            settings::localized(settings::fixed_text::screenshot_clip_requires_both_corners)));
    return p;
}

}  // namespace quorvale::page
