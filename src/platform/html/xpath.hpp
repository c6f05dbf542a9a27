#pragma once
// XPath 1.0 over an html::Tree (libxml2 underneath, hidden here).
//
// The XPath document mirrors the tree node for node, so every node result is one of the
// tree's NodeIds. HTML elements have no namespace ('//p' works; name tests are matched
// ignoring ASCII case, as browsers do for HTML); SVG and MathML elements are in their
// namespaces ('//svg' finds nothing, '//*[local-name()="svg"]' does). Template contents
// and the doctype are not part of the XPath document. Errors are captured into texts,
// never printed.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html/tree.hpp"

namespace quorvale::platform::html {

struct XPathError {
    // Displayable, e.g. "Invalid expression at offset 3".
    std::string message;
    // True when the expression did not compile; false when evaluation failed.
    bool compile = true;
    // The evaluation was given up because the thread was interrupted.
    bool interrupted = false;
};

struct XPathNode {
    enum class Kind : std::uint8_t { document, element, text, comment, attribute, processing_instruction };
    Kind kind = Kind::element;
    // document/element/text/comment: the node; attribute: its owner element.
    NodeId node = no_node;
    // attribute: name and value; processing_instruction: target and data.
    std::string name;
    std::string value;
};

struct XPathValue {
    enum class Kind : std::uint8_t { node_set, boolean, number, string };
    Kind kind = Kind::node_set;
    std::vector<XPathNode> nodes;  // node_set, in document order
    bool boolean = false;
    double number = 0.0;
    std::string string;
};

class XPathDocument {
public:
    // Builds the XPath view of tree. The tree must outlive this object.
    explicit XPathDocument(const Tree& tree);
    ~XPathDocument();
    XPathDocument(XPathDocument&&) noexcept;
    XPathDocument& operator=(XPathDocument&&) noexcept;
    XPathDocument(const XPathDocument&) = delete;
    XPathDocument& operator=(const XPathDocument&) = delete;

    const Tree& tree() const;
    // The build was given up because the thread was interrupted: not to be evaluated.
    bool interrupted() const;

    // Evaluates expression with context as the context node (the document node by
    // default). A context that is not in the XPath document (template contents, the
    // doctype, an invalid id) is an evaluation error. Safe from several threads: evaluations
    // of one document take turns. offset_shift is added to the offset a compile error names,
    // for a caller that quotes another form of the expression than it hands in.
    std::expected<XPathValue, XPathError> evaluate(std::string_view expression, NodeId context = Tree::document(),
                                                   int offset_shift = 0) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvale::platform::html
