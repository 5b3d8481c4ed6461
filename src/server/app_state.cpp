// The state file's place in the node: restored at start, kept up to date while the node runs,
// written a last time at the stop (see state_file.hpp for the file itself).
#include <fmt/format.h>

#include <random>

#include "global/logger.hpp"
#include "platform/task_counter.hpp"
#include "server/app.hpp"

namespace ferry {
namespace {

constexpr auto kSaveEvery = std::chrono::seconds(5);

// A prefix no other run shares, so that report IDs of different runs never meet.
std::string runPrefix() {
  std::random_device rd;
  const std::uint64_t v = (std::uint64_t{rd()} << 32) ^ rd();
  return fmt::format("{:016x}", v);
}

}  // namespace

void App::loadState() {
  reportIdPrefix_ = runPrefix();
  statePath_ = cfg->StateFile;
  if (statePath_.empty()) return;
  NodeState s = loadStateFile(statePath_);
  for (const auto& [uid, usage] : s.users) userUsedTrafficKb.restore(uid, usage);
  // Until the service answers, the users of its last answer are admitted as they were.
  if (s.answer) {
    for (const auto& uid : *s.answer) userUsedTrafficKb.admit(uid);
  }
  std::lock_guard lock(pushMu_);
  push_.answer = std::move(s.answer);
  push_.reported = std::move(s.reported);
  push_.totals = std::move(s.totals);
  if (s.pending) {
    push_.pending = userUsedTrafficKb.reportOf(std::move(s.pending->traffic));
    push_.pendingId = std::move(s.pending->id);
  }
}

bool App::saveState() {
  std::lock_guard save(saveMu_);
  if (statePath_.empty()) return true;
  live.fold();
  NodeState s;
  {
    std::lock_guard lock(pushMu_);
    for (auto& [uid, u] : userUsedTrafficKb.usage()) {
      if (u.unsent != 0 || u.up != 0 || u.down != 0) s.users.emplace(uid, u);
    }
    if (push_.pending) s.pending = SentReport{push_.pendingId, push_.pending->traffic()};
    s.answer = push_.answer;
    s.reported = push_.reported;
    s.totals = push_.totals;
  }
  std::string text = encodeState(s);
  if (text == lastSaved_) return true;
  if (Error err = replaceFile(statePath_, text)) {
    // Said once while the trouble lasts.
    if (!saveFailing_) log::defaultLogger().warn("state file not written", {{"file", statePath_}, {"err", err}});
    saveFailing_ = true;
    return false;
  }
  saveFailing_ = false;
  lastSaved_ = std::move(text);
  return true;
}

void App::startStateSaver() {
  if (statePath_.empty()) return;
  if (!saveState()) {
    log::defaultLogger().warn("running without a state file: traffic not yet reported is lost at a crash",
                              {{"file", statePath_}});
    std::lock_guard save(saveMu_);
    statePath_.clear();
    return;
  }
  saver_ = std::thread([this] {
    TaskGuard task;
    std::unique_lock lock(saverMu_);
    while (!saverStop_) {
      saverCv_.wait_for(lock, kSaveEvery, [this] { return saverStop_ || saverDirty_; });
      if (saverStop_) break;
      saverDirty_ = false;
      lock.unlock();
      saveState();
      lock.lock();
    }
  });
}

void App::stopStateSaver() {
  {
    std::lock_guard lock(saverMu_);
    saverStop_ = true;
  }
  saverCv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

}  // namespace ferry
