#pragma once
// Browsers still open when the interpreter exits: every launched or attached browser is noted,
// and an exit hook closes those that are still alive then.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvale {
class Browser;
}

namespace quorvale::binding {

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
