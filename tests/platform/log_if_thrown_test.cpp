// The completion handler of tasks spawned on their own: what it writes for each way a task ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/asio.hpp"
#include "platform/log_if_thrown.hpp"

namespace ferry {
namespace {

awaitable<void> endsWith(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
  co_return;
}

awaitable<int> returnsOrThrows(bool fail) {
  if (fail) throw std::runtime_error("no value");
  co_return 7;
}

TEST(LogIfThrown, WritesOneQuotedLinePerTaskThatThrew) {
  struct Case {
    std::exception_ptr thrown;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {nullptr, {}},
      {std::make_exception_ptr(std::runtime_error("plain")), {R"(task ended: "plain")"}},
      // Control bytes, a newline and bytes that are not UTF-8 cannot break or forge a log line.
      {std::make_exception_ptr(std::runtime_error("a\nb\x01\xff\"")), {R"(task ended: "a\nb\x01\xff\"")"}},
      {std::make_exception_ptr(42), {"task ended: unknown exception"}},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    std::vector<std::string> lines;
    auto sink = [&lines](std::string_view t) { lines.emplace_back(t); };
    asio::co_spawn(ioc, endsWith(c.thrown), logIfThrown("task ended:", sink));
    ioc.run();
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(LogIfThrown, TakesTheResultOfATaskThatReturnsOne) {
  asio::io_context ioc;
  std::vector<std::string> lines;
  auto sink = [&lines](std::string_view t) { lines.emplace_back(t); };
  asio::co_spawn(ioc, returnsOrThrows(false), logIfThrown("first:", sink));
  asio::co_spawn(ioc, returnsOrThrows(true), logIfThrown("second:", sink));
  ioc.run();
  EXPECT_EQ(lines, std::vector<std::string>{R"(second: "no value")"});
}

}  // namespace
}  // namespace ferry
