// The status page: build, start time, task count, memory and the traffic counted since the last
// successful push.
#include <fmt/format.h>

#include "platform/heap_stats.hpp"
#include "platform/task_counter.hpp"
#include "server/app.hpp"

namespace ferry {

awaitable<void> App::Ping(http::Exchange& ex) {
  auto& res = ex.response();
  res.result(http::bhttp::status::ok);
  res.set(http::bhttp::field::content_type, "text/plain; charset=utf-8");

  const std::int64_t tasks = TaskGuard::count();
  const double mb = 1024.0 * 1024.0;
  const double alloc = static_cast<double>(heapBytesInUse()) / mb;
  const double total = static_cast<double>(heapBytesAllocatedTotal()) / mb;
  AppStat st = stat();
  std::int64_t traffic = 0;
  for (const auto& [uid, kb] : st.Traffic) traffic += kb;

  res.body() = fmt::format(
      "BUILT HASH:  {}{}\n\nBUILT TIME:  {}\n\nRUN_AT:     {}\n\nGOROUTINE: {}\n\n"
      "MEMORY.Alloc:    {:.2f}MB\n\nMEMORY.TotalAlloc:    {:.2f}MB\n\nUsed Traffic:    {} KB",
      sourceTreeUrl(), cfg->GitHash, cfg->BuildTime, cfg->RunAt, tasks, alloc, total, traffic);
  co_return;
}

}  // namespace ferry
