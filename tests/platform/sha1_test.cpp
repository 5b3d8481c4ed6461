#include "platform/sha1.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace ferry {
namespace {

// FIPS 180-4's examples, and the lengths where the padding takes a second block (55, 56 and 64
// bytes of input).
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "da 39 a3 ee 5e 6b 4b 0d 32 55 bf ef 95 60 18 90 af d8 07 09"},
      {"abc", "a9 99 3e 36 47 06 81 6a ba 3e 25 71 78 50 c2 6c 9c d0 d8 9d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84 98 3e 44 1c 3b d2 6e ba ae 4a a1 f9 51 29 e5 e5 46 70 f1"},
      {std::string(55, 'a'), "c1 c8 bb dc 22 79 6e 28 c0 e1 51 63 d2 08 99 b6 56 21 d6 5a"},
      {std::string(56, 'a'), "c2 db 33 0f 60 83 85 4c 99 d4 b5 bf b6 e8 f2 9f 20 1b e6 99"},
      {std::string(64, 'a'), "00 98 ba 82 4b 5c 16 42 7b d7 a1 12 2a 5a 44 2a 25 ec 64 4d"},
      {std::string(1000000, 'a'), "34 aa 97 3c d4 c4 da a4 f6 1e eb 2b db ad 27 31 65 34 01 6f"},
  };
  for (const Case& c : cases) {
    const auto d = sha1(c.input);
    EXPECT_EQ(test::hex(test::Bytes(d.begin(), d.end())), c.digest) << c.input.size();
  }
}

}  // namespace
}  // namespace ferry
