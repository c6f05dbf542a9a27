/*
 * Sorts the exception a task ended with by rethrowing the pointer and catching it by type, once
 * for the cancellation test and once for a readable text.
 */
#include "platform/runtime/slot.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quorvale::platform::runtime::detail {

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == boost::asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    // Rethrowing needs a non-null pointer, so an empty one gets its own text.
    if (!e) return "task ended without a result";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace quorvale::platform::runtime::detail
