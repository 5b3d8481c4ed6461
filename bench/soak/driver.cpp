#include "driver.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "holder.hpp"
#include "node.hpp"
#include "number.hpp"
#include "support/registration_service.hpp"
#include "sessions.hpp"
#include "targets.hpp"

namespace ferry::soak {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

Clock::duration secondsF(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// Rounds for the JSON output: 12.345 becomes 12.3 here and 0.12345 becomes 0.123 in round3.
double round1(double v) { return std::round(v * 10) / 10; }
double round3(double v) { return std::round(v * 1000) / 1000; }

// Goes to stderr, which leaves stdout to the JSON result line.
void progress(const std::string& text) {
  std::fprintf(stderr, "soak: %s\n", text.c_str());
  std::fflush(stderr);
}

// Everything the run started, for the watchdog: past the time limit they are killed by pid.
class Watchdog {
 public:
  // The thread starts in the constructor body, when the mutex, the condition variable and the flag
  // it uses are already initialised.
  explicit Watchdog(double limitS) : until_(Clock::now() + secondsF(limitS)) {
    thread_ = std::thread([this, limitS] {
      std::unique_lock lock(m_);
      // True means the destructor set done_ in time. Otherwise the limit has passed and the lock
      // is still held, so pids_ cannot change during the kills.
      if (cv_.wait_until(lock, until_, [this] { return done_; })) return;
      std::fprintf(stderr, "soak: not finished after %.0f s: stopping everything it started\n", limitS);
      for (pid_t p : pids_) ::kill(p, SIGKILL);
      std::printf("{\"tool\":\"ferry-soak\",\"ok\":false,\"error\":\"time limit of %.0f s reached\"}\n", limitS);
      std::fflush(stdout);
      // Leaves without running destructors, since the main thread may be blocked in whatever took
      // too long.
      std::_Exit(3);
    });
  }
  ~Watchdog() {
    {
      // The flag is set under the lock; otherwise the notify could fall between the thread's test
      // of done_ and its sleep, and the join would last until the time limit.
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void add(pid_t p) {
    std::lock_guard lock(m_);
    pids_.push_back(p);
  }
  // For a child that has been waited for: its number may be reused, and the watchdog must not kill
  // a stranger.
  void remove(pid_t p) {
    std::lock_guard lock(m_);
    std::erase(pids_, p);
  }

 private:
  Clock::time_point until_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<pid_t> pids_;
  std::thread thread_;
};

// Builds a random UUID from two 64-bit numbers: a fills the first three groups, b the last two. A
// third group of beef becomes 4eef through the version bits, and a fourth group of f123 becomes
// b123 through the variant bits.
std::string newUserId(std::mt19937_64& rng) {
  std::uint64_t a = rng(), b = rng();
  a = (a & ~0xf000ull) | 0x4000ull;                     // version 4
  b = (b & ~(0xc000ull << 48)) | (0x8000ull << 48);  // variant 1
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffull);
}

// The node's resources at one moment.
struct Level {
  std::int64_t rssKb = 0;
  int fds = 0;
  std::int64_t tasks = -1;  // -1: the status page could not be read
  std::int64_t heapKb = -1;
  std::int64_t anonKb = 0;  // the resident memory's parts: anonymous (heap, stacks) and files (code)
  std::int64_t fileKb = 0;
  double cpuS = 0;
};

// RssAnon and RssFile of /proc/PID/status.
void readRssParts(pid_t pid, Level& l) {
  // If the process is gone the file does not open, the loop does not run and both parts keep the
  // values they had.
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // 8 is the length of the label with its colon. strtoll skips the blanks after it and stops at
    // the unit, so a line with 5120 kB gives 5120.
    if (line.rfind("RssAnon:", 0) == 0) l.anonKb = std::strtoll(line.c_str() + 8, nullptr, 10);
    if (line.rfind("RssFile:", 0) == 0) l.fileKb = std::strtoll(line.c_str() + 8, nullptr, 10);
  }
}

// Gathers the values from the process sample, /proc and the status page one after another, so they
// are close in time but not from one instant. When the status page fails, tasks and heapKb stay at
// -1 and the rest is still filled in.
Level sampleNode(const Node& node) {
  Level l;
  auto s = node.sample();
  l.rssKb = s.rssKb;
  l.fds = s.fds;
  l.cpuS = s.cpuSeconds;
  readRssParts(node.pid(), l);
  if (auto st = node.status()) {
    l.tasks = st->tasks;
    l.heapKb = st->heapKb;
  }
  return l;
}

// cpuS is left out here, as a running total says little by itself; the churn step reports the
// difference between two samples.
json::object levelJson(const Level& l) {
  json::object o;
  o["rss_kb"] = l.rssKb;
  o["fds"] = l.fds;
  o["tasks"] = l.tasks;
  o["heap_kb"] = l.heapKb;
  o["rss_anon_kb"] = l.anonKb;
  o["rss_file_kb"] = l.fileKb;
  return o;
}

// The level before the burst: once the task count has held still for a moment and the node
// has trimmed its heap a few times (every 500 ms).
Level settledBaseline(const Node& node) {
  // -2 equals neither a real count nor the -1 of a failed status, so at least two readings are
  // needed.
  std::int64_t last = -2;
  waitUntil(
      [&] {
        const std::int64_t t = node.status().value_or(Node::Status{-1, 0}).tasks;
        // A failed status reads as -1, and t >= 0 stops two failures in a row from passing as a
        // steady count.
        const bool still = t >= 0 && t == last;
        last = t;
        return still;
      },
      Clock::now() + std::chrono::seconds(10), milliseconds(500));
  // Long enough for three trims at 500 ms each. The sample is taken even if the count did not hold
  // still within the 10 s.
  std::this_thread::sleep_for(milliseconds(1600));
  return sampleNode(node);
}

// How far resident memory may end above its level before: the tolerance, or 2 MiB where that is
// more (a node a few MB big keeps a few hundred KB of caches and stacks a burst first touched).
double rssLimitKb(std::int64_t beforeKb, double tolerance) {
  // With a tolerance of 0.10 the two allowances meet at 20480 KB: a node at 10240 KB may end at
  // 12288, one at 40960 KB at 45056.
  const double before = static_cast<double>(beforeKb);
  return before + std::max(before * tolerance, 2048.0);
}

// After a burst: waits (bounded) until descriptors and tasks are back, then gives the heap trim
// its chance; the last sample either way. The last sample is one with the tasks back when there is
// such a sample: a report to the service in flight at that instant counts as a task of its own.
Level settledAfter(const Node& node, const Level& base, double tolerance, double maxS, bool rssCheck) {
  const auto until = Clock::now() + secondsF(maxS);
  // The cast rounds down, which loses nothing for whole descriptors: 25 before at a tolerance of
  // 0.10 gives 27.5, so 27 passes and 28 does not.
  const auto fdLimit = static_cast<int>(base.fds * (1 + tolerance));
  Level l;
  // Memory is left out of this first wait, because it cannot be expected back while sessions are
  // still being torn down.
  waitUntil(
      [&] {
        l = sampleNode(node);
        return l.fds <= fdLimit && l.tasks == base.tasks;
      },
      until, milliseconds(250));
  // Covers two of the node's 500 ms trims after the sessions have gone.
  std::this_thread::sleep_for(milliseconds(1100));
  const auto rssLimit = static_cast<std::int64_t>(rssLimitKb(base.rssKb, tolerance));
  waitUntil(
      [&] {
        l = sampleNode(node);
        // Memory joins the condition unless its check is off. Descriptors and tasks are tested
        // again so that the sample returned is good in all respects at once, where one exists.
        return (!rssCheck || l.rssKb <= rssLimit) && l.fds <= fdLimit && l.tasks == base.tasks;
      },
      std::max(until, Clock::now() + std::chrono::seconds(2)), milliseconds(250));
  // The last sample, whether or not the condition was met; the caller's checks decide.
  return l;
}

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

// Collects the verdicts in the order they are made. A failed check is recorded and the run goes
// on, so one result can show several failures.
class Checks {
 public:
  void add(std::string name, bool ok, std::string detail) {
    // Has to come before the push, which moves name and detail away.
    progress(fmt::format("{} {}: {}", ok ? "ok  " : "FAIL", name, detail));
    list_.push_back({std::move(name), ok, std::move(detail)});
  }
  bool allOk() const {
    return std::all_of(list_.begin(), list_.end(), [](const Check& c) { return c.ok; });
  }
  json::array toJson() const {
    json::array a;
    for (const auto& c : list_) a.push_back(json::object{{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    return a;
  }
  std::vector<Check> failed() const {
    std::vector<Check> out;
    for (const auto& c : list_) {
      if (!c.ok) out.push_back(c);
    }
    return out;
  }

 private:
  std::vector<Check> list_;
};

// ---------------------------------------------------------------------------------------------
// The held sessions: holder processes open their shares; we watch the node and the destination
// while all are open, then tell the holders to close.

struct HeldResult {
  // opened and failedOpen come from the holders' first report, the next three counts from their
  // second.
  std::int64_t opened = 0;
  std::int64_t failedOpen = 0;
  std::int64_t aliveAtClose = 0;
  std::int64_t endedEarly = 0;
  std::int64_t failedHold = 0;
  std::int64_t destMin = 0;  // fewest destination connections open at once while held
  std::string firstError;
  double openS = 0;
  // The node sampled while the sessions are open.
  Level loaded;
};

// A missing field or one of another type reads as empty here and as 0 in intOf, so an incomplete
// holder report shows up as counts that are too low, not as an exception.
std::string textOf(const json::value* v) {
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}
std::int64_t intOf(const json::value* v) { return v && v->is_int64() ? v->as_int64() : 0; }

// nullopt stands for a missed deadline, ended output and a line that is not a JSON object; the
// callers treat these alike.
std::optional<json::object> readReport(Child& c, Clock::time_point deadline) {
  auto line = c.readLine(deadline);
  if (!line) return std::nullopt;
  error_code ec;
  json::value v = json::parse(*line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

HeldResult runHeld(const SoakOptions& o, const Node& node, const std::vector<std::string>& users,
                   loadgen::TcpTarget& dst, std::uint64_t firstIndex, Tally& tally, Watchdog& dog) {
  HeldResult r;
  const int processes = static_cast<int>(std::clamp<std::int64_t>(o.holders, 1, o.held));
  std::vector<Child> holders;
  const auto t0 = Clock::now();
  std::int64_t given = 0;
  constexpr int kOpenParallel = 32;
  constexpr double kTimeoutS = 10;
  for (int i = 0; i < processes; ++i) {
    HolderArgs a;
    a.nodePort = node.port();
    a.path = "/wsv/soak";
    a.users = users;
    a.dstPort = dst.port();
    a.first = firstIndex + static_cast<std::uint64_t>(given);
    a.count = o.held / processes + (i < o.held % processes ? 1 : 0);
    a.openParallel = kOpenParallel;
    a.threads = 2;
    a.timeoutS = kTimeoutS;
    a.maxHoldS = o.holdS + 120;
    given += a.count;
    auto c = Child::spawn(holderCommand(o.self, a), Child::Io::Pipes);
    if (!c) {
      r.firstError = c.error().message();
      break;
    }
    dog.add(c->pid());
    holders.push_back(std::move(c).value());
  }
  const std::int64_t share = o.held / processes + 1;
  const auto openDeadline = t0 + secondsF(kTimeoutS * (static_cast<double>(share) / kOpenParallel + 2) + 5);
  for (auto& h : holders) {
    auto rep = readReport(h, openDeadline);
    if (!rep) {
      if (r.firstError.empty()) r.firstError = "a holder did not report its sessions opened";
      continue;
    }
    r.opened += intOf(rep->if_contains("opened"));
    r.failedOpen += intOf(rep->if_contains("failed"));
    if (r.firstError.empty()) r.firstError = textOf(rep->if_contains("first_error"));
  }
  r.openS = since(t0);
  auto& active = dst.counters().active;
  waitUntil([&] { return active.load() >= r.opened; }, Clock::now() + std::chrono::seconds(3));
  r.loaded = sampleNode(node);
  progress(fmt::format("held: {} of {} open in {:.1f} s; node {:.1f} MB, {} fds, {} tasks", r.opened, o.held,
                       r.openS, static_cast<double>(r.loaded.rssKb) / 1024, r.loaded.fds, r.loaded.tasks));

  // All of them open at once for the hold time: the destination's count of open connections
  // is watched throughout.
  r.destMin = active.load();
  const auto holdUntil = Clock::now() + secondsF(o.holdS);
  while (Clock::now() < holdUntil) {
    r.destMin = std::min<std::int64_t>(r.destMin, active.load());
    std::this_thread::sleep_for(milliseconds(50));
  }
  r.destMin = std::min<std::int64_t>(r.destMin, active.load());

  for (auto& h : holders) h.writeLine("close");
  const auto closeDeadline = Clock::now() + std::chrono::seconds(20);
  std::vector<std::int64_t> bytes(users.size(), 0);
  for (auto& h : holders) {
    auto rep = readReport(h, closeDeadline);
    if (!rep) {
      if (r.firstError.empty()) r.firstError = "a holder did not report its sessions closed";
      continue;
    }
    r.aliveAtClose += intOf(rep->if_contains("alive"));
    r.endedEarly += intOf(rep->if_contains("ended_early"));
    r.failedHold += intOf(rep->if_contains("failed"));
    if (r.firstError.empty()) r.firstError = textOf(rep->if_contains("first_error"));
    if (const json::value* k = rep->if_contains("bytes"); k && k->is_array()) {
      const auto& arr = k->as_array();
      for (std::size_t i = 0; i < arr.size() && i < bytes.size(); ++i) bytes[i] += arr[i].is_int64() ? arr[i].as_int64() : 0;
    }
  }
  tally.merge(bytes);
  for (auto& h : holders) {
    h.closeStdin();
    if (!h.wait(std::chrono::seconds(5))) h.signal(SIGKILL);
    h.wait(std::chrono::seconds(2));
    dog.remove(h.pid());
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Traffic: what the node reported, summed over every report the service received.

struct Reported {
  std::map<std::string, std::int64_t> kb;
  std::size_t reports = 0;
  std::string problem;  // a report that could not be read
};

// Adds up the traffic of the requests received so far. A report that cannot be read adds nothing
// but sets problem, which makes compareTraffic fail whatever the sums are.
Reported sumReports(const test::RegistrationService& reg) {
  Reported r;
  for (const auto& req : reg.requests()) {
    ++r.reports;
    error_code ec;
    json::value v = json::parse(req.body, ec);
    // The type is tested before as_object is called; a parse error and a body that is not an
    // object both end as a null pointer.
    const json::value* traffic = (!ec && v.is_object()) ? v.as_object().if_contains("traffic") : nullptr;
    if (!traffic || !traffic->is_object()) {
      if (r.problem.empty()) r.problem = fmt::format("report {} has no traffic object: {:.200}", r.reports, req.body);
      continue;
    }
    for (const auto& [uid, kb] : traffic->as_object()) {
      if (!kb.is_int64()) {
        if (r.problem.empty()) r.problem = fmt::format("report {}: traffic of {} is not an integer", r.reports, std::string(uid));
        continue;
      }
      // Added, not assigned, because a user may appear in several reports: 300 KB and later 200 KB
      // make 500.
      r.kb[std::string(uid)] += kb.as_int64();
    }
  }
  return r;
}

// Returns an empty string when the two sides agree, otherwise a text naming each user that
// differs. expected must have an entry for each of users, in the same order.
std::string compareTraffic(const Reported& rep, const std::vector<std::string>& users,
                           const std::vector<std::int64_t>& expected) {
  if (!rep.problem.empty()) return rep.problem;
  std::string diff;
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto it = rep.kb.find(users[i]);
    // A user that appears in no report counts as 0, which is right if nothing was moved for it.
    const std::int64_t got = it == rep.kb.end() ? 0 : it->second;
    if (got != expected[i]) diff += fmt::format("{}{}: reported {} KB, moved {} KB", diff.empty() ? "" : "; ", users[i], got, expected[i]);
  }
  // The other direction: traffic charged to an ID the run did not create. An entry of 0 KB is let
  // pass.
  for (const auto& [uid, kb] : rep.kb) {
    if (std::find(users.begin(), users.end(), uid) == users.end() && kb != 0) {
      diff += fmt::format("{}unknown user {}: {} KB", diff.empty() ? "" : "; ", uid, kb);
    }
  }
  return diff;
}

}  // namespace

// The defaults are written out as text and not taken from SoakOptions, so a changed default has to
// be changed here too.
const char* soakUsage() {
  return R"(usage: ferry-soak --ferry PATH [options]

Starts the ferry executable as a node on loopback (its own port, a few user IDs, metering on, a
fake registration service) and soaks it: held sessions, churned sessions, byte-exact streams.
Then checks that the node's descriptors, memory and tasks are back to their level before, and
that the traffic it reported per user is what the sessions moved. Bounded in count and time.

  --ferry PATH          the node's executable (required)
  --held N              sessions held open at once (default 9000)
  --holders N           processes the held sessions are spread over (default 3)
  --hold-seconds S      how long all of them stay open together (default 3)
  --churn N             short sessions, one after another on parallel loops (default 100000)
  --churn-parallel N    parallel loops for the churn (default 128)
  --streams N           streams at once (default 500)
  --stream-bytes B      bytes each stream sends and gets back (default 4000000)
  --chunk B             message size of the streams (default 16384)
  --users N             user IDs, sessions spread round-robin (default 4)
  --rounds N            held, churn and streams this many times over (default 1)
  --tolerance F         how far above the level before the node may end (default 0.10; for
                        memory at least 2 MiB)
  --no-rss-check        report memory, do not check it (sanitizer builds keep freed memory)
  --settle S            how long the node may take to give back after each round (default 20)
  --max-seconds S       the whole run; past it everything is killed, exit status 3 (default 900)
  --threads N           threads of the soak's own clients (default: CPUs in the affinity mask)
  --out FILE            also write the JSON result line to FILE
  --keep                keep the temporary directory (configuration and the node's log)

exit status: 0 every check passed, 1 a check failed, 2 bad arguments, 3 time limit
)";
}

// Fills o from left to right and stops at the first bad argument with a message in error. o may be
// partly changed by then, so it should not be used after false.
bool parseSoakArgs(int argc, char** argv, SoakOptions& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view k = argv[i];
    // The two switches without a value come first, because the code below takes the next argument
    // as a value.
    if (k == "--no-rss-check") {
      o.rssCheck = false;
      continue;
    }
    if (k == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) {
      error = fmt::format("unknown argument or missing value: {}", k);
      return false;
    }
    const std::string_view v = argv[++i];
    bool ok = true;
    // number stores the value before its range is tested, so a refused value is already in o when
    // false is returned.
    if (k == "--ferry") o.ferry = v;
    else if (k == "--out") o.out = v;
    else if (k == "--held") ok = number(v, o.held) && o.held > 0;
    else if (k == "--holders") ok = number(v, o.holders) && o.holders > 0 && o.holders <= 64;
    else if (k == "--hold-seconds") ok = number(v, o.holdS);
    else if (k == "--churn") ok = number(v, o.churn) && o.churn > 0;
    else if (k == "--churn-parallel") ok = number(v, o.churnParallel) && o.churnParallel > 0;
    else if (k == "--streams") ok = number(v, o.streams) && o.streams > 0;
    else if (k == "--stream-bytes") ok = number(v, o.streamBytes) && o.streamBytes > 0;
    else if (k == "--chunk") ok = number(v, o.chunk) && o.chunk > 0 && o.chunk <= 512 * 1024;
    else if (k == "--users") ok = number(v, o.users) && o.users > 0 && o.users <= 1000;
    else if (k == "--rounds") ok = number(v, o.rounds) && o.rounds > 0 && o.rounds <= 20;
    else if (k == "--tolerance") ok = number(v, o.tolerance);
    else if (k == "--settle") ok = number(v, o.settleS);
    else if (k == "--max-seconds") ok = number(v, o.maxS) && o.maxS > 0;
    else if (k == "--threads") ok = number(v, o.threads) && o.threads > 0 && o.threads <= 256;
    else {
      error = fmt::format("unknown argument {}", k);
      return false;
    }
    if (!ok) {
      error = fmt::format("bad value {:?} for {}", v, k);
      return false;
    }
  }
  if (o.ferry.empty()) {
    error = "--ferry is required";
    return false;
  }
  return true;
}

// Returns the exit status. The node, the pool and the destination are locals and are cleaned up on
// each return path.
int runSoak(const SoakOptions& o) {
  const auto t0 = Clock::now();
  // Declared ahead of what it guards and so destroyed after it: the time limit still holds while
  // the node and the pool are being taken down.
  Watchdog dog(o.maxS);
  Checks checks;
  json::object report;
  report["tool"] = "ferry-soak";

  // Both ends of every held session are descriptors of the node.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  report["nofile_limit"] = static_cast<std::int64_t>(lim.rlim_cur);
  // Two descriptors for each session and 256 for everything else: 9000 held sessions need 18256.
  // This runs before the node starts, so a limit that is too low costs no time.
  const auto needed = static_cast<rlim_t>(2 * o.held + 256);
  if (lim.rlim_cur < needed) {
    std::fprintf(stderr,
                 "soak: %lld held sessions need %lld descriptors in the node, the limit is %lld: raise the hard "
                 "limit (ulimit -Hn) or hold fewer (--held)\n",
                 static_cast<long long>(o.held), static_cast<long long>(needed), static_cast<long long>(lim.rlim_cur));
    return 2;
  }

  std::string dirTemplate = (std::filesystem::temp_directory_path() / "ferry-soak.XXXXXX").string();
  // mkdtemp writes the final name into the string itself, so the path can be copied only after
  // this call.
  if (!::mkdtemp(dirTemplate.data())) {
    std::perror("soak: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;

  std::mt19937_64 rng(std::random_device{}());
  std::vector<std::string> users;
  for (int i = 0; i < o.users; ++i) users.push_back(newUserId(rng));

  test::RegistrationService reg;  // answers every report with 200 and {}: the admitted users stay AllowUsers
  auto started = Node::start({o.ferry, dir, users, reg.url(), 1}, std::chrono::seconds(10));
  // Recorded on failure as well, so the JSON printed below carries the reason.
  checks.add("node started", started.ok(), started.ok() ? fmt::format("pid {}, port {}", started->pid(), started->port())
                                                        : started.error().message());
  if (!started) {
    std::printf("%s\n", json::serialize(json::object{{"tool", "ferry-soak"}, {"ok", false}, {"checks", checks.toJson()}}).c_str());
    return 1;
  }
  Node node = std::move(started).value();
  dog.add(node.pid());
  report["node_pid"] = node.pid();

  // 0 threads means that none were asked for; the number of available CPUs is used then.
  Pool pool(o.threads > 0 ? o.threads : loadgen::availableCpus());
  auto dstStarted = loadgen::TcpTarget::start(pool, loadgen::TargetKind::Echo, "127.0.0.1", 0, 64 * 1024);
  if (!dstStarted) {
    progress(dstStarted.error().message());
    return 1;
  }
  loadgen::TcpTarget& dst = **dstStarted;
  auto planned = makePlan(node.port(), "/wsv/soak", users, dst.port(), std::chrono::seconds(10));
  if (!planned) {
    progress(planned.error().message());
    return 1;
  }
  PlanPtr plan = *planned;
  Tally tally(users.size());
  // The next unused session index. By default the warm-up takes 0 to 207, the held sessions start
  // at 208, the churn at 9208 and the streams at 109208.
  std::uint64_t nextIndex = 0;

  // Waits at most 5 s, and the run goes on either way, so the fresh sample is normally taken with
  // the start-up report out of the way.
  reg.waitForRequests(1, std::chrono::seconds(5));  // the start-up report
  const Level fresh = sampleNode(node);
  report["fresh"] = levelJson(fresh);

  // A small warm-up first: what every node sets up on its first sessions belongs to its level.
  {
    Failures warm;
    // The warm-up adds to the same tally as the rest; the node reports this traffic too, and the
    // final comparison would otherwise be off by it.
    runChurn(pool, plan, nextIndex, 200, 16, Clock::now() + std::chrono::seconds(30), tally, warm);
    nextIndex += 200;
    runStreams(pool, plan, nextIndex, 8, 256 * 1024, o.chunk, Clock::now() + std::chrono::seconds(30), tally, warm);
    nextIndex += 8;
    checks.add("warm-up", warm.count() == 0,
               warm.count() == 0 ? "200 short sessions and 8 streams" : fmt::format("{} failed; first: {}", warm.count(), warm.first()));
  }
  // The one baseline for all rounds. As later rounds are compared with it and not with the round
  // before, a small loss per round adds up and becomes visible.
  const Level before = settledBaseline(node);
  report["before"] = levelJson(before);
  progress(fmt::format("node {} on port {}: fresh {:.1f} MB, {} fds; before the burst {:.1f} MB (anonymous {:.1f} MB, "
                       "files {:.1f} MB, heap in use {:.1f} MB), {} fds, {} tasks",
                       node.pid(), node.port(), static_cast<double>(fresh.rssKb) / 1024, fresh.fds,
                       static_cast<double>(before.rssKb) / 1024, static_cast<double>(before.anonKb) / 1024,
                       static_cast<double>(before.fileKb) / 1024, static_cast<double>(before.heapKb) / 1024, before.fds,
                       before.tasks));

  json::array rounds;
  Level after = before;
  for (int round = 1; round <= o.rounds; ++round) {
    const std::string tag = o.rounds > 1 ? fmt::format(" (round {})", round) : std::string();
    json::object rj;

    // 1. Held.
    HeldResult held = runHeld(o, node, users, dst, nextIndex, tally, dog);
    // Moves on by the full number even if fewer opened, so the next phase cannot reuse an index
    // that a holder was given.
    nextIndex += static_cast<std::uint64_t>(o.held);
    {
      json::object h;
      h["sessions"] = o.held;
      h["opened"] = held.opened;
      h["open_s"] = round3(held.openS);
      // The floor of 1 ms avoids a division by zero when nothing was opened.
      h["opened_per_s"] = round1(static_cast<double>(held.opened) / std::max(held.openS, 1e-3));
      h["node"] = levelJson(held.loaded);
      // Growth over the baseline shared among the open sessions: 180000 KB more with 9000 open
      // gives 20 KB each.
      h["kb_per_session"] = held.opened > 0 ? round3(static_cast<double>(held.loaded.rssKb - before.rssKb) / static_cast<double>(held.opened)) : 0.0;
      h["destinations_open_min"] = held.destMin;
      h["alive_at_close"] = held.aliveAtClose;
      h["ended_early"] = held.endedEarly;
      h["hold_s"] = o.holdS;
      rj["held"] = std::move(h);
    }
    checks.add("held sessions opened" + tag, held.opened == o.held && held.failedOpen == 0,
               fmt::format("{} of {} in {:.1f} s{}{}", held.opened, o.held, held.openS, held.firstError.empty() ? "" : "; first error: ", held.firstError));
    // Needs the view from both sides: the destination's lowest count during the hold, and the
    // holders' own counts at the close.
    const bool allAlive = held.destMin >= o.held && held.aliveAtClose == o.held && held.endedEarly == 0 && held.failedHold == 0;
    checks.add("held sessions all open together" + tag, allAlive,
               fmt::format("{:.1f} s with at least {} destination connections open; {} open at the close, {} ended early",
                           o.holdS, held.destMin, held.aliveAtClose, held.endedEarly));

    // 2. Churn.
    {
      Failures f;
      // Sampled before and after, so that the CPU time of the churn can be told from what the node
      // used earlier.
      const Level a = sampleNode(node);
      // 2 ms per session on top of 30 s: 100000 sessions get 230 s.
      const auto deadline = Clock::now() + std::chrono::seconds(30) + milliseconds(2 * o.churn);
      ChurnResult c = runChurn(pool, plan, nextIndex, o.churn, o.churnParallel, deadline, tally, f);
      const Level b = sampleNode(node);
      nextIndex += static_cast<std::uint64_t>(o.churn);
      const double perS = static_cast<double>(c.done) / std::max(c.seconds, 1e-3);
      json::object cj;
      cj["sessions"] = o.churn;
      cj["done"] = c.done;
      cj["failures"] = f.count();
      cj["seconds"] = round3(c.seconds);
      cj["per_s"] = round1(perS);
      cj["p50_us"] = round1(c.p50us);
      cj["p99_us"] = round1(c.p99us);
      // CPU seconds for 1000 sessions: 12 s over 100000 finished ones gives 0.12.
      cj["node_cpu_s_per_1k"] = c.done > 0 ? round3((b.cpuS - a.cpuS) / (static_cast<double>(c.done) / 1000)) : 0.0;
      cj["node_after"] = levelJson(b);
      rj["churn"] = std::move(cj);
      progress(fmt::format("churn: {} sessions in {:.1f} s, {:.0f}/s, p50 {:.0f} us, p99 {:.0f} us", c.done, c.seconds,
                           perS, c.p50us, c.p99us));
      // Both conditions are needed, because a missing session need not have been counted as a
      // failure.
      checks.add("churn without a failure" + tag, f.count() == 0 && c.done == o.churn,
                 fmt::format("{} of {} done, {} failed{}{}", c.done, o.churn, f.count(), f.count() ? "; first: " : "", f.first()));
    }

    // 3. Streams.
    {
      Failures f;
      // Assumes at least 20 MB/s over the streams together: 500 streams of 4000000 bytes are 2e9
      // bytes, so 100 s on top of the 30.
      const auto deadline = Clock::now() + std::chrono::seconds(30) +
                            secondsF(static_cast<double>(o.streams) * static_cast<double>(o.streamBytes) / 20e6);
      StreamResult s = runStreams(pool, plan, nextIndex, o.streams, o.streamBytes, o.chunk, deadline, tally, f);
      nextIndex += static_cast<std::uint64_t>(o.streams);
      const double mbPerS = static_cast<double>(s.verified) / std::max(s.seconds, 1e-3) / 1e6;
      json::object sj;
      sj["streams"] = o.streams;
      sj["bytes_each"] = o.streamBytes;
      sj["exact"] = s.done;
      sj["bytes_verified"] = s.verified;
      sj["failures"] = f.count();
      sj["seconds"] = round3(s.seconds);
      sj["mb_per_s_each_way"] = round1(mbPerS);
      rj["streams"] = std::move(sj);
      progress(fmt::format("streams: {} of {} x {} bytes byte-exact in {:.1f} s, {:.0f} MB/s each way", s.done, o.streams,
                           o.streamBytes, s.seconds, mbPerS));
      // The number of compared bytes must match exactly, by default 2000000000, so a stream that
      // ended short cannot pass as done. The product is formed in 64 bits.
      checks.add("streams byte-exact" + tag, f.count() == 0 && s.done == o.streams &&
                                                 s.verified == static_cast<std::int64_t>(o.streams) * o.streamBytes,
                 fmt::format("{} of {} streams, {} bytes compared{}{}", s.done, o.streams, s.verified,
                             f.count() ? "; first: " : "", f.first()));
    }

    // 4. What the node gives back.
    after = settledAfter(node, before, o.tolerance, o.settleS, o.rssCheck);
    rj["after"] = levelJson(after);
    progress(fmt::format("after: {:.1f} MB ({:+.1f}%; anonymous {:.1f} MB, files {:.1f} MB, heap in use {:.1f} MB), {} fds, "
                         "{} tasks",
                         static_cast<double>(after.rssKb) / 1024,
                         100.0 * static_cast<double>(after.rssKb - before.rssKb) / static_cast<double>(before.rssKb),
                         static_cast<double>(after.anonKb) / 1024, static_cast<double>(after.fileKb) / 1024,
                         static_cast<double>(after.heapKb) / 1024, after.fds, after.tasks));
    rounds.push_back(std::move(rj));
  }
  report["rounds"] = std::move(rounds);
  report["after"] = levelJson(after);

  const double fdLimit = before.fds * (1 + o.tolerance);
  // Uses the same limits as settledAfter, so a sample that ended its wait passes here as well.
  checks.add("descriptors back", after.fds <= fdLimit,
             fmt::format("{} open after, {} before (limit {:.0f})", after.fds, before.fds, fdLimit));
  const double rssLimit = rssLimitKb(before.rssKb, o.tolerance);
  const std::string rssText = fmt::format("{} KB after, {} KB before ({:+.1f}%, limit {:.0f} KB)", after.rssKb, before.rssKb,
                                          100.0 * static_cast<double>(after.rssKb - before.rssKb) / static_cast<double>(before.rssKb), rssLimit);
  if (o.rssCheck) {
    checks.add("memory back", static_cast<double>(after.rssKb) <= rssLimit, rssText);
  } else {
    progress("memory (not checked): " + rssText);
  }
  // The first test catches an unreadable status page: -1 on both sides would otherwise count as
  // equal.
  checks.add("tasks back", after.tasks >= 0 && after.tasks == before.tasks,
             fmt::format("{} after, {} before", after.tasks, before.tasks));

  // Traffic: every session has ended and been charged once the task count is back; the next
  // report carries the rest.
  const std::vector<std::int64_t> expected = tally.kb();
  // Counted after the sessions have ended, so one report more than this is one that can include
  // their last traffic.
  const std::size_t seen = reg.requests().size();
  const bool nextReport = reg.waitForRequests(seen + 1, std::chrono::seconds(5));
  // Summed again from the first report on, not just from the new one, since expected covers the
  // whole run.
  Reported rep = sumReports(reg);
  std::string diff = compareTraffic(rep, users, expected);
  std::int64_t total = 0;
  for (auto v : expected) total += v;
  // A missing report is named first, as the differences would then merely be its consequence.
  checks.add("traffic per user", nextReport && diff.empty(),
             !nextReport ? "no report came after the sessions ended"
                         : diff.empty() ? fmt::format("{} KB over {} users in {} reports, as moved", total, users.size(), rep.reports) : diff);

  // The stop: a clean exit, and a last report if one arrives; it has nothing more to add. The
  // node does not wait for that report before it exits, so its arrival is noted, not checked.
  const std::size_t beforeStop = reg.requests().size();
  auto status = node.stop(std::chrono::seconds(10));
  // The node may have exited before its last report was taken in here; this gives it a moment to
  // be counted.
  std::this_thread::sleep_for(milliseconds(200));
  const bool lastReport = reg.requests().size() > beforeStop;
  Reported final = sumReports(reg);
  const std::string finalDiff = compareTraffic(final, users, expected);
  // Besides exit status 0, the sums must still match. A last report that repeated 500 KB already
  // reported would show 1000 KB against 500.
  checks.add("node stopped", status && *status == 0 && finalDiff.empty(),
             fmt::format("exit status {}, {}{}", status ? std::to_string(*status) : "none (still running)",
                         lastReport ? "a last report" : "no last report arrived", finalDiff.empty() ? "" : "; after it: " + finalDiff));
  report["last_report_on_stop"] = lastReport;
  // A second, shorter try for a node that outlived the first one, before its pid is taken from the
  // watchdog.
  if (!status) node.stop(std::chrono::seconds(1));
  dog.remove(node.pid());

  json::object traffic;
  for (std::size_t i = 0; i < users.size(); ++i) {
    auto it = final.kb.find(users[i]);
    // Both sides are listed for each user, also when they agree, with 0 for one that no report
    // mentioned.
    traffic[users[i]] = json::object{{"expected_kb", expected[i]}, {"reported_kb", it == final.kb.end() ? 0 : it->second}};
  }
  report["traffic"] = std::move(traffic);
  report["reports"] = final.reports;

  std::vector<std::string> firstErrors;
  // Error lines are shown and counted in the result, but no check is made of them, so they do not
  // change the exit status.
  const std::int64_t errorLines = node.errorLines(firstErrors);
  report["node_error_lines"] = errorLines;
  if (errorLines > 0) {
    progress(fmt::format("the node logged {} error lines; the first:", errorLines));
    for (const auto& l : firstErrors) progress("  " + l);
  }

  // Taken after the last check has been added; ok and the list in the JSON therefore agree.
  const bool ok = checks.allOk();
  report["ok"] = ok;
  report["checks"] = checks.toJson();
  report["seconds"] = round1(since(t0));
  const std::string line = json::serialize(report);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!o.out.empty()) std::ofstream(o.out) << line << '\n';

  pool.closeClients();
  pool.closeTargets();
  pool.stop(milliseconds(1000));
  // A failed run keeps its directory even without --keep, because the node's log is needed to find
  // the cause.
  if (o.keep || !ok) {
    progress(fmt::format("kept {} (configuration and the node's log)", dir));
  } else {
    std::error_code ignored;
    // The error_code form does not throw, so a directory that cannot be removed does not change
    // the outcome.
    std::filesystem::remove_all(dir, ignored);
  }
  const auto failed = checks.failed();
  // front is reached only when ok is false, and then the list holds at least one check.
  progress(ok ? fmt::format("all checks passed in {:.0f} s", since(t0))
              : fmt::format("{} check(s) failed, first: {}", failed.size(), failed.front().name));
  return ok ? 0 : 1;
}

}  // namespace ferry::soak
