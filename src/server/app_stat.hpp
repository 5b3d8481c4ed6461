#pragma once
// The node report snapshot: what the push sends and the status page shows.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "global/config.hpp"
#include "platform/error.hpp"
#include "server/registry.hpp"

namespace ferry {

struct AppStat {
  std::map<std::string, std::int64_t> Traffic;
  std::string Hostname;
  std::vector<std::string> SubAddresses;
  std::int64_t Goroutine = 1;
  std::string VersionInfo;
};

// The machine's host name, or the failure's text.
Result<std::string> osHostname();

// A report with the registry's snapshot as its traffic.
AppStat buildAppStat(const UserRegistry& registry, const Settings& settings);
// A report with the given traffic (e.g. TrafficReport::traffic() for a push). `lookUpHostName` is the
// host name source; on failure its text is logged as one ERROR record and "unknown" is used.
AppStat buildAppStat(std::map<std::string, std::int64_t> traffic, const Settings& settings,
                     const std::function<Result<std::string>()>& lookUpHostName = osHostname);

}  // namespace ferry
