// The registration service's answer (user ID -> KB still available), decoded as the push does.
// Needs decodeAvailable declared in server/app.hpp; CMake defines FERRY_HAVE_DECODE_AVAILABLE
// when it is, and without it the target is not built.
#include "entries.hpp"

#ifdef FERRY_HAVE_DECODE_AVAILABLE
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "server/app.hpp"
#endif

namespace ferry::fuzz {
namespace {

#ifdef FERRY_HAVE_DECODE_AVAILABLE
using Available = std::map<std::string, std::int64_t>;

std::string asJson(const Available& m) {
  std::string out = "{";
  for (const auto& [uid, kb] : m) {
    if (out.size() > 1) out += ',';
    out += boost::json::serialize(boost::json::string(uid));
    out += ':';
    out += std::to_string(kb);
  }
  return out + "}";
}

void one(Input in) {
  const std::string_view body(reinterpret_cast<const char*>(in.data()), in.size());
  auto got = decodeAvailable(body);
  if (!got) {
    FUZZ_CHECK(!got.error().message().empty(), "a refusal without a reason");
    return;
  }
  // What decoded, written out again, decodes to the same map.
  const std::string again = asJson(*got);
  auto round = decodeAvailable(again);
  FUZZ_CHECK(round.ok() && *round == *got, "{} did not decode back: {}", again, round.error().message());
  // Only the first value is read: bytes after it change nothing.
  const std::string trailed = std::string(body) + "]{\"x\":";
  auto tail = decodeAvailable(trailed);
  FUZZ_CHECK(tail.ok() && *tail == *got, "bytes after the answer changed it: {}", tail.error().message());
}
#endif

}  // namespace

#ifdef FERRY_HAVE_DECODE_AVAILABLE
const Target kPushAnswer{"push_answer", nullptr, one};
#else
const Target kPushAnswer{"push_answer", nullptr, nullptr};
#endif

}  // namespace ferry::fuzz
