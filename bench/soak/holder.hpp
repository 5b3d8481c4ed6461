#pragma once
// Held sessions, spread over holder processes (this executable started with --holder), so
// that no process needs descriptors for both ends of thousands of sessions.
//
// A holder opens its share, each session with one echoed message, and reports one JSON line
// on stdout: {"opened":N,"failed":F,"first_error":"...","seconds":S}. It then holds them until
// a line "close" (or the end of its stdin, or its time limit), closes each with a close frame
// and reports {"alive":A,"ended_early":E,"first_error":"...","kb":[per user]}, A being the
// sessions still open when it was told to close.
#include <cstdint>
#include <string>
#include <vector>

namespace ferry::soak {

struct HolderArgs {
  std::uint16_t nodePort = 0;
  std::string path;
  std::vector<std::string> users;
  std::uint16_t dstPort = 0;
  std::uint64_t first = 0;
  std::int64_t count = 0;
  int openParallel = 32;
  int threads = 2;
  double timeoutS = 10;
  double maxHoldS = 120;
};

// The command line of a holder, and its parse (false, with `error` set, on a bad one).
std::vector<std::string> holderCommand(const std::string& self, const HolderArgs& a);
bool parseHolderArgs(int argc, char** argv, HolderArgs& out, std::string& error);

// The holder's main: exit status 0 when it could report, 1 otherwise.
int runHolder(const HolderArgs& a);

}  // namespace ferry::soak
