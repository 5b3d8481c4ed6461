#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "entries.hpp"
#include "global/logger.hpp"

namespace ferry::fuzz {
namespace {
std::string& currentInput() {
  static std::string name;
  return name;
}
}  // namespace

void setCurrentInput(std::string name) { currentInput() = std::move(name); }

void fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what.c_str());
  if (!currentInput().empty()) std::fprintf(stderr, "  input: %s\n", currentInput().c_str());
  std::fflush(stderr);
  std::abort();
}

void quietLogs() {
  static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) log::setOutput(devNull);
}

std::vector<const Target*> allTargets() {
  return {&kVlessParse, &kDataUdp, &kSocks5, &kBase64Url, &kConfig, &kPushAnswer, &kRouter, &kWsSession, &kMuxFrame, &kWsFrame,
          &kWsMessage};
}

}  // namespace ferry::fuzz
