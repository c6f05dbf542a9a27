#pragma once
// A frame of a page: an iframe's document as a place to look for elements and to run scripts.
//
// Frames are made from their owner element (Page::frame_from_element) and kept per page in two
// caches shared by every copy of the page and by its elements: the frame object cache (frame id
// to FrameCacheEntry) and the frame configuration cache (frame id to the frame's element-lookup
// configuration). Both are cut down to the page's live frames whenever a frame is made.
//
// Page markers: elements found in a frame are tagged with `data-quorvale-page-marker` by a
// script in the frame's document, found again from the page with an XPath look-up for the tag
// (which reaches frame documents) and untagged. The values come from one process-wide counter,
// page::NEXT_PAGE_MARKER (page/markers.hpp), so concurrent look-ups never share a tag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "element/element.hpp"
#include "error.hpp"
#include "locator/locator.hpp"
#include "page/markers.hpp"
#include "page/page.hpp"

namespace quorvale {

// What the frame object cache keeps of a frame: only what the frame needs without strong
// references back to the page or browser that hold the cache (the owner element is kept without
// browser state, upload tracker and frame caches). A cache hit assembles the Frame with the page
// that asks, so a cached frame never keeps its browser or its page's caches alive.
struct FrameCacheEntry {
    std::shared_ptr<const Element> owner;
    std::shared_ptr<ConfigCell> element_config;
};

class Frame {
public:
    // Moves the owner into a new shared handle; never fails.
    static Frame create(Page page, std::string frame_id, Element owner, std::shared_ptr<ConfigCell> element_config);
    // Assembles a frame from a cache entry for the page that asks.
    static Frame from_cache_entry(Page page, std::string frame_id, const FrameCacheEntry& entry);
    FrameCacheEntry cache_entry() const { return FrameCacheEntry{owner_, element_config_}; }

    const std::string& frame_id() const { return frame_id_; }
    const Page& page() const { return page_; }
    const std::shared_ptr<ConfigCell>& element_config() const { return element_config_; }
    // The shared owner handle (kept without browser state and frame caches).
    const std::shared_ptr<const Element>& owner_handle() const { return owner_; }
    // The owner element with this frame's page's shared handles.
    Element owner() const;

    // The frame's URL as the client knows it (none once the frame is gone).
    Result<std::optional<std::string>> url() const;
    // document.title of the frame's document; an empty title is an empty text.
    Result<std::optional<std::string>> title() const;

    // An element found in this frame, bound to the frame's configuration and the page's caches.
    Element bind_element_config(Element element) const;

    // The first element of the frame's document that matches; ElementNotFound "frame element
    // not found: {locator}" when none does. Its query path is the marker locator of the look-up.
    Result<Element> find(std::string_view locator) const;
    // Every match in document order (elements only), possibly none.
    Result<std::vector<Element>> find_all(std::string_view locator) const;

    // The shadow root of the frame's owner element (Element::shadow_root of the owner).
    Result<std::optional<ShadowRoot>> shadow_root() const;

    // Caller-facing scripts in the frame's document. A text naming a readable regular file runs
    // that file (body form, awaited); other text is evaluated as is and a promise is not awaited.
    Result<boost::json::value> run_js(const std::string& script) const;
    // The script wrapped with the arguments (expression or body form), awaited, under the given
    // time-out or the page's script time-out.
    Result<boost::json::value> run_js_with_options(const std::string& script, const boost::json::array& args,
                                                   bool expression, std::optional<std::uint64_t> timeout_ms) const;

private:
    Frame(Page page, std::string frame_id, std::shared_ptr<const Element> owner, std::shared_ptr<ConfigCell> config)
        : page_(std::move(page)),
          frame_id_(std::move(frame_id)),
          owner_(std::move(owner)),
          element_config_(std::move(config)) {}

    Page page_;
    std::string frame_id_;
    std::shared_ptr<const Element> owner_;
    std::shared_ptr<ConfigCell> element_config_;
};

namespace page {

// The XPath locator text "xpath://*[@data-quorvale-page-marker=\"{marker}\"]".
std::string marker_xpath(std::string_view marker);
// A JSON array of texts as a list; JavaScript failures name `what`.
Result<std::vector<std::string>> value_as_string_vec(const boost::json::value& value, std::string_view what);
// Collects the ids of a Page.getFrameTree node and its descendants, pre-order.
void collect_frame_ids(const boost::json::object& frame_tree, std::vector<std::string>& out);

}  // namespace page
}  // namespace quorvale
