// docs/deploy.md's "Many nodes" set-up on loopback: three nodes behind one nginx upstream (the
// guide's blocks), one registration service (scripts/registry-example.py) and one Prometheus (the
// guide's scrape job) for all of them. The sessions spread over the nodes; one node is killed and
// the clients' next sessions go to the others; the killed node comes back on its state file; after
// the stop the service's sum of reports equals the bytes the clients moved.
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "e2e/node.hpp"
#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "support/loop.hpp"
#include "support/raw_ws.hpp"

namespace ferry::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kPrometheus = "/usr/bin/prometheus";

// The ```nginx (or other `lang`) block that follows `heading` in the guide.
std::string guideBlock(const std::string& heading, const std::string& lang = "nginx") {
  const std::string doc = readFile(std::string(FERRY_SOURCE_DIR) + "/docs/deploy.md");
  const auto at = heading.empty() ? 0 : doc.find(heading);
  if (at == std::string::npos) return "";
  const std::string fence = "```" + lang + "\n";
  const auto open = doc.find(fence, at);
  if (open == std::string::npos) return "";
  return doc.substr(open + fence.size(), doc.find("```", open + fence.size()) - open - fence.size());
}

// Replaces every `from` (which must be there) with `to`.
void must(std::string& text, const std::string& from, const std::string& to) {
  ASSERT_NE(text.find(from), std::string::npos) << "the guide's block lost \"" << from << "\"";
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Percent-encodes a query's value.
std::string urlEncode(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// An instant query to Prometheus: each series' value by its `instance` label ("" when the
// expression aggregates it away); empty when the answer is not a successful vector.
std::map<std::string, double> promQuery(unsigned short port, const std::string& expr) {
  std::map<std::string, double> out;
  const PageResponse r = httpGet(port, "/api/v1/query?query=" + urlEncode(expr));
  if (r.result_int() != 200) return out;
  const boost::json::value v = boost::json::parse(r.body());
  if (v.at("status") != "success") return out;
  for (const auto& series : v.at("data").at("result").as_array()) {
    const auto& metric = series.at("metric").as_object();
    const auto* instance = metric.if_contains("instance");
    out[instance ? std::string(instance->as_string()) : ""] =
        std::stod(std::string(series.at("value").as_array().at(1).as_string()));
  }
  return out;
}

class ManyNodes : public NodeProcessTest {
 protected:
  std::unique_ptr<Process> startNode(int i, unsigned short port, unsigned short servicePort) {
    const std::string cfg = (dir_ / fmt::format("node{}.toml", i)).string();
    std::ofstream(cfg) << fmt::format(
        "AppPort = \"{}\"\nAllowUsers = \"{}\"\nRegisterUrl = \"http://127.0.0.1:{}/api/node\"\n"
        "RegisterToken = \"s3cret\"\nIntervalSecond = \"2\"\nDebugLevel = \"INFO\"\n"
        "EnableDataUsageMetering = \"true\"\nStateFile = \"{}\"\nListUsersAtStart = \"false\"\n"
        "MetricsAddress = \"127.0.0.1:{}\"\nMetricsToken = \"{}\"\n",
        port, kE2eUser, servicePort, (dir_ / fmt::format("state{}.json", i)).string(), metricsPorts_[i],
        metricsToken_);
    auto p = start({"-config", cfg});
    EXPECT_TRUE(acceptsWithin(port, 10s)) << p->out();
    return p;
  }
  std::array<unsigned short, 3> metricsPorts_{};
  std::string metricsToken_;
};

// One session through the front: the header and 300 bytes up, `down` bytes down from the
// source; true when all of it came.
bool session(unsigned short front, unsigned short source, std::uint64_t down) {
  asio::io_context ioc;
  auto s = connectTo(ioc, front);
  if (!s) return false;
  setReadTimeout(*s, 5s);
  if (wsUpgrade(*s, "/wsv/" + std::string(kE2eUser)).find("101") == std::string::npos) return false;
  std::vector<std::uint8_t> msg = vlessHeader(kE2eUser, source);
  msg.insert(msg.end(), 300, 'u');
  sendFrame(*s, 2, msg);
  // Read to the last byte, then the client goes (the node's wait for a closing handshake would
  // only make the test slower).
  std::uint64_t got = 0;
  while (got < 2 + down) {
    auto f = readFrame(*s);
    if (!f || f->opcode == 8) break;
    got += f->payload.size();
  }
  return got == 2 + down;
}

TEST_F(ManyNodes, ThreeNodesBehindOneUpstreamReportEveryByteOnce) {
  for (const char* exe : {kNginx, kPrometheus, "/usr/bin/openssl"}) {
    if (::access(exe, X_OK) != 0) GTEST_SKIP() << exe << " is not installed (scripts/deps.sh installs it)";
  }
  const std::string d = dir_.string();
  const std::string cert = d + "/cert.pem", key = d + "/key.pem";
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                                    "-days 2 -subj /CN=node.test -keyout {} -out {} >/dev/null 2>&1",
                                    key, cert)
                            .c_str()),
            0);

  Process service({"/usr/bin/python3", std::string(FERRY_SOURCE_DIR) + "/scripts/registry-example.py", "--listen",
                   "127.0.0.1:0", "--token", "s3cret"},
                  {"PATH=/usr/bin:/bin"}, d);
  ASSERT_TRUE(service.waitFor("\n", 10s)) << service.err();
  std::smatch m;
  const std::string first = service.out();
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) << first;
  const auto servicePort = static_cast<unsigned short>(std::stoi(m[1]));

  // The guide's scrape job, with these nodes' metrics listeners and its token on every node, and
  // a scrape each second (set here) so the test need not wait long.
  std::string job = guideBlock("## 8. Many nodes", "yaml");
  ASSERT_FALSE(job.empty()) << "docs/deploy.md's \"Many nodes\" has no ```yaml block";
  std::smatch credentials;
  ASSERT_TRUE(std::regex_search(job, credentials, std::regex(R"(\n +authorization:\n +credentials: (\S+))"))) << job;
  metricsToken_ = credentials[1];
  std::array<std::string, 3> instances;
  for (int i = 0; i < 3; ++i) {
    metricsPorts_[i] = freePort();
    instances[i] = fmt::format("127.0.0.1:{}", metricsPorts_[i]);
    must(job, fmt::format("10.0.0.{}:9464", 11 + i), instances[i]);
  }
  std::ofstream(d + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n" << job;
  const unsigned short promPort = freePort();
  Process prometheus({kPrometheus, "--config.file=" + d + "/prometheus.yml", "--storage.tsdb.path=" + d + "/tsdb",
                      fmt::format("--web.listen-address=127.0.0.1:{}", promPort), "--log.level=warn"},
                     {"PATH=/usr/bin:/bin"}, d);
  struct Stop {
    Process& p;
    ~Stop() {
      p.signal(SIGTERM);
      p.wait(10s);
    }
  } stopPrometheus{prometheus};

  std::array<unsigned short, 3> ports{};
  std::array<std::unique_ptr<Process>, 3> nodes;
  for (int i = 0; i < 3; ++i) {
    ports[i] = freePort();
    nodes[i] = startNode(i, ports[i], servicePort);
  }

  // The guide's upstream, with these nodes, and its server block sending to it, on a plain
  // loopback port (the TLS of the front is the single-node test's).
  std::string upstream = guideBlock("## 8. Many nodes");
  ASSERT_FALSE(upstream.empty()) << "docs/deploy.md's \"Many nodes\" has no ```nginx block";
  for (int i = 0; i < 3; ++i) must(upstream, fmt::format("10.0.0.{}:8080", 11 + i), fmt::format("127.0.0.1:{}", ports[i]));
  std::string site = guideBlock("");
  const unsigned short front = freePort();
  must(site, "listen 443 ssl;", fmt::format("listen 127.0.0.1:{};", front));
  must(site, "listen [::]:443 ssl;", "");
  must(site, "/etc/ssl/ferry/fullchain.pem", cert);
  must(site, "/etc/ssl/ferry/privkey.pem", key);
  must(site, "proxy_pass http://127.0.0.1:8080;", "proxy_pass http://ferry_nodes;");
  const std::string conf = d + "/nginx.conf";
  std::ofstream(conf) << fmt::format(R"(daemon off;
master_process on;
worker_processes 1;
{0}
pid {1}/nginx.pid;
error_log {1}/error.log warn;
events {{ worker_connections 512; }}
http {{
  log_format sessions '$status $upstream_addr';
  access_log {1}/access.log sessions;
  client_body_temp_path {1}/body;
  proxy_temp_path {1}/proxy;
  fastcgi_temp_path {1}/fastcgi;
  uwsgi_temp_path {1}/uwsgi;
  scgi_temp_path {1}/scgi;
{2}
{3}
}}
)",
                                     ::getuid() == 0 ? "user root;" : "", d, upstream, site);
  Process nginx({kNginx, "-p", d, "-e", d + "/error.log", "-c", conf}, {"PATH=/usr/bin:/bin"}, d);
  Stop stopNginx{nginx};
  ASSERT_TRUE(acceptsWithin(front, 10s)) << nginx.err() << readFile(d + "/error.log");

  // Each session moves exactly 20 KiB as the node charges it (the header and 300 bytes up, the
  // rest down less the 2-byte response header), so no remainder under 1 KB stays on a node.
  Loop loop;
  const std::size_t headerLen = vlessHeader(kE2eUser, 1).size();
  const std::uint64_t down = 20 * 1024 - headerLen - 300;
  TcpTarget source(loop, TcpTarget::Mode::Source, down);
  int sessions = 0;
  for (int i = 0; i < 30; ++i, ++sessions) ASSERT_TRUE(session(front, source.port(), down)) << "session " << i;

  const auto movedAt = std::chrono::steady_clock::now();

  // Prometheus has all three nodes up, and their user bytes add up to what the clients moved.
  // The values only grow towards the awaited ones, so waiting for them cannot pass by chance.
  const double perSession = 20 * 1024;
  std::map<std::string, double> up, bytes;
  const auto scraped = [&](const std::array<double, 3>& wantUp, double wantBytes) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      up = promQuery(promPort, "up{job=\"ferry\"}");
      bytes = promQuery(promPort, "sum(ferry_user_bytes_total{job=\"ferry\"})");
      bool done = up.size() == 3 && bytes[""] == wantBytes;
      for (int i = 0; i < 3; ++i) done = done && up[instances[i]] == wantUp[i];
      if (done) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  const auto shown = [&] {
    std::string s;
    for (const auto& [k, v] : up) s += fmt::format("up{{{}}} {}\n", k, v);
    return s + fmt::format("sum of user bytes {}\n", bytes[""]) + prometheus.err();
  };
  ASSERT_TRUE(scraped({1, 1, 1}, sessions * perSession)) << shown();
  const double killedBytes = promQuery(promPort, "sum by (instance) (ferry_user_bytes_total)")[instances[0]];
  EXPECT_GT(killedBytes, 0);

  // Node 0 is killed once its state file holds its sessions (written within 5 s); the clients'
  // next sessions all go to the other two. Prometheus then has it down, and the sum is the other
  // two's: what they moved before and all of the sessions after.
  std::this_thread::sleep_until(movedAt + 6s);
  nodes[0]->signal(SIGKILL);
  ASSERT_EQ(nodes[0]->wait(5s), 128 + SIGKILL);
  for (int i = 0; i < 30; ++i, ++sessions) ASSERT_TRUE(session(front, source.port(), down)) << "after the kill, " << i;
  EXPECT_TRUE(scraped({0, 1, 1}, sessions * perSession - killedBytes)) << shown();

  // Where the sessions went: every node took some before the kill, the killed one none after.
  std::map<std::string, int> before, after;
  {
    std::istringstream log(readFile(d + "/access.log"));
    std::string line;
    for (int n = 0; std::getline(log, line); ++n) {
      // A session that first tried the killed node lists both addresses; the last one served it.
      const std::string served = line.substr(line.rfind(' ') + 1);
      (n < 30 ? before : after)[served]++;
    }
  }
  for (int i = 0; i < 3; ++i) {
    const int n = before[fmt::format("127.0.0.1:{}", ports[i])];
    EXPECT_GT(n, 0) << readFile(d + "/access.log");
    std::printf("many nodes: node %d took %d of the first 30 sessions, %d of the 30 after the kill\n", i, n,
                after[fmt::format("127.0.0.1:{}", ports[i])]);
  }
  EXPECT_EQ(after[fmt::format("127.0.0.1:{}", ports[0])], 0) << readFile(d + "/access.log");

  // The killed node comes back on its state file; all three stop as the unit stops them.
  nodes[0] = startNode(0, ports[0], servicePort);
  for (auto& n : nodes) n->signal(SIGINT);
  for (auto& n : nodes) EXPECT_EQ(n->wait(20s), 0) << n->out();

  const PageResponse totals = httpGet(servicePort, "/totals");
  ASSERT_EQ(totals.result_int(), 200);
  const boost::json::value v = boost::json::parse(totals.body());
  EXPECT_EQ(v.at(kE2eUser).as_int64(), sessions * 20) << totals.body() << service.out();
  EXPECT_EQ(service.out().find("duplicate"), std::string::npos) << service.out();
}

}  // namespace
}  // namespace ferry::test
