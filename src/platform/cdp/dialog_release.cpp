#include "platform/cdp/connection_impl.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quorvale::platform::cdp {

namespace asio = boost::asio;
using detail::Call;

namespace {

// One step of the release, on the page's session, awaited.
Task<Result<Json>> own_call(std::shared_ptr<Connection::Impl> self, std::shared_ptr<Session::Core> page,
                            std::string method, Json params) {
    auto sent = self->send(page, page->id, std::move(method), std::move(params));
    if (!sent) co_return std::unexpected(sent.error());
    co_return co_await Connection::Impl::await_reply(self, std::move(*sent));
}

Task<void> release_dialog(std::shared_ptr<Connection::Impl> self, std::shared_ptr<Session::Core> page,
                          std::shared_ptr<Call> off, runtime::AsyncMutex::Guard held) {
    struct Done {
        Session::Core& page;
        runtime::AsyncMutex::Guard held;
        ~Done() {
            page.state->releasing = false;
            held.unlock();
        }
    } done{*page, std::move(held)};
    if (!co_await Connection::Impl::await_reply(self, std::move(off))) co_return;
    std::string main = page->frames->main_frame_id();
    if (main.empty()) main = page->target_id;
    // (Parameters are filled member by member: g++ 12 refuses string literals in braced
    // initialisers inside a coroutine.)
    Json world_params;
    world_params["frameId"] = main;
    world_params["worldName"] = std::string("quorvale-dialog-release");
    auto world = co_await own_call(self, page, "Page.createIsolatedWorld", std::move(world_params));
    const auto* context = world ? world->if_contains("executionContextId") : nullptr;
    if (!context) co_return;
    Json moved;
    moved["expression"] = std::string("history.replaceState(history.state, '')");
    moved["contextId"] = *context;
    if (!co_await own_call(self, page, "Runtime.evaluate", std::move(moved))) co_return;
    // One more round trip, so that the browser has taken the renderer's word of it first.
    (void)co_await own_call(self, page, "Page.getNavigationHistory", Json{});
    (void)co_await own_call(self, page, "Page.enable", Json{});
    if (page->lifecycle_events) {
        Json on;
        on["enabled"] = true;
        (void)co_await own_call(self, page, "Page.setLifecycleEventsEnabled", std::move(on));
    }
    // What the page's frames are set up with of Page (file chooser interception) went too.
    std::vector<FrameCommand> again;
    {
        std::lock_guard lock(page->tree_mutex);
        for (const auto& [key, commands] : page->frame_setup)
            for (const auto& c : commands)
                if (c.method.starts_with("Page.")) again.push_back(c);
    }
    for (auto& c : again) (void)co_await own_call(self, page, c.method, c.params);
}

}  // namespace

// Chromium's browser process dies when the tab is closed or navigated, or a dialog of it
// answered, while the browser still counts the dialog of a frame that has gone (a cross-site
// frame removed while it asks). With Page off, a navigation of the main frame within its
// document makes the browser let go of that dialog without harm: history.replaceState with
// the same state and address, in a world of our own. The page's address, state and history
// stay as they were, and no popstate comes, but its Navigation API sees the replacement: it
// fires navigate and currententrychange (navigationType "replace") on window.navigation.
// Page then goes on as it was set up. Calls of the tab wait meanwhile; should a step fail,
// Page stays off, on which nothing of the above takes the browser down.
void Connection::Impl::release_orphaned_dialog(std::shared_ptr<Session::Core> core) {
    while (auto up = core->parent.lock()) core = std::move(up);
    if (core->ended || closed) return;
    auto held = core->state->release_lock.try_lock();
    if (!held) return;  // a release runs already
    core->state->releasing = true;
    // Out before anything that follows this message.
    auto off = send(core, core->id, "Page.disable", Json{});
    if (!off) {
        core->state->releasing = false;
        return;
    }
    if (auto open = gate->open())
        asio::co_spawn(io, release_dialog(shared_from_this(), core, std::move(*off), std::move(*held)), asio::detached);
}

}  // namespace quorvale::platform::cdp
