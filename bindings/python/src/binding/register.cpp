// The order of the module's attributes after `version`; each step adds one function or class.
#include "binding/module.hpp"

namespace quorvale::binding {

const std::vector<RegisterStep>& registration_steps() {
    static const std::vector<RegisterStep> steps = {
    };
    return steps;
}

}  // namespace quorvale::binding
