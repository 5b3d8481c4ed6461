#include "node.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <thread>

#include "platform/asio.hpp"
#include "targets.hpp"

namespace ferry::soak {
namespace {

namespace http = beast::http;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out;
}

bool accepts(std::uint16_t port) {
  asio::io_context ctx;
  tcp::socket s(ctx);
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

awaitable<void> fetchStatus(beast::tcp_stream* stream, tcp::endpoint node, std::string* body) {
  auto [cec] = co_await stream->async_connect(node, nothrow);
  if (cec) co_return;
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", node.port()));
  req.keep_alive(false);
  auto [wec, wn] = co_await http::async_write(*stream, req, nothrow);
  (void)wn;
  if (wec) co_return;
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(*stream, buf, res, nothrow);
  (void)rn;
  if (!rec && res.result() == http::status::ok) *body = res.body();
}

// GET / within a deadline; the body, or empty on any failure.
std::string getStatusPage(std::uint16_t port, std::chrono::milliseconds within) {
  asio::io_context ctx;
  beast::tcp_stream stream(ctx);
  stream.expires_after(within);
  std::string body;
  const tcp::endpoint node(asio::ip::make_address("127.0.0.1"), port);
  loadgen::spawnLogged(ctx.get_executor(), fetchStatus(&stream, node, &body));
  ctx.run_for(within + std::chrono::milliseconds(200));
  return body;
}

}  // namespace

Result<std::uint16_t> freePort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) return Error(fmt::format("free port: {}", ec.message()));
  return a.local_endpoint().port();
}

Result<Node> Node::start(const NodeSetup& setup, Clock::duration within) {
  auto port = freePort();
  if (!port) return port.error();
  Node n;
  n.port_ = *port;
  n.dir_ = setup.dir;
  const std::string config = setup.dir + "/config.toml";
  {
    std::ofstream f(config);
    f << fmt::format("AppPort = \"{}\"\n", n.port_) << fmt::format("AllowUsers = \"{}\"\n", join(setup.users))
      << fmt::format("SubAddresses = \"127.0.0.1:{}\"\n", n.port_)
      << fmt::format("RegisterUrl = \"{}\"\n", setup.registerUrl) << "RegisterToken = \"soak\"\n"
      << "DebugLevel = \"WARN\"\n"
      << fmt::format("IntervalSecond = \"{}\"\n", setup.intervalSecond) << "EnableDataUsageMetering = \"true\"\n"
      << "BufferSize = \"8192\"\n"
      << fmt::format("LogFile = \"{}\"\n", n.logPath())
      << fmt::format("StateFile = \"{}/state.json\"\n", setup.dir);
    if (!f) return Error(fmt::format("cannot write {}", config));
  }
  auto child = Child::spawn({setup.ferry, "-config", config}, Child::Io::LogFile, setup.dir + "/ferry.out");
  if (!child) return child.error();
  n.child_ = std::move(child).value();
  const auto until = Clock::now() + within;
  while (!accepts(n.port_)) {
    if (!n.child_.running()) return Error(fmt::format("ferry exited at start-up (see {}/ferry.out)", setup.dir));
    if (Clock::now() >= until) return Error(fmt::format("ferry did not listen on port {} in time", n.port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return n;
}

std::optional<Node::Status> Node::status() const {
  const std::string page = getStatusPage(port_, std::chrono::seconds(2));
  static const std::regex tasks("GOROUTINE: ([0-9]+)");
  static const std::regex alloc("MEMORY\\.Alloc: *([0-9.]+)MB");
  std::smatch t;
  std::smatch a;
  if (!std::regex_search(page, t, tasks) || !std::regex_search(page, a, alloc)) return std::nullopt;
  return Status{std::stoll(t[1].str()), static_cast<std::int64_t>(std::stod(a[1].str()) * 1024)};
}

std::optional<int> Node::stop(Clock::duration within) {
  child_.signal(SIGINT);
  return child_.wait(within);
}

std::int64_t Node::errorLines(std::vector<std::string>& firstFew) const {
  std::int64_t n = 0;
  for (const std::string& path : {logPath(), dir_ + "/ferry.out"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("ERROR") == std::string::npos && line.find("Error") == std::string::npos) continue;
      ++n;
      if (firstFew.size() < 5) firstFew.push_back(line);
    }
  }
  return n;
}

}  // namespace ferry::soak
