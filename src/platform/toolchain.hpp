#pragma once
// What built this executable, for `-version`: the compiler and its version.
#include <string>

namespace ferry {

inline std::string compilerName() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "GCC " __VERSION__;
#else
  return "an unknown compiler";
#endif
}

}  // namespace ferry
