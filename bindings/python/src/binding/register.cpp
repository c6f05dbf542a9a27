// The order of the module's attributes after `version`; each step adds one function or class.
#include "binding/module.hpp"

namespace quorvale::binding {

int register_session(PyObject* module);
int register_response(PyObject* module);

const std::vector<RegisterStep>& registration_steps() {
    static const std::vector<RegisterStep> steps = {
        register_session,
        register_response,
    };
    return steps;
}

}  // namespace quorvale::binding
