#include "platform/udp_send_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace ferry {
namespace {

// The most one segmented send carries: what one IPv4 datagram can.
constexpr std::size_t kMaxSegmentedBytes = 65507;

bool sameDestination(const sockaddr* a, socklen_t aLen, const sockaddr* b, socklen_t bLen) {
  if (a == b) return true;
  return a != nullptr && b != nullptr && aLen == bLen && std::memcmp(a, b, aLen) == 0;
}

}  // namespace

void UdpSendBatch::add(std::span<const std::uint8_t> packet, const sockaddr* to, socklen_t toLen) {
  iov_[count_] = {const_cast<std::uint8_t*>(packet.data()), packet.size()};
  to_[count_] = to;
  toLen_[count_] = to ? toLen : 0;
  ++count_;
}

std::size_t UdpSendBatch::group() {
  std::size_t m = 0;
  for (std::size_t i = sent_; i < count_; ++m) {
    const std::size_t len = iov_[i].iov_len;
    std::size_t j = i + 1;
    if (segment_ && len > 0) {
      // Equal sizes, the last of a run may be shorter; one destination.
      std::size_t total = len;
      while (j < count_ && iov_[j].iov_len > 0 && iov_[j].iov_len <= len && total + iov_[j].iov_len <= kMaxSegmentedBytes &&
             sameDestination(to_[i], toLen_[i], to_[j], toLen_[j])) {
        total += iov_[j].iov_len;
        ++j;
        if (iov_[j - 1].iov_len < len) break;
      }
    }
    msghdr& h = msgs_[m].msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<sockaddr*>(to_[i]);
    h.msg_namelen = toLen_[i];
    h.msg_iov = &iov_[i];
    h.msg_iovlen = j - i;
    if (j - i > 1) {
      h.msg_control = control_[m].bytes;
      h.msg_controllen = sizeof control_[m].bytes;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(len);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    perMsg_[m] = static_cast<std::uint32_t>(j - i);
    i = j;
  }
  return m;
}

int UdpSendBatch::sendSome(int fd) {
  for (;;) {
    const std::size_t m = group();
    const int r = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      std::size_t datagrams = 0;
      for (int k = 0; k < r; ++k) datagrams += perMsg_[static_cast<std::size_t>(k)];
      sent_ += datagrams;
      if (sent_ == count_) clear();
      return static_cast<int>(datagrams);
    }
    if (r == 0) {
      errno = EAGAIN;
      return -1;
    }
    // A segmented send the kernel, the device or the path's MTU will not take: one datagram
    // per message from now on, and this one again.
    if (perMsg_[0] > 1 && (errno == EINVAL || errno == EIO || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
      segment_ = false;
      continue;
    }
    return -1;
  }
}

}  // namespace ferry
