#include "platform/html/xpath.hpp"

#include <libxml/HTMLtree.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/runtime/interrupt.hpp"

namespace quorvale::platform::html {

namespace {

// About a second or two of evaluation; an ordinary query over millions of nodes stays far below.
constexpr unsigned long kXPathOpLimit = 100'000'000;

const xmlChar* xml(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
// The tree's texts are NUL-terminated.
const xmlChar* xml(std::string_view s) { return reinterpret_cast<const xmlChar*>(s.data()); }

std::string from_xml(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

const char* namespace_uri(Namespace ns) {
    switch (ns) {
        case Namespace::svg: return "http://www.w3.org/2000/svg";
        case Namespace::mathml: return "http://www.w3.org/1998/Math/MathML";
        default: return nullptr;
    }
}

void link_child(xmlNodePtr parent, xmlNodePtr child) {
    // Linked by hand: xmlAddChild would merge adjacent text nodes and free one of them.
    child->parent = parent;
    if (parent->children == nullptr) {
        parent->children = child;
    } else {
        parent->last->next = child;
        child->prev = parent->last;
    }
    parent->last = child;
}

void* as_private(NodeId id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }
NodeId from_private(const void* p) { return static_cast<NodeId>(reinterpret_cast<std::uintptr_t>(p)); }

// Captures libxml2's errors for one call on this thread and restores the previous
// handlers afterwards, so nothing reaches stderr.
struct ErrorCapture {
    bool structured_seen = false;
    int code = 0;
    int offset = -1;
    std::string generic;

    xmlStructuredErrorFunc old_structured;
    void* old_structured_ctx;
    xmlGenericErrorFunc old_generic;
    void* old_generic_ctx;

    static void on_structured(void* self, xmlErrorPtr error) {
        auto* c = static_cast<ErrorCapture*>(self);
        if (c->structured_seen || error == nullptr) return;
        c->structured_seen = true;
        c->code = error->code;
        c->offset = error->int1;
        if (error->message && c->generic.empty()) c->generic = error->message;
    }
    static void on_generic(void* self, const char* format, ...) {
        auto* c = static_cast<ErrorCapture*>(self);
        if (c->generic.size() > 4096) return;
        char buf[512];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buf, sizeof buf, format, args);
        va_end(args);
        if (n > 0) c->generic.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
    }

    ErrorCapture() {
        old_structured = xmlStructuredError;
        old_structured_ctx = xmlStructuredErrorContext;
        old_generic = xmlGenericError;
        old_generic_ctx = xmlGenericErrorContext;
        xmlSetStructuredErrorFunc(this, &ErrorCapture::on_structured);
        xmlSetGenericErrorFunc(this, &ErrorCapture::on_generic);
    }
    ~ErrorCapture() {
        xmlSetStructuredErrorFunc(old_structured_ctx, old_structured);
        xmlSetGenericErrorFunc(old_generic_ctx, old_generic);
    }
    ErrorCapture(const ErrorCapture&) = delete;
    void reset() {
        structured_seen = false;
        code = 0;
        offset = -1;
        generic.clear();
    }
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    std::string text(bool compile, int offset_shift = 0) const {
        static constexpr const char* messages[] = {
            "Ok",
            "Number encoding",
            "Unfinished literal",
            "Start of literal",
            "Expected $ for variable reference",
            "Undefined variable",
            "Invalid predicate",
            "Invalid expression",
            "Missing closing curly brace",
            "Unregistered function",
            "Invalid operand",
            "Invalid type",
            "Invalid number of arguments",
            "Invalid context size",
            "Invalid context position",
            "Memory allocation error",
            "Syntax error",
            "Resource error",
            "Sub resource error",
            "Undefined namespace prefix",
            "Encoding error",
            "Char out of XML range",
            "Invalid or incomplete context",
            "Stack usage error",
            "Forbidden variable",
            "Operation limit exceeded",
            "Recursion limit exceeded",
        };
        std::string out;
        if (structured_seen) {
            int n = code - XML_XPATH_EXPRESSION_OK;
            if (n > 0 && n < static_cast<int>(std::size(messages))) out = messages[n];
            // libxml2 names the missing function only in its generic message.
            std::size_t at = generic.find("function ");
            std::size_t end = generic.find(" not found");
            if (n == XPATH_UNKNOWN_FUNC_ERROR && at != std::string::npos && end != std::string::npos && end > at + 9)
                out.append(" ").append(generic, at + 9, end - at - 9);
        }
        if (out.empty()) {
            out = generic;
            while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
            if (out.empty()) out = compile ? "Invalid expression" : "Evaluation failed";
        }
        if (compile && structured_seen && offset >= 0)
            out.append(" at offset ").append(std::to_string(std::max(0, offset + offset_shift)));
        return out;
    }
};

bool name_start(unsigned char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9'); }
bool xpath_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lower-cases the ASCII letters of unprefixed name tests, so HTML names match whatever
// case the expression uses (function names, axis names, operators, literals, variables and
// prefixed names stay as written).
std::string fold_name_tests(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    bool operand_end = false;     // did the previous token end an operand?
    bool attribute_axis = false;  // is the next name test on the attribute axis?
    std::size_t i = 0;
    while (i < in.size()) {
        char c = in[i];
        if (xpath_space(c)) {
            out += c;
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            std::size_t end = in.find(c, i + 1);
            if (end == std::string_view::npos) end = in.size() - 1;
            out.append(in.substr(i, end - i + 1));
            i = end + 1;
            operand_end = true;
            continue;
        }
        if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '9')) {
            while (i < in.size() && ((in[i] >= '0' && in[i] <= '9') || in[i] == '.')) out += in[i++];
            operand_end = true;
            continue;
        }
        if (c == '$') {
            out += in[i++];
            while (i < in.size() && (name_char(static_cast<unsigned char>(in[i])) || in[i] == ':')) out += in[i++];
            operand_end = true;
            continue;
        }
        if (name_start(static_cast<unsigned char>(c))) {
            std::size_t start = i;
            while (i < in.size() && name_char(static_cast<unsigned char>(in[i]))) ++i;
            std::string_view name = in.substr(start, i - start);
            if (operand_end && (name == "and" || name == "or" || name == "mod" || name == "div")) {
                out.append(name);
                operand_end = false;
                continue;
            }
            bool prefixed = false;
            if (i + 1 < in.size() && in[i] == ':' && in[i + 1] != ':') {
                // prefix:local or prefix:*
                prefixed = true;
                std::size_t j = i + 1;
                if (j < in.size() && in[j] == '*') ++j;
                else
                    while (j < in.size() && name_char(static_cast<unsigned char>(in[j]))) ++j;
                name = in.substr(start, j - start);
                i = j;
            }
            std::size_t k = i;
            while (k < in.size() && xpath_space(in[k])) ++k;
            bool function_or_type = k < in.size() && in[k] == '(';
            bool axis = k + 1 < in.size() && in[k] == ':' && in[k + 1] == ':';
            std::string folded;
            for (char ch : name) folded += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
            if (prefixed || function_or_type || axis) {
                out.append(name);
            } else if (attribute_axis && folded != name) {
                // HTML attributes are lower case, foreign ones (viewBox) keep theirs.
                out += "*[name()='" + folded + "' or name()='" + std::string(name) + "']";
            } else {
                out += folded;
            }
            attribute_axis = axis && name == "attribute";
            operand_end = !(function_or_type || axis);
            continue;
        }
        if (c == '*') {
            out += c;
            ++i;
            operand_end = !operand_end;  // a name test after an operator, multiplication after an operand
            continue;
        }
        if (c == ':' && i + 1 < in.size() && in[i + 1] == ':') {
            out += "::";
            i += 2;
            operand_end = false;
            continue;  // keeps attribute_axis for the name test that follows
        }
        out += c;
        ++i;
        operand_end = c == ')' || c == ']' || c == '.';
        attribute_axis = c == '@';
    }
    return out;
}

// libxml2 refuses a literal that holds a control character XML does not allow (a text= locator
// for a text with one), where a browser's XPath takes it. Each such literal becomes a reference
// to a variable of that value; `values` gets the values in order, named __literal0, 1, ...
std::string literals_as_variables(std::string_view in, std::vector<std::string>& values) {
    auto refused = [](unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; };
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        const std::size_t end = c == '"' || c == '\'' ? in.find(c, i + 1) : std::string_view::npos;
        if (end == std::string_view::npos) {
            out += c;
            ++i;
            continue;
        }
        const std::string_view body = in.substr(i + 1, end - i - 1);
        if (std::any_of(body.begin(), body.end(), [&](char b) { return refused(static_cast<unsigned char>(b)); })) {
            out += " $__literal" + std::to_string(values.size()) + " ";
            values.emplace_back(body);
        } else {
            out.append(in.substr(i, end - i + 1));
        }
        i = end + 1;
    }
    return out;
}

std::once_flag init_once;

// What an evaluation's string-valued functions may still read: libxml2 counts none of the walks
// that make a node's string value against opLimit, and a text= look-up on a deep tree makes one
// per element and per descendant of each match.
struct StringCost {
    const std::vector<std::uint64_t>* subtree = nullptr;  // nodes at and below each NodeId
    // The thread was interrupted while a string function was called: the query was stopped.
    bool interrupted = false;

    std::uint64_t of(xmlNodePtr x) const {
        if (x == nullptr) return 1;
        if (x->type == XML_ATTRIBUTE_NODE || x->type == XML_NAMESPACE_DECL) return 1;
        const NodeId id = from_private(x->_private);
        return id < subtree->size() ? std::max<std::uint64_t>((*subtree)[id], 1) : 1;
    }
    // A node set read as one string is its first node in document order; NodeIds follow it.
    std::uint64_t of_first(xmlNodeSetPtr set) const {
        if (set == nullptr || set->nodeNr == 0) return 1;
        xmlNodePtr first = set->nodeTab[0];
        for (int i = 1; i < set->nodeNr; ++i) {
            xmlNodePtr x = set->nodeTab[i];
            if (x->type != XML_NAMESPACE_DECL && first->type != XML_NAMESPACE_DECL &&
                from_private(x->_private) < from_private(first->_private))
                first = x;
        }
        return of(first);
    }
    std::uint64_t of_all(xmlNodeSetPtr set) const {
        std::uint64_t sum = 1;
        for (int i = 0; set && i < set->nodeNr; ++i) sum += of(set->nodeTab[i]);
        return sum;
    }
};

enum class Reads { first, all };

// Charges what reading the string values of the call's arguments (or of the context node, with
// none) will cost, then runs libxml2's own function; over the limit the query stops as a long one
// does, with "Operation limit exceeded".
template <xmlXPathFunction Builtin, Reads reads = Reads::first>
void charged(xmlXPathParserContextPtr ctxt, int nargs) {
    if (ctxt == nullptr || ctxt->context == nullptr) return Builtin(ctxt, nargs);
    auto* cost = static_cast<StringCost*>(ctxt->context->funcLookupData);
    xmlXPathContextPtr c = ctxt->context;
    // The only calls into this code while libxml2 evaluates, and the costly queries (a text
    // look-up over a large document) make one per element: stopped as over the limit, so
    // that libxml2 unwinds as it does for that.
    if (runtime::check_interrupt()) {
        cost->interrupted = true;
        c->opCount = c->opLimit;
        xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
        return;
    }
    std::uint64_t total = 0;
    if (nargs == 0) {
        total = cost->of(ctxt->context->node);
    } else {
        for (int k = 1; k <= nargs && k <= ctxt->valueNr; ++k) {
            xmlXPathObjectPtr arg = ctxt->valueTab[ctxt->valueNr - k];
            if (arg == nullptr || (arg->type != XPATH_NODESET && arg->type != XPATH_XSLT_TREE)) continue;
            total += reads == Reads::all ? cost->of_all(arg->nodesetval) : cost->of_first(arg->nodesetval);
        }
    }
    if (c->opLimit != 0) {
        if (total > c->opLimit || c->opLimit - total < c->opCount) {
            c->opCount = c->opLimit;
            xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
            return;
        }
        c->opCount += total;
    }
    Builtin(ctxt, nargs);
}

// libxml2 calls out of an evaluation only for functions, but its axis steps allocate for every
// context node they walk from: its allocator is where a query that calls no string function
// hears of Ctrl-C. Stopped as over the limit, so that libxml2 unwinds as it does for that.
struct Evaluation {
    xmlXPathContextPtr ctx = nullptr;
    StringCost* cost = nullptr;
    unsigned allocations = 0;
};
thread_local Evaluation* evaluating_here = nullptr;

struct Allocator {
    xmlFreeFunc free = nullptr;
    xmlMallocFunc malloc = nullptr;
    xmlMallocFunc malloc_atomic = nullptr;
    xmlReallocFunc realloc = nullptr;
    xmlStrdupFunc strdup = nullptr;
};
Allocator next_allocator;

void hear_interrupt() {
    Evaluation* e = evaluating_here;
    if (e == nullptr || ++e->allocations % 64 != 0 || e->cost->interrupted) return;
    // A handler the check runs may evaluate XPath itself: not on behalf of this one.
    evaluating_here = nullptr;
    const bool stop = runtime::check_interrupt();
    evaluating_here = e;
    if (stop) {
        e->cost->interrupted = true;
        e->ctx->opCount = e->ctx->opLimit;
    }
}

void* heard_malloc(std::size_t n) {
    hear_interrupt();
    return next_allocator.malloc(n);
}
void* heard_malloc_atomic(std::size_t n) {
    hear_interrupt();
    return next_allocator.malloc_atomic(n);
}
void* heard_realloc(void* p, std::size_t n) {
    hear_interrupt();
    return next_allocator.realloc(p, n);
}

// Chains to whatever allocator libxml2 had, so blocks from before and after mix freely.
void hear_interrupts_in_allocations() {
    Allocator& a = next_allocator;
    if (xmlGcMemGet(&a.free, &a.malloc, &a.malloc_atomic, &a.realloc, &a.strdup) != 0 || !a.free || !a.malloc ||
        !a.malloc_atomic || !a.realloc || !a.strdup)
        return;
    xmlGcMemSetup(a.free, &heard_malloc, &heard_malloc_atomic, &heard_realloc, a.strdup);
}

class EvaluatingHere {
public:
    explicit EvaluatingHere(Evaluation& e) : outer_(evaluating_here) { evaluating_here = &e; }
    ~EvaluatingHere() { evaluating_here = outer_; }
    EvaluatingHere(const EvaluatingHere&) = delete;
    EvaluatingHere& operator=(const EvaluatingHere&) = delete;

private:
    Evaluation* outer_;
};

xmlXPathFunction charged_function(void*, const xmlChar* name, const xmlChar* uri) {
    if (uri != nullptr || name == nullptr) return nullptr;
    struct Entry {
        const char* name;
        xmlXPathFunction f;
    };
    static constexpr Entry table[] = {
        {"string", &charged<xmlXPathStringFunction>},
        {"normalize-space", &charged<xmlXPathNormalizeFunction>},
        {"string-length", &charged<xmlXPathStringLengthFunction>},
        {"contains", &charged<xmlXPathContainsFunction>},
        {"starts-with", &charged<xmlXPathStartsWithFunction>},
        {"concat", &charged<xmlXPathConcatFunction>},
        {"substring", &charged<xmlXPathSubstringFunction>},
        {"substring-before", &charged<xmlXPathSubstringBeforeFunction>},
        {"substring-after", &charged<xmlXPathSubstringAfterFunction>},
        {"translate", &charged<xmlXPathTranslateFunction>},
        {"number", &charged<xmlXPathNumberFunction>},
        {"sum", &charged<xmlXPathSumFunction, Reads::all>},
        {"id", &charged<xmlXPathIdFunction, Reads::all>},
    };
    for (const auto& e : table) {
        if (xmlStrEqual(name, BAD_CAST e.name)) return e.f;
    }
    return nullptr;
}

}  // namespace

struct XPathDocument::Impl {
    const Tree* tree = nullptr;
    xmlDocPtr doc = nullptr;
    // libxml2 does not promise concurrent evaluations on one document. Recursive: the interrupt
    // check runs within an evaluation, and a signal handler it runs may query this document.
    std::recursive_mutex evaluating;
    std::vector<xmlNodePtr> nodes;  // by NodeId; null for nodes outside the XPath document
    std::vector<std::uint64_t> subtree;  // by NodeId: the node and those below it
    bool interrupted = false;

    ~Impl() {
        if (doc) xmlFreeDoc(doc);
    }
};

XPathDocument::XPathDocument(const Tree& tree) : impl_(std::make_unique<Impl>()) {
    std::call_once(init_once, [] {
        hear_interrupts_in_allocations();
        xmlInitParser();
    });
    ErrorCapture capture;  // duplicate ids would otherwise be reported on stderr
    Impl& impl = *impl_;
    impl.tree = &tree;
    impl.doc = htmlNewDocNoDtD(nullptr, nullptr);
    impl.doc->_private = as_private(Tree::document());
    impl.nodes.assign(tree.size() + 1, nullptr);
    impl.nodes[Tree::document()] = reinterpret_cast<xmlNodePtr>(impl.doc);
    for (NodeId id = 2; id <= tree.size(); ++id) {
        if (id % 4096 == 0 && runtime::check_interrupt()) {
            impl.interrupted = true;
            return;
        }
        const Node& n = tree[id];
        if (n.in_template_content || n.kind == NodeKind::doctype) continue;
        xmlNodePtr parent = impl.nodes[n.parent];
        if (parent == nullptr) continue;
        xmlNodePtr x = nullptr;
        switch (n.kind) {
            case NodeKind::element: {
                // Attributes are added before the element joins the document, so libxml2
                // does not register ids by its own HTML rules (it counts <a name>); "id"
                // attributes are registered below, the first of a value winning.
                x = xmlNewNode(nullptr, xml(n.name));
                if (const char* uri = namespace_uri(n.ns)) {
                    xmlNsPtr ns = nullptr;
                    if (parent->type == XML_ELEMENT_NODE && parent->ns && parent->ns->href &&
                        std::string_view(reinterpret_cast<const char*>(parent->ns->href)) == uri)
                        ns = parent->ns;
                    else
                        ns = xmlNewNs(x, reinterpret_cast<const xmlChar*>(uri), nullptr);
                    xmlSetNs(x, ns);
                }
                // Made unlinked and joined here: libxml2 walks the whole list for each one it
                // adds itself, which makes an element with many attributes quadratic.
                xmlAttrPtr last = nullptr;
                for (const auto& a : n.attributes) {
                    xmlAttrPtr attr = xmlNewNsProp(nullptr, nullptr, xml(a.name), xml(a.value));
                    if (attr == nullptr) continue;
                    attr->parent = x;
                    attr->prev = last;
                    if (last) last->next = attr;
                    else x->properties = attr;
                    last = attr;
                }
                x->doc = impl.doc;
                for (xmlAttrPtr attr = x->properties; attr; attr = attr->next) {
                    attr->doc = impl.doc;
                    for (xmlNodePtr c = attr->children; c; c = c->next) c->doc = impl.doc;
                    if (xmlStrEqual(attr->name, BAD_CAST "id") && attr->children && attr->children->content &&
                        xmlGetID(impl.doc, attr->children->content) == nullptr)
                        xmlAddID(nullptr, impl.doc, attr->children->content, attr);
                }
                break;
            }
            case NodeKind::text: x = xmlNewDocText(impl.doc, xml(n.data)); break;
            case NodeKind::comment: x = xmlNewDocComment(impl.doc, xml(n.data)); break;
            default: break;
        }
        if (x == nullptr) continue;
        x->_private = as_private(id);
        link_child(parent, x);
        impl.nodes[id] = x;
    }
    xmlXPathOrderDocElems(impl.doc);

    // Children come after their parent in a pre-order walk: summed backwards, each size is
    // whole before its parent takes it.
    impl.subtree.assign(impl.nodes.size(), 0);
    std::vector<xmlNodePtr> order;
    order.reserve(impl.nodes.size());
    auto* root = reinterpret_cast<xmlNodePtr>(impl.doc);
    for (xmlNodePtr x = root; x != nullptr;) {
        order.push_back(x);
        if (x->children != nullptr && x->type != XML_TEXT_NODE && x->type != XML_COMMENT_NODE) {
            x = x->children;
            continue;
        }
        while (x != nullptr && x != root && x->next == nullptr) x = x->parent;
        x = (x == nullptr || x == root) ? nullptr : x->next;
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const NodeId id = from_private((*it)->_private);
        if (id >= impl.subtree.size()) continue;
        impl.subtree[id] += 1;
        xmlNodePtr parent = (*it)->parent;
        if (parent == nullptr || *it == root) continue;
        const NodeId up = from_private(parent->_private);
        if (up < impl.subtree.size()) impl.subtree[up] += impl.subtree[id];
    }
}

XPathDocument::~XPathDocument() = default;
XPathDocument::XPathDocument(XPathDocument&&) noexcept = default;
XPathDocument& XPathDocument::operator=(XPathDocument&&) noexcept = default;

const Tree& XPathDocument::tree() const { return *impl_->tree; }
bool XPathDocument::interrupted() const { return impl_->interrupted; }

std::expected<XPathValue, XPathError> XPathDocument::evaluate(std::string_view expression, NodeId context,
                                                              int offset_shift) const {
    const Impl& impl = *impl_;
    if (context >= impl.nodes.size() || impl.nodes[context] == nullptr)
        return std::unexpected(XPathError{"context node is not part of the document", false});
    std::lock_guard lock(impl_->evaluating);
    ErrorCapture capture;
    std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> ctx(xmlXPathNewContext(impl.doc), xmlXPathFreeContext);
    if (!ctx) return std::unexpected(XPathError{"Memory allocation error", true});
    ctx->error = &ErrorCapture::on_structured;
    ctx->userData = &capture;
    ctx->node = impl.nodes[context];
    // A nested path over a large document costs the product of its steps: a hostile query
    // stops with an error instead of running for hours.
    ctx->opLimit = kXPathOpLimit;
    StringCost cost{&impl.subtree};
    xmlXPathRegisterFuncLookup(ctx.get(), &charged_function, &cost);

    std::string folded = fold_name_tests(expression);
    if (folded.find('\0') != std::string::npos) return std::unexpected(XPathError{"Invalid expression", true});
    std::vector<std::string> literals;
    folded = literals_as_variables(folded, literals);
    for (std::size_t k = 0; k < literals.size(); ++k)
        xmlXPathRegisterVariable(ctx.get(), xml("__literal" + std::to_string(k)), xmlXPathNewString(xml(literals[k])));
    using Compiled = std::unique_ptr<xmlXPathCompExpr, void (*)(xmlXPathCompExprPtr)>;
    Compiled comp(nullptr, xmlXPathFreeCompExpr);
    if (folded.find_first_of("[(@:") == std::string::npos) {
        // libxml2 hands such plain paths ('//i', 'a/b') to its streaming matcher, which stops
        // descending 10 000 levels down and so silently misses deeper nodes. In parentheses
        // the expression means the same and takes the ordinary evaluator.
        comp.reset(xmlXPathCtxtCompile(ctx.get(), xml("(" + folded + ")")));
        if (!comp || capture.structured_seen) {
            comp.reset();
            capture.reset();  // report the error of the expression as written
        }
    }
    if (!comp) comp.reset(xmlXPathCtxtCompile(ctx.get(), xml(folded)));
    if (!comp || capture.structured_seen) return std::unexpected(XPathError{capture.text(true, offset_shift), true});
    ctx->node = impl.nodes[context];
    Evaluation evaluation{ctx.get(), &cost};
    std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> obj(nullptr, xmlXPathFreeObject);
    {
        EvaluatingHere here(evaluation);
        obj.reset(xmlXPathCompiledEval(comp.get(), ctx.get()));
    }
    if (cost.interrupted) return std::unexpected(XPathError{"interrupted", false, true});
    if (!obj || capture.structured_seen) return std::unexpected(XPathError{capture.text(false), false});

    XPathValue value;
    switch (obj->type) {
        case XPATH_NODESET: {
            value.kind = XPathValue::Kind::node_set;
            struct Keyed {
                NodeId node;
                std::size_t attr;  // 0 for the node itself, 1 + index among its attributes
                XPathNode item;
            };
            std::vector<Keyed> items;
            // Where each attribute stands among its element's: one walk of the list of each
            // element the result has attributes of, not one per attribute.
            std::unordered_map<const xmlNode*, std::unordered_map<const xmlAttr*, std::size_t>> positions;
            const auto position = [&](const xmlAttr* a) -> std::size_t {
                if (a->parent == nullptr) return 0;
                auto [at, fresh] = positions.try_emplace(a->parent);
                auto& of_parent = at->second;
                if (fresh) {
                    std::size_t k = 0;
                    for (const xmlAttr* p = a->parent->properties; p; p = p->next) of_parent.emplace(p, ++k);
                }
                const auto found = of_parent.find(a);
                return found != of_parent.end() ? found->second : of_parent.size();
            };
            xmlNodeSetPtr set = obj->nodesetval;
            for (int i = 0; set && i < set->nodeNr; ++i) {
                xmlNodePtr x = set->nodeTab[i];
                XPathNode item;
                std::size_t attr_index = 0;
                switch (x->type) {
                    case XML_ELEMENT_NODE: item.kind = XPathNode::Kind::element; break;
                    case XML_TEXT_NODE:
                    case XML_CDATA_SECTION_NODE: item.kind = XPathNode::Kind::text; break;
                    case XML_COMMENT_NODE: item.kind = XPathNode::Kind::comment; break;
                    case XML_DOCUMENT_NODE:
                    case XML_HTML_DOCUMENT_NODE: item.kind = XPathNode::Kind::document; break;
                    case XML_PI_NODE:
                        item.kind = XPathNode::Kind::processing_instruction;
                        item.name = from_xml(x->name);
                        item.value = from_xml(x->content);
                        break;
                    case XML_ATTRIBUTE_NODE: {
                        item.kind = XPathNode::Kind::attribute;
                        auto* a = reinterpret_cast<xmlAttrPtr>(x);
                        item.name = a->ns && a->ns->prefix ? from_xml(a->ns->prefix) + ":" + from_xml(a->name)
                                                           : from_xml(a->name);
                        xmlChar* content = xmlNodeGetContent(x);
                        item.value = from_xml(content);
                        xmlFree(content);
                        attr_index = position(a);
                        item.node = a->parent ? from_private(a->parent->_private) : no_node;
                        items.push_back({item.node, attr_index, std::move(item)});
                        continue;
                    }
                    default: continue;  // namespace nodes are copies outside the tree
                }
                item.node = from_private(x->_private);
                items.push_back({item.node, 0, std::move(item)});
            }
            std::stable_sort(items.begin(), items.end(), [](const Keyed& a, const Keyed& b) {
                return a.node != b.node ? a.node < b.node : a.attr < b.attr;
            });
            value.nodes.reserve(items.size());
            for (auto& k : items) value.nodes.push_back(std::move(k.item));
            break;
        }
        case XPATH_BOOLEAN:
            value.kind = XPathValue::Kind::boolean;
            value.boolean = obj->boolval != 0;
            break;
        case XPATH_NUMBER:
            value.kind = XPathValue::Kind::number;
            value.number = obj->floatval;
            break;
        case XPATH_STRING:
            value.kind = XPathValue::Kind::string;
            value.string = from_xml(obj->stringval);
            break;
        default: return std::unexpected(XPathError{"unsupported result type", false});
    }
    return value;
}

}  // namespace quorvale::platform::html
