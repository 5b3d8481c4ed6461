#include "platform/allocator_setup.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ferry {

void applyAllocatorSetting(char** argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
  (void)argv;  // a sanitizer's allocator (or another libc's) does not read glibc's settings
#else
  const char* current = std::getenv("GLIBC_TUNABLES");
  if (current != nullptr && std::strstr(current, "glibc.malloc.tcache_count") != nullptr) return;
  std::string value = current != nullptr && *current != '\0' ? std::string(current) + ":" : std::string();
  value += "glibc.malloc.tcache_count=0";
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: the program could not be executed again; it runs with the cache on.
  if (current != nullptr) {
    ::setenv("GLIBC_TUNABLES", current, 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
#endif
}

}  // namespace ferry
