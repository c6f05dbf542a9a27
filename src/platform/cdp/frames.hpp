#pragma once
// What the client knows of one session's frames and of each frame's main-world execution
// context.
//
// The connection feeds it from its receive loop (Page.frame*, Runtime.executionContext* and the
// replies of Page.getFrameTree) before any later reply completes, so a query made after a reply
// never sees a state older than that reply.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/waiter.hpp"

namespace quorvale::platform::cdp {

class FrameRegistry {
public:
    struct FrameInfo {
        std::optional<std::string> parent_id;
        std::string url;  // with a non-empty fragment
        std::string loader_id;
    };

    // Receive-loop side.
    void apply_event(std::string_view method, const boost::json::object& params);
    // A Page.getFrameTree reply: the frames it lists replace what was known.
    void apply_frame_tree(const boost::json::object& reply);
    // The session ended: waits end at once.
    void close();
    // The renderer that runs these frames is gone (true), with every context; until it runs
    // again (false), waits for a context end at once.
    void set_crashed(bool crashed);

    // Queries.
    std::string main_frame_id() const;
    bool has_frame(const std::string& frame_id) const;
    std::optional<FrameInfo> frame(const std::string& frame_id) const;
    std::optional<std::string> parent_id(const std::string& frame_id) const;
    std::optional<std::string> url(const std::string& frame_id) const;
    std::optional<std::int64_t> context_id(const std::string& frame_id) const;
    // The frame's main-world context. A frame the client does not know gives none at once; a
    // known frame between two documents (its context destroyed, the next not yet created), or
    // still showing `stale`, is waited for until the deadline or the session's end; then the
    // context it has (possibly `stale`), or none. With `until_idle`, a frame without context
    // that loads nothing (see idle_without_context) gives none at once too.
    runtime::Task<std::optional<std::int64_t>> wait_context_id(std::string frame_id, runtime::Deadline deadline,
                                                                std::optional<std::int64_t> stale = std::nullopt,
                                                                bool until_idle = false);
    // A known frame that has no main-world context and loads nothing: its document (the empty
    // one of a lazy frame out of view, or of a frame whose load was stopped) gets a context only
    // once a script reaches into it; none comes by itself.
    bool idle_without_context(const std::string& frame_id) const;
    // The frame left this session's renderer for another one (a swap) and was not removed:
    // between the end of its session there and its return here it is known nowhere.
    bool runs_elsewhere(const std::string& frame_id) const;
    std::size_t frame_count() const;
    // How many main-world contexts have ended so far (a document replaced or removed): a
    // change between two replies means a document of the session went in between.
    std::uint64_t contexts_ended() const;
    // The main frame has begun to leave its document: a navigation to another one started and
    // has neither committed nor stopped yet.
    bool main_frame_leaving() const;

private:
    // Under the lock: the event applied; true when waiters have something new to look at.
    bool apply_locked(std::string_view method, const boost::json::object& params);
    bool context_created_locked(const boost::json::object& params);
    bool frame_navigated_locked(const boost::json::object& params);
    void remove_subtree_locked(const std::string& frame_id);
    void park_children_locked(bool keep_restored);
    void wake_locked(std::vector<runtime::detail::Waiter>& out);

    mutable std::mutex mutex_;
    std::string main_frame_id_;
    std::unordered_map<std::string, FrameInfo> frames_;
    std::unordered_map<std::string, std::int64_t> context_of_frame_;
    std::unordered_map<std::int64_t, std::string> frame_of_context_;
    // The child frames of documents the main frame left: the browser keeps such a document for
    // going back, and names its frames again only by their contexts when it brings it back.
    std::unordered_map<std::string, FrameInfo> parked_;
    // Frames that moved to another renderer, by their parent frame.
    std::unordered_map<std::string, std::optional<std::string>> elsewhere_;
    std::unordered_set<std::string> loading_;
    std::vector<runtime::detail::Waiter> waiters_;
    std::uint64_t contexts_ended_ = 0;
    bool main_leaving_ = false;
    bool closed_ = false;
    bool crashed_ = false;
};

}  // namespace quorvale::platform::cdp
