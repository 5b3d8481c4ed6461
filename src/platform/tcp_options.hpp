#pragma once
// TCP settings that find dead and stalled peers.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace ferry {

// Keep-alive probes on an idle connection, and TCP_USER_TIMEOUT: a peer that leaves sent data
// unacknowledged, keeps a zero window, or stops answering probes for `limit` has the connection
// fail with ETIMEDOUT. A live peer's kernel answers the probes, so a healthy idle connection stays
// open for ever. Zero leaves the socket as it is. Set on a listening socket, every connection it
// accepts inherits it (Linux copies these options to the accepted socket).
inline void setPeerTimeout(int fd, std::chrono::seconds limit) {
  if (limit.count() <= 0) return;
  const int total = static_cast<int>(std::min<long long>(limit.count(), 24 * 3600));
  const int on = 1;
  const int idle = std::clamp(total / 5, 1, 60);
  const int interval = std::clamp(total / 10, 1, 30);
  const int probes = 10;
  const unsigned userTimeoutMs = static_cast<unsigned>(total) * 1000u;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace ferry
