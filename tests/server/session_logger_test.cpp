// The session logger of the node: the attributes every record of one VLESS session carries.
#include <gtest/gtest.h>

#include <string>

#include "global/logger.hpp"
#include "schema/vless.hpp"
#include "server/app.hpp"
#include "support/capture.hpp"

namespace ferry {
namespace {

constexpr char kUid[] = "2b9e3c4a-7f10-4c2e-9d1b-0a5e6f7c8d9e";

TEST(ProtoVLESSViews, LoggerCarriesShortUserIDThenNetworkThenAddr) {
  auto r = MakeVless(kUid, "::1", 53, "udp", {});
  ASSERT_TRUE(r.ok());
  const auto logger = sessionLogger(*r);
  test::LogCapture logs;
  logger.info("udp done", {{"bytes", 12}});
  const std::string line = logs.text();
  EXPECT_NE(line.find("INFO udp done userID=2b9e3c4a network=udp addr=[::1]:53 bytes=12\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("7f10"), std::string::npos) << "the rest of the user ID stays out of logs";
}

}  // namespace
}  // namespace ferry
