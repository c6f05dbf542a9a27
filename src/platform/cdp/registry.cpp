/*
 * Keeps a connection's targets, crash counts and sessions in maps guarded by one mutex. Targets
 * come in through a listing, a single update or a bare id; a session goes through add, then
 * publish, then remove. The maps refer to one another by id alone, so published() checks the id it
 * finds against the sessions before handing one back. Lookups return copies or shared pointers,
 * which callers go on using after the lock is released.
 */
#include "platform/cdp/registry.hpp"

#include "platform/cdp/fields.hpp"

namespace quorvale::platform::cdp {

// Gives nullopt without a target id, since the id is the key in the registry's maps. The optional
// fields are taken only when their JSON kind fits: an "attached" holding a string leaves the
// default.
std::optional<TargetInfo> TargetInfo::from_json(const boost::json::object& o) {
    TargetInfo t;
    t.target_id = text_of(o, "targetId");
    if (t.target_id.empty()) return std::nullopt;
    t.type = text_of(o, "type");
    t.title = text_of(o, "title");
    t.url = text_of(o, "url");
    if (auto* a = o.if_contains("attached"); a && a->is_bool()) t.attached = a->as_bool();
    if (auto* v = o.if_contains("openerId"); v && v->is_string()) t.opener_id = std::string(v->as_string());
    if (auto* v = o.if_contains("browserContextId"); v && v->is_string())
        t.browser_context_id = std::string(v->as_string());
    return t;
}

namespace detail {

void Registry::apply_listing(const boost::json::value* infos) {
    // A missing or malformed listing changes nothing, whereas an empty array counts as an answer
    // and removes the page and browser_ui targets.
    if (!infos || !infos->is_array()) return;
    std::unordered_map<std::string, TargetInfo> fresh;
    // Parsed before the lock is taken, to keep it short. When an id comes twice, emplace keeps the
    // first entry.
    for (const auto& v : infos->as_array())
        if (v.is_object())
            if (auto t = TargetInfo::from_json(v.as_object())) fresh.emplace(t->target_id, std::move(*t));
    std::lock_guard lock(mutex_);
    // The listing has no tab or worker targets; keep what events told of those.
    std::erase_if(targets_, [&](const auto& kv) {
        return !fresh.contains(kv.first) && (kv.second.type == "page" || kv.second.type == "browser_ui");
    });
    for (auto& [id, t] : fresh) targets_[id] = std::move(t);
}

void Registry::upsert(TargetInfo info) {
    std::lock_guard lock(mutex_);
    // std::move is just a cast here: the key is looked up before the assignment takes the strings
    // out of info.
    targets_[info.target_id] = std::move(info);
}

void Registry::add_created(const std::string& target_id) {
    std::lock_guard lock(mutex_);
    if (targets_.contains(target_id)) return;
    TargetInfo t;
    t.target_id = target_id;
    t.type = "page";
    targets_.emplace(target_id, std::move(t));
}

std::optional<std::string> Registry::erase_target(const std::string& target_id) {
    std::lock_guard lock(mutex_);
    targets_.erase(target_id);
    crashes_.erase(target_id);
    attach_locks_.erase(target_id);
    // The published entry stays for now; it goes when remove() is called with the id returned
    // here.
    auto it = published_.find(target_id);
    if (it == published_.end()) return std::nullopt;
    return it->second;
}

bool Registry::has_target(const std::string& target_id) const {
    std::lock_guard lock(mutex_);
    return targets_.contains(target_id);
}

std::vector<TargetInfo> Registry::targets() const {
    std::lock_guard lock(mutex_);
    std::vector<TargetInfo> out;
    out.reserve(targets_.size());
    for (const auto& [id, t] : targets_) out.push_back(t);
    return out;
}

// match runs with the lock held, and the mutex is not recursive, so match must not call back into
// the registry.
bool Registry::any_target(const std::function<bool(const TargetInfo&)>& match) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, t] : targets_)
        if (match(t)) return true;
    return false;
}

std::vector<std::shared_ptr<Session::Core>> Registry::note_crash(const std::string& target_id) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session::Core>> on_target;
    if (target_id.empty()) return on_target;
    // Counting and collecting share one lock: a session added after this finds the crash already
    // counted.
    crashes_[target_id] += 1;
    for (const auto& [id, core] : sessions_)
        if (core->target_id == target_id) on_target.push_back(core);
    return on_target;
}

std::uint64_t Registry::crashes(const std::string& target_id) const {
    std::lock_guard lock(mutex_);
    auto it = crashes_.find(target_id);
    return it == crashes_.end() ? 0 : it->second;
}

std::optional<TargetInfo> Registry::target(const std::string& target_id) const {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(target_id);
    if (it == targets_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<Session::Core> Registry::session(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Session::Core> Registry::published(const std::string& target_id) const {
    std::lock_guard lock(mutex_);
    auto it = published_.find(target_id);
    if (it == published_.end()) return nullptr;
    auto s = sessions_.find(it->second);
    if (s == sessions_.end() || s->second->ended) return nullptr;
    return s->second;
}

void Registry::add(std::shared_ptr<Session::Core> core) {
    std::lock_guard lock(mutex_);
    sessions_[core->id] = std::move(core);
}

void Registry::publish(const std::shared_ptr<Session::Core>& core) {
    std::lock_guard lock(mutex_);
    // Checked under the lock that remove() takes, so a session that ended during its set-up cannot
    // be published afterwards.
    if (core->ended || !sessions_.contains(core->id)) return;
    published_[core->target_id] = core->id;
}

std::shared_ptr<Session::Core> Registry::remove(const std::string& session_id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return nullptr;
    auto core = std::move(it->second);
    sessions_.erase(it);
    core->ended = true;
    core->frames->close();
    // The entry may belong to a newer session. If S1 and then S2 were published for one target,
    // removing S1 finds S2 here and leaves it alone.
    if (auto p = published_.find(core->target_id); p != published_.end() && p->second == session_id) published_.erase(p);
    return core;
}

std::vector<std::shared_ptr<Session::Core>> Registry::remove_all() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session::Core>> out;
    for (auto& [id, core] : sessions_) {
        core->ended = true;
        core->frames->close();
        // Moving leaves null pointers in the map, unseen by others because the lock is held until
        // clear(). Targets and crash counts stay.
        out.push_back(std::move(core));
    }
    sessions_.clear();
    published_.clear();
    return out;
}

std::vector<std::shared_ptr<Session::Core>> Registry::sessions() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Session::Core>> out;
    for (const auto& [id, core] : sessions_) out.push_back(core);
    return out;
}

// The map holds the mutex weakly, so the caller must keep the returned pointer for as long as it
// uses the lock. Once the last holder lets go, the next call makes a new mutex.
std::shared_ptr<runtime::AsyncMutex> Registry::attach_lock(const std::string& target_id) {
    std::lock_guard lock(mutex_);
    // Sweeps expired entries once there are 65 or more. This has to come before slot is taken, as
    // the sweep could erase the very entry slot refers to.
    if (attach_locks_.size() > 64) std::erase_if(attach_locks_, [](const auto& kv) { return kv.second.expired(); });
    auto& slot = attach_locks_[target_id];
    auto m = slot.lock();
    if (!m) {
        m = std::make_shared<runtime::AsyncMutex>();
        slot = m;
    }
    return m;
}

}  // namespace detail
}  // namespace quorvale::platform::cdp
