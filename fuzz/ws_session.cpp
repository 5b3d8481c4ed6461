// A whole VLESS session fed raw bytes: one in-process node for all inputs, and per input a new
// loopback connection upgraded to WebSocket on /wsv/x, the input written as it is (frames, or
// anything), the sending side closed. The node must not crash or leak, must close the connection
// and must end the session's task.
//
// The node dials whatever a header names, so the process first moves into a network namespace
// of its own that holds only a loopback interface: no input can reach another host, a name
// server, or anything else listening on this machine's loopback. TCP and UDP echo destinations
// on port 7 of 127.0.0.1 and ::1 give the relays something to talk to. Where no namespace can
// be made, the node admits no user, so it never dials.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "entries.hpp"
#include "platform/task_counter.hpp"
#include "support/test_node.hpp"

namespace ferry::fuzz {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The user the seeds' headers carry (fuzz/corpus/ws_session/).
constexpr const char* kUser = "0f2b7c1e-4a5d-4e6f-8a9b-1c2d3e4f5a6b";
constexpr unsigned short kEchoPort = 7;
constexpr auto kSessionLimit = 10s;

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

bool onlyLoopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool only = true;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (std::strcmp(a->ifa_name, "lo") != 0) only = false;
  }
  ::freeifaddrs(list);
  return only;
}

// A network namespace of our own; without the right to make one directly, inside a user
// namespace of our own (which the kernel allows only while the process has one thread).
bool isolate() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", fmt::format("0 {} 1", uid)) ||
        !writeFile("/proc/self/gid_map", fmt::format("0 {} 1", gid))) {
      fail(__FILE__, __LINE__, "user namespace made but not mapped");
    }
  }
  if (!loopbackUp()) fail(__FILE__, __LINE__, "loopback interface of the new network namespace not up");
  if (!onlyLoopback()) fail(__FILE__, __LINE__, "the new network namespace has more than loopback");
  return true;
}

// TCP echo (ends its side after the peer's) and UDP echo, on one thread.
class Echo {
 public:
  Echo() {
    for (const char* host : {"127.0.0.1", "::1"}) {
      const auto a = asio::ip::make_address(host);
      auto acceptor = std::make_shared<tcp::acceptor>(ioc_, tcp::endpoint(a, kEchoPort));
      asio::co_spawn(ioc_, acceptLoop(acceptor), asio::detached);
      auto sock = std::make_shared<udp::socket>(ioc_, udp::endpoint(a, kEchoPort));
      asio::co_spawn(ioc_, udpLoop(sock), asio::detached);
    }
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Echo() {
    ioc_.stop();
    thread_.join();
  }

 private:
  static awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, s] = co_await acceptor->async_accept(nothrow);
      if (ec) co_return;
      asio::co_spawn(acceptor->get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  static awaitable<void> echo(tcp::socket s) {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), nothrow);
      if (rec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), nothrow);
      if (wec) break;
    }
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }
  static awaitable<void> udpLoop(std::shared_ptr<udp::socket> s) {
    std::array<std::uint8_t, 65536> buf;
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await s->async_receive_from(asio::buffer(buf), from, nothrow);
      if (rec && rec == asio::error::operation_aborted) co_return;
      if (rec) continue;
      co_await s->async_send_to(asio::buffer(buf.data(), n), from, nothrow);
    }
  }

  asio::io_context ioc_;
  std::thread thread_;
};

AppTimings fuzzTimings() {
  AppTimings t = test::TestNode::shortTimings();
  t.dialTimeout = 300ms;
  t.udpReplyTimeout = 100ms;
  t.closeGrace = 100ms;
  return t;
}

struct Node {
  explicit Node(bool isolated)
      : echo(isolated ? std::make_unique<Echo>() : nullptr),
        node(test::makeConfig(isolated ? kUser : ""), fuzzTimings(), 2) {}
  std::unique_ptr<Echo> echo;
  test::TestNode node;
  std::int64_t idleTasks = 0;
};

std::unique_ptr<Node>& theNode() {
  static std::unique_ptr<Node> n;
  return n;
}

constexpr std::string_view kUpgrade =
    "GET /wsv/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd; libFuzzer's timer signal may interrupt the wait, which then goes on.
short waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready == 1) return p.revents;
    if (ready == 0) return 0;
    FUZZ_CHECK(errno == EINTR, "poll: {}", std::strerror(errno));
  }
}

// One session: upgrade, the input, our FIN, then everything the node sends until its close.
// The socket is non-blocking from the start, so no call can be cut short by a signal.
void session(Input in) {
  const auto deadline = Clock::now() + kSessionLimit;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0, "socket: {}", std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(theNode()->node.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    FUZZ_CHECK(errno == EINPROGRESS || errno == EINTR, "connect: {}", std::strerror(errno));
    FUZZ_CHECK(waitFor(fd, POLLOUT, deadline) & POLLOUT, "connect did not finish");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    FUZZ_CHECK(err == 0, "connect: {}", std::strerror(err));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The request fits the empty send buffer of a new connection whole.
  FUZZ_CHECK(::send(fd, kUpgrade.data(), kUpgrade.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kUpgrade.size()),
             "upgrade request not sent: {}", std::strerror(errno));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    FUZZ_CHECK(waitFor(fd, POLLIN, deadline) != 0, "no upgrade answer within {} s", kSessionLimit.count());
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    FUZZ_CHECK(n > 0, "connection ended before the upgrade answer");
    head.append(buf, static_cast<std::size_t>(n));
  }
  FUZZ_CHECK(head.starts_with("HTTP/1.1 101 "), "upgrade refused: {}", head.substr(0, head.find('\r')));

  std::size_t sent = 0;
  bool writing = true;
  for (;;) {
    if (writing && sent == in.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    const short revents = waitFor(fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), deadline);
    FUZZ_CHECK(revents != 0, "the node did not end the session within {} s ({} of {} bytes written)",
               kSessionLimit.count(), sent, in.size());
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the node's close, or a reset
    }
    if (writing && (revents & POLLOUT)) {
      const ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the node closed while we wrote; its close still has to arrive
      }
    }
  }
  ::close(fd);

  // The session's task (and the HTTP connection's) end soon after the close.
  while (TaskGuard::count() > theNode()->idleTasks) {
    FUZZ_CHECK(Clock::now() < deadline, "{} tasks still running, {} when idle", TaskGuard::count(),
               theNode()->idleTasks);
    std::this_thread::sleep_for(100us);
  }
}

void init() {
  quietLogs();
  const bool isolated = isolate();
  if (!isolated) {
    std::fprintf(stderr, "ws_session: no network namespace (%s); the node admits no user and never dials\n",
                 std::strerror(errno));
  }
  theNode() = std::make_unique<Node>(isolated);
  // Idle: the node's own tasks and threads, once they have all started.
  std::this_thread::sleep_for(200ms);
  theNode()->idleTasks = TaskGuard::count();
  session({});
}

void one(Input in) { session(in); }

}  // namespace

const Target kWsSession{"ws_session", init, one};

}  // namespace ferry::fuzz
