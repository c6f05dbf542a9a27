#pragma once
// Attaching the download store to a browser: subscription, shared record, recording task.

#include <memory>
#include <utility>

#include "download/download.hpp"
#include "platform/cdp/browser.hpp"
#include "platform/runtime/runtime.hpp"

namespace quorvale::download {

// Subscribes to Browser.downloadWillBegin and Browser.downloadProgress on the browser's root
// (blocking the caller) and starts the task that records them. Sends no command: the launch
// or attach enables download events afterwards.
Result<std::pair<std::shared_ptr<DownloadShared>, platform::runtime::TaskHandle>> attach_download_store(
    std::shared_ptr<platform::runtime::Runtime> runtime, const platform::cdp::BrowserHandle& handle);

}  // namespace quorvale::download
