#include "server/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace ferry {
namespace {

// A label value in the exposition format: backslash, double quote and newline escaped.
std::string labelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '"' || ch == '\n') {
      out.push_back('\\');
      out.push_back(ch == '\n' ? 'n' : ch);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::size_t commonPrefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

void NodeMetrics::pushSuccess() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  lastPushSuccess_.store(std::chrono::duration<double>(now).count(), std::memory_order_relaxed);
}

void NodeMetrics::userBytes(std::string_view uid, std::int64_t up, std::int64_t down) {
  {
    std::shared_lock lock(usersMu_);
    if (auto it = users_.find(std::string(uid)); it != users_.end()) {
      it->second->up.fetch_add(up, std::memory_order_relaxed);
      it->second->down.fetch_add(down, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lock(usersMu_);
  auto& slot = users_[std::string(uid)];
  if (!slot) slot = std::make_unique<UserBytes>();
  slot->up.fetch_add(up, std::memory_order_relaxed);
  slot->down.fetch_add(down, std::memory_order_relaxed);
}

std::string NodeMetrics::render(std::string_view gitHash, std::string_view buildTime, bool wholeUserIds) const {
  static constexpr std::string_view kProto[] = {"tcp", "udp", "mux"};
  static constexpr std::string_view kRefusal[] = {"header", "user", "quota", "sessions", "addresses"};
  static constexpr std::string_view kEnding[] = {"drop", "quota"};
  std::string out;
  family(out, "ferry_sessions_open", "gauge", "Sessions relaying now, by protocol.");
  for (int p = 0; p < kProtos; ++p) out += fmt::format("ferry_sessions_open{{protocol=\"{}\"}} {}\n", kProto[p], open_[p].load());
  family(out, "ferry_sessions_total", "counter", "Sessions started since the process started, by protocol.");
  for (int p = 0; p < kProtos; ++p) {
    out += fmt::format("ferry_sessions_total{{protocol=\"{}\"}} {}\n", kProto[p], started_[p].load());
  }
  family(out, "ferry_sessions_refused_total", "counter",
         "Upgraded connections refused: no readable VLESS header, a user the node does not admit, or a "
         "user at a limit (budget used up, sessions, client addresses).");
  for (int r = 0; r < kRefusals; ++r) {
    out += fmt::format("ferry_sessions_refused_total{{reason=\"{}\"}} {}\n", kRefusal[r], refused_[r].load());
  }
  family(out, "ferry_sessions_ended_total", "counter",
         "Running sessions the node ended: their user dropped by a push, or out of budget.");
  for (int e = 0; e < 2; ++e) {
    out += fmt::format("ferry_sessions_ended_total{{reason=\"{}\"}} {}\n", kEnding[e], ended_[e].load());
  }

  struct Row {
    std::string uid;
    std::int64_t up, down;
  };
  std::vector<Row> rows;
  {
    std::shared_lock lock(usersMu_);
    rows.reserve(users_.size());
    for (const auto& [uid, b] : users_) rows.push_back({uid, b->up.load(), b->down.load()});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.uid < b.uid; });
  family(out, "ferry_user_bytes_total", "counter",
         "Bytes relayed per user since the process started; up is client to node, down node to client.");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Sorted, so the IDs sharing the longest start with this one are its neighbours.
    std::size_t len = 8;
    if (i > 0) len = std::max(len, commonPrefix(r.uid, rows[i - 1].uid) + 1);
    if (i + 1 < rows.size()) len = std::max(len, commonPrefix(r.uid, rows[i + 1].uid) + 1);
    const std::string user = labelValue(wholeUserIds ? std::string_view(r.uid) : std::string_view(r.uid).substr(0, len));
    out += fmt::format("ferry_user_bytes_total{{direction=\"up\",user=\"{}\"}} {}\n", user, r.up);
    out += fmt::format("ferry_user_bytes_total{{direction=\"down\",user=\"{}\"}} {}\n", user, r.down);
  }

  family(out, "ferry_push_attempts_total", "counter", "Reports sent to the registration service.");
  out += fmt::format("ferry_push_attempts_total {}\n", pushAttempts_.load());
  family(out, "ferry_push_failures_total", "counter", "Reports that failed (transport, status or answer).");
  out += fmt::format("ferry_push_failures_total {}\n", pushFailures_.load());
  family(out, "ferry_push_last_success_timestamp_seconds", "gauge",
         "Unix time of the last successful report; 0 before the first.");
  out += fmt::format("ferry_push_last_success_timestamp_seconds {:.3f}\n", lastPushSuccess_.load());
  family(out, "ferry_accept_errors_total", "counter", "Failed accepts on the public listener.");
  out += fmt::format("ferry_accept_errors_total {}\n", acceptErrors_.load());
  family(out, "ferry_udp_datagrams_dropped_total", "counter",
         "Datagrams from destinations dropped: over the 8192 bytes a mux or XUDP frame may carry.");
  out += fmt::format("ferry_udp_datagrams_dropped_total {}\n", udpDropped_.load());
  family(out, "ferry_build_info", "gauge", "Build of the running node; the value is always 1.");
  out += fmt::format("ferry_build_info{{build_time=\"{}\",revision=\"{}\"}} 1\n", labelValue(buildTime),
                     labelValue(gitHash));
  return out;
}

}  // namespace ferry
