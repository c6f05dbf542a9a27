// Frames: the frame record, the two frame caches, frames of iframe elements, the frame tree
// queries and the look-ups inside a frame.
#include "page/frame.hpp"

#include <boost/json/serialize.hpp>

#include "element/script.hpp"
#include "page/lookup.hpp"
#include "target/runner.hpp"
#include "platform/cdp/fields.hpp"
#include "settings.hpp"

namespace quorvale {

namespace json = boost::json;
namespace cdp = platform::cdp;
namespace rt = platform::runtime;

namespace page {

std::string marker_xpath(std::string_view marker) {
    std::string out = "xpath://*[@";
    out += kPageMarkerAttribute;
    out += "=\"";
    out += marker;
    out += "\"]";
    return out;
}

// All or nothing: the first entry that is not a string fails the whole call, and the texts
// gathered so far are dropped. An empty array is a success with an empty list.
Result<std::vector<std::string>> value_as_string_vec(const json::value& value, std::string_view what) {
    if (!value.is_array()) {
        return fail(QuorvaleError::JavaScript(
            settings::value_did_not_return_message(what, settings::expected_shape::an_array, json::serialize(value))));
    }
    std::vector<std::string> out;
    out.reserve(value.as_array().size());
    for (const auto& entry : value.as_array()) {
        if (!entry.is_string())
            return fail(QuorvaleError::JavaScript(
                settings::value_returned_non_string_entry_message(what, json::serialize(entry))));
        out.emplace_back(entry.as_string());
    }
    return out;
}

// A node's own id goes in before those of its children, so the root frame comes first and a parent
// always precedes its descendants. A node without a usable id adds nothing itself, but its
// children are still visited.
void collect_frame_ids(const json::object& node, std::vector<std::string>& out) {
    if (auto* frame = node.if_contains("frame"); frame && frame->is_object())
        if (auto* id = frame->as_object().if_contains("id"); id && id->is_string()) out.emplace_back(id->as_string());
    if (auto* children = node.if_contains("childFrames"); children && children->is_array())
        for (const auto& child : children->as_array())
            if (child.is_object()) collect_frame_ids(child.as_object(), out);
}

}  // namespace page

// ---------------------------------------------------------------- the frame record

Frame Frame::create(Page page, std::string frame_id, Element owner, std::shared_ptr<ConfigCell> element_config) {
    // The shared owner keeps nothing that leads back to the page or browser; owner() adds the
    // frame's page's handles again.
    owner.browser.reset();
    owner.upload_tracker.reset();
    owner.frame_cache.reset();
    owner.frame_config_cache.reset();
    // Copies of the frame and its cache entry share this one owner. It is const because they may
    // be read side by side; owner() hands out a copy to work with.
    return Frame(std::move(page), std::move(frame_id), std::make_shared<const Element>(std::move(owner)),
                 std::move(element_config));
}

// The entry's owner and configuration cell are shared, not copied, so frames made from one entry
// see the same configuration. Only the page comes from the caller.
Frame Frame::from_cache_entry(Page page, std::string frame_id, const FrameCacheEntry& entry) {
    return Frame(std::move(page), std::move(frame_id), entry.owner, entry.element_config);
}

// Works on a copy, so the handles put back here never reach the shared owner. Were they set on the
// shared one, a cached frame would hold the very caches that hold it.
Element Frame::owner() const {
    Element e = *owner_;
    e.browser = page_.browser();
    e.upload_tracker = page_.upload_tracker();
    e.frame_cache = page_.frame_cache();
    e.frame_config_cache = page_.frame_config_cache();
    return e;
}

// Answered from the client's own frame record through read_frame_fact, without a command to the
// browser, so it tells what the client last learned. It fails when the page's session has ended.
Result<std::optional<std::string>> Frame::url() const {
    return page::block_on(*page_.runtime(), page_.frame_url_by_id(frame_id_), "read frame url");
}

Result<std::optional<std::string>> Frame::title() const {
    auto value = page_.evaluate_in_frame_with_options(frame_id_, "document.title", std::nullopt, false);
    if (!value) return fail(std::move(value.error()));
    return page::value_as_optional_string(std::move(*value), "frame title");
}

// Elements found in the frame follow the frame's configuration cell rather than the page's, while
// the two caches stay the page's, so a frame reached through such an element is found in the same
// cache.
Element Frame::bind_element_config(Element element) const {
    return std::move(element).with_config_handles(element_config_, page_.frame_cache(), page_.frame_config_cache());
}

namespace {

// The frame's own look-up: the first match (or null) or every match in document order, as the
// elements themselves.
Result<std::string> frame_lookup_script(const Locator& locator, bool all) {
    // As a JSON text the query is also a JavaScript string literal, so quotes inside it cannot end
    // the literal early: a[href="x"] becomes "a[href=\"x\"]" in the script.
    auto query = page::json_string(locator.query);
    if (!query) return fail(std::move(query.error()));
    if (locator.kind == LocatorKind::XPath) {
        // The first element, past any text or attribute node ahead of it, as find_all sees it.
        if (!all) {
            // For //p/node() on a paragraph that starts with plain text, item 0 is a text node and
            // is passed over; the first child element is returned. With no element in the snapshot
            // the result is null.
            return "(() => { const snapshot = document.evaluate(" + *query +
                   ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); "
                   "for (let i = 0; i < snapshot.snapshotLength; i++) { const node = snapshot.snapshotItem(i); "
                   "if (node instanceof Element) return node; } return null; })()";
        }
        // A snapshot is not an array, so its elements are copied into one. With no match the array
        // is empty rather than null.
        return "(() => { const snapshot = document.evaluate(" + *query +
               ", document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null); const out = []; "
               "for (let i = 0; i < snapshot.snapshotLength; i++) { const node = snapshot.snapshotItem(i); "
               "if (node instanceof Element) out.push(node); } return out; })()";
    }
    // Any locator kind other than XPath is run as a CSS selector. No match gives null here and an
    // empty array below; a selector the browser cannot parse throws in the page in both cases.
    if (!all) return "document.querySelector(" + *query + ")";
    return "Array.from(document.querySelectorAll(" + *query + "))";
}

}  // namespace

// The elements come straight from the frame's main world. Each still gets a page-marker number
// for its query path, as before, but nothing is written into the page: a re-location of the
// element finds no such mark.
Result<Element> Frame::find(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    auto script = frame_lookup_script(*locator, false);
    if (!script) return fail(std::move(script.error()));
    // Read before the look-up, so a failure here costs no handles. The value is then given to each
    // element that is made.
    auto js_timeout = page_.javascript_timeout_ms();
    if (!js_timeout) return fail(std::move(js_timeout.error()));
    auto handles = page_.frame_elements(frame_id_, *script);
    if (!handles) return fail(std::move(handles.error()));
    // A null from the script shows up here as an empty list. The look-up is made once, with no
    // retry in this method, so an element that appears later is missed.
    if (handles->empty())
        return fail(QuorvaleError::ElementNotFound(settings::frame_element_not_found_message(locator->original)));
    // The query path is a fresh marker locator rather than the caller's text, so two elements
    // found by the same text still have different paths.
    auto path = Locator::parse(page::marker_xpath(page::next_page_marker()));
    if (!path) return fail(std::move(path.error()));
    return bind_element_config(page::page_element(page_, std::move(handles->front()), *js_timeout)
                                   .with_query_path(std::vector<Locator>{std::move(*path)}));
}

Result<std::vector<Element>> Frame::find_all(std::string_view text) const {
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    auto script = frame_lookup_script(*locator, true);
    if (!script) return fail(std::move(script.error()));
    auto js_timeout = page_.javascript_timeout_ms();
    if (!js_timeout) return fail(std::move(js_timeout.error()));
    auto handles = page_.frame_elements(frame_id_, *script);
    if (!handles) return fail(std::move(handles.error()));
    std::vector<Element> out;
    // No match is a success with an empty list, unlike find(), and no marker number is used up for
    // it.
    if (handles->empty()) return out;
    // One marker serves the whole batch and the index tells the elements apart: batch 7 with three
    // matches gives 7-0, 7-1 and 7-2. The index follows document order.
    const std::string batch = page::next_page_marker();
    out.reserve(handles->size());
    for (std::size_t i = 0; i < handles->size(); ++i) {
        auto path = Locator::parse(page::marker_xpath(batch + "-" + std::to_string(i)));
        if (!path) return fail(std::move(path.error()));
        out.push_back(bind_element_config(page::page_element(page_, std::move((*handles)[i]), *js_timeout)
                                              .with_query_path(std::vector<Locator>{std::move(*path)})));
    }
    return out;
}

// ---------------------------------------------------------------- frames of a page

Result<Frame> Page::frame(std::string_view locator) const {
    auto owner = find(locator);
    if (!owner) return fail(std::move(owner.error()));
    return frame_from_element(std::move(*owner));
}

Result<Frame> Page::frame_with_timeout(std::string_view text, std::uint64_t timeout_ms) const {
    // Parsed ahead of the wait so that a malformed locator fails at once instead of after the
    // time-out.
    auto locator = Locator::parse(text);
    if (!locator) return fail(std::move(locator.error()));
    // The frame's own set-up counts against the time-out too.
    page::DeadlineScope scope(platform::runtime::Deadline::after_ms(timeout_ms), "Page::frame()", timeout_ms);
    // The scope above must stay alive until the function returns: it covers both this wait and the
    // frame set-up after it, which take no deadline of their own as arguments.
    auto owner = wait_for_raw(locator->original, timeout_ms);
    if (!owner) return fail(std::move(owner.error()));
    return frame_from_element(std::move(*owner));
}

Result<Frame> Page::frame_from_element(Element owner) const {
    // A new frame starts from the page's own element configuration; the longer form lets a caller
    // name another source.
    return frame_from_element_with_config_source(std::move(owner), element_config_);
}

namespace {

// A failed read is passed on as an error and never as an empty set, which would make the pruning
// drop every cached frame.
Result<std::unordered_set<std::string>> live_frame_ids(const Page& page) {
    auto ids = page.download_scope_frame_ids();
    if (!ids) return fail(std::move(ids.error()));
    return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

Result<void> prune_to_live(const Page& page) {
    auto live = live_frame_ids(page);
    if (!live) return fail(std::move(live.error()));
    return Page::prune_frame_caches_for_live_ids(*page.frame_cache(), *page.frame_config_cache(), *live);
}

// DOM.describeNode of the owner: the frame it shows, or "frame element has no frame id".
Result<std::string> described_frame_id(const Page& page, const Element& owner) {
    // Two commands are needed: the first turns the element's handle into a backend node id, the
    // second describes that node. The coroutine takes its handles by value, so it does not depend
    // on the caller's owner staying alive.
    constexpr const char* label = "Page::frame_from_element()";
    auto task = [](cdp::PageHandle p, cdp::ElementHandle owner) -> rt::Task<Result<page::Json>> {
        auto backend = co_await page::run_page_future_with_cdp_timeout<std::int64_t>(cdp::backend_node_id(owner), label);
        if (!backend) co_return fail(std::move(backend.error()));
        page::Json params;
        params["backendNodeId"] = *backend;
        co_return co_await page::execute_page_command_async(std::move(p), label, "DOM.describeNode", std::move(params));
    };
    // The owner lives in whichever session runs its document.
    auto reply = page::block_on(*page.runtime(), task(owner.cdp_element.page, owner.cdp_element), label);
    // Any failure here, a failed command as well as a missing id, sends
    // frame_from_element_with_config_source to the marker fallback, which keeps this error to
    // report if the fallback finds nothing.
    if (!reply) return fail(std::move(reply.error()));
    // An empty frameId counts as none, since an empty id would match no frame later and would be a
    // meaningless cache key.
    if (auto* node = reply->if_contains("node"); node && node->is_object())
        if (auto* id = node->as_object().if_contains("frameId"); id && id->is_string() && !id->as_string().empty())
            return std::string(id->as_string());
    return fail(QuorvaleError::PageOperation(settings::localized(settings::fixed_text::frame_element_has_no_frame_id)));
}

// Compares whole words, because one marker may be part of another: in the list "7 12" the word
// "12" is found, but "1" and "2" are not. A plain substring search would pick the wrong owner.
bool has_word(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        // At the last word there is no space left, so end is npos and substr takes all that
        // remains; the loop stops after comparing it.
        const auto end = list.find(' ');
        if (list.substr(0, end) == word) return true;
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return false;
}

// The script that adds `marker` to the owner's marker list as one more word, or takes it away
// again: threads that resolve the same owner at once each find their own mark.
Result<std::string> page_marker_script(const std::string& marker, bool add) {
    auto attr = element::json_string(page::kPageMarkerAttribute);
    if (!attr) return fail(std::move(attr.error()));
    auto mark = element::json_string(marker);
    if (!mark) return fail(std::move(mark.error()));
    // With "7" already on the element, adding 12 gives "7 12" and removing 12 gives "7" again;
    // removing the last mark removes the attribute itself. Removal filters out every copy of the
    // mark and does nothing if the mark is absent, so it may be run more than once.
    return add ? "const had = this.getAttribute(" + *attr + "); this.setAttribute(" + *attr + ", had ? had + ' ' + " +
                     *mark + " : " + *mark + "); return true;"
               : "const had = this.getAttribute(" + *attr + "); if (had === null) return true; "
                 "const rest = had.split(' ').filter(m => m && m !== " + *mark + "); "
                 "if (rest.length) this.setAttribute(" + *attr + ", rest.join(' ')); else this.removeAttribute(" +
                     *attr + "); return true;";
}

// Both re-locate the owner first, as setting and removing an attribute do.
Result<void> change_page_marker(const Element& owner, const std::string& marker, bool add) {
    auto script = page_marker_script(marker, add);
    if (!script) return fail(std::move(script.error()));
    // The label names the matching attribute operation, so an error reads as if that had failed.
    // The script's own return value is dropped; only success or failure counts.
    return element::with_relocation(owner, add ? "Element::set_attr()" : "Element::remove_attr()",
                                    [&](const Element& self) -> Result<void> {
                                        auto done = self.run_action_js(*script);
                                        if (!done) return fail(std::move(done.error()));
                                        return {};
                                    });
}

// Given up on (a time-out, Ctrl-C), the mark may still be made, or not yet be taken away: its
// removal is sent without waiting, and the page runs it after what it was sent before.
void remove_page_marker_later(const Page& page, const Element& owner, const std::string& marker) {
    page.clear_page_markers_later({marker});  // the owner re-located in the page's document
    // Besides the clearing through the page, the mark is taken off through the owner's own handle,
    // which reaches the element even where the look-up from the page does not.
    auto script = page_marker_script(marker, false);
    // This is best effort with nobody waiting for an answer, so a script that cannot be built just
    // ends the attempt.
    if (!script) return;
    cdp::Json params;
    // Runtime.callFunctionOn expects a function declaration and binds this to the given object,
    // while the marker script is only a body that uses this.
    params["functionDeclaration"] = "function() { " + *script + " }";
    params["objectId"] = owner.cdp_element.object_id;
    // Sent on the session of the owner's document, because the object id has a meaning only there.
    owner.cdp_element.page.session().send_detached("Runtime.callFunctionOn", std::move(params));
}

// The frame whose owner carries the marker, searched over every child frame; none when no
// owner carries it.
Result<std::optional<std::string>> frame_id_by_marker(const Page& page, const std::string& marker) {
    // The main frame has no owner element, so it is skipped below; asking for its owner could only
    // fail.
    auto main = page.main_frame_id();
    if (!main) return fail(std::move(main.error()));
    auto ids = page.download_scope_frame_ids();
    if (!ids) return fail(std::move(ids.error()));
    for (const auto& id : *ids) {
        if (id == *main) continue;
        // Any failed step ends the search with an error, so an empty result means that every child
        // frame was looked at and none carried the mark.
        auto candidate = page.frame_owner_element_by_id(id);
        if (!candidate) return fail(std::move(candidate.error()));
        auto value = candidate->attr(page::kPageMarkerAttribute);
        if (!value) return fail(std::move(value.error()));
        if (*value && has_word(**value, marker)) return std::optional<std::string>(id);
    }
    return std::optional<std::string>{};
}

}  // namespace

// The frame id is settled first, then whether the frame can be reached, and only then are the
// caches used, so an unreachable frame is never stored. When caching is on, a frame already known
// is returned as it is, and the owner and source passed in go unused.
Result<Frame> Page::frame_from_element_with_config_source(Element owner, const std::shared_ptr<ConfigCell>& source) const {
    auto described = described_frame_id(*this, owner);
    std::string frame_id;
    if (described) {
        frame_id = std::move(*described);
    } else {
        // Marker fallback: the frame whose owner, as the frame tree reports it, carries our tag.
        QuorvaleError first_error = std::move(described.error());
        const std::string marker = page::next_page_marker();
        if (auto set = change_page_marker(owner, marker, true); !set) {
            // A failed call does not prove that the page was left unmarked: the script may have
            // run, or may still run, after the wait was given up.
            remove_page_marker_later(*this, owner, marker);
            return fail(std::move(set.error()));
        }
        auto walk = frame_id_by_marker(*this, marker);
        // The mark comes off before the result of the search is looked at, so it is removed
        // whether the search found a frame, found none or failed.
        if (!change_page_marker(owner, marker, false)) remove_page_marker_later(*this, owner, marker);
        if (!walk) return fail(std::move(walk.error()));
        // A search that finds nothing tells the caller less than the reason why the node could not
        // be described, so that first error is reported.
        if (!*walk) return fail(std::move(first_error));
        frame_id = std::move(**walk);
    }

    // A frame that no session of the page runs (one in another process that the browser gave
    // no session) cannot answer anything: said at once rather than handed out empty.
    if (const auto runs = cdp_page_.session().session_of_frame(frame_id);
        !(runs.frames() && runs.frames()->has_frame(frame_id)) && !(runs.is_frame_session() && runs.target_id() == frame_id)) {
        return fail(QuorvaleError::PageOperation("frame " + frame_id +
                                                 " cannot be reached: it runs in another process and the page has no "
                                                 "session for it"));
    }

    if (settings::snapshot().cache_page_objects) {
        // Pruned before the look-up, so a frame that has left the page cannot be handed out from
        // the cache.
        if (auto pruned = prune_to_live(*this); !pruned) return fail(std::move(pruned.error()));
        auto hit = frame_cache_->with([&](auto& map) -> std::optional<FrameCacheEntry> {
            auto it = map.find(frame_id);
            if (it == map.end()) return std::nullopt;
            // The entry is copied while the lock is held. Another thread may prune it right after,
            // but the copy keeps its owner and configuration alive.
            return *it->second;
        });
        if (hit) return Frame::from_cache_entry(*this, std::move(frame_id), *hit);
    }

    // The frame gets a cell of its own, filled with the source's current value. Changing the
    // frame's configuration later therefore leaves the source as it is, and the other way round.
    auto config = std::make_shared<ConfigCell>(source->get());

    if (settings::snapshot().cache_page_objects) {
        // The page may have changed since the first pruning, so the caches are cut down once more
        // before anything is added.
        if (auto pruned = prune_to_live(*this); !pruned) return fail(std::move(pruned.error()));
        config = frame_config_cache_->with([&](auto& map) {
            // try_emplace keeps a cell that is already there: when two threads make the same frame
            // at once, both end up with the cell of whichever came first, and a change made
            // through one frame is seen by the other.
            auto [it, inserted] = map.try_emplace(frame_id, config);
            return it->second;
        });
    }

    // The id is copied, not moved, because it is still needed as the cache key below.
    Frame frame = Frame::create(*this, frame_id, std::move(owner), std::move(config));
    if (settings::snapshot().cache_page_objects) {
        // Taken from the finished frame, so the entry holds the owner already stripped by
        // create(). If two threads get here for one id, the later entry replaces the earlier; both
        // carry the same configuration cell.
        auto entry = std::make_shared<FrameCacheEntry>(frame.cache_entry());
        frame_cache_->with([&](auto& map) { map[frame_id] = std::move(entry); });
    }
    return frame;
}

Result<void> Page::prune_frame_caches_for_live_ids(FrameCache& frame_cache, FrameConfigCache& config_cache,
                                                   const std::unordered_set<std::string>& live_ids) {
    // Dropped outside the locks: releasing an owner may release remote objects.
    std::vector<std::shared_ptr<FrameCacheEntry>> dropped;
    // The two caches are locked one after the other, never together, so no lock order has to be
    // kept between them.
    frame_cache.with([&](auto& map) {
        for (auto it = map.begin(); it != map.end();) {
            if (!live_ids.contains(it->first)) {
                // The pointer is moved out before erase destroys the map node. The vector is
                // declared ahead of both locks and lets go of the entries only when the function
                // returns.
                dropped.push_back(std::move(it->second));
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    });
    // Configuration cells can be erased in place: unlike the entries above they hold no owner
    // element.
    config_cache.with([&](auto& map) { std::erase_if(map, [&](const auto& kv) { return !live_ids.contains(kv.first); }); });
    return {};
}

namespace {

// Finds the node of the frame `id` in a frame tree.
json::object* tree_node(json::object& node, const std::string& id) {
    // Searches depth first and returns null when the id is nowhere in the tree. The pointer leads
    // into the tree itself, so use it before adding nodes elsewhere, which may move them.
    if (auto* frame = node.if_contains("frame"); frame && frame->is_object())
        if (auto* fid = frame->as_object().if_contains("id"); fid && fid->is_string() && fid->as_string() == id) return &node;
    if (auto* children = node.if_contains("childFrames"); children && children->is_array())
        for (auto& child : children->as_array())
            if (child.is_object())
                if (auto* found = tree_node(child.as_object(), id)) return found;
    return nullptr;
}

}  // namespace

Result<std::vector<std::string>> Page::download_scope_frame_ids() const {
    constexpr const char* label = "Page::download_scope_frame_ids()";
    auto tree = page::block_on(*runtime_, page::execute_page_command_async(cdp_page_, label, "Page.getFrameTree"), label);
    if (!tree) return fail(std::move(tree.error()));
    std::vector<std::string> ids;
    auto* ft = tree->if_contains("frameTree");
    // A reply without a tree gives an empty list, not an error.
    if (!ft || !ft->is_object()) return ids;
    // Frames that run in another process are in their own sessions' trees: each is put in its
    // place, under its parent frame (parents come first).
    for (const auto& session : cdp_page_.session().frame_sessions()) {
        auto sub = page::block_on(*runtime_, page::execute_page_command_async(cdp::PageHandle(session), label, "Page.getFrameTree"),
                                  label);
        if (!sub) continue;  // gone meanwhile
        auto* st = sub->if_contains("frameTree");
        if (!st || !st->is_object()) continue;
        // The root of a session's own tree still names its parent in parentId, and that parent
        // lives in another tree. This is the only link between the two.
        std::string parent;
        if (auto* frame = st->as_object().if_contains("frame"); frame && frame->is_object())
            parent = cdp::text_of(frame->as_object(), "parentId");
        // Without a known parent the whole subtree is left out, as its place is unknown. With main
        // frame M, A in a second process and B inside A in a third, A is added under M first, so B
        // then finds A here.
        auto* at = parent.empty() ? nullptr : tree_node(ft->as_object(), parent);
        if (!at) continue;
        // Indexing creates the member as null when it is absent, as it is for a frame without
        // local children; the next line turns that into an array before anything is added.
        auto& children = (*at)["childFrames"];
        if (!children.is_array()) children = json::array{};
        children.as_array().push_back(std::move(*st));
    }
    // The ids are collected only after all subtrees are in place, so the order is that of the
    // whole page: each frame is followed directly by its descendants, whatever process they run
    // in.
    page::collect_frame_ids(ft->as_object(), ids);
    return ids;
}

namespace {

// Selects which field read_frame_fact returns, so both readers share one check for an ended
// session.
enum class FrameFact { Parent, Url };

rt::Task<cdp::Result<std::optional<std::string>>> read_frame_fact(cdp::PageHandle page, std::string frame_id,
                                                                  FrameFact fact) {
    // The frame may belong to a session other than the page's, so the record is taken from the
    // session that runs it. The end of the page's own session is checked as well, since a record
    // may outlast it and would then be stale.
    auto frames = page.session().session_of_frame(frame_id).frames();
    if (!frames || page.session().ended()) co_return cdp::fail(cdp::Error::Kind::SessionEnded, "session detached");
    co_return fact == FrameFact::Parent ? frames->parent_id(frame_id) : frames->url(frame_id);
}

}  // namespace

// The id is taken by value and moved into the task, which may run after the caller's string is
// gone.
rt::Task<Result<std::optional<std::string>>> Page::frame_parent_id(std::string frame_id) const {
    return page::run_page_future_with_cdp_timeout<std::optional<std::string>>(
        read_frame_fact(cdp_page_, std::move(frame_id), FrameFact::Parent), "read frame parent");
}

// Returns a task and does not block: coroutines can await it, while Frame::url() waits for it
// through block_on.
rt::Task<Result<std::optional<std::string>>> Page::frame_url_by_id(std::string frame_id) const {
    return page::run_page_future_with_cdp_timeout<std::optional<std::string>>(
        read_frame_fact(cdp_page_, std::move(frame_id), FrameFact::Url), "read frame url");
}

}  // namespace quorvale
