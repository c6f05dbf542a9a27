// Writes the module's type stub (the package's __init__.pyi) at build time: it imports the
// module it is linked with and declares every member of __all__ from the declarations its method
// tables recorded, so that the stub follows the tables by itself.
//
//     write_stub OUT.pyi
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/error.hpp"
#include "binding/table.hpp"

extern "C" PyObject* PyInit_quorvale_rs(void);

// The interpreter does not free all it allocates: what it leaves as this program ends is no
// finding of a sanitized build.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace qb = quorvale::binding;

namespace {

constexpr std::size_t kWidth = 120;

constexpr const char* kHeader =
    R"(# The types of the extension module quorvale_rs; help() on the module gives the documentation.
# Written by the build from the module's method tables (bindings/python/src/binding/): change a
# row there, not this file. Lists of texts are list[str] | tuple[str, ...]: a plain str, which
# Sequence[str] would take, is refused at run time.
from typing import Any, Protocol, final, type_check_only

)";

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::string text_of(PyObject* o) {
    const char* s = o ? PyUnicode_AsUTF8(o) : nullptr;
    if (s == nullptr) fail("a name of the module is no text");
    return s;
}

std::string label(const qb::Declaration& d) {
    return d.owner ? qb::class_name(d.owner) + "." + d.name : d.name;
}

// One member as a formatter of stubs lays it out: on one line when it fits, else its parameters
// on a line of their own, else one per line.
std::string def_lines(const qb::Declaration& d, const std::string& indent) {
    if (d.result.empty()) fail(label(d) + ": the row's result has no type the stub can name (say it with .returns())");
    std::vector<std::string> params = d.parameters;
    if (d.kind == qb::Declaration::method || d.kind == qb::Declaration::property) params.insert(params.begin(), "self");
    std::string out;
    if (d.kind == qb::Declaration::static_method) out += indent + "@staticmethod\n";
    if (d.kind == qb::Declaration::property) out += indent + "@property\n";
    const std::string head = indent + "def " + d.name + "(";
    const std::string tail = ") -> " + d.result + ": ...\n";
    const std::string inner = indent + "    ";
    const std::string joined = join(params, ", ");
    if (head.size() + joined.size() + tail.size() - 1 <= kWidth) return out + head + joined + tail;
    if (inner.size() + joined.size() <= kWidth) return out + head + "\n" + inner + joined + "\n" + indent + tail;
    out += head + "\n";
    for (const auto& p : params) out += inner + p + ",\n";
    return out + indent + tail;
}

std::string class_lines(PyTypeObject* type, const std::vector<qb::Declaration>& members) {
    const std::string name = qb::class_name(type);
    std::string out = "\n";
    if (!(type->tp_flags & Py_TPFLAGS_BASETYPE)) out += "@final\n";
    out += "class " + name + ":\n";
    if (!(type->tp_flags & Py_TPFLAGS_DISALLOW_INSTANTIATION) && type->tp_new != nullptr) {
        // The constructor is no row: its signature is the class docstring's.
        PyObject* sig = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__text_signature__");
        const bool bare = sig != nullptr && PyUnicode_Check(sig) && text_of(sig) == "()";
        Py_XDECREF(sig);
        if (!bare) fail(name + ": a constructor with parameters has no declaration to write");
        out += "    def __init__(self) -> None: ...\n";
    }
    // Properties first, then the methods, each in the order of their table.
    std::size_t written = 0;
    for (bool properties : {true, false}) {
        for (const auto& d : members) {
            if ((d.kind == qb::Declaration::property) != properties) continue;
            out += def_lines(d, "    ");
            ++written;
        }
    }
    if (written == 0) out += "    ...\n";
    return out;
}

std::string stub_of(PyObject* module) {
    std::map<PyTypeObject*, std::vector<qb::Declaration>> members;
    std::map<std::string, qb::Declaration> functions;
    for (qb::Declare declare : qb::declaration_registry()) {
        qb::Declaration d = declare();
        if (d.owner != nullptr) members[d.owner].push_back(std::move(d));
        else functions.emplace(d.name, std::move(d));
    }
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr || !PyList_Check(all)) fail("the module has no __all__ list");
    std::vector<std::string> names;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all); ++i) names.push_back(text_of(PyList_GET_ITEM(all, i)));
    Py_DECREF(all);

    std::string out = kHeader;
    out += "__all__ = [\n";
    for (const auto& n : names) out += "    \"" + n + "\",\n";
    out += "]\n\n";
    out += qb::error_types_stub();
    out += "\n";
    for (const auto& n : names) {
        PyObject* value = PyObject_GetAttrString(module, n.c_str());
        if (value == nullptr) fail("the module has no " + n);
        if (PyUnicode_Check(value)) {
            out += n + ": str\n";
        } else if (PyType_Check(value)) {
            auto* type = reinterpret_cast<PyTypeObject*>(value);
            out += class_lines(type, members[type]);
            members.erase(type);
        } else if (auto f = functions.find(n); f != functions.end() && PyCallable_Check(value)) {
            out += def_lines(f->second, "");
            functions.erase(f);
        } else {
            fail(n + ": no declaration of its kind");
        }
        Py_DECREF(value);
    }
    // A row whose owner or function the module does not export would be missing from the stub.
    for (const auto& [type, ds] : members) fail(label(ds.front()) + ": its class is not in __all__");
    for (const auto& [name, d] : functions) fail(name + ": not in __all__");
    return out;
}

int write(const char* path) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    if (PyImport_AppendInittab("quorvale_rs", &PyInit_quorvale_rs) < 0) return 1;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "write_stub: the interpreter did not start: %s\n", status.err_msg ? status.err_msg : "");
        return 1;
    }
    int rc = 1;
    PyObject* module = PyImport_ImportModule("quorvale_rs");
    if (module == nullptr) {
        PyErr_Print();
    } else {
        try {
            const std::string stub = stub_of(module);
            const std::string temporary = std::string(path) + ".part";
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file << stub;
            file.close();
            if (!file || std::rename(temporary.c_str(), path) != 0) fail(std::string("cannot write ") + path);
            rc = 0;
        } catch (const std::exception& e) {
            if (PyErr_Occurred()) PyErr_Print();
            std::fprintf(stderr, "write_stub: %s\n", e.what());
        }
        Py_DECREF(module);
    }
    if (Py_FinalizeEx() < 0) rc = 1;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_stub OUT.pyi\n");
        return 2;
    }
    return write(argv[1]);
}
