#include "server/kept_udp.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ferry {

KeptUdpSockets::~KeptUdpSockets() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  for (Entry& e : entries_) ::close(e.socket.fd);
}

void KeptUdpSockets::erase(std::list<Entry>::iterator it) {
  byKey_.erase(it->key);
  if (auto u = perUser_.find(it->key.first); u != perUser_.end() && --u->second == 0) perUser_.erase(u);
  entries_.erase(it);
}

void KeptUdpSockets::put(const std::string& user, const GlobalId& id, Socket s, std::chrono::milliseconds keep,
                         std::size_t perUser) {
  std::vector<int> toClose;
  {
    std::lock_guard lock(mu_);
    Key key{user, id};
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      toClose.push_back(it->second->socket.fd);
      erase(it->second);
    }
    if (perUser_[user] >= std::max<std::size_t>(perUser, 1)) {
      auto oldest = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key.first == user; });
      if (oldest != entries_.end()) {
        toClose.push_back(oldest->socket.fd);
        erase(oldest);
      }
    }
    entries_.push_back(Entry{std::move(key), s, Clock::now() + keep});
    byKey_[entries_.back().key] = std::prev(entries_.end());
    ++perUser_[user];
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
  }
  wake_.notify_all();
  for (int fd : toClose) ::close(fd);
}

std::optional<KeptUdpSockets::Socket> KeptUdpSockets::take(const std::string& user, const GlobalId& id) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(Key{user, id});
  if (it == byKey_.end() || it->second->expiry <= Clock::now()) return std::nullopt;
  const Socket s = it->second->socket;
  erase(it->second);
  return s;
}

std::size_t KeptUdpSockets::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void KeptUdpSockets::reap() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = entries_.front().expiry;
    if (Clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    while (!entries_.empty() && entries_.front().expiry <= Clock::now()) {
      const int fd = entries_.front().socket.fd;
      erase(entries_.begin());
      ::close(fd);
    }
  }
}

}  // namespace ferry
