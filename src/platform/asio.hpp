#pragma once
// Common Asio/Beast spellings used across ferry: the namespace names, the socket types, the
// coroutine type and the data path's completion token. Only what those need is included here;
// each file includes the Asio and Beast parts it uses (timers, strands, co_spawn, Beast streams).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace boost::beast {}

namespace ferry {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;

// Completion token for the data path: results come back as a tuple with the error_code first,
// never as an exception.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

template <class T = void>
using awaitable = asio::awaitable<T>;
}  // namespace ferry
