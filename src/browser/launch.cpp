// Launching a browser or attaching to one, and the steps both share.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "browser/browser.hpp"
#include "browser/browser_config.hpp"
#include "browser/int_reader.hpp"
#include "browser/profile.hpp"
#include "browser/runner.hpp"
#include "download/store.hpp"
#include "platform/cdp/launcher.hpp"
#include "platform/runtime/fork.hpp"
#include "platform/text/unicode.hpp"
#include "settings.hpp"

namespace quorvale {

namespace rt = platform::runtime;
namespace cdp = platform::cdp;

namespace launch {
namespace {

constexpr PortRange kDefaultPortRange{9600, 59600};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool can_bind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// One connection attempt with a limit; closed again at once.
bool probe_tcp(std::uint16_t port, int timeout_ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port);
    bool open = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeout_ms) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return open;
}

}  // namespace

QuorvaleError browser_launch_error(std::string_view label, std::string_view failure) {
    return QuorvaleError::BrowserLaunch(settings::browser_launch_operation_failed_message(label, failure));
}

QuorvaleError browser_operation_error(std::string_view label, std::string_view detail) {
    return QuorvaleError::BrowserOperation(
        settings::localized_fill(settings::template_text::browser_setup_operation_failed, {label, detail}));
}

Result<std::uint16_t> find_free_port(PortRangeArg range) {
    const auto [start, end] = range.value_or(kDefaultPortRange);
    if (auto ok = validate_auto_port_scope(start, end); !ok) return fail(std::move(ok.error()));
    for (std::uint32_t port = start; port < end; ++port) {
        if (can_bind(static_cast<std::uint16_t>(port))) return static_cast<std::uint16_t>(port);
    }
    return fail(QuorvaleError::BrowserLaunch(
        settings::localized_fill(settings::template_text::free_port_not_found, {start, end})));
}

bool local_debugger_address_is_open(std::string_view address) {
    auto port = local_debugger_port(address);
    return port && probe_tcp(*port, 200);
}

std::string resolved_launch_options_address(const LaunchOptions& options) { return options.address(); }

namespace {

constexpr std::string_view kDownloadBehaviorLabel = "Browser::configure_download_behavior()";

cdp::Json download_behavior_params(const std::filesystem::path& directory) {
    return cdp::Json{{"behavior", "allowAndName"}, {"downloadPath", settings::path_text(directory)}, {"eventsEnabled", true}};
}

// The browser context of an incognito browser's pages: off the record, as the browser's own
// incognito window, and saving its downloads where the default context does.
Result<void> open_incognito_context(BrowserState& state, const std::filesystem::path& download_dir) {
    const std::string label = "Browser::launch().create_browser_context()";
    auto created = execute_browser_command_blocking(state, "Target.createBrowserContext", {}, label);
    if (!created) return fail(std::move(created.error()));
    const auto* id = created->if_contains("browserContextId");
    if (!id || !id->is_string())
        return fail(browser_command_error(label, "Target.createBrowserContext gave no browserContextId"));
    auto params = download_behavior_params(download_dir);
    params["browserContextId"] = *id;
    auto behavior = execute_browser_command_blocking(state, "Browser.setDownloadBehavior", std::move(params),
                                                     std::string(kDownloadBehaviorLabel));
    if (!behavior) return fail(std::move(behavior.error()));
    state.default_context = std::string(id->as_string());
    return {};
}

// Owns what it uses: the handle it was started from moves into the browser state meanwhile.
rt::Task<void> answer_into(cdp::Connection connection, cdp::Json params,
                           rt::EventQueue<Result<cdp::Json>>::Sender to) {
    struct Close {
        rt::EventQueue<Result<cdp::Json>>::Sender& sender;
        ~Close() { sender.close(); }  // also when the task is dropped unanswered
    } close{to};
    to.push(co_await run_browser_future_with_cdp_timeout(
        connection.call(std::string(), "Browser.setDownloadBehavior", std::move(params)),
        std::string(kDownloadBehaviorLabel)));
}

rt::Task<Result<cdp::Json>> next_answer(std::shared_ptr<rt::EventQueue<Result<cdp::Json>>> answer) {
    auto next = co_await answer->next();
    if (!next) co_return fail(browser_command_error(kDownloadBehaviorLabel, "the command was abandoned"));
    co_return std::move(*next);
}

}  // namespace

Result<void> configure_download_behavior(const std::shared_ptr<rt::Runtime>& runtime, const cdp::BrowserHandle& handle,
                                         const std::filesystem::path& directory) {
    return start_download_behavior(runtime, handle, directory).finish();
}

PendingDownloadBehavior start_download_behavior(const std::shared_ptr<rt::Runtime>& runtime,
                                                const cdp::BrowserHandle& handle,
                                                const std::filesystem::path& directory) {
    PendingDownloadBehavior pending;
    pending.runtime = runtime;
    pending.answer = std::make_shared<rt::EventQueue<Result<cdp::Json>>>();
    // The handle is not behind its lock yet (nor shared), so no lock is taken.
    runtime->spawn(answer_into(handle.connection(), download_behavior_params(directory), pending.answer->sender()));
    return pending;
}

Result<void> PendingDownloadBehavior::finish() {
    auto answered = block_on_runtime(*runtime, next_answer(answer), kDownloadBehaviorLabel);
    if (!answered) return fail(std::move(answered.error()));
    return {};
}

}  // namespace launch

namespace {

// The DevTools event loop: every message of the browser passes through here. Loop errors are
// reported and skipped; the task ends with the connection.
rt::Task<void> event_loop(cdp::Connection connection) {
    for (;;) {
        auto error = co_await connection.pump();
        if (!error) break;
        std::string line = "quorvale handler error: " + error->display() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

// Workers of a browser's runtime. Socket I/O has its own thread and blocking calls run their
// steps on the caller's thread, so the workers only carry the event tasks (trackers, stores,
// page event consumers), which never block: two keep one slow handler from stalling the rest.
// A pool per core would only add idle threads (ten browsers on a large host: hundreds).
constexpr unsigned kBrowserWorkers = 2;

// Runtime creation failure as a launch error.
Result<std::shared_ptr<rt::Runtime>> create_runtime() {
    auto runtime = rt::Runtime::create(kBrowserWorkers);
    if (!runtime) return fail(launch::browser_launch_error("create runtime", runtime.error().message));
    return std::move(*runtime);
}

// Starting or connecting, bounded by the browser-connect time-out.
Result<cdp::BrowserHandle> open_handle(rt::Runtime& runtime, rt::Task<cdp::Result<cdp::BrowserHandle>> open,
                                       std::string_view timeout_label, std::string_view failure_label) {
    const auto d = settings::browser_connect_timeout_duration();
    const auto ms = settings::timeout_duration_millis(d);
    auto bounded = [](rt::Task<cdp::Result<cdp::BrowserHandle>> op,
                      rt::Deadline deadline) -> rt::Task<std::expected<cdp::Result<cdp::BrowserHandle>, rt::TimedOut>> {
        co_return co_await rt::with_timeout(std::move(op), deadline);
    };
    const auto deadline = rt::Deadline::after(d);
    auto ran = runtime.block_on(bounded(std::move(open), deadline));
    if (!ran) return fail(launch::browser_launch_error(failure_label, ran.error().message));
    if (!*ran) return fail(settings::timeout_error(timeout_label, ms));
    // A step that reports its own cancellation as a failure (a read cut by the deadline) was
    // still timed out.
    if (!**ran && deadline.expired()) return fail(settings::timeout_error(timeout_label, ms));
    if (!**ran) return fail(launch::browser_launch_error(failure_label, (**ran).error().display()));
    return std::move(***ran);
}

struct Started {
    std::shared_ptr<NewestTabCell> newest_tab;
    rt::TaskHandle handler_task, tab_created_task, tab_destroyed_task, download_task;
    std::shared_ptr<DownloadShared> downloads;
    std::shared_ptr<download::DownloadMoves> download_moves;
    cdp::EventStream::Sender download_events;
};

Result<void> start_tasks_and_trackers(const std::shared_ptr<rt::Runtime>& runtime, const cdp::BrowserHandle& handle,
                                      Started& out, bool fetch_targets) {
    out.handler_task = runtime->spawn(event_loop(handle.connection()));
    out.newest_tab = std::make_shared<NewestTabCell>();
    auto tracker = browser::attach_newest_tab_tracker(runtime, handle, out.newest_tab);
    if (!tracker) return fail(std::move(tracker.error()));
    out.tab_created_task = std::move(tracker->first);
    out.tab_destroyed_task = std::move(tracker->second);
    if (fetch_targets) {
        const std::string label = "Browser::connect().fetch_targets()";
        auto targets = launch::block_on_runtime(
            *runtime, launch::run_browser_future_with_cdp_timeout(handle.get_targets(), label), label);
        if (!targets) return fail(std::move(targets.error()));
    }
    auto store = download::attach_download_store(runtime, handle);
    if (!store) return fail(std::move(store.error()));
    out.downloads = std::move(store->shared);
    out.download_moves = std::move(store->moves);
    out.download_events = std::move(store->events);
    out.download_task = std::move(store->task);
    return {};
}

std::shared_ptr<BrowserState> build_state(std::shared_ptr<rt::Runtime> runtime, cdp::BrowserHandle handle,
                                          std::string address, Started started, std::filesystem::path download_dir) {
    // A forked child's copy is left as it is when its last share goes there: its process, its
    // connection (a socket shared with the parent) and its directories are the parent's.
    std::shared_ptr<BrowserState> state(new BrowserState, [generation = rt::fork_generation()](BrowserState* s) {
        if (generation == rt::fork_generation()) delete s;
    });
    state->runtime = std::move(runtime);
    state->cdp_browser = std::make_unique<CdpBrowser>();
    state->cdp_browser->handle = std::move(handle);
    state->address = std::move(address);
    state->downloads = std::move(started.downloads);
    state->download_moves = std::move(started.download_moves);
    state->download_events = std::move(started.download_events);
    state->newest_tab = std::move(started.newest_tab);
    state->download_dir = download_dir;
    state->temp_download_dir = std::move(download_dir);
    state->download_task = std::move(started.download_task);
    state->handler_task = std::move(started.handler_task);
    state->tab_created_task = std::move(started.tab_created_task);
    state->tab_destroyed_task = std::move(started.tab_destroyed_task);
    return state;
}

bool is_loopback_port_address(std::string_view address) { return launch::local_debugger_port(address).has_value(); }

// What a browser that ends as it starts is most likely missing, from how it is started: a
// display to show its windows on, or, for root, leave to run without its sandbox.
std::string start_hints(const cdp::LaunchConfig& config) {
    const auto given = [&](std::string_view name) {
        return std::any_of(config.switches.begin(), config.switches.end(), [&](const auto& s) { return s.name == name; });
    };
    const auto set = [&](const char* name) {
        for (const auto& [n, v] : config.env)
            if (n == name) return !v.empty();
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    std::string hints;
    if (!config.headless && !given("headless") && !given("ozone-platform") && !set("DISPLAY") && !set("WAYLAND_DISPLAY"))
        hints += "; " + settings::localized(settings::fixed_text::launch_without_display);
    if (config.sandbox && !given("no-sandbox") && ::geteuid() == 0)
        hints += "; " + settings::localized(settings::fixed_text::launch_as_root_in_sandbox);
    return hints;
}

// A start that ended with the browser's exit says what was likely missing.
rt::Task<cdp::Result<cdp::BrowserHandle>> with_start_hints(rt::Task<cdp::Result<cdp::BrowserHandle>> start,
                                                           std::string hints) {
    auto started = co_await std::move(start);
    if (!started && started.error().kind == cdp::Error::Kind::Exited) started.error().message += hints;
    co_return started;
}

// What reaches the command line as text: a NUL would cut it short there (a path would name
// another file), and the browser sends an empty user agent for one outside ASCII and its own
// for one with a line break. The keywords are checked as they are converted; an INI file's
// values are checked here.
std::optional<QuorvaleError> command_line_text_error(const LaunchOptions& o) {
    auto nul = [](std::string_view label) {
        return QuorvaleError::BrowserLaunch(settings::localized_fill(settings::template_text::launch_option_holds_nul, {label}));
    };
    auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    auto path_has_nul = [&](const std::optional<std::filesystem::path>& p) { return p && has_nul(p->native()); };
    if (path_has_nul(o.browser_path)) return nul("browser_path");
    if (path_has_nul(o.user_data_path)) return nul("user_data_path");
    if (path_has_nul(o.download_path)) return nul("download_path");
    if (path_has_nul(o.tmp_path)) return nul("tmp_path");
    if (path_has_nul(o.cache_path)) return nul("cache_path");
    for (const auto& e : o.extensions) {
        if (has_nul(e.native())) return nul("extensions");
        if (e.native().find(',') != std::string::npos) {
            return QuorvaleError::BrowserLaunch(
                settings::localized_fill(settings::template_text::extension_path_with_comma, {e}));
        }
    }
    for (const auto& a : o.arguments)
        if (has_nul(a)) return nul("arguments");
    if (o.proxy && has_nul(*o.proxy)) return nul("proxy");
    if (o.user_agent) {
        if (has_nul(*o.user_agent)) return nul("user_agent");
        for (unsigned char c : *o.user_agent) {
            if (c >= 0x80 || c == '\n' || c == '\r') {
                return QuorvaleError::BrowserLaunch(settings::localized_fill(
                    settings::template_text::user_agent_not_plain_ascii, {platform::text::utf8_lossy(*o.user_agent)}));
            }
        }
    }
    return std::nullopt;
}

// The value of an argument that names `name` (with or without its leading "--"), or none.
std::optional<std::string_view> switch_value(std::string_view argument, std::string_view name) {
    if (argument.starts_with("--")) argument.remove_prefix(2);
    if (!argument.starts_with(name)) return std::nullopt;
    argument.remove_prefix(name.size());
    if (argument.empty()) return argument;
    if (argument.front() != '=') return std::nullopt;
    return argument.substr(1);
}

// Absolute, without "." or ".." steps or a trailing separator: two spellings of one path meet.
std::filesystem::path normal_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto normal = std::filesystem::absolute(path, ec).lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

QuorvaleError launch_refusal(settings::TextPair text, std::initializer_list<settings::TemplateArg> args) {
    return QuorvaleError::BrowserLaunch(settings::localized_fill(text, args));
}

// A --user-data-dir among the arguments is the profile directory, as user_data_path would be:
// the browser takes the last one given, and the preferences, flags, new_env and the in-use
// check must go to that one, not to a temporary profile it never opens.
Result<void> adopt_profile_argument(LaunchOptions& o) {
    namespace tt = settings::template_text;
    const std::string* first = nullptr;
    for (const auto& argument : o.arguments) {
        auto value = switch_value(argument, "user-data-dir");
        if (!value) continue;
        if (value->empty() || platform::text::is_blank(*value))
            return fail(launch_refusal(tt::profile_argument_names_none, {argument}));
        if (first && normal_path(*value) != normal_path(*switch_value(*first, "user-data-dir")))
            return fail(launch_refusal(tt::profile_arguments_disagree, {*first, argument}));
        if (!first) first = &argument;
    }
    if (!first) return {};
    std::filesystem::path given(*switch_value(*first, "user-data-dir"));
    if (o.auto_port_enabled) return fail(launch_refusal(tt::profile_argument_with_auto_port, {*first}));
    if (o.user_data_path && normal_path(given) != normal_path(*o.user_data_path))
        return fail(launch_refusal(tt::profile_argument_not_user_data_path, {*first, *o.user_data_path}));
    o.user_data_path = std::move(given);
    std::erase_if(o.arguments, [](const std::string& a) { return switch_value(a, "user-data-dir").has_value(); });
    return {};
}

// The browser's --incognito opens only its own first window off the record; the pages opened
// over DevTools need the option.
void adopt_incognito_argument(LaunchOptions& o) {
    for (const auto& argument : o.arguments)
        if (argument == "--incognito" || argument == "incognito") o.incognito = true;
}

// The port of a ws://host:port/... URL.
std::optional<std::uint16_t> ws_url_port(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    auto host = url.substr(scheme + 3);
    host = host.substr(0, host.find('/'));
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = launch::detail::parse_unsigned<std::uint16_t>(host.substr(colon + 1));
    if (!port) return std::nullopt;
    return *port;
}

// A --remote-debugging-port among the arguments wins over the launch's own (the browser takes
// the last): it must not contradict the port that was asked for or chosen.
Result<void> check_port_argument(const LaunchOptions& o) {
    if (!o.local_port) return {};
    for (const auto& argument : o.arguments) {
        auto value = switch_value(argument, "remote-debugging-port");
        if (!value) continue;
        auto port = launch::detail::parse_unsigned<std::uint16_t>(*value);
        if (!port || *port != *o.local_port)
            return fail(launch_refusal(settings::template_text::port_argument_not_launch_port,
                                       {argument, std::uint64_t{*o.local_port}}));
    }
    return {};
}

// The cells the pages read: load mode, time-outs, retries, what a download does on a clash.
void apply_page_settings(BrowserState& state, const LaunchOptions& o) {
    state.download_file_exists.set(o.download_file_exists);
    state.load_mode.set(o.load_mode);
    state.timeouts.set(TimeoutConfig{o.page_load_timeout_millis, o.script_timeout_millis, o.base_timeout_millis});
    state.retry_times.set(static_cast<std::uint64_t>(o.retry_times));
    state.retry_interval_millis.set(o.retry_interval_millis);
}

void make_absolute(std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return;
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) path = std::move(absolute);
}

void make_absolute(std::optional<std::filesystem::path>& path) {
    if (path) make_absolute(*path);
}

void absolutize_paths(LaunchOptions& o) {
    make_absolute(o.tmp_path);
    make_absolute(o.user_data_path);
    make_absolute(o.download_path);
    make_absolute(o.cache_path);
    for (auto& extension : o.extensions) make_absolute(extension);
}

// The temporary directories an attempt made, removed when it fails: a retry loop must not fill
// the temporary directory.
struct MadeDirs {
    std::vector<std::filesystem::path> dirs;
    bool kept = false;
    ~MadeDirs() {
        if (kept) return;
        std::error_code ec;
        for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
};

// The outermost directory that making `dir` would create, if any: a launch that fails before
// the browser starts takes away what it made for a profile or a cache the caller named.
std::optional<std::filesystem::path> first_missing_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::path missing;
    std::filesystem::path p = std::filesystem::absolute(dir, ec);
    if (ec) return std::nullopt;
    for (; !p.empty(); p = p.parent_path()) {
        // A missing path sets ec as well as not_found.
        if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found) break;
        missing = p;
        if (p == p.parent_path()) break;
    }
    if (missing.empty()) return std::nullopt;
    return missing;
}

}  // namespace

BrowserState::~BrowserState() {
    // A completed download still on its way out of the temporary directory gets there first.
    if (downloads && download_moves)
        (void)download_moves->finish(
            *downloads, tracker::deadline_after_ms(settings::timeout_duration_millis(settings::cdp_timeout_duration())));
    // The temporary directories go with the browser: a launched one's once its process has
    // been reaped (the launcher removes them then), an attached one's now.
    if (!(cdp_browser && cdp_browser->handle.process()) && temp_download_dir) {
        std::error_code ec;
        std::filesystem::remove_all(*temp_download_dir, ec);
    }
    download_task.abort();
    // The event loop is ended by closing its connection rather than by cancellation: with
    // Boost 1.81, cancelling the co_spawn inside a pending pump() can run the cancellation
    // handler after the spawned loop has completed and freed it (seen as a crash).
    if (cdp_browser) cdp_browser->handle.connection().close();
    tab_created_task.abort();
    tab_destroyed_task.abort();
    // Runtime first, then the handle: releasing the handle ends a launched process.
    runtime.reset();
    cdp_browser.reset();
}

Result<Browser> Browser::connect(std::string_view address, std::optional<std::filesystem::path> tmp_path) {
    auto runtime = create_runtime();
    if (!runtime) return fail(std::move(runtime.error()));
    make_absolute(tmp_path);
    auto download_dir = launch::make_temp_download_dir(tmp_path);
    if (!download_dir) return fail(std::move(download_dir.error()));
    MadeDirs made{{*download_dir}};
    auto if_killed = cdp::RemoveIfWeDie::start({*download_dir});
    std::string normalized = launch::normalize_debugger_address(address).address;

    auto handle = open_handle(**runtime, cdp::BrowserHandle::connect(*runtime, std::string(address)),
                              "Browser::connect()", "connect browser");
    if (!handle) return fail(std::move(handle.error()));

    Started started;
    if (auto ok = start_tasks_and_trackers(*runtime, *handle, started, true); !ok) return fail(std::move(ok.error()));
    // Answered after the seeding below: the two need not wait for each other.
    auto behavior = launch::start_download_behavior(*runtime, *handle, *download_dir);

    // An attach keeps the fixed cell values: Normal, 30000/30000/10000 ms, 3 retries, 2000 ms.
    auto state = build_state(std::move(*runtime), std::move(*handle), std::move(normalized), std::move(started),
                             std::move(*download_dir));
    state->retry_times.set(3);
    state->retry_interval_millis.set(2000);
    state->temp_dirs_if_killed = std::move(if_killed);
    made.kept = true;  // the state has them now, and removes them when it goes
    Browser browser(std::move(state));
    auto seeded = browser.seed_newest_tab_id_from_tab_infos();
    if (auto ok = behavior.finish(); !ok) return fail(std::move(ok.error()));
    if (!seeded) return fail(std::move(seeded.error()));
    return browser;
}

Result<Browser> Browser::launch(LaunchOptions o) {
    // The proxy goes onto the command line, readable by every local user, and the browser
    // cannot use credentials given there anyway.
    if (o.proxy && o.proxy->find('@') != std::string::npos) {
        return fail(QuorvaleError::BrowserLaunch(
            settings::localized_fill(settings::template_text::proxy_with_credentials, {launch::redact_proxy(*o.proxy)})));
    }
    if (auto refused = command_line_text_error(o)) return fail(std::move(*refused));
    auto runtime = create_runtime();
    if (!runtime) return fail(std::move(runtime.error()));

    if (const char* env = std::getenv(launch::kBrowserPathEnv); env != nullptr && *env != '\0') {
        o.browser_path = std::filesystem::path(env);
    }
    if (auto ok = adopt_profile_argument(o); !ok) return fail(std::move(ok.error()));
    adopt_incognito_argument(o);
    // Relative paths are the working directory's at launch: a later chdir must not move the
    // downloads, nor make close() miss the temporary directories.
    absolutize_paths(o);
    if (o.auto_port_enabled && !o.local_port) {
        auto port = launch::find_free_port(o.auto_port_scope);
        if (!port) return fail(std::move(port.error()));
        o.local_port = *port;
    }
    if (auto ok = check_port_argument(o); !ok) return fail(std::move(ok.error()));

    // Launch or attach. An attached browser keeps its command line and profile, but the
    // module's own settings are the caller's as after a launch: a page_load_timeout_secs or a
    // download_path given must not be dropped because a browser was already listening.
    auto attach = [&](const std::string& address) -> Result<Browser> {
        auto browser = Browser::connect(address, o.tmp_path);
        if (!browser) return browser;
        apply_page_settings(*browser->state(), o);
        if (o.download_path) {
            if (auto ok = browser->set_download_path(*o.download_path); !ok) return fail(std::move(ok.error()));
        }
        return browser;
    };
    if (o.ws_address) return attach(*o.ws_address);
    if (!o.debugger_address) {
        if (o.existing_only) return attach("http://127.0.0.1:" + std::to_string(o.local_port.value_or(9222)));
    } else {
        if (o.existing_only) return attach("http://" + *o.debugger_address);
        if (!is_loopback_port_address(*o.debugger_address) ||
            launch::local_debugger_address_is_open(*o.debugger_address)) {
            return attach("http://" + *o.debugger_address);
        }
    }

    // Profile and download directory.
    auto user_data = launch::resolve_launch_user_data_dir(o);
    if (!user_data) return fail(std::move(user_data.error()));
    MadeDirs made;
    if (user_data->temporary) made.dirs.push_back(user_data->path);
    if (o.new_env) {
        // Never the profile of a browser that runs: it would lose its files under it.
        if (auto in_use = cdp::profile_in_use(user_data->path))
            return fail(launch::browser_launch_error("launch browser", *in_use));
        if (auto ok = launch::reset_browser_user_data_dir(user_data->path); !ok) return fail(std::move(ok.error()));
    }
    MadeDirs made_given;
    if (!user_data->temporary) {
        if (auto missing = first_missing_directory(user_data->path)) made_given.dirs.push_back(*missing);
        if (auto ok = launch::ensure_user_data_dir(user_data->path); !ok) return fail(std::move(ok.error()));
    }
    if (o.cache_path) {
        if (auto missing = first_missing_directory(*o.cache_path)) made_given.dirs.push_back(*missing);
        if (auto ok = launch::ensure_cache_dir(*o.cache_path); !ok) return fail(std::move(ok.error()));
    }
    auto download_dir = launch::make_temp_download_dir(o.tmp_path);
    if (!download_dir) return fail(std::move(download_dir.error()));
    made.dirs.push_back(*download_dir);
    if (!o.prefs.empty() || !o.prefs_to_remove.empty()) {
        if (auto ok = launch::write_chrome_prefs(user_data->path, o.arguments, o.prefs, o.prefs_to_remove); !ok)
            return fail(std::move(ok.error()));
    }
    if (!o.flags.empty() || o.clear_file_flags) {
        if (auto ok = launch::write_chrome_flags(user_data->path, o.flags, o.clear_file_flags); !ok)
            return fail(std::move(ok.error()));
    }

    auto config = launch::build_browser_config(o, user_data->path);
    if (!config) return fail(std::move(config.error()));
    const bool port_chosen =
        o.auto_port_enabled && config->port && std::none_of(o.arguments.begin(), o.arguments.end(), [](const auto& a) {
            return switch_value(a, "remote-debugging-port").has_value();
        });
    if (port_chosen)
        config->another_port = [scope = o.auto_port_scope]() -> std::optional<std::uint16_t> {
            auto port = launch::find_free_port(scope);
            return port ? std::optional<std::uint16_t>(*port) : std::nullopt;
        };
    // From here the browser may write into them: they are the caller's, whatever follows.
    made_given.kept = true;
    // However the process ends, its temporary directories go once it has been reaped.
    config->remove_after_exit = made.dirs;
    std::string address = launch::resolved_launch_options_address(o);

    cdp::ConnectOptions connect_options;
    connect_options.request_timeout = config->request_timeout;
    std::string hints = start_hints(*config);
    auto handle = open_handle(**runtime,
                              with_start_hints(cdp::BrowserHandle::launch(*runtime, std::move(*config), connect_options),
                                               std::move(hints)),
                              "Browser::launch()", "launch browser");
    if (!handle) return fail(std::move(handle.error()));
    // Started on another port than the one chosen first, which was taken meanwhile.
    if (port_chosen)
        if (auto port = ws_url_port(handle->connection().ws_url()); port && *port != o.local_port)
            address = "127.0.0.1:" + std::to_string(*port);

    Started started;
    if (auto ok = start_tasks_and_trackers(*runtime, *handle, started, false); !ok) return fail(std::move(ok.error()));
    // Answered after the seeding below: the two need not wait for each other.
    auto behavior = launch::start_download_behavior(*runtime, *handle, *download_dir);
    std::optional<std::uint32_t> pid = handle->pid();

    auto state = build_state(std::move(*runtime), std::move(*handle), std::move(address), std::move(started),
                             std::move(*download_dir));
    apply_page_settings(*state, o);
    if (user_data->temporary) state->temp_user_data_dir = user_data->path;
    state->browser_pid = pid;
    state->launched = true;
    state->headless = o.headless;
    made.kept = true;

    Browser browser(std::move(state));
    auto seeded = browser.seed_newest_tab_id_from_tab_infos();
    if (auto ok = behavior.finish(); !ok) return fail(std::move(ok.error()));
    if (!seeded) return fail(std::move(seeded.error()));
    if (o.incognito) {
        if (auto ok = launch::open_incognito_context(*browser.state(), browser.state()->download_dir); !ok)
            return fail(std::move(ok.error()));
    }
    if (o.download_path) {
        if (auto ok = browser.set_download_path(*o.download_path); !ok) return fail(std::move(ok.error()));
    }
    return browser;
}

}  // namespace quorvale
