#pragma once
// The destinations the node dials: they run inside the load generator, so one process drives
// both ends and counts the bytes on both sides of the node.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "pool.hpp"

namespace ferry::loadgen {

enum class TargetKind {
  Sink,    // reads and counts everything
  Source,  // once the gate opens, writes as fast as it can until told to stop
  Echo,    // writes back what it reads
};

struct TargetCounters {
  std::atomic<std::int64_t> bytesIn{0};
  std::atomic<std::int64_t> bytesOut{0};
  std::atomic<std::int64_t> accepted{0};
  std::atomic<std::int64_t> active{0};  // connections open now
  std::atomic<std::int64_t> writersDone{0};  // sources past their write loop
  std::atomic<bool> stopWriting{false};
};

class TcpTarget {
 public:
  // Listens on host:port (port 0 picks one) and serves each connection on the next worker.
  static Result<std::shared_ptr<TcpTarget>> start(Pool& pool, TargetKind kind, const std::string& host,
                                                  std::uint16_t port, std::size_t chunk);
  std::uint16_t port() const { return port_; }
  TargetCounters& counters() { return *counters_; }

 private:
  std::uint16_t port_ = 0;
  std::shared_ptr<TargetCounters> counters_;
};

// `sockets` echo sockets on consecutive workers; with port 0 each gets its own port, so
// parallel sessions can each have a destination of their own.
class UdpEchoTarget {
 public:
  static Result<std::shared_ptr<UdpEchoTarget>> start(Pool& pool, const std::string& host, std::uint16_t port,
                                                      int sockets = 1);
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::int64_t packets() const { return packets_->load(); }

 private:
  std::vector<std::uint16_t> ports_;
  std::shared_ptr<std::atomic<std::int64_t>> packets_;
};

// co_spawn with a completion that reports an escaped exception instead of dropping it.
void spawnLogged(asio::any_io_executor ex, awaitable<void> task);

}  // namespace ferry::loadgen
