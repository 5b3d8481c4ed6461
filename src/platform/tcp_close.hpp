#pragma once
// Closing a TCP connection without a reset. A close() on a socket that still holds unread input
// sends a RST, and the peer's kernel then drops whatever it had not yet read: the last bytes we
// sent would be lost. So: FIN first, discard what still arrives until the peer's EOF (bounded),
// then close. Used by the node for both connections of a session and by client mode for its
// SOCKS5 connections.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <span>

#include "platform/asio.hpp"

namespace ferry {

// One read straight from the kernel that never waits, whatever the socket's blocking mode (so no
// ioctl is needed to switch it), into at most 32 buffers. EOF is reported as asio::error::eof,
// no data as would_block.
std::size_t readNow(tcp::socket& s, std::span<const asio::mutable_buffer> bufs, error_code& ec);
inline constexpr std::size_t kReadNowMaxBuffers = 32;

// Reads and drops input until the peer's end (or any failure) or `deadline`; with `untilData`,
// also until the first input.
awaitable<void> discardUntil(tcp::socket& s, std::chrono::steady_clock::time_point deadline, bool untilData = false);

// FIN, the drain for at most `bound`, then the close. `finSent`: the FIN went already (the
// WebSocket's closing handshake sends it), so only the drain and the close are left.
awaitable<void> closeWithoutReset(tcp::socket& s, std::chrono::milliseconds bound, bool finSent = false);

// The same close for a socket its owner is done with, without making the owner wait: the FIN
// goes now, and the drain (when the peer has not ended yet) runs on a task of its own on the
// socket's executor, which ends with `onEnd`.
void closeWithoutResetLater(tcp::socket s, std::chrono::milliseconds bound,
                            std::function<void(std::exception_ptr)> onEnd);

}  // namespace ferry
