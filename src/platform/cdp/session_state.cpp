#include "platform/cdp/session_state.hpp"

#include "platform/cdp/dialog_holds.hpp"
#include "platform/cdp/fields.hpp"

#include <algorithm>
#include <utility>

namespace quorvale::platform::cdp::detail {

namespace {

// Held back by the renderer while its page shows a dialog (the browser answers the rest).
bool held_by_dialog(std::string_view method) {
    for (auto d : kDialogHeldDomains)
        if (method.starts_with(d)) return true;
    return std::find(kDialogHeldMethods.begin(), kDialogHeldMethods.end(), method) != kDialogHeldMethods.end();
}

// A page that asks before it is left holds a navigation away from it until that is answered.
bool held_by_dialog(std::string_view method, const OpenDialog& d) {
    return held_by_dialog(method) || (d.type == "beforeunload" && method == "Page.navigate");
}

// `frame`: the frame session's frame the call was for; empty for the page's own session.
Error dialog_error(const OpenDialog& d, std::string_view method, std::string_view frame = {}) {
    std::string held(method);
    if (!frame.empty()) held += " in frame " + std::string(frame);
    return Error::make(Error::Kind::Dialog, "a JavaScript " + d.type + " dialog is open (\"" + d.message +
                                                "\"); it holds back " + held + " until it is answered");
}

// An input event is acknowledged once the page has handled it, so one whose handler opened the
// dialog would be answered only after the dialog: it has been delivered, and it is settled so.
Error dialog_opened_error(const OpenDialog& d, std::string_view method) {
    return Error::make(Error::Kind::DialogOpened, "a JavaScript " + d.type + " dialog opened (\"" + d.message +
                                                      "\") while " + std::string(method) + " was pending");
}

bool is_input(std::string_view method) { return method.starts_with("Input."); }

// What the session's renderer answers (the browser answers navigation, history, targets,
// network and the rest, but not the bodies the renderer kept). With the renderer gone such a call
// would wait for good, or be answered as if delivered: key events are.
bool answered_by_renderer(std::string_view method) {
    return held_by_dialog(method) || is_input(method) || method == "Network.getResponseBody" ||
           method == "Network.getRequestPostData";
}

Error renderer_gone(const SessionState::Part& part) { return renderer_gone_error(part.frame_session); }

// A script that was running, or queued to run, when the dialog opened has reached the page
// before the dialog did: its own code may be what opened it (a script click whose handler
// alerts). So has a focus, whose focus handlers may have opened it. Its text stays that of a
// held call.
bool reaches_page(std::string_view method) {
    return method == "Runtime.callFunctionOn" || method == "Runtime.evaluate" || method == "DOM.focus";
}

// Scheme and host of a URL ("http://127.0.0.2" of "http://127.0.0.2:8000/a"); empty when it
// has none (about:blank, data:).
std::string site_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.starts_with('[')) authority = authority.substr(0, authority.find(']') + 1);
    else authority = authority.substr(0, authority.find(':'));
    if (authority.empty()) return {};
    return std::string(url.substr(0, scheme_end + 3)) + std::string(authority);
}

// The address of the document a session shows.
std::string document_url(const SessionState::Part& part) {
    auto main = part.frame_session ? part.target_id : part.frames->main_frame_id();
    if (main.empty()) main = part.main_frame_id;
    return part.frames->url(main).value_or(std::string());
}

// The frame session of the tree whose own frame it is, else the first session that knows it
// (the page's first), else the page's.
std::shared_ptr<SessionState::Part> runner_of(const std::vector<std::shared_ptr<SessionState::Part>>& tree,
                                              const std::shared_ptr<SessionState::Part>& page, const std::string& frame_id) {
    for (const auto& p : tree)
        if (p != page && p->target_id == frame_id) return p;
    for (const auto& p : tree)
        if (p->frames->has_frame(frame_id)) return p;
    return page;
}

bool holds(const std::vector<std::string>& sessions, const std::string& session_id) {
    return std::ranges::find(sessions, session_id) != sessions.end();
}

std::int64_t root_node_id(const Json& reply) {
    if (auto* r = reply.if_contains("root"); r && r->is_object())
        if (auto* id = r->as_object().if_contains("nodeId"); id && id->is_int64()) return id->as_int64();
    return 0;
}

}  // namespace

std::shared_ptr<SessionState::Part> SessionState::join(std::string session_id, std::string target_id,
                                                       std::shared_ptr<FrameRegistry> frames, bool frame_session,
                                                       std::string_view parent_frame_id) {
    auto part = std::make_shared<Part>();
    part->session_id = std::move(session_id);
    part->target_id = std::move(target_id);
    part->frame_session = frame_session;
    part->frames = std::move(frames);
    if (frame_session) {
        part->main_frame_id = part->target_id;
        Json seed;
        seed["frameId"] = part->target_id;
        if (!parent_frame_id.empty()) seed["parentFrameId"] = parent_frame_id;
        part->frames->apply_event("Page.frameAttached", seed);
        // Its document comes with the session's set-up: until its context does, it loads.
        seed.erase("parentFrameId");
        part->frames->apply_event("Page.frameStartedLoading", seed);
    }
    std::lock_guard lock(parts_mutex_);
    parts_.push_back(part);
    return part;
}

void SessionState::leave(const std::string& session_id) {
    {
        std::lock_guard lock(parts_mutex_);
        std::erase_if(parts_, [&](const auto& p) { return p->session_id == session_id; });
    }
    {
        std::lock_guard lock(dialog_mutex_);
        std::erase(navigating_, session_id);
    }
    drop_dialog_of({}, session_id);
}

// The browser holds every call of a frame session from the start of a navigation of its frame
// to another document until that document is shown, and shows none while the page has a dialog
// open: until the dialog is answered, such a session is held as the dialog's own are.
std::vector<SessionState::Held> SessionState::follow_navigation(const std::shared_ptr<Part>& part,
                                                                std::string_view method, const Json& params) {
    bool started = false;
    if (method == "Page.frameStartedNavigating") {
        const auto type = text_of(params, "navigationType");
        if (text_of(params, "frameId") != part->target_id || type == "sameDocument" || type == "historySameDocument")
            return {};
        started = true;
    } else if (method == "Page.frameNavigated") {
        const auto* frame = object_at(params, "frame");
        if (!frame || text_of(*frame, "id") != part->target_id) return {};
    } else if (method == "Page.frameStoppedLoading" || method == "Page.frameDetached") {
        // Stopped without a document shown: a 204, a download, a navigation given up.
        if (text_of(params, "frameId") != part->target_id) return {};
    } else {
        return {};
    }
    std::lock_guard lock(dialog_mutex_);
    std::erase(navigating_, part->session_id);
    if (!started) return {};
    navigating_.push_back(part->session_id);
    if (!dialog_ || !dialog_gate_) return {};
    return {Held{part->session_id, [](std::string_view m) { return held_by_dialog(m); },
                 [d = *dialog_, frame = part->target_id](std::string_view m) {
                     auto held = dialog_error(d, m, frame);
                     if (reaches_page(m)) held.kind = Error::Kind::DialogOpened;
                     return held;
                 }}};
}

void SessionState::drop_dialog_of(std::string_view frame_id, std::string_view session_id) {
    std::lock_guard lock(dialog_mutex_);
    if (!dialog_ || !dialog_->in_frame_session) return;
    if (frame_id.empty() ? dialog_runner_ != session_id : dialog_frame_ != frame_id) return;
    dialog_.reset();
    dialog_holds_.clear();
    dialog_orphaned_ = true;
}

bool SessionState::take_orphaned_dialog() {
    std::lock_guard lock(dialog_mutex_);
    return std::exchange(dialog_orphaned_, false);
}

std::vector<std::shared_ptr<SessionState::Part>> SessionState::parts() const {
    std::lock_guard lock(parts_mutex_);
    return parts_;
}

std::vector<SessionState::Held> SessionState::on_event(const std::shared_ptr<Part>& part, std::string_view method,
                                                       const Json& params) {
    if (!part) return {};
    if (method.starts_with("Page.frame") || method.starts_with("Runtime.executionContext") ||
        method == "Page.navigatedWithinDocument") {
        part->frames->apply_event(method, params);
        // A frame that moves to another renderer is detached as a swap, and lives on there.
        if (method == "Page.frameDetached" && text_of(params, "reason") != "swap")
            if (auto frame = text_of(params, "frameId"); !frame.empty()) drop_dialog_of(frame, {});
        if (part->frame_session) return follow_navigation(part, method, params);
    } else if (method == "DOM.documentUpdated") {
        std::lock_guard lock(part->doc_mutex);
        part->doc_valid = false;
        part->doc_epoch += 1;
    } else if (method == "Inspector.targetCrashed") {
        return crash(part);
    } else if (method == "Inspector.targetReloadedAfterCrash") {
        part->frames->set_crashed(false);
        part->crashed = false;
    } else if (method == "Page.javascriptDialogOpening") {
        return open_dialog(part, params);
    } else if (method == "Page.javascriptDialogClosed") {
        std::lock_guard lock(dialog_mutex_);
        dialog_.reset();
        dialog_holds_.clear();
    }
    return {};
}

void SessionState::on_reply(const std::shared_ptr<Part>& part, std::string_view method, const Json& result) {
    if (!part) return;
    if (method == "Page.getFrameTree") {
        part->frames->apply_frame_tree(result);
        if (!part->frame_session)
            if (auto* ft = result.if_contains("frameTree"); ft && ft->is_object())
                if (auto* fr = ft->as_object().if_contains("frame"); fr && fr->is_object())
                    part->main_frame_id = text_of(fr->as_object(), "id");
    } else if (method == "DOM.getDocument") {
        const auto root = root_node_id(result);
        std::lock_guard lock(part->doc_mutex);
        part->doc_valid = root != 0;
        part->doc_root = root;
    } else if (method == "Page.handleJavaScriptDialog" && !part->frame_session) {
        // Answered: the page shows no dialog any more, though the browser's word of it may trail
        // this reply.
        std::lock_guard lock(dialog_mutex_);
        dialog_.reset();
        dialog_holds_.clear();
    }
}

// The renderer behind the session is gone, with its documents and their contexts; the session
// stays, and a navigation of its page or frame starts a new renderer. Until then what that
// renderer would answer fails, also what is waiting for it now. (A dialog it showed, the
// browser reports closed.)
std::vector<SessionState::Held> SessionState::crash(const std::shared_ptr<Part>& part) {
    part->crashes += 1;
    part->crashed = true;
    {
        std::lock_guard lock(part->doc_mutex);
        part->doc_valid = false;
        part->doc_epoch += 1;
    }
    part->frames->set_crashed(true);
    const auto error = renderer_gone(*part);
    return {Held{part->session_id, [](std::string_view m) { return answered_by_renderer(m); },
                 [error](std::string_view) { return error; }}};
}

// A dialog of the page, whichever of its sessions reports it (the browser reports those of
// frames in other processes on the page's own). The renderer that runs the dialog's frame
// waits for the answer, and with it every frame it runs: those of the same site. The dialog
// is the page's: it is answered there.
std::vector<SessionState::Held> SessionState::open_dialog(const std::shared_ptr<Part>& reporter, const Json& params) {
    auto tree = parts();
    // A session's end (on a caller's thread) may have taken the tree away meanwhile: the
    // reporter is then all there is of it.
    if (tree.empty()) tree.push_back(reporter);
    const auto page = tree.front();
    const auto frame_id = text_of(params, "frameId");
    const auto runner = frame_id.empty() ? reporter : runner_of(tree, page, frame_id);
    const OpenDialog d{text_of(params, "type"), text_of(params, "message"), runner != page};
    const auto site = site_of(document_url(*runner));
    std::vector<std::shared_ptr<Part>> held;
    for (const auto& p : tree)
        if (p == runner || (!site.empty() && site_of(document_url(*p)) == site)) held.push_back(p);
    {
        std::lock_guard lock(dialog_mutex_);
        for (const auto& p : tree)
            if (holds(navigating_, p->session_id) && std::ranges::find(held, p) == held.end()) held.push_back(p);
        dialog_ = d;
        dialog_holds_.clear();
        for (const auto& p : held) dialog_holds_.push_back(p->session_id);
        dialog_frame_ = frame_id;
        dialog_runner_ = runner->session_id;
        dialog_orphaned_ = false;
        if (!dialog_gate_) return {};
    }
    // What waits for those renderers now would wait until the dialog is answered; an input
    // event still waiting has reached the page.
    std::vector<Held> out;
    for (const auto& p : tree) {
        const bool holds = std::ranges::find(held, p) != held.end();
        std::string frame = p == page ? std::string() : p->target_id;
        // Whichever frame asks before the page is left, the page's navigation waits for it.
        const bool leaving = p == page && d.type == "beforeunload";
        // And a navigation of the page still on its way: its document cannot commit into the
        // renderer that shows the dialog (nor, once the browser has moved the session on to the
        // host it is to commit into, can the dialog be answered there any more).
        const bool committing_into = p == page && holds;
        out.push_back(Held{p->session_id,
                           [holds, leaving, committing_into, d](std::string_view m) {
                               if (m == "Page.navigate" && committing_into) return true;
                               return held_by_dialog(m, d) && (holds || is_input(m) || (leaving && m == "Page.navigate"));
                           },
                           [d, frame = std::move(frame)](std::string_view m) {
                               if (is_input(m)) return dialog_opened_error(d, m);
                               auto held = dialog_error(d, m, frame);
                               if (reaches_page(m)) held.kind = Error::Kind::DialogOpened;
                               return held;
                           }});
    }
    return out;
}

// Input events meet any dialog of the page: the browser drops them while it shows one.
std::optional<Error> SessionState::held_back(const Part& part, std::string_view method) const {
    if (part.crashed && answered_by_renderer(method)) return renderer_gone(part);
    if (!held_by_dialog(method) && method != "Page.navigate") return std::nullopt;
    std::lock_guard lock(dialog_mutex_);
    if (!dialog_ || !dialog_gate_ || !held_by_dialog(method, *dialog_)) return std::nullopt;
    // (Page.navigate is held only by a beforeunload dialog, and on the page's session by any
    // frame's: the page's navigation waits for that answer.)
    const bool leaving = !part.frame_session && method == "Page.navigate";
    if (!is_input(method) && !leaving && !holds(dialog_holds_, part.session_id) && !holds(navigating_, part.session_id))
        return std::nullopt;
    return dialog_error(*dialog_, method, part.frame_session ? part.target_id : std::string());
}

std::optional<OpenDialog> SessionState::dialog() const {
    std::lock_guard lock(dialog_mutex_);
    return dialog_;
}

std::optional<OpenDialog> SessionState::holding_dialog(const std::string& session_id) const {
    std::lock_guard lock(dialog_mutex_);
    if (!dialog_gate_ || (!holds(dialog_holds_, session_id) && !holds(navigating_, session_id))) return std::nullopt;
    return dialog_;
}

std::optional<OpenDialog> SessionState::unload_dialog() const {
    std::lock_guard lock(dialog_mutex_);
    if (!dialog_gate_ || !dialog_ || dialog_->type != "beforeunload") return std::nullopt;
    return dialog_;
}

void SessionState::set_dialog_gate(bool on) {
    std::lock_guard lock(dialog_mutex_);
    dialog_gate_ = on;
}

}  // namespace quorvale::platform::cdp::detail
