// libFuzzer's entry points for the one target FERRY_FUZZ_NAME names (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "entries.hpp"

namespace {
const ferry::fuzz::Target& target() {
  static const ferry::fuzz::Target* t = [] {
    for (const auto* candidate : ferry::fuzz::allTargets()) {
      if (std::strcmp(candidate->name, FERRY_FUZZ_NAME) == 0 && candidate->one) return candidate;
    }
    ferry::fuzz::fail(__FILE__, __LINE__, "no fuzz target " FERRY_FUZZ_NAME);
  }();
  return *t;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (target().init) target().init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  target().one(ferry::fuzz::Input(data, size));
  return 0;
}
