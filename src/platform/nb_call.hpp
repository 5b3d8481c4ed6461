#pragma once
// The one rule for the node's own non-blocking calls on sockets and pipes (recv, send, splice,
// read): a call the kernel interrupted (EINTR) is made again at once; one that would block says
// so with would_block, and waiting for the descriptor is the caller's; any other failure is its
// errno as an error code. A call that returns 0 gives n = 0 with no error: what that means (the
// end of the stream, nothing taken) is the caller's to say.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "platform/asio.hpp"

namespace ferry {

struct NbResult {
  std::size_t n = 0;
  error_code ec;
};

template <class Call>
NbResult nbCall(Call&& call) {
  for (;;) {
    const ssize_t r = call();
    if (r >= 0) return {static_cast<std::size_t>(r), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, asio::error::would_block};
    return {0, error_code(errno, asio::error::get_system_category())};
  }
}

}  // namespace ferry
