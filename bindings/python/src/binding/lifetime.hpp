#pragma once
// Browsers still open when the interpreter exits: every launched or attached browser is noted,
// and an exit hook closes those that are still alive then.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "platform/runtime/interrupt.hpp"

namespace quorvale {
class Browser;
}

namespace quorvale::binding {

// A launch or attach under way, while it lives (made and dropped without the interpreter lock,
// around the core call and the noting of its browser). The exit hook waits for it before it
// closes what is open, and its waits give up once the hook has begun (as on Ctrl-C): one still
// starting when the interpreter exits is ended, not left to outlive it.
class Opening {
public:
    Opening();
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;
    // Begun after the exit hook: the hook no longer waits, so nothing may be started.
    bool late() const { return late_; }

private:
    platform::runtime::InterruptScope scope_;
    bool late_ = false;
};

// Notes a browser that Browser.launch or Browser.connect made.
void track_browser(const Browser& browser);
// Notes a close that succeeded: the exit hook leaves that browser alone.
void note_closed(const Browser& browser);
// Notes the thread that runs the interpreter's signal handlers (SignalWatch). -1 with an
// exception set.
int note_signal_thread();
// Registers the exit hook with the interpreter's atexit module. -1 with an exception set.
int register_exit_hook(PyObject* module);

}  // namespace quorvale::binding
