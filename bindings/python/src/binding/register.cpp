// The order of the module's attributes after `version`; each step adds one function or class.
#include "binding/module.hpp"

namespace quorvale::binding {

// These steps are defined elsewhere, so each definition must sit in this namespace and take the
// same single PyObject* parameter, or the list below fails to link. A new step needs both a
// declaration here and an entry in the list; with the declaration alone it still compiles but is
// absent from the sequence.
int register_diff_text(PyObject* module);
int register_diff_screenshot(PyObject* module);
int register_browser(PyObject* module);
int register_page(PyObject* module);
int register_element(PyObject* module);
int register_frame(PyObject* module);
int register_shadow_root(PyObject* module);
int register_session(PyObject* module);
int register_response(PyObject* module);
int register_document(PyObject* module);
int register_document_element(PyObject* module);
int register_network_listener(PyObject* module);
int register_network_packet(PyObject* module);
int register_network_request(PyObject* module);
int register_network_response(PyObject* module);
int register_network_interceptor(PyObject* module);
int register_intercepted_request(PyObject* module);

const std::vector<RegisterStep>& registration_steps() {
    // Built on the first call and then reused. Element order is the sequence callers see, from
    // register_diff_text to register_intercepted_request, so moving an entry changes it.
    static const std::vector<RegisterStep> steps = {
        register_diff_text,
        register_diff_screenshot,
        register_browser,
        register_page,
        register_element,
        register_frame,
        register_shadow_root,
        register_session,
        register_response,
        register_document,
        register_document_element,
        register_network_listener,
        register_network_packet,
        register_network_request,
        register_network_response,
        register_network_interceptor,
        register_intercepted_request,
    };
    // The reference stays valid after return because the vector has static storage.
    return steps;
}

}  // namespace quorvale::binding
