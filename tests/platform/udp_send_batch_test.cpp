// UdpSendBatch over real loopback sockets: every datagram added arrives whole, alone and in
// order, whether its run went segmented or not.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/udp_send_batch.hpp"
#include "support/bytes.hpp"

namespace ferry::test {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() { ::close(fd); }
};

// A receiving socket on 127.0.0.1 with room for a whole batch of large datagrams.
struct Receiver {
  Fd sock{::socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in addr{};
  Receiver() {
    const int room = 8 << 20;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  const sockaddr* to() const { return reinterpret_cast<const sockaddr*>(&addr); }
  // The next datagram, or nothing after 2 s.
  std::optional<Bytes> next() {
    pollfd p{sock.fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::nullopt;
    Bytes b(70000);
    const ssize_t n = ::recv(sock.fd, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    return b;
  }
};

// Sends everything in `batch` from `fd`, as a relay does (EAGAIN is not expected on loopback).
void sendAll(UdpSendBatch& batch, int fd) {
  while (!batch.empty()) {
    const int r = batch.sendSome(fd);
    ASSERT_GT(r, 0) << "errno " << errno;
  }
}

// Sizes that make runs of every shape: equal ones, a shorter last one, a run cut by a larger
// one, a run at the most one send carries, empty datagrams, single ones.
const std::vector<std::size_t> kSizes = {1200, 1200, 1200, 1200, 700,  1200, 1200, 1300, 1300, 0,    5,
                                         5,    0,    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8000,
                                         1,    9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 1400};

struct Case {
  const char* name;
  bool connected;
  bool refuseSegments;  // SO_NO_CHECK: the kernel refuses segmented sends on the socket
  bool segment = true;
};

class UdpSendBatchTest : public ::testing::TestWithParam<Case> {};

TEST_P(UdpSendBatchTest, EveryDatagramArrivesWholeAndInOrder) {
  const Case& c = GetParam();
  Receiver a, b;
  Fd out{::socket(AF_INET, SOCK_DGRAM, 0)};
  if (c.refuseSegments) {
    const int on = 1;
    ASSERT_EQ(::setsockopt(out.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
  }
  if (c.connected) {
    ASSERT_EQ(::connect(out.fd, a.to(), sizeof a.addr), 0);
  }
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < kSizes.size(); ++i) packets.push_back(Pattern::get().make(i * 977, kSizes[i]));
  UdpSendBatch batch(c.segment);
  // Unconnected: the destinations alternate in runs, so a run also ends where its address does.
  auto destination = [&](std::size_t i) { return c.connected || (i / 6) % 2 == 0 ? &a : &b; };
  for (int round = 0; round < 2; ++round) {  // the batch is used again once sent
    for (std::size_t i = 0; i < packets.size(); ++i) {
      ASSERT_FALSE(batch.full());
      if (c.connected) {
        batch.add(packets[i]);
      } else {
        batch.add(packets[i], destination(i)->to(), sizeof(sockaddr_in));
      }
    }
    EXPECT_EQ(batch.size(), packets.size());
    sendAll(batch, out.fd);
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::optional<Bytes> got = destination(i)->next();
      ASSERT_TRUE(got.has_value()) << "datagram " << i;
      EXPECT_EQ(*got, packets[i]) << "datagram " << i << " of " << packets[i].size() << " bytes";
    }
  }
  EXPECT_EQ(batch.segmenting(), c.segment && !c.refuseSegments);
}

INSTANTIATE_TEST_SUITE_P(Sockets, UdpSendBatchTest,
                         ::testing::Values(Case{"Connected", true, false}, Case{"PerDatagramAddress", false, false},
                                           Case{"SegmentsRefused", true, true},
                                           Case{"NotSegmenting", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpSendBatch, AFullBatchOfOneSizeGoesWhole) {
  Receiver a;
  Fd out{::socket(AF_INET, SOCK_DGRAM, 0)};
  ASSERT_EQ(::connect(out.fd, a.to(), sizeof a.addr), 0);
  const Bytes packet = Pattern::get().make(0, 100);
  UdpSendBatch batch;
  for (std::size_t i = 0; i < UdpSendBatch::kMax; ++i) batch.add(packet);
  EXPECT_TRUE(batch.full());
  sendAll(batch, out.fd);
  EXPECT_FALSE(batch.full());
  for (std::size_t i = 0; i < UdpSendBatch::kMax; ++i) {
    std::optional<Bytes> got = a.next();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(*got, packet);
  }
}

}  // namespace
}  // namespace ferry::test
