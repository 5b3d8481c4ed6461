#pragma once
// XUDP sockets kept after their sub-connection ends, by user and global ID: a later session of
// the same user that names the same global ID takes the socket over, so the client keeps its
// public port (its mapping stays full cone across reconnects, as on Xray's server). Each is kept
// for a while (UdpIdleTimeoutSecond) and at most a bound per user, the oldest closed first.
//
// Shared by every io_context, so a mutex guards it. A kept socket is a bare descriptor, known to
// no context (the sub-connection releases it from its own, the taker assigns it to its own), and
// a thread of the store's own, started with the first socket kept, closes what expires.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace ferry {

class KeptUdpSockets {
 public:
  using GlobalId = std::array<std::uint8_t, 8>;
  struct Socket {
    int fd = -1;
    bool v6 = false;  // an IPv6 socket (IPv4 mapped), else IPv4
  };

  KeptUdpSockets() = default;
  KeptUdpSockets(const KeptUdpSockets&) = delete;
  KeptUdpSockets& operator=(const KeptUdpSockets&) = delete;
  // Closes every socket still kept.
  ~KeptUdpSockets();

  // Keeps `s` for `keep`; past `perUser` sockets of that user the oldest is closed. A socket
  // already kept under the same user and ID is closed.
  void put(const std::string& user, const GlobalId& id, Socket s, std::chrono::milliseconds keep,
           std::size_t perUser);
  // The socket kept under this user and ID, now the caller's.
  std::optional<Socket> take(const std::string& user, const GlobalId& id);
  std::size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<std::string, GlobalId>;
  struct Entry {
    Key key;
    Socket socket;
    Clock::time_point expiry;
  };
  void reap();
  // Unlinks `it` (the caller closes or hands out its socket).
  void erase(std::list<Entry>::iterator it);

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<Entry> entries_;  // in expiry order: every socket is kept equally long
  std::map<Key, std::list<Entry>::iterator> byKey_;
  std::unordered_map<std::string, std::size_t> perUser_;
  std::thread reaper_;
  bool stopping_ = false;
};

}  // namespace ferry
