#pragma once
// The runner of page-level look-ups.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "error.hpp"
#include "target/runner.hpp"
#include "platform/cdp/dom.hpp"
#include "platform/runtime/runtime.hpp"
#include "settings.hpp"

namespace quorvale {
class Element;
class Page;
}  // namespace quorvale

namespace quorvale::page {

// An element of the page: the handle with the page's shared handles, no query path.
Element page_element(const Page& page, platform::cdp::ElementHandle handle, std::uint64_t js_timeout_ms);

// One page-level look-up under the command time-out, or under `script_ms` when that is less: the
// look-up is a script in the page, which a page that spins never answers. A failed look-up is
// ElementNotFound, except when the connection or the page's session ended: that is no missing
// element, and is reported as every other page operation reports it.
template <class T>
platform::runtime::Task<Result<T>> run_page_lookup_future_with_cdp_timeout(
    platform::runtime::Task<platform::cdp::Result<T>> op, std::string operation, std::uint64_t script_ms = kNoCap) {
    return run_with_cdp_timeout<T>(
        std::move(op), std::move(operation),
        [](std::string_view label, const platform::cdp::Error& e) {
            if (e.ended()) return page_operation_error(label, e);
            auto error = QuorvaleError::ElementNotFound(settings::page_operation_failed_message(label, e.display()));
            if (e.kind == platform::cdp::Error::Kind::InvalidQuery)
                return std::move(error).with_code(QuorvaleError::Code::InvalidQuery);
            return error;
        },
        {}, std::max<std::uint64_t>(script_ms, 1));
}

}  // namespace quorvale::page
