#pragma once
// The coroutine type of the runtime. Coroutines are boost::asio::awaitable<T> (only the light
// awaitable header is pulled in). Cancellation reaches a coroutine as an operation_aborted
// exception at its next await; every other failure in this layer is a value.

#include <boost/asio/awaitable.hpp>

namespace quorvale::platform::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

}  // namespace quorvale::platform::runtime
