#include "server/app_stat.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "global/logger.hpp"
#include "platform/task_counter.hpp"

namespace ferry {

Result<std::string> osHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) {
    return Error(fmt::format("gethostname: {}", std::strerror(errno)));
  }
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

AppStat buildAppStat(const UserRegistry& registry, const Config& cfg) {
  return buildAppStat(registry.snapshot(), cfg);
}

AppStat buildAppStat(std::map<std::string, std::int64_t> traffic, const Config& cfg,
                     const std::function<Result<std::string>()>& lookUpHostName) {
  AppStat st;
  st.Traffic = std::move(traffic);
  auto host = lookUpHostName();
  if (host) {
    st.Hostname = std::move(host.value());
  } else {
    log::defaultLogger().error(host.error().message());
    st.Hostname = "unknown";
  }
  st.SubAddresses = cfg.SubHostWithPort();
  st.Goroutine = TaskGuard::count();
  st.VersionInfo = cfg.GitHash + " -> " + cfg.BuildTime;
  return st;
}

}  // namespace ferry
