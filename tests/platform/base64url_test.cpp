#include "platform/base64url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.hpp"

namespace ferry {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Base64Url, DecodesAndKeepsTheGroupsBeforeAFault) {
  struct Case {
    std::string input;
    std::string bytes;
    std::string error;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"QQ", "A", ""},
      {"QUI", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QUJDRA", "ABCD", ""},
      {"QUJDREU", "ABCDE", ""},
      {"QUJDREVG", "ABCDEF", ""},
      {"-_-_", "\xFB\xFF\xBF", ""},
      {"QUJD\r\nREVG", "ABCDEF", ""},  // line breaks are skipped
      // Padding is invalid; the group holding it yields nothing.
      {"QUI=", "", "illegal base64 data at input byte 3"},
      {"QUJDREU=", "ABC", "illegal base64 data at input byte 7"},
      // The standard alphabet's extra characters are invalid.
      {"QUJD+A", "ABC", "illegal base64 data at input byte 4"},
      {"QUJD/A", "ABC", "illegal base64 data at input byte 4"},
      // A fault in the first, second and third group.
      {"Q!JDREVGR0hJ", "", "illegal base64 data at input byte 1"},
      {"QUJDR!VGR0hJ", "ABC", "illegal base64 data at input byte 5"},
      {"QUJDREVGR0h!", "ABCDEF", "illegal base64 data at input byte 11"},
      {"QUJDRE!", "ABC", "illegal base64 data at input byte 6"},
      // A final group of one character.
      {"Q", "", "illegal base64 data at input byte 0"},
      {"QUJDR", "ABC", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = decodeBase64UrlRaw(c.input);
    EXPECT_EQ(text(r.bytes), c.bytes);
    EXPECT_EQ(r.error.message(), c.error);
  }
}

TEST(Base64Url, LongInputUsesEveryCharacter) {
  std::string raw;
  for (int round = 0; round < 14; ++round) {
    for (int b = 0; b < 256; ++b) raw += static_cast<char>(b ^ round);
  }
  // About 4.8 KB, larger than any early-data header.
  const std::string encoded = test::base64Url(test::bytesOf(raw));
  const auto whole = decodeBase64UrlRaw(encoded);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(text(whole.bytes), raw);

  std::string broken = encoded;
  broken[4001] = '=';  // in the group starting at 4000
  const auto part = decodeBase64UrlRaw(broken);
  EXPECT_EQ(part.error.message(), "illegal base64 data at input byte 4001");
  EXPECT_EQ(text(part.bytes), raw.substr(0, 3000));
}

TEST(Base64Std, PadsAndUsesTheStandardAlphabet) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // the standard alphabet, not the URL one
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64Std(in), want) << in;
}

}  // namespace
}  // namespace ferry
