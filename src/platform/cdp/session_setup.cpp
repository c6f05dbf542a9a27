#include "platform/cdp/session_setup.hpp"

#include <boost/json/array.hpp>

#include <cstdint>

namespace quorvale::platform::cdp::detail {

namespace {

// Chromium keeps a response body for Network.getResponseBody only while it fits these
// buffers; by default one of about 15 MiB and more is evicted at once. The limits count a
// binary body in its base64 form (4/3 of its size), so 150 MiB keeps bodies of 100 MiB whole.
// The total stays about Chromium's own (200 MB), so a page holds no more than it would anyway.
Json network_enable_params() {
    constexpr std::int64_t resource = std::int64_t{150} << 20;
    constexpr std::int64_t total = std::int64_t{200} << 20;
    return Json{{"maxTotalBufferSize", total}, {"maxResourceBufferSize", resource}};
}

// Frames that run in another process get sessions of their own, held until they are set up.
// Dedicated workers are attached only to be let go: Chromium holds a new worker waiting for a
// debugger even when the filter leaves it out, and then it never runs.
Json auto_attach_params() {
    Json p;
    p["autoAttach"] = true;
    p["waitForDebuggerOnStart"] = true;
    p["flatten"] = true;
    boost::json::array filter;
    filter.push_back(Json{{"type", "iframe"}});
    filter.push_back(Json{{"type", "worker"}});
    p["filter"] = std::move(filter);
    return p;
}

}  // namespace

std::vector<std::pair<std::string, Json>> setup_steps(const SessionSetup& setup, bool lifecycle_events) {
    std::vector<std::pair<std::string, Json>> steps;
    // The browser answers it itself, after telling of a renderer that had gone before this
    // session came: nothing else would, and the steps below would wait for that renderer.
    steps.emplace_back("Inspector.enable", Json{});
    steps.emplace_back("Page.enable", Json{});
    if (lifecycle_events) steps.emplace_back("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
    steps.emplace_back("Runtime.enable", Json{});
    steps.emplace_back("Network.enable", network_enable_params());
    if (setup.disable_cache) steps.emplace_back("Network.setCacheDisabled", Json{{"cacheDisabled", true}});
    if (setup.ignore_certificate_errors) steps.emplace_back("Security.setIgnoreCertificateErrors", Json{{"ignore", true}});
    steps.emplace_back("DOM.enable", Json{});
    steps.emplace_back("Target.setAutoAttach", auto_attach_params());
    steps.emplace_back("Page.getFrameTree", Json{});
    return steps;
}

}  // namespace quorvale::platform::cdp::detail
