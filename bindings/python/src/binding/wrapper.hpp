#pragma once
// Wrapper instances: one core value held by value. A method uses it in place: the call that
// runs it holds a reference to the instance, so it outlives the method.
// Classes are heap types that cannot be subclassed, have no instance dict or weak references,
// and (all but Session) cannot be instantiated from Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/module.hpp"
#include "platform/runtime/interrupt.hpp"

namespace quorvale {
class Browser;
class Page;
class Element;
class Frame;
class ShadowRoot;
class Interceptor;
class InterceptedRequest;
class Listener;
}  // namespace quorvale

namespace quorvale::binding {

// ---- the interpreter lock ---------------------------------------------------------------------

// True while the interpreter is being finalised.
bool interpreter_finalizing();
// True once the interpreter is being finalised by another thread: taking the lock back would
// end this thread from inside C++ (or hang it, on newer interpreters).
bool lock_gone_for_this_thread();
// Parks a thread that may not take the lock back again until the process exits.
[[noreturn]] void park_until_exit();

// Runs `f` with the interpreter lock released and takes it back before returning (also when
// `f` throws). The lock is taken back in the normal flow, not in a destructor, so that an
// interpreter that ends the thread there can unwind it.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    PyThreadState* state = PyEval_SaveThread();
    auto take_back = [state] {
        if (lock_gone_for_this_thread()) park_until_exit();
        PyEval_RestoreThread(state);
    };
    if constexpr (std::is_void_v<R>) {
        try {
            std::forward<F>(f)();
        } catch (...) {
            take_back();
            throw;
        }
        take_back();
    } else {
        std::optional<R> result;
        try {
            result.emplace(std::forward<F>(f)());
        } catch (...) {
            take_back();
            throw;
        }
        take_back();
        return std::move(*result);
    }
}

// While it lives, on the thread that takes the interpreter's signals, the core's waits wake at
// least every runtime::kInterruptPoll to run the signal handlers (as time.sleep does); one that
// raises ends the core call as a time-out would. Made and checked with the lock held, around a
// without_gil call; elsewhere it does nothing, so other threads pay nothing for it.
class SignalWatch {
public:
    SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    // A handler raised: its exception is set, and the call's result is to be dropped.
    bool raised() const { return scope_ && scope_->tripped(); }

private:
    std::optional<platform::runtime::InterruptScope> scope_;
};

// Whether dropping this value may join a runtime's threads or end a browser process: then the
// interpreter lock is released around it. Everything else is dropped with the lock held.
template <class T>
bool drop_may_block(const T&) {
    return false;
}
bool drop_may_block(const Browser& browser);
bool drop_may_block(const Page& page);
bool drop_may_block(const Element& element);
bool drop_may_block(const Frame& frame);
bool drop_may_block(const ShadowRoot& root);
bool drop_may_block(const Interceptor& interceptor);

// An object of a browser that another process launched or attached (a forked child inherits
// them) answers nothing: its methods raise at once, naming that process. True once the
// exception is set.
template <class T>
bool refuse_inherited(const T&, const std::string&) {
    return false;
}
bool refuse_inherited(const Browser& browser, const std::string& label);
bool refuse_inherited(const Page& page, const std::string& label);
bool refuse_inherited(const Element& element, const std::string& label);
bool refuse_inherited(const Frame& frame, const std::string& label);
bool refuse_inherited(const ShadowRoot& root, const std::string& label);
bool refuse_inherited(const Listener& listener, const std::string& label);
bool refuse_inherited(const Interceptor& interceptor, const std::string& label);
bool refuse_inherited(const InterceptedRequest& request, const std::string& label);

template <class T>
struct Wrapper {
    PyObject_HEAD
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// The class object of T's wrapper, set when the class is registered.
template <class T>
PyTypeObject*& class_of() {
    static PyTypeObject* type = nullptr;
    return type;
}

template <class T>
void wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    T& value = reinterpret_cast<Wrapper<T>*>(self)->value();
    // While the interpreter is finalised no other thread can run, so there is nothing to let go.
    if (drop_may_block(value) && !interpreter_finalizing()) {
        without_gil([&] { value.~T(); });
    } else {
        value.~T();
    }
    type->tp_free(self);
    Py_DECREF(type);
}

// A new instance holding `value`; null with MemoryError if the allocation fails.
template <class T>
PyObject* wrap(T value) {
    PyTypeObject* type = class_of<T>();
    if (type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the class of a returned value is not registered");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* w = reinterpret_cast<Wrapper<T>*>(obj);
    new (w->storage) T(std::move(value));
    return obj;
}

// The core value of an instance of T's class (check_self first).
template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<Wrapper<T>*>(self)->value();
}

// Checks that self is an instance of T's class (only unbound calls can get this wrong).
template <class T>
bool check_self(PyObject* self) {
    if (self != nullptr && PyObject_TypeCheck(self, class_of<T>())) return true;
    PyErr_SetString(PyExc_TypeError, "descriptor requires an instance of the class");
    return false;
}

// Creates the class "quorvale_rs.{name}" and adds it to the module. `instantiable` only for Session.
template <class T>
int register_class(PyObject* module, const char* name, PyMethodDef* methods, PyGetSetDef* getters,
                   const char* doc = "", newfunc tp_new = nullptr) {
    static std::string qualified = std::string("quorvale_rs.") + name;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&wrapper_dealloc<T>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getters},
        {Py_tp_doc, const_cast<char*>(doc)},
        {tp_new ? Py_tp_new : 0, reinterpret_cast<void*>(tp_new)},
        {0, nullptr},
    };
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (tp_new == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec = {qualified.c_str(), static_cast<int>(sizeof(Wrapper<T>)), 0, flags, slots};
    PyObject* type = PyType_FromModuleAndSpec(module, &spec, nullptr);
    if (type == nullptr) return -1;
    Py_INCREF(type);
    class_of<T>() = reinterpret_cast<PyTypeObject*>(type);
    return add_to_module(module, name, type);
}

// The exception for a broken internal invariant: derives from BaseException, not Exception.
// Null, with the reason set as the current exception, when the type cannot be made.
PyObject* panic_exception_type();

// Sets the panic exception with `message`; if even its type cannot be made, that failure
// (MemoryError) is what stays set. Returns null.
PyObject* raise_panic(const char* message);

// Runs a method body; a C++ exception escaping it becomes MemoryError or the panic exception.
// The unwinding of a thread that the interpreter ends while it takes the lock back is let through.
template <class F>
PyObject* guarded(F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_panic(e.what());
    } catch (...) {
        return raise_panic("unknown panic");
    }
}

}  // namespace quorvale::binding
