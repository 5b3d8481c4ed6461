/*
 * Measures CPU time, resident memory and open descriptors of a process and its descendants from
 * /proc. sampleProcessTree first takes one snapshot of who is whose child, then walks down from
 * the root and reads each process afresh. Processes may vanish at any point, so a failed read
 * skips that process, except for the root, whose loss makes the sample invalid. selfCpuSeconds
 * stands apart and covers the calling process.
 */
#include "proc_sample.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferry::loadgen {
namespace {

struct StatLine {
  pid_t ppid = 0;
  std::uint64_t ticks = 0;  // utime + stime + cutime + cstime
};

bool readStat(pid_t pid, StatLine& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = line.c_str() + close + 1;
  // Field 3 (state) is the first token here; ppid is field 4, utime..cstime are 14..17.
  std::uint64_t field[18] = {};
  // For "42 (a b) S 1 ...", S is field 3 and is skipped as text, and 1 lands in field[4]. A line
  // that ends early leaves index at 17 or less and is refused.
  int index = 3;
  while (*p && index <= 17) {
    while (*p == ' ') ++p;
    if (!*p) break;
    if (index == 3) {
      while (*p && *p != ' ') ++p;
    } else {
      char* end = nullptr;
      field[index] = std::strtoull(p, &end, 10);
      if (end == p) return false;
      p = end;
    }
    ++index;
  }
  if (index <= 17) return false;
  out.ppid = static_cast<pid_t>(field[4]);
  // The last two cover children that have exited and been waited for, so adding the living
  // children separately counts nothing twice.
  out.ticks = field[14] + field[15] + field[16] + field[17];
  return true;
}

std::int64_t readRssKb(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // strtoll skips the blanks after the 6-character label and stops before the unit. A process
    // without this line, such as a kernel thread, counts as 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int countFds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* dir = opendir(path);
  if (!dir) return 0;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Leaves out the entries . and .. of the directory.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

std::unordered_map<pid_t, std::vector<pid_t>> childrenMap() {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  DIR* dir = opendir("/proc");
  if (!dir) return children;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names made up entirely of a number are processes; entries such as meminfo are passed
    // over.
    if (end == e->d_name || *end != '\0') continue;
    StatLine s;
    if (readStat(static_cast<pid_t>(pid), s)) children[s.ppid].push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return children;
}

}  // namespace

ProcSample sampleProcessTree(pid_t root) {
  ProcSample out;
  if (root <= 0) return out;
  static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto children = childrenMap();
  std::vector<pid_t> todo{root};
  std::uint64_t ticks = 0;
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    StatLine s;
    if (!readStat(pid, s)) continue;  // exited meanwhile: its time is in the parent's cutime
    // The root is taken first. If it cannot be read, its children are never queued and ok stays
    // false.
    if (pid == root) out.ok = true;
    ticks += s.ticks;
    out.rssKb += readRssKb(pid);
    out.fds += countFds(pid);
    ++out.processes;
    if (auto it = children.find(pid); it != children.end()) {
      todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  if (!out.ok) return ProcSample{};
  // At 100 ticks per second, 250 ticks are 2.5 seconds.
  out.cpuSeconds = static_cast<double>(ticks) / ticksPerSecond;
  return out;
}

// Sums user and system time over all threads of this process.
double selfCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace ferry::loadgen
