/*
 * Tracks the frames of a session and the default execution context of each, from Page and Runtime
 * events and from whole frame-tree replies. Changes are made under mutex_, and the waiters are
 * woken after it is released; wait_context_id then looks at the maps afresh. context_of_frame_ and
 * frame_of_context_ are two directions of one relation, so a change to one needs its counterpart
 * in the other. A frame that left frames_ may be remembered in parked_, when its document was
 * left, or in elsewhere_, when another renderer took it over.
 */
#include "platform/cdp/frames.hpp"
#include "platform/cdp/fields.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace quorvale::platform::cdp {

namespace json = boost::json;

namespace {

std::string url_with_fragment(const json::object& frame) {
    std::string url = text_of(frame, "url");
    url += text_of(frame, "urlFragment");
    return url;
}

// Flattens the tree, parent before children. A node without a frame or an id is dropped with its
// whole subtree, because the return comes before its children are visited. The first frame without
// a parentId becomes `main`; later ones do not replace it.
void collect(const json::object& node, std::unordered_map<std::string, FrameRegistry::FrameInfo>& out,
             std::string& main) {
    const json::object* frame = object_at(node, "frame");
    if (!frame) return;
    auto id = text_of(*frame, "id");
    if (id.empty()) return;
    FrameRegistry::FrameInfo info;
    if (auto parent = text_of(*frame, "parentId"); !parent.empty()) info.parent_id = std::move(parent);
    else if (main.empty()) main = id;
    info.url = url_with_fragment(*frame);
    info.loader_id = text_of(*frame, "loaderId");
    out[id] = std::move(info);
    if (auto* children = node.if_contains("childFrames"); children && children->is_array())
        for (const auto& c : children->as_array())
            if (c.is_object()) collect(c.as_object(), out, main);
}

}  // namespace

// Takes the whole list, so a waiter that is not satisfied has to register again. `out` must come
// in empty, since the swap would put its old content into waiters_.
void FrameRegistry::wake_locked(std::vector<runtime::detail::Waiter>& out) { out.swap(waiters_); }

void FrameRegistry::remove_subtree_locked(const std::string& frame_id) {
    std::vector<std::string> doomed{frame_id};
    // Loops by index because `doomed` grows on the way, which would invalidate iterators. With B
    // inside A, removing A starts with {A}, finds B in the first round, and ends when B adds
    // nothing.
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        for (const auto& [id, info] : frames_)
            if (info.parent_id && *info.parent_id == doomed[i]) doomed.push_back(id);
    }
    for (const auto& id : doomed) {
        frames_.erase(id);
        loading_.erase(id);
        // Also forgets frames that moved to another renderer but whose parent is removed here.
        std::erase_if(elsewhere_, [&](const auto& kv) { return kv.first == id || kv.second == id; });
        if (auto c = context_of_frame_.find(id); c != context_of_frame_.end()) {
            frame_of_context_.erase(c->second);
            context_of_frame_.erase(c);
            ++contexts_ended_;
        }
    }
}

// The main frame showed another document: the child frames of the one it left are gone (the
// browser says nothing of them), or kept with that document for going back. After such a
// return, the frames that got their contexts back belong to the document shown (`keep_restored`).
void FrameRegistry::park_children_locked(bool keep_restored) {
    // Bounded: a document kept that long for going back is no longer kept by the browser either.
    constexpr std::size_t kParkedLimit = 1024;
    for (auto it = frames_.begin(); it != frames_.end();) {
        if (it->first == main_frame_id_ || (keep_restored && context_of_frame_.contains(it->first))) {
            ++it;
            continue;
        }
        // The limit is kept by emptying parked_ as a whole, so with 1024 entries the next frame
        // starts a new list, and frames parked earlier in this same pass can be lost too.
        if (parked_.size() >= kParkedLimit) parked_.clear();
        // Their contexts were cleared with the document; a stale one is dropped without counting.
        if (auto c = context_of_frame_.find(it->first); c != context_of_frame_.end()) {
            frame_of_context_.erase(c->second);
            context_of_frame_.erase(c);
        }
        loading_.erase(it->first);
        // The key is still needed here, so the entry is erased only afterwards; erase returns the
        // next position, which is why this branch has no ++it.
        parked_[it->first] = std::move(it->second);
        it = frames_.erase(it);
    }
    elsewhere_.clear();
}

void FrameRegistry::apply_event(std::string_view method, const json::object& params) {
    std::vector<runtime::detail::Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        // False means that no waiter has a reason to look again, not that nothing changed.
        if (!apply_locked(method, params)) return;
        wake_locked(wake);
    }
    // Woken without the lock, because a resumed wait_context_id takes mutex_ itself.
    for (auto& w : wake) w.wake();
}

bool FrameRegistry::apply_locked(std::string_view method, const json::object& params) {
    if (method == "Runtime.executionContextCreated") return context_created_locked(params);
    if (method == "Runtime.executionContextDestroyed") {
        auto id = integer_of(params, "executionContextId");
        if (!id) return false;
        if (auto f = frame_of_context_.find(*id); f != frame_of_context_.end()) {
            auto c = context_of_frame_.find(f->second);
            // The frame's entry goes only if it still names this context; a newer one stays.
            if (c != context_of_frame_.end() && c->second == *id) context_of_frame_.erase(c);
            frame_of_context_.erase(f);
            ++contexts_ended_;
        }
        // No wake: a waiter is after a new context, and the loss of one cannot satisfy it.
        return false;
    }
    if (method == "Runtime.executionContextsCleared") {
        // Rises by one however many contexts are cleared, and not at all if none were known: the
        // counter tells that contexts ended, not how many.
        if (!frame_of_context_.empty()) ++contexts_ended_;
        context_of_frame_.clear();
        frame_of_context_.clear();
        return false;
    }
    if (method == "Page.frameAttached") {
        auto id = text_of(params, "frameId");
        if (id.empty()) return false;
        // Attached here, the frame is neither parked nor elsewhere any longer. A known frame keeps
        // its URL and loader, and its parent too if the event names none.
        parked_.erase(id);
        elsewhere_.erase(id);
        auto& info = frames_[id];
        if (auto parent = text_of(params, "parentFrameId"); !parent.empty()) info.parent_id = std::move(parent);
        return true;
    }
    if (method == "Page.frameNavigated") return frame_navigated_locked(params);
    if (method == "Page.frameStartedNavigating") {
        const auto type = text_of(params, "navigationType");
        // Moves within the same document keep it and its contexts, so they do not count as
        // leaving.
        if (text_of(params, "frameId") == main_frame_id_ && type != "sameDocument" && type != "historySameDocument")
            main_leaving_ = true;
        return false;
    }
    if (method == "Page.frameStartedLoading") {
        if (auto id = text_of(params, "frameId"); !id.empty()) loading_.insert(std::move(id));
        // No wake: a load that starts gives an until_idle waiter a reason to stay, not to give up.
        return false;
    }
    if (method == "Page.frameStoppedLoading") {
        auto id = text_of(params, "frameId");
        if (id == main_frame_id_) main_leaving_ = false;
        loading_.erase(id);
        // Wakes the waiters because a load may end without a context, and an until_idle waiter has
        // to notice that.
        return true;
    }
    if (method == "Page.navigatedWithinDocument") {
        auto id = text_of(params, "frameId");
        // Only the URL changes, as document and loader stay the same. An unknown frame is not
        // added.
        if (auto it = frames_.find(id); it != frames_.end()) it->second.url = text_of(params, "url");
        return false;
    }
    if (method == "Page.frameDetached") {
        auto id = text_of(params, "frameId");
        if (id.empty()) return false;
        std::optional<std::string> parent;
        // The parent is read before the removal erases the entry, and elsewhere_ is written after
        // it, since the removal also clears this id from there.
        if (auto it = frames_.find(id); it != frames_.end()) parent = it->second.parent_id;
        remove_subtree_locked(id);
        // Moved to another renderer: it lives on there, and may come back.
        if (text_of(params, "reason") == "swap") elsewhere_[id] = std::move(parent);
        return true;
    }
    return false;
}

// Records only the default context of a frame. Others, such as isolated worlds, change nothing and
// wake nobody.
bool FrameRegistry::context_created_locked(const json::object& params) {
    const json::object* ctx = object_at(params, "context");
    const json::object* aux = ctx ? object_at(*ctx, "auxData") : nullptr;
    if (!ctx || !aux) return false;
    auto* is_default = aux->if_contains("isDefault");
    if (!is_default || !is_default->is_bool() || !is_default->as_bool()) return false;
    auto id = integer_of(*ctx, "id");
    auto frame_id = text_of(*aux, "frameId");
    if (!id || frame_id.empty()) return false;
    // A document brought back for going back: its frames are the same again.
    if (auto p = parked_.find(frame_id); p != parked_.end()) {
        // If the frame is already listed, its present entry wins and the parked one is dropped.
        if (!frames_.contains(frame_id)) frames_[frame_id] = std::move(p->second);
        parked_.erase(p);
    }
    loading_.erase(frame_id);
    // The old context may not have been reported as destroyed yet. If 9 replaces 7, the entry of 7
    // goes now, so a late destroy event for 7 finds nothing and 9 stays.
    if (auto old = context_of_frame_.find(frame_id); old != context_of_frame_.end() && old->second != *id) {
        frame_of_context_.erase(old->second);
        ++contexts_ended_;
    }
    context_of_frame_[frame_id] = *id;
    frame_of_context_[*id] = frame_id;
    return true;
}

bool FrameRegistry::frame_navigated_locked(const json::object& params) {
    const json::object* frame = object_at(params, "frame");
    if (!frame) return false;
    auto id = text_of(*frame, "id");
    if (id.empty()) return false;
    parked_.erase(id);
    elsewhere_.erase(id);
    auto& info = frames_[id];
    info.url = url_with_fragment(*frame);
    info.loader_id = text_of(*frame, "loaderId");
    if (auto parent = text_of(*frame, "parentId"); !parent.empty()) {
        info.parent_id = std::move(parent);
    } else {
        info.parent_id.reset();
        // Must be set before the parking below, which spares main_frame_id_: with the old id still
        // in place, a new main frame would itself be parked.
        main_frame_id_ = id;
        main_leaving_ = false;
        park_children_locked(text_of(params, "type") == "BackForwardCacheRestore");
    }
    return true;
}

// Replaces frames_ instead of merging into it, so a frame the reply does not list is dropped. A
// reply without any usable frame changes nothing. The tree is collected before the lock is taken,
// which keeps the locked part short.
void FrameRegistry::apply_frame_tree(const json::object& reply) {
    const json::object* tree = object_at(reply, "frameTree");
    if (!tree) return;
    std::unordered_map<std::string, FrameInfo> fresh;
    std::string main;
    collect(*tree, fresh, main);
    if (fresh.empty()) return;
    std::vector<runtime::detail::Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        frames_ = std::move(fresh);
        if (!main.empty()) main_frame_id_ = std::move(main);
        // From here on the other maps are brought into line with the new frames_.
        std::erase_if(parked_, [&](const auto& kv) { return frames_.contains(kv.first); });
        std::erase_if(loading_, [&](const auto& id) { return !frames_.contains(id); });
        // The tree lists only the frames this renderer runs; one elsewhere stays while its
        // parent does.
        std::erase_if(elsewhere_, [&](const auto& kv) {
            return frames_.contains(kv.first) || !kv.second || !frames_.contains(*kv.second);
        });
        for (auto it = context_of_frame_.begin(); it != context_of_frame_.end();) {
            if (!frames_.contains(it->first)) {
                // The reverse entry is removed first, while the iterator still gives its context
                // id.
                frame_of_context_.erase(it->second);
                it = context_of_frame_.erase(it);
            } else {
                ++it;
            }
        }
        wake_locked(wake);
    }
    for (auto& w : wake) w.wake();
}

// Afterwards wait_context_id no longer suspends: it returns the context known at that moment, or
// none.
void FrameRegistry::close() {
    std::vector<runtime::detail::Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        wake_locked(wake);
    }
    for (auto& w : wake) w.wake();
}

void FrameRegistry::set_crashed(bool crashed) {
    std::vector<runtime::detail::Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        crashed_ = crashed;
        // The contexts died with the renderer, so they are dropped here without waiting for
        // events. frames_ is kept, and the frames stay known by id.
        if (crashed) {
            if (!frame_of_context_.empty()) ++contexts_ended_;
            context_of_frame_.clear();
            frame_of_context_.clear();
            loading_.clear();
            main_leaving_ = false;
        }
        wake_locked(wake);
    }
    for (auto& w : wake) w.wake();
}

std::string FrameRegistry::main_frame_id() const {
    std::lock_guard lock(mutex_);
    return main_frame_id_;
}

bool FrameRegistry::has_frame(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    return frames_.contains(frame_id);
}

// Returns a copy, which stays valid whatever later events do to the map.
std::optional<FrameRegistry::FrameInfo> FrameRegistry::frame(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(frame_id);
    if (it == frames_.end()) return std::nullopt;
    return it->second;
}

// nullopt stands both for an unknown frame and for one without a parent; has_frame tells them
// apart.
std::optional<std::string> FrameRegistry::parent_id(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(frame_id);
    if (it == frames_.end()) return std::nullopt;
    return it->second.parent_id;
}

std::optional<std::string> FrameRegistry::url(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(frame_id);
    if (it == frames_.end()) return std::nullopt;
    return it->second.url;
}

std::optional<std::int64_t> FrameRegistry::context_id(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    auto it = context_of_frame_.find(frame_id);
    if (it == context_of_frame_.end()) return std::nullopt;
    return it->second;
}

// The same state in which wait_context_id gives up when called with until_idle and no stale id.
bool FrameRegistry::idle_without_context(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    return frames_.contains(frame_id) && !context_of_frame_.contains(frame_id) && !loading_.contains(frame_id);
}

bool FrameRegistry::runs_elsewhere(const std::string& frame_id) const {
    std::lock_guard lock(mutex_);
    return elsewhere_.contains(frame_id) && !frames_.contains(frame_id);
}

// Waits for a context of the frame other than `stale`: with stale 7 it sleeps while 7 is current
// and returns 9 once that replaces it. It gives up when the registry is closed or crashed, the
// frame is unknown or the deadline has passed; with until_idle and no stale id, also when the
// frame is not loading. Giving up returns whatever is known, which can be the stale id itself, so
// a caller that passed one has to compare.
runtime::Task<std::optional<std::int64_t>> FrameRegistry::wait_context_id(std::string frame_id,
                                                                           runtime::Deadline deadline,
                                                                           std::optional<std::int64_t> stale,
                                                                           bool until_idle) {
    std::optional<std::int64_t> found;
    // Loops leave by break (g++ 12 mis-destroys loop locals on a co_return inside).
    for (;;) {
        runtime::detail::Waiter waiter;
        bool timed_out = false;
        {
            std::lock_guard lock(mutex_);
            auto it = context_of_frame_.find(frame_id);
            found = it == context_of_frame_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
            if (found && found != stale) break;
            if (closed_ || crashed_ || !frames_.contains(frame_id)) break;
            if (until_idle && !stale && !found && !loading_.contains(frame_id)) break;
            // Tested after the maps, so a call with an expired deadline still gets a context that
            // is already there.
            if (deadline.expired()) break;
            // Registered under the same lock as the checks, so a change made right after them
            // finds this waiter in the list.
            waiters_.push_back(waiter);
        }
        // mutex_ is released by now; held across the suspension, it would block the very event
        // that should wake this waiter.
        if (co_await waiter.wait(deadline) == runtime::detail::WaitStatus::TimedOut) timed_out = true;
        if (timed_out) {
            std::lock_guard lock(mutex_);
            // After a timeout nobody else may take the waiter off the list. The second look
            // catches a context that arrived just as the time ran out.
            std::erase(waiters_, waiter);
            auto it = context_of_frame_.find(frame_id);
            found = it == context_of_frame_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
            break;
        }
    }
    co_return found;
}

std::size_t FrameRegistry::frame_count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

// Meant for comparing two readings: a higher second one tells that a context ended in between.
std::uint64_t FrameRegistry::contexts_ended() const {
    std::lock_guard lock(mutex_);
    return contexts_ended_;
}

// True from the start of a main-frame navigation to another document until that navigation
// commits, the loading stops or the renderer crashes.
bool FrameRegistry::main_frame_leaving() const {
    std::lock_guard lock(mutex_);
    return main_leaving_;
}

}  // namespace quorvale::platform::cdp
