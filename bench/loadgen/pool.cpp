#include "pool.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <sched.h>

#include <future>

namespace ferry::loadgen {

CloseList::Handle CloseList::add(std::function<void()> close) {
  if (closed_) close();  // registered after the end: closed at once, still listed for symmetry
  return items_.insert(items_.end(), std::move(close));
}

void CloseList::closeAll() {
  closed_ = true;
  // Closing only posts completions, so nothing is removed while this runs; iterate a copy anyway.
  auto copy = items_;
  for (auto& c : copy) c();
}

Closing::Closing(CloseList& list, std::function<void()> close)
    : list_(list), handle_(list.add(std::move(close))) {}

Pool::Pool(int threads) {
  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) guards_.push_back(asio::make_work_guard(w->ctx));
  for (auto& w : workers_) {
    Worker* wp = w.get();
    running_.fetch_add(1);
    threads_.emplace_back([this, wp] {
      wp->ctx.run();
      running_.fetch_sub(1);
    });
  }
}

Pool::~Pool() { stop(std::chrono::milliseconds(0)); }

void Pool::onEachWorker(const std::function<void(Worker&)>& fn) {
  std::vector<std::future<void>> done;
  for (auto& w : workers_) {
    auto task = std::make_shared<std::packaged_task<void()>>([&fn, wp = w.get()] { fn(*wp); });
    done.push_back(task->get_future());
    asio::post(w->ctx, [task] { (*task)(); });
  }
  for (auto& f : done) f.wait();
}

void Pool::openGate() {
  gateOpen_.store(true, std::memory_order_release);
  onEachWorker([](Worker& w) { w.gate.cancel(); });
}

void Pool::closeClients() {
  onEachWorker([](Worker& w) { w.clients.closeAll(); });
}

void Pool::closeTargets() {
  onEachWorker([](Worker& w) { w.targets.closeAll(); });
}

void Pool::stop(std::chrono::milliseconds grace) {
  if (threads_.empty()) return;
  guards_.clear();
  auto until = std::chrono::steady_clock::now() + grace;
  while (running_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& w : workers_) w->ctx.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

awaitable<void> waitGate(Pool& pool, Worker& w) {
  // The gate is opened from another thread only through a post to this worker, so between
  // this check and the wait nothing can slip by.
  if (!pool.gateOpen()) co_await w.gate.async_wait(nothrow);
}

int availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

}  // namespace ferry::loadgen
