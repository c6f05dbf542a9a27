/*
 * Gives each thread its own context, default-built on first use.
 */
#include "platform/runtime/context.hpp"

namespace quorvale::platform::runtime {

OperationContext& operation_context() {
    thread_local OperationContext context;
    return context;
}

}  // namespace quorvale::platform::runtime
