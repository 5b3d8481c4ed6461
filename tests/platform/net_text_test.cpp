// The address and error texts every part of ferry prints and parses.
#include "platform/net_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace ferry {
namespace {

TEST(SplitHostPort, TakesAddressesApartAsGoDoes) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;  // empty: no error
  };
  const Case cases[] = {
      {"127.0.0.1:1088", "127.0.0.1", "1088", ""},
      {"[::1]:1088", "::1", "1088", ""},
      {"localhost:", "localhost", "", ""},
      {":80", "", "80", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:1088", "", "", "address ::1:1088: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = splitHostPort(c.in);
    EXPECT_EQ(got.error().message(), c.error);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

TEST(JoinHostPort, BracketsWhatHoldsAColon) {
  EXPECT_EQ(joinHostPort("10.0.0.1", 80), "10.0.0.1:80");
  EXPECT_EQ(joinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("odd:name", 1), "[odd:name]:1");
  EXPECT_EQ(endpointText(tcp::endpoint(asio::ip::make_address("::1"), 53)), "[::1]:53");
  EXPECT_EQ(endpointText(udp::endpoint(asio::ip::make_address("192.0.2.1"), 0)), "192.0.2.1:0");
  // What joinHostPort writes, splitHostPort takes back.
  const std::string joined = joinHostPort("2001:db8::1", 443);
  auto back = splitHostPort(joined);  // views into `joined`
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "2001:db8::1");
}

TEST(ErrorText, GoShapedSystemErrors) {
  const std::pair<error_code, const char*> cases[] = {
      {asio::error::eof, "EOF"},
      {asio::error::host_not_found, "no such host"},
      {asio::error::host_not_found_try_again, "no such host"},
      {asio::error::connection_refused, "connection refused"},
      {error_code(EIO, boost::system::system_category()), "input/output error"},
      // An acronym keeps its capitals.
      {error_code(EDOTDOT, boost::system::system_category()), "RFS specific error"},
  };
  for (const auto& [ec, want] : cases) EXPECT_EQ(errorText(ec), want) << ec.message();
}

TEST(AsciiLower, LowersLettersOnly) { EXPECT_EQ(asciiLower("WsS://Ä1-Z"), "wss://Ä1-z"); }

}  // namespace
}  // namespace ferry
