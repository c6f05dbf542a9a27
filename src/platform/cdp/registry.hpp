#pragma once
// The connection's registries: the browser's targets, and the flattened sessions on them.
//
// A session is routable from the moment its id is known (so the replays its set-up triggers
// are seen) but published, that is found by the next attach of its target, only once its
// set-up has finished.

#include "platform/cdp/session_core.hpp"
#include "platform/cdp/target_info.hpp"

#include <boost/json/array.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvale::platform::cdp::detail {

class Registry {
public:
    // Targets.
    void apply_listing(const boost::json::value* infos);
    void upsert(TargetInfo info);
    // A target that the createTarget reply names, unless an event has told of it already.
    void add_created(const std::string& target_id);
    // Removes the target; the id of its published session, if any.
    std::optional<std::string> erase_target(const std::string& target_id);
    bool has_target(const std::string& target_id) const;
    std::vector<TargetInfo> targets() const;
    std::optional<TargetInfo> target(const std::string& target_id) const;
    bool any_target(const std::function<bool(const TargetInfo&)>& match) const;
    // Target.targetCrashed: counts the crash of the target's renderer and gives the sessions
    // on the target, as they are after the count.
    std::vector<std::shared_ptr<Session::Core>> note_crash(const std::string& target_id);
    // The target's renderer crashes so far (Target.targetCrashed), kept while the target lives.
    std::uint64_t crashes(const std::string& target_id) const;

    // Sessions.
    std::shared_ptr<Session::Core> session(const std::string& session_id) const;
    std::shared_ptr<Session::Core> published(const std::string& target_id) const;
    // Routable from now on; not yet found by attach.
    void add(std::shared_ptr<Session::Core> core);
    void publish(const std::shared_ptr<Session::Core>& core);
    // Removes the session and marks it ended (under the lock); null when unknown.
    std::shared_ptr<Session::Core> remove(const std::string& session_id);
    std::vector<std::shared_ptr<Session::Core>> remove_all();
    std::vector<std::shared_ptr<Session::Core>> sessions() const;

    // One attach at a time per target.
    std::shared_ptr<runtime::AsyncMutex> attach_lock(const std::string& target_id);

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, TargetInfo> targets_;
    std::unordered_map<std::string, std::uint64_t> crashes_;  // by target id
    std::unordered_map<std::string, std::shared_ptr<Session::Core>> sessions_;  // by session id
    std::unordered_map<std::string, std::string> published_;                    // target id -> session id
    std::unordered_map<std::string, std::weak_ptr<runtime::AsyncMutex>> attach_locks_;
};

}  // namespace quorvale::platform::cdp::detail
