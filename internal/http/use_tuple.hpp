// The one completion token of the coroutine code: `auto [ec, n] = co_await op(..., useTuple)`
// gives errors as values, never as exceptions.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace http {

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

} // namespace http
