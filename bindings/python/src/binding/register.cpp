// The order of the module's attributes after `version`; each step adds one function or class.
#include "binding/module.hpp"

namespace quorvale::binding {

int register_browser(PyObject* module);

const std::vector<RegisterStep>& registration_steps() {
    static const std::vector<RegisterStep> steps = {
        register_browser,
    };
    return steps;
}

}  // namespace quorvale::binding
