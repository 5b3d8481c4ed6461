// Share links, the subscription page, the start-up listing and the status page.
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.hpp"
#include "support/http_get.hpp"
#include "support/test_node.hpp"

namespace ferry {
namespace {

using test::httpGet;
using test::TestNode;

const std::string kU = "8f1c0a3e-5b7d-4c2a-9e6f-1d2b3c4d5e6f";

// An App with no server and no push loop: enough for links and the listing.
struct BareApp {
  explicit BareApp(Config c) : cfg(std::move(c)), stop(ioc.get_executor()), app(makeSettings(cfg), stop, ioc, {}) {}
  Config cfg;
  asio::io_context ioc;
  StopQueue stop;
  App app;
};

Config linkConfig(const std::string& addresses) {
  Config c = test::makeConfig("");
  c.SubAddresses = addresses;
  return c;
}

TEST(Links, OnePerAddressWithTheQuerySortedAndEscaped) {
  struct Case {
    std::string addresses;
    std::string uid;
    std::vector<std::string> links;
  };
  const std::string path = "path=%2Fwsv%2F" + kU + "%3Fed%3D2560";
  const Case cases[] = {
      {"203.0.113.7:443", kU,
       {"vless://" + kU + "@203.0.113.7:443?allowInsecure=0&encryption=none&" + path +
        "&security=tls&type=ws#203.0.113.7:443"}},
      {"203.0.113.7:80", kU,
       {"vless://" + kU + "@203.0.113.7:80?allowInsecure=0&encryption=none&" + path +
        "&security=none&type=ws#203.0.113.7:80"}},
      {"203.0.113.7:8443", kU,
       {"vless://" + kU + "@203.0.113.7:8443?allowInsecure=0&encryption=none&" + path +
        "&security=none&type=ws#203.0.113.7:8443"}},
      // No port: ":443" is added, and with it TLS.
      {"node.example", kU,
       {"vless://" + kU + "@node.example:443?allowInsecure=0&encryption=none&" + path +
        "&security=tls&type=ws#node.example:443"}},
      {"[2001:db8::1]:443", kU,
       {"vless://" + kU + "@[2001:db8::1]:443?allowInsecure=0&encryption=none&" + path +
        "&security=tls&type=ws#[2001:db8::1]:443"}},
      // A user ID from the service stands as it is after "vless://", escaped in the path.
      {"203.0.113.7:80", "a b",
       {"vless://a b@203.0.113.7:80?allowInsecure=0&encryption=none&path=%2Fwsv%2Fa+b%3Fed%3D2560"
        "&security=none&type=ws#203.0.113.7:80"}},
      {"203.0.113.7:80", "x/y&z+~-_.\xc3\xa9",
       {"vless://x/y&z+~-_.\xc3\xa9@203.0.113.7:80?allowInsecure=0&encryption=none"
        "&path=%2Fwsv%2Fx%2Fy%26z%2B~-_.%C3%A9%3Fed%3D2560&security=none&type=ws#203.0.113.7:80"}},
      // In configured order.
      {"203.0.113.7:80, https://node.example", kU,
       {"vless://" + kU + "@203.0.113.7:80?allowInsecure=0&encryption=none&" + path +
            "&security=none&type=ws#203.0.113.7:80",
        "vless://" + kU + "@node.example:443?allowInsecure=0&encryption=none&" + path +
            "&security=tls&type=ws#node.example:443"}},
      {"", kU, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses + " / " + c.uid);
    BareApp b(linkConfig(c.addresses));
    EXPECT_EQ(b.app.vlessUrls(c.uid), c.links);
  }
}

TEST(Links, HostNameGivesHostAndWithTlsSni) {
  const vlessSub sub{"my node", "h.example:8443", "U", "/wsv/U?ed=2560"};
  EXPECT_EQ(sub.vlessURL("front.example", true),
            "vless://U@h.example:8443?allowInsecure=0&encryption=none&host=front.example"
            "&path=%2Fwsv%2FU%3Fed%3D2560&security=tls&sni=front.example&type=ws#my node");
  EXPECT_EQ(sub.vlessURL("front.example", false),
            "vless://U@h.example:8443?allowInsecure=0&encryption=none&host=front.example"
            "&path=%2Fwsv%2FU%3Fed%3D2560&security=none&type=ws#my node");
  EXPECT_EQ(sub.vlessURL("", true),
            "vless://U@h.example:8443?allowInsecure=0&encryption=none"
            "&path=%2Fwsv%2FU%3Fed%3D2560&security=tls&type=ws#my node");
}

TEST(SubPage, AdmittedUsersGetTheirLinksOthersAreUnauthorized) {
  Config cfg = test::makeConfig(kU + ",UPPER-ID");
  cfg.SubAddresses = "203.0.113.7:443,203.0.113.7:80";
  cfg.GitHash = "hash1";
  cfg.BuildTime = "time1";
  TestNode node(cfg);
  node.app().userUsedTrafficKb.put("a b");  // admitted by an answer, with a blank

  struct Case {
    std::string target;
    std::string uid;  // empty: not admitted
  };
  const Case cases[] = {
      {"/sub/" + kU, kU},
      {"/sub/UPPER-ID", "UPPER-ID"},
      {"/sub/a%20b", "a b"},
      {"/sub/upper-id", ""},  // differs only in letter case
      {"/sub/" + kU.substr(1), ""},
      {"/sub/unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = httpGet(node.port(), c.target);
    EXPECT_EQ(res[beast::http::field::content_type], "text/plain; charset=utf-8");
    if (c.uid.empty()) {
      EXPECT_EQ(res.result_int(), 401);
      EXPECT_EQ(res.body(), "Unauthorized\n");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
      continue;
    }
    EXPECT_EQ(res.result_int(), 200);
    const auto links = node.app().vlessUrls(c.uid);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(res.body(), "hash1\n\ntime1\n\nVLESS Subscription URL:\n\n" + links[0] + "\n\n" + links[1]);
  }
}

TEST(SubPage, NoAddressesAndNoHashLeaveOnlyTheHeaderLines) {
  Config cfg = test::makeConfig(kU);
  cfg.GitHash = "";
  cfg.BuildTime = "time1";
  TestNode node(cfg);
  auto res = httpGet(node.port(), "/sub/" + kU);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "\n\ntime1\n\nVLESS Subscription URL:");
}

std::string listingOf(BareApp& b) {
  test::FdCapture out(1);
  b.app.PrintVLESSConnectionURLS();
  return out.take();
}

const std::string kListingHead =
    "\n\n visit to get VLESS connection info: http://127.0.0.1:8080/sub/<YOUR_CONFIGED_UUID> \n"
    "visit to get VLESS connection info: http://<HOST>:8080/sub/<YOUR_UUID>\n";

TEST(Listing, HeaderThenEachUserWithItsLinksThenFourNewlines) {
  Config cfg = linkConfig("203.0.113.7:443,203.0.113.7:80");
  cfg.AppPort = "8080";
  BareApp b(cfg);
  b.app.userUsedTrafficKb.put(kU);
  const auto links = b.app.vlessUrls(kU);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(listingOf(b), kListingHead + "\n------------- USER UUID:   " + kU + "  -------------\n" +
                              links[0] + "\n" + links[1] + "\n" + "\n\n\n\n");

  // Two users come in either order, each block whole.
  b.app.userUsedTrafficKb.put("a b");
  const auto block = [&](const std::string& uid) {
    std::string s = "\n------------- USER UUID:   " + uid + "  -------------\n";
    for (const auto& l : b.app.vlessUrls(uid)) s += l + "\n";
    return s;
  };
  const std::string got = listingOf(b);
  EXPECT_TRUE(got == kListingHead + block(kU) + block("a b") + "\n\n\n\n" ||
              got == kListingHead + block("a b") + block(kU) + "\n\n\n\n")
      << got;
}

TEST(Listing, WithoutAddressesOnlyTheUserLines) {
  Config cfg = linkConfig("");
  cfg.AppPort = "8080";
  BareApp b(cfg);
  b.app.userUsedTrafficKb.put(kU);
  EXPECT_EQ(listingOf(b), kListingHead + "\n------------- USER UUID:   " + kU + "  -------------\n\n\n\n\n");
  BareApp none(cfg);
  EXPECT_EQ(listingOf(none), kListingHead + "\n\n\n\n");
}

// ListUsersAtStart = "false": one line with the count, and no ID anywhere in it.
TEST(Listing, CountOnlyWhenUsersAreNotListed) {
  Config cfg = linkConfig("203.0.113.7:443");
  cfg.AppPort = "8080";
  for (const auto& [setting, listed] : std::vector<std::pair<std::string, bool>>{{"false", false}, {"FALSE", false},
                                                                                 {"", true}, {"true", true}}) {
    SCOPED_TRACE(setting);
    cfg.ListUsersAtStart = setting;
    BareApp b(cfg);
    b.app.userUsedTrafficKb.put(kU);
    b.app.userUsedTrafficKb.put("5d2b7c1e-8a4f-4e6b-9c3d-7f1a2b3c4d5e");
    const std::string got = listingOf(b);
    if (listed) {
      EXPECT_NE(got.find("USER UUID:   " + kU), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, "2 users admitted; each user's links: http://127.0.0.1:8080/sub/<user ID>\n");
    }
  }
}

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

struct StatusFigures {
  double alloc = 0;
  double total = 0;
  long long traffic = -1;
};

// The seven lines of the status page, with the three figures as groups.
std::regex statusPattern(const Config& cfg) {
  return std::regex("BUILT HASH:  " + escapeRegex(std::string(sourceTreeUrl()) + cfg.GitHash) +
                    "\n\nBUILT TIME:  " + escapeRegex(cfg.BuildTime) +
                    "\n\nRUN_AT:     " + escapeRegex(cfg.RunAt) +
                    "\n\nGOROUTINE: [1-9][0-9]*"
                    "\n\nMEMORY\\.Alloc:    ([0-9]+\\.[0-9]{2})MB"
                    "\n\nMEMORY\\.TotalAlloc:    ([0-9]+\\.[0-9]{2})MB"
                    "\n\nUsed Traffic:    (-?[0-9]+) KB");
}

// Checks an answer against the page and returns the figures (traffic -1 when they do not match).
StatusFigures statusOf(const test::PageResponse& res, const std::regex& page) {
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[beast::http::field::content_type], "text/plain; charset=utf-8");
  std::smatch m;
  StatusFigures f;
  const std::string& body = res.body();
  if (!std::regex_match(body, m, page)) {
    ADD_FAILURE() << "status page:\n" << body;
    return f;
  }
  f.alloc = std::stod(m[1]);
  f.total = std::stod(m[2]);
  f.traffic = std::stoll(m[3]);
  EXPECT_GE(f.total, f.alloc) << "all ever allocated can never be less than what is in use";
  return f;
}

StatusFigures viewStatus(unsigned short port, const Config& cfg, const std::string& target = "/") {
  return statusOf(httpGet(port, target), statusPattern(cfg));
}

// One GET / on a new connection, read until the node closes it: nothing when the connection is
// refused, the bytes received otherwise (none when the node dropped the request unanswered). A
// node that neither answers nor closes within 10 s gets "(no answer)". Plain sockets, so the
// wait has a bound.
std::optional<std::string> fetchStatusRaw(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string_view req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string out;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) out = "(no answer)";
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A whole answer as the page parser sees it; empty when the bytes are not one whole response.
std::optional<test::PageResponse> parseWhole(const std::string& raw) {
  beast::http::response_parser<beast::http::string_body> parser;
  parser.eager(true);
  error_code ec;
  parser.put(asio::buffer(raw), ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return parser.release();
}

TEST(StatusPage, SevenLinesWithTheTrafficTotal) {
  Config cfg = test::makeConfig("u1,u2");
  cfg.GitHash = "0123abc";
  cfg.BuildTime = "2024-05-01 10:00:00";
  cfg.RunAt = "2024-05-02 11:00:00";
  TestNode node(cfg);
  EXPECT_TRUE(std::string_view(sourceTreeUrl()).ends_with("/tree/"));
  EXPECT_EQ(viewStatus(node.port(), cfg).traffic, 0);

  App& app = node.app();
  app.trafficInc("u1", 1023, 0);   // the two sessions together: 3070 bytes, 2 KB
  app.trafficInc("u1", 0, 2047);
  app.trafficInc("u2", 5 * 1024, 0);  // 5 KB
  app.trafficInc("gone", 3 * 1024, 0);
  EXPECT_EQ(viewStatus(node.port(), cfg).traffic, 10);
  // Every path no other route takes shows the same page.
  EXPECT_EQ(viewStatus(node.port(), cfg, "/no/such/page?x=1").traffic, 10);
  EXPECT_EQ(viewStatus(node.port(), cfg, "/wsv/").traffic, 10);
}

TEST(StatusPage, EmptyHashEndsTheFirstLineWithTree) {
  Config cfg = test::makeConfig("");
  cfg.GitHash = "";
  TestNode node(cfg);
  auto body = httpGet(node.port(), "/").body();
  EXPECT_TRUE(body.starts_with("BUILT HASH:  " + std::string(sourceTreeUrl()) + "\n\n")) << body;
  EXPECT_EQ(viewStatus(node.port(), cfg).traffic, 0);
}

// Readers on several threads load the status page while sessions end on others, then the node
// shuts down under them. Every answer is the whole page; one reader's total never goes back;
// the total ends exact; nothing is dropped before the shutdown, and what the shutdown cuts off
// gets no bytes at all, never part of a page; the shutdown keeps its deadline.
TEST(StatusPage, ReadersBesideEndingSessionsAndAShutdown) {
  Config cfg = test::makeConfig("u1,u2,u3");
  TestNode node(cfg);
  App& app = node.app();
  const unsigned short port = node.port();
  const std::string users[] = {"u1", "u2", "u3"};
  constexpr int kWriters = 4;
  constexpr int kSessions = 2000;  // 1 KB to 2 KB less a byte each
  constexpr int kReaders = 4;
  // Compiled once, before the readers start: libstdc++'s regex compiler fills the shared ctype
  // cache as it goes, which TSan reports when threads compile at once.
  const std::regex page = statusPattern(cfg);

  // Written by its reader only; read by the test once the readers have been joined, apart from
  // the page count.
  struct Reader {
    std::atomic<int> pages{0};
    int cutBeforeShutdown = 0;
    int wentBack = 0;
    bool refused = false;
    std::string bad;
  };
  std::vector<Reader> readers(kReaders);
  std::atomic<bool> shuttingDown{false};
  std::atomic<int> readersEnded{0};
  constexpr int kPagesBeforeShutdown = 20;
  auto everyReaderHas = [&](int pages) {
    if (readersEnded.load() > 0) return true;  // one gave up: no use waiting, the checks say why
    for (const Reader& r : readers) {
      if (r.pages.load() < pages) return false;
    }
    return true;
  };
  auto waitUntil = [](auto&& cond, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  };
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        Reader& me = readers[r];
        long long last = 0;
        // Bounded: the shutdown closes the listener long before this runs out.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
          const std::optional<std::string> raw = fetchStatusRaw(port);
          if (!raw) {
            me.refused = true;
            break;
          }
          if (raw->empty()) {
            if (!shuttingDown.load()) ++me.cutBeforeShutdown;
            continue;
          }
          const std::optional<test::PageResponse> res = parseWhole(*raw);
          const long long traffic = res ? statusOf(*res, page).traffic : -1;
          if (traffic < 0) {
            me.bad = *raw;
            break;
          }
          if (traffic < last) ++me.wentBack;
          last = traffic;
          me.pages.fetch_add(1);
        }
        readersEnded.fetch_add(1);
      });
    }
    // The sessions end while every reader is already at work.
    EXPECT_TRUE(waitUntil([&] { return everyReaderHas(1); }, std::chrono::seconds(30)));
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kSessions; ++i) app.trafficInc(users[(w + i) % 3], 1024 + i % 1024, 0);
        });
      }
    }
    // Each user's bytes summed, then rounded down once.
    std::int64_t bytes[3] = {};
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kSessions; ++i) bytes[(w + i) % 3] += 1024 + i % 1024;
    }
    EXPECT_EQ(viewStatus(port, cfg).traffic, (bytes[0] >> 10) + (bytes[1] >> 10) + (bytes[2] >> 10));
    EXPECT_TRUE(waitUntil([&] { return everyReaderHas(kPagesBeforeShutdown); }, std::chrono::seconds(30)));

    shuttingDown.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const Error err = app.svr->stop(deadline);
    EXPECT_FALSE(err) << err.message();
    // The listener closes on its own context right after: every reader is refused soon.
    EXPECT_TRUE(waitUntil([&] { return readersEnded.load() == kReaders; }, std::chrono::seconds(30)));
  }
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE("reader " + std::to_string(r));
    const Reader& me = readers[r];
    EXPECT_EQ(me.bad, "") << "not one whole status page";
    EXPECT_GE(me.pages.load(), kPagesBeforeShutdown);
    EXPECT_EQ(me.cutBeforeShutdown, 0);
    EXPECT_EQ(me.wentBack, 0);
    EXPECT_TRUE(me.refused) << "still served after the shutdown";
  }
}

TEST(StatusPage, MemoryFiguresFollowTheHeapOfCppAndOpenSsl) {
  Config cfg = test::makeConfig("");
  TestNode node(cfg);
  const StatusFigures before = viewStatus(node.port(), cfg);
  auto block = std::make_unique<char[]>(4 * 1024 * 1024);  // 4 MiB (the page counts MiB)
  // Seen from outside, so the compiler cannot leave the allocation out (clang does otherwise).
  char* volatile seen = block.get();
  seen[0] = 1;
  const StatusFigures held = viewStatus(node.port(), cfg);
  EXPECT_GE(held.total - before.total, 3.99);
  // The node's own work between two views (a thread cache taking or giving back a batch of small
  // blocks) moves the bytes in use by up to about 0.3 MiB either way.
  EXPECT_GE(held.alloc - before.alloc, 3.5);
  block.reset();
  const StatusFigures after = viewStatus(node.port(), cfg);
  EXPECT_LE(after.alloc, held.alloc - 3.5);
  EXPECT_GE(after.total, held.total);  // never decreases

  // OpenSSL's own allocations are in the same books.
  void* ssl = OPENSSL_malloc(2 * 1024 * 1024);
  ASSERT_NE(ssl, nullptr);
  const StatusFigures sslHeld = viewStatus(node.port(), cfg);
  EXPECT_GE(sslHeld.alloc - after.alloc, 1.5);
  EXPECT_GE(sslHeld.total - after.total, 1.99);
  ssl = OPENSSL_realloc(ssl, 4 * 1024 * 1024);
  ASSERT_NE(ssl, nullptr);
  const StatusFigures grown = viewStatus(node.port(), cfg);
  EXPECT_GE(grown.alloc - after.alloc, 3.5);
  OPENSSL_free(ssl);
  EXPECT_LE(viewStatus(node.port(), cfg).alloc, grown.alloc - 3.5);
}

}  // namespace
}  // namespace ferry
