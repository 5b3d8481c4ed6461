#pragma once
// Common Asio/Beast spellings used across ferry.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>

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
