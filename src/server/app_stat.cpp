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

AppStat buildAppStat(const UserRegistry& registry, const Settings& settings) {
  return buildAppStat(registry.snapshot(), settings);
}

AppStat buildAppStat(std::map<std::string, std::int64_t> traffic, const Settings& settings,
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
  st.SubAddresses = settings.subHostWithPort;
  st.Goroutine = TaskGuard::count();
  st.VersionInfo = settings.text.GitHash + " -> " + settings.text.BuildTime;
  return st;
}

}  // namespace ferry
