#pragma once
// The calls a page's renderer holds back while the page shows a JavaScript dialog: they are
// answered only once the dialog is closed, while the browser process answers every other call
// at once. As measured on Debian's Chromium 156 with an alert() open. Releases go out detached
// and never wait, so they are not listed.

#include <array>
#include <string_view>

namespace quorvale::platform::cdp::detail {

// Every method of these domains.
inline constexpr std::array<std::string_view, 8> kDialogHeldDomains{
    "Runtime.", "DOM.", "CSS.", "DOMSnapshot.", "Emulation.", "Overlay.", "Accessibility.", "LayerTree."};

// And these methods of other domains.
inline constexpr std::array<std::string_view, 12> kDialogHeldMethods{
    "Input.insertText",         "Input.dispatchMouseEvent", "Input.dispatchKeyEvent",   "Page.getFrameTree",
    "Page.getLayoutMetrics",    "Page.captureScreenshot",   "Page.setInterceptFileChooserDialog",
    "Page.createIsolatedWorld", "Page.printToPDF",          "Page.getResourceTree",
    "Page.getResourceContent",  "Page.setLifecycleEventsEnabled"};

}  // namespace quorvale::platform::cdp::detail
