// Argument conversions and the error mapping, run inside an embedded interpreter.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "binding/convert.hpp"
#include "binding/error.hpp"

// Declared by hand because SetUp needs its address before any import. CPython's convention is
// PyInit_ followed by the module name, with C linkage, so the name here and the string given to
// the inittab have to agree.
extern "C" PyObject* PyInit_quorvale_rs(void);

namespace qb = quorvale::binding;

namespace {

// gtest calls SetUp of a global environment before the first test and TearDown after the last, so
// the whole test program shares one interpreter. A Python exception left pending by one test would
// therefore still be set when the next one runs.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        // Has to precede Py_Initialize, which takes over the table of built-in modules. Afterwards
        // importing quorvale_rs finds the linked init function instead of searching sys.path for a
        // file.
        PyImport_AppendInittab("quorvale_rs", &PyInit_quorvale_rs);
        Py_Initialize();
    }
    void TearDown() override { Py_FinalizeEx(); }
};
// The initializer runs during static initialization, early enough for RUN_ALL_TESTS to see the
// environment. gtest owns the object from then on and deletes it, so nothing here may do so.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Returns a new reference that the caller must release, or null when the expression raises. In
// that case PyErr_Print also clears the exception.
PyObject* eval(const std::string& expr) {
    // Built on the first call, which must come from a running test because the interpreter does
    // not exist earlier. The dict is kept for the rest of the process, so every expression sees
    // the same Seq, S and types.
    static PyObject* globals = [] {
        PyObject* g = PyDict_New();
        // Gives the code run in this dict its built-in names. PyEval_GetBuiltins lends its
        // reference and the dict takes its own, so there is nothing to release.
        PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
        // Seq follows the Sequence protocol without being a list or tuple, and S is a subclass of
        // str. With them the table can show that converters accept more than the exact built-in
        // types.
        PyRun_String(
            "import collections.abc, types\n"
            "class Seq(collections.abc.Sequence):\n"
            "    def __init__(self, *items): self.items = list(items)\n"
            "    def __len__(self): return len(self.items)\n"
            "    def __getitem__(self, i): return self.items[i]\n"
            "class S(str): pass\n",
            Py_file_input, g, g);
        return g;
    }();
    PyObject* v = PyRun_String(expr.c_str(), Py_eval_input, globals, globals);
    if (v == nullptr) PyErr_Print();
    return v;
}

// "ok:<repr of the converted value>" or "<ExceptionType>: <message>".
std::string outcome(bool ok, const std::string& value) {
    // The value counts only on success. On failure the text comes from the pending Python
    // exception, so the converter must have set one.
    if (ok) return "ok:" + value;
    PyObject *type, *val, *tb;
    // Fetching clears the error indicator and hands over three references. That keeps one failing
    // row from disturbing the next, and is why all three are released below.
    PyErr_Fetch(&type, &val, &tb);
    // A fetched value may still be a bare string or tuple rather than an exception instance.
    // Normalizing first makes str(val) the final message.
    PyErr_NormalizeException(&type, &val, &tb);
    std::string name = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
    PyObject* s = val ? PyObject_Str(val) : nullptr;
    // The UTF-8 buffer belongs to s, so the message is copied before s is released.
    std::string msg = s ? PyUnicode_AsUTF8(s) : "";
    Py_XDECREF(s);
    Py_XDECREF(type);
    Py_XDECREF(val);
    Py_XDECREF(tb);
    return name + ": " + msg;
}

// Picks the converter by kind and leaves the reference to o with the caller. The fixed argument
// name is what the expected messages quote as argument 'x'.
std::string run(const std::string& kind, PyObject* o) {
    const char* n = "x";
    if (kind == "text") { auto v = qb::to_text(o, n); return outcome(bool(v), v ? *v : ""); }
    if (kind == "texts") {
        auto v = qb::to_text_list(o, n);
        std::string joined;
        // A bar follows each item, so ['a', 'b'] gives "a|b|" and an empty list gives nothing,
        // hence the bare "ok:" in its row.
        if (v) for (auto& s : *v) joined += s + "|";
        return outcome(bool(v), joined);
    }
    if (kind == "switch") { auto v = qb::to_switch(o, n); return outcome(bool(v), v ? (*v ? "true" : "false") : ""); }
    if (kind == "u64") { auto v = qb::to_u64(o, n); return outcome(bool(v), v ? std::to_string(*v) : ""); }
    if (kind == "u32") { auto v = qb::to_u32(o, n); return outcome(bool(v), v ? std::to_string(*v) : ""); }
    if (kind == "u16") { auto v = qb::to_u16(o, n); return outcome(bool(v), v ? std::to_string(*v) : ""); }
    if (kind == "pair") {
        auto v = qb::to_u16_pair(o, n);
        return outcome(bool(v), v ? std::to_string(v->first) + "," + std::to_string(v->second) : "");
    }
    // std::to_string writes six decimals, so the Python int 2 is expected as "2.000000".
    if (kind == "float") { auto v = qb::to_float(o, n); return outcome(bool(v), v ? std::to_string(*v) : ""); }
    if (kind == "i64") { auto v = qb::to_i64(o, n); return outcome(bool(v), v ? std::to_string(*v) : ""); }
    if (kind == "bytes") { auto v = qb::to_bytes(o, n); return outcome(bool(v), v ? *v : ""); }
    if (kind == "map") {
        auto v = qb::to_text_map(o, n);
        std::string joined;
        if (v) for (auto& [k, val] : *v) joined += k + "=" + val + "|";
        return outcome(bool(v), joined);
    }
    // Matches no expected text, so a misspelt kind fails its row instead of passing unnoticed.
    return "unknown kind";
}

struct Case {
    const char* kind;
    const char* expr;
    const char* expected;
};

TEST(Conversions, Table) {
    // Expected texts are exact and differ by width. For u16 the values -1, 65536 and 2**70 share
    // one out-of-range message, while u64 tells a negative -1 from a 2**64 that is too big.
    const Case cases[] = {
        {"text", "'héllo'", "ok:héllo"},
        {"text", "S('sub')", "ok:sub"},
        {"text", "b'x'", "TypeError: argument 'x': 'bytes' object cannot be converted to 'PyString'"},
        {"text", "1", "TypeError: argument 'x': 'int' object cannot be converted to 'PyString'"},
        {"texts", "'abc'", "TypeError: argument 'x': Can't extract `str` to `Vec`"},
        {"texts", "('a',)", "ok:a|"},
        {"texts", "['a', 'b']", "ok:a|b|"},
        {"texts", "Seq('c', 'd')", "ok:c|d|"},
        {"texts", "[]", "ok:"},
        {"texts", "{'a'}", "TypeError: argument 'x': 'set' object cannot be converted to 'Sequence'"},
        {"texts", "['a', 1]", "TypeError: argument 'x': 'int' object cannot be converted to 'PyString'"},
        {"switch", "True", "ok:true"},
        {"switch", "False", "ok:false"},
        {"switch", "1", "TypeError: argument 'x': 'int' object cannot be converted to 'PyBool'"},
        {"switch", "0", "TypeError: argument 'x': 'int' object cannot be converted to 'PyBool'"},
        {"switch", "None", "TypeError: argument 'x': 'NoneType' object cannot be converted to 'PyBool'"},
        {"u64", "5", "ok:5"},
        {"u64", "True", "ok:1"},
        {"u64", "2**64 - 1", "ok:18446744073709551615"},
        {"u64", "1.5", "TypeError: argument 'x': 'float' object cannot be interpreted as an integer"},
        {"u64", "-1", "OverflowError: argument 'x': can't convert negative int to unsigned"},
        {"u64", "2**64", "OverflowError: argument 'x': int too big to convert"},
        {"u32", "2**32 - 1", "ok:4294967295"},
        {"u32", "2**32", "OverflowError: argument 'x': out of range integral type conversion attempted"},
        {"u16", "65535", "ok:65535"},
        {"u16", "65536", "OverflowError: argument 'x': out of range integral type conversion attempted"},
        {"u16", "-1", "OverflowError: argument 'x': out of range integral type conversion attempted"},
        {"u16", "2**70", "OverflowError: argument 'x': out of range integral type conversion attempted"},
        {"u16", "'1'", "TypeError: argument 'x': 'str' object cannot be interpreted as an integer"},
        {"pair", "(1280, 900)", "ok:1280,900"},
        {"pair", "[1280, 900]", "TypeError: argument 'x': 'list' object cannot be converted to 'PyTuple'"},
        {"pair", "(1, 2, 3)", "TypeError: argument 'x': expected tuple of length 2, but got tuple of length 3"},
        {"pair", "(1, 70000)", "OverflowError: argument 'x': out of range integral type conversion attempted"},
        {"float", "2", "ok:2.000000"},
        {"float", "2.5", "ok:2.500000"},
        {"float", "'x'", "TypeError: argument 'x': must be real number, not str"},
        {"i64", "-2**63", "ok:-9223372036854775808"},
        {"i64", "2**63", "OverflowError: argument 'x': int too big to convert"},
        {"i64", "-2**63 - 1", "OverflowError: argument 'x': int too big to convert"},
        {"i64", "200.0", "TypeError: argument 'x': 'float' object cannot be interpreted as an integer"},
        {"bytes", "b'ab'", "ok:ab"},
        {"bytes", "'ab'", "TypeError: argument 'x': 'str' object cannot be converted to 'PyBytes'"},
        {"map", "{'a': 'b'}", "ok:a=b|"},
        {"map", "{'a': 1}", "TypeError: argument 'x': 'int' object cannot be converted to 'PyString'"},
        {"map", "types.MappingProxyType({'a': 'b'})",
         "TypeError: argument 'x': 'mappingproxy' object cannot be converted to 'PyDict'"},
    };
    for (const auto& c : cases) {
        PyObject* o = eval(c.expr);
        // Null means the row's own expression is broken. The test stops there, as the converters
        // would otherwise be handed a null object.
        ASSERT_NE(o, nullptr) << c.expr;
        EXPECT_EQ(run(c.kind, o), c.expected) << c.kind << " " << c.expr;
        Py_DECREF(o);
    }
}

TEST(Conversions, LoneSurrogateGivesTheEncodingError) {
    // The doubled backslash leaves the escape to Python, which builds a str holding half a
    // surrogate pair. Such a str is valid in Python but has no UTF-8 form.
    PyObject* o = eval("'\\ud800'");
    auto v = qb::to_text(o, "x");
    EXPECT_FALSE(v);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeEncodeError));
    // The match above only looks at the exception, so it has to be cleared before the next test.
    PyErr_Clear();
    Py_DECREF(o);
}

TEST(Conversions, ParseArgs) {
    struct ArgCase {
        const char* args;
        const char* kwargs;
        const char* expected;
    };
    const ArgCase cases[] = {
        {"('a',)", "{}", "ok:a,-"},
        {"()", "{'b': 'y', 'a': 'x'}", "ok:x,y"},
        {"('a', 'b', 'c')", "{}", "TypeError: Page.find() takes 2 positional arguments but 3 were given"},
        {"()", "{'c': 1}", "TypeError: Page.find() got an unexpected keyword argument 'c'"},
        {"('a',)", "{'a': 1}", "TypeError: Page.find() got multiple values for argument 'a'"},
        {"()", "{}", "TypeError: Page.find() missing required argument 'a' (pos 1)"},
    };
    for (const auto& c : cases) {
        PyObject* args = eval(c.args);
        PyObject* kwargs = eval(c.kwargs);
        PyObject* out[2];
        // Parameters are listed in positional order and the 1 says how many are required. So a
        // must be given while b may be absent: ('a',) leaves out[1] null, which prints as "-".
        bool ok = qb::parse_args("Page.find()", args, kwargs, {"a", "b"}, 1, out);
        std::string got;
        if (ok) {
            for (int i = 0; i < 2; ++i) {
                if (i) got += ",";
                got += out[i] ? PyUnicode_AsUTF8(out[i]) : "-";
            }
        }
        EXPECT_EQ(outcome(ok, got), c.expected) << c.args << " " << c.kwargs;
        // Released only after the out entries have been read. Those entries are not released
        // themselves, being treated as borrowed from args and kwargs.
        Py_DECREF(args);
        Py_DECREF(kwargs);
    }
}

// Uses repr so that None and the string 'None' stay distinct. An absent attribute gives
// "<missing>" with its exception cleared, which tells it apart from one that is present and None.
std::string attr_repr(PyObject* exc, const char* name) {
    PyObject* v = PyObject_GetAttrString(exc, name);
    if (v == nullptr) {
        PyErr_Clear();
        return "<missing>";
    }
    PyObject* r = PyObject_Repr(v);
    std::string s = PyUnicode_AsUTF8(r);
    Py_DECREF(r);
    Py_DECREF(v);
    return s;
}

TEST(ErrorMapping, PlainErrorHasKindAndNoContext) {
    PyObject* exc = qb::error(quorvale::QuorvaleError::ElementNotFound("css:p"));
    ASSERT_NE(exc, nullptr);
    // Compares the exact type, so a subclass of RuntimeError would fail here.
    EXPECT_EQ(Py_TYPE(exc), reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError));
    PyObject* s = PyObject_Str(exc);
    EXPECT_STREQ(PyUnicode_AsUTF8(s), "element not found: css:p");
    Py_DECREF(s);
    EXPECT_EQ(attr_repr(exc, "kind"), "'element_not_found'");
    for (const char* name : {"operation", "locator", "url", "timeout", "matched_count", "element_state",
                             "failure_reason"}) {
        EXPECT_EQ(attr_repr(exc, name), "None") << name;
    }
    Py_DECREF(exc);
}

TEST(ErrorMapping, OutermostDiagnosticOnly) {
    quorvale::ErrorDiagnostic inner;
    inner.failure_reason = "stale_ref";
    inner.operation = "inner";
    quorvale::ErrorDiagnostic outer;
    outer.operation = "click";
    outer.locator = "#go";
    outer.url = "http://127.0.0.1/";
    outer.timeout_ms = 1500;
    outer.matched_count = 2;
    outer.element_state = "hidden";
    // Only the inner diagnostic has a failure_reason, "stale_ref", and both have an operation.
    // Expecting None and 'click' below shows that the outer one is used alone, with no gaps filled
    // from the inner.
    auto err = quorvale::QuorvaleError::Diagnosed(
        quorvale::QuorvaleError::Diagnosed(quorvale::QuorvaleError::Timeout("x timed out after 5 ms"), inner),
        outer);
    PyObject* exc = qb::error(std::move(err));
    ASSERT_NE(exc, nullptr);
    PyObject* s = PyObject_Str(exc);
    EXPECT_STREQ(PyUnicode_AsUTF8(s), "timeout waiting for locator: x timed out after 5 ms");
    Py_DECREF(s);
    // Kind and message come from the timeout at the core, not from the two wrappers around it.
    EXPECT_EQ(attr_repr(exc, "kind"), "'timeout'");
    EXPECT_EQ(attr_repr(exc, "operation"), "'click'");
    EXPECT_EQ(attr_repr(exc, "locator"), "'#go'");
    EXPECT_EQ(attr_repr(exc, "url"), "'http://127.0.0.1/'");
    EXPECT_EQ(attr_repr(exc, "timeout"), "1500");
    EXPECT_EQ(attr_repr(exc, "matched_count"), "2");
    EXPECT_EQ(attr_repr(exc, "element_state"), "'hidden'");
    EXPECT_EQ(attr_repr(exc, "failure_reason"), "None");
    Py_DECREF(exc);
}

}  // namespace
