#pragma once
// ferry's fuzz targets as plain functions: each fuzz executable (clang, libFuzzer) calls one of
// them per input, and tests/fuzz_regressions feeds them the committed inputs in every ordinary
// build. A broken invariant prints what broke and aborts, which libFuzzer records as a crash and
// which fails the regression test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ferry::fuzz {

using Input = std::span<const std::uint8_t>;

struct Target {
  const char* name;     // fuzz executable fuzz_<name>, inputs under fuzz/corpus/<name>/
  void (*init)();       // once, before the first input and before other threads start; may be null
  void (*one)(Input);   // null when the target cannot be built in this tree
};

extern const Target kVlessParse;
extern const Target kDataUdp;
extern const Target kSocks5;
extern const Target kBase64Url;
extern const Target kConfig;
extern const Target kPushAnswer;
extern const Target kRouter;
extern const Target kWsSession;
extern const Target kMuxFrame;
extern const Target kWsFrame;
extern const Target kWsMessage;

std::vector<const Target*> allTargets();

// Named in a failure report (the regression test sets it to the input's file name).
void setCurrentInput(std::string name);

[[noreturn]] void fail(const char* file, int line, const std::string& what);

// Sends the line log to /dev/null: the targets drive error paths that log on every input.
void quietLogs();

// Reads the parameters of a built value out of the input, front to back; past the end every
// read gives zeros or nothing.
class Reader {
 public:
  explicit Reader(Input in) : in_(in) {}
  std::uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>(hi << 8 | byte());
  }
  Input bytes(std::size_t n) {
    n = std::min(n, in_.size() - pos_);
    Input out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Input rest() { return bytes(in_.size() - pos_); }

 private:
  Input in_;
  std::size_t pos_ = 0;
};

inline std::string hexOf(Input b) {
  std::string out;
  for (auto c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

}  // namespace ferry::fuzz

#define FUZZ_CHECK(cond, ...)                                                                  \
  do {                                                                                         \
    if (!(cond)) ::ferry::fuzz::fail(__FILE__, __LINE__, "(" #cond ") " + ::fmt::format(__VA_ARGS__)); \
  } while (0)
