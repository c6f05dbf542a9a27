// What outlives a call: the interpreter lock around calls and drops, the signals that may end a
// call, and the browsers closed at exit.
#include "binding/lifetime.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "binding/error.hpp"
#include "binding/wrapper.hpp"
#include "browser/browser.hpp"
#include "browser/runner.hpp"
#include "element/element.hpp"
#include "intercept/intercept.hpp"
#include "listener/listener.hpp"
#include "page/frame.hpp"
#include "page/page.hpp"
#include "shadow_root/shadow_root.hpp"
#include "target/runner.hpp"

namespace quorvale::binding {

namespace {

// The thread that runs the exit hook is the one that goes on to finalise the interpreter.
std::atomic<bool> exit_started{false};
std::atomic<std::thread::id> finalizing_thread{};

struct Tracked {
    std::weak_ptr<BrowserState> state;
    pid_t pid;  // a forked child inherits the list but not the browsers' threads
    bool closed = false;
};

std::mutex tracked_mutex;
std::vector<Tracked>& tracked() {
    static auto* list = new std::vector<Tracked>();  // never destroyed: the hook may run late
    return *list;
}

// Launches and attaches under way; the exit hook waits for them.
std::mutex openings_mutex;
std::condition_variable openings_done;
int openings = 0;
// Long enough for one that gives up to end the process it started (a grace period of 2 s).
constexpr std::chrono::seconds kOpeningsWait{10};

bool exiting(void*) { return exit_started.load(); }

template <class P>
bool sole(const std::shared_ptr<P>& p) {
    return p && p.use_count() == 1;
}

// Closes every browser still alive and not closed by its owner, without the interpreter lock:
// a close ends a process and waits for it, and other threads may be inside calls on it.
PyObject* close_browsers_at_exit(PyObject*, PyObject*) {
    finalizing_thread.store(std::this_thread::get_id());
    {
        // Under the lock the openings count with: one that begins later sees it and refuses.
        std::lock_guard lock(openings_mutex);
        exit_started.store(true);
    }
    // A launch or attach still under way on another thread gives up at its next wait and ends
    // what it started, or finishes and is noted below: waited for, it is not left behind.
    without_gil([] {
        std::unique_lock lock(openings_mutex);
        openings_done.wait_for(lock, kOpeningsWait, [] { return openings == 0; });
    });
    std::vector<std::shared_ptr<BrowserState>> open;
    {
        std::lock_guard lock(tracked_mutex);
        for (auto& t : tracked()) {
            if (t.closed || t.pid != ::getpid()) continue;
            if (auto state = t.state.lock()) open.push_back(std::move(state));
            t.closed = true;
        }
    }
    if (!open.empty()) {
        without_gil([&] {
            for (auto& state : open) (void)Browser::from_state(state).close();
            open.clear();  // a last share goes here, not with the lock held
        });
    }
    Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_close_browsers_at_exit", &close_browsers_at_exit, METH_NOARGS, nullptr};

// The thread that runs the interpreter's signal handlers: the main thread of the main
// interpreter (in a forked child, the thread that forked).
std::atomic<unsigned long> signal_thread{0};

// Runs the handlers of the signals that came meanwhile, with the lock taken back for that long.
bool run_signal_handlers(void* thread_state) {
    if (interpreter_finalizing()) return false;
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state));
    const bool raised = PyErr_CheckSignals() != 0;
    (void)PyEval_SaveThread();
    return raised;
}

// Around a fork the module's locks are held, so that the child's copies are not left locked by
// a thread it does not have; the child has no launch of its own under way yet.
void before_fork() {
    openings_mutex.lock();
    tracked_mutex.lock();
}
void after_fork_in_parent() {
    tracked_mutex.unlock();
    openings_mutex.unlock();
}
void after_fork_in_child() {
    signal_thread.store(PyThread_get_thread_ident());
    openings = 0;
    after_fork_in_parent();
}

}  // namespace

int note_signal_thread() {
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    const unsigned long value = ident ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    if (PyErr_Occurred()) return -1;
    signal_thread.store(value);
    static const int registered = ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    if (registered == 0) return 0;
    PyErr_SetString(PyExc_OSError, "pthread_atfork failed");
    return -1;
}

Opening::Opening() : scope_(&exiting, nullptr) {
    std::lock_guard lock(openings_mutex);
    late_ = exit_started.load();
    if (!late_) ++openings;
}

Opening::~Opening() {
    if (late_) return;
    {
        std::lock_guard lock(openings_mutex);
        --openings;
    }
    openings_done.notify_all();
}

SignalWatch::SignalWatch() {
    if (PyThread_get_thread_ident() != signal_thread.load() || PyInterpreterState_Get() != PyInterpreterState_Main())
        return;
    scope_.emplace(&run_signal_handlers, PyThreadState_Get());
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

bool lock_gone_for_this_thread() {
    if (!interpreter_finalizing()) return false;
    // Without the hook having run, the finalising thread is unknown: let the interpreter decide.
    return exit_started.load() && finalizing_thread.load() != std::this_thread::get_id();
}

void park_until_exit() {
    for (;;) ::pause();
}

namespace {

bool refuse_page_call(const std::shared_ptr<platform::runtime::Runtime>& runtime, const std::string& label) {
    auto why = runtime ? runtime->foreign_use() : std::nullopt;
    if (!why) return false;
    raise(page::page_operation_error(label, *why));
    return true;
}

}  // namespace

bool refuse_inherited(const Browser& browser, const std::string& label) {
    auto why = browser.state()->runtime->foreign_use();
    if (!why) return false;
    raise(launch::browser_command_error(label, *why));
    return true;
}
bool refuse_inherited(const Page& page, const std::string& label) { return refuse_page_call(page.runtime(), label); }
bool refuse_inherited(const Element& element, const std::string& label) {
    return refuse_page_call(element.runtime, label);
}
bool refuse_inherited(const Frame& frame, const std::string& label) { return refuse_inherited(frame.page(), label); }
bool refuse_inherited(const ShadowRoot& root, const std::string& label) { return refuse_page_call(root.runtime, label); }
bool refuse_inherited(const Listener& listener, const std::string& label) {
    return refuse_page_call(listener.runtime(), label);
}
bool refuse_inherited(const Interceptor& interceptor, const std::string& label) {
    return refuse_page_call(interceptor.runtime(), label);
}
bool refuse_inherited(const InterceptedRequest& request, const std::string& label) {
    return refuse_page_call(request.runtime(), label);
}

bool drop_may_block(const Browser& browser) { return sole(browser.state()); }
bool drop_may_block(const Page& page) { return sole(page.browser()) || sole(page.runtime()); }
bool drop_may_block(const Element& element) { return sole(element.browser) || sole(element.runtime); }
bool drop_may_block(const Frame& frame) { return drop_may_block(frame.page()); }
bool drop_may_block(const ShadowRoot& root) { return sole(root.runtime); }
bool drop_may_block(const Interceptor& interceptor) { return sole(interceptor.runtime()); }

void track_browser(const Browser& browser) {
    std::lock_guard lock(tracked_mutex);
    auto& list = tracked();
    std::erase_if(list, [](const Tracked& t) { return t.state.expired(); });
    list.push_back(Tracked{browser.state(), ::getpid()});
}

void note_closed(const Browser& browser) {
    std::lock_guard lock(tracked_mutex);
    for (auto& t : tracked()) {
        if (t.state.lock() == browser.state()) t.closed = true;
    }
}

int register_exit_hook(PyObject* module) {
    PyObject* atexit = PyImport_ImportModule("atexit");
    if (atexit == nullptr) return -1;
    PyObject* hook = PyCFunction_NewEx(&exit_hook_def, nullptr, nullptr);
    PyObject* done = hook ? PyObject_CallMethod(atexit, "register", "(O)", hook) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(hook);
    Py_DECREF(atexit);
    return done == nullptr ? -1 : 0;
}

}  // namespace quorvale::binding
