#pragma once
// Datagrams on their way out of one UDP socket, sent together: one sendmmsg for the lot, and
// each run of datagrams of one size to one destination as a single segmented send (UDP GSO,
// UDP_SEGMENT), which the kernel takes through its stack once and cuts into the same datagrams
// at the end. The receiver gets exactly the datagrams added, in the order added.
//
// Where the kernel or the route refuses a segmented send (an old kernel, a datagram over the
// path's MTU), the batch stops segmenting and sends one datagram per message from then on.
// Segmenting is a choice of the batch's owner (see the constructor).
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferry {

class UdpSendBatch {
 public:
  static constexpr std::size_t kMax = 64;

  // `segment`: runs go as segmented sends. That pays where each datagram costs the stack most (an
  // unconnected socket, a route looked up per datagram); through a connected socket, measured on
  // loopback, the plain batch was as fast.
  explicit UdpSendBatch(bool segment = true) : segment_(segment) {}

  std::size_t size() const { return count_ - sent_; }
  bool empty() const { return size() == 0; }
  bool full() const { return count_ == kMax; }
  // Adds a datagram for `to` (null: the connected socket's peer). Its bytes and `to` stay the
  // caller's until the batch is sent or cleared. Not when full().
  void add(std::span<const std::uint8_t> packet, const sockaddr* to = nullptr, socklen_t toLen = 0);
  // One non-blocking send of what is not sent yet. Returns how many datagrams went (> 0), or
  // -1 with errno set, meaning that the first datagram not sent yet did not go (an error the
  // kernel met after sending others comes back here on the next call).
  int sendSome(int fd);
  void clear() { count_ = sent_ = 0; }
  // Whether runs are still sent segmented (for tests and logs).
  bool segmenting() const { return segment_; }

 private:
  // Groups the datagrams from sent_ on into messages; returns their number.
  std::size_t group();

  std::array<iovec, kMax> iov_{};
  std::array<const sockaddr*, kMax> to_{};
  std::array<socklen_t, kMax> toLen_{};
  std::array<mmsghdr, kMax> msgs_{};
  std::array<std::uint32_t, kMax> perMsg_{};  // datagrams in each message
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<Control, kMax> control_{};  // a message's UDP_SEGMENT, when it has one
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
  bool segment_;
};

}  // namespace ferry
