// The Mux.Cool / XUDP frame codec. The input is read as a stream of frames, as the node reads a
// multiplexed session: every frame found must lie within the input, every cut of it must read
// as "more to come", and the frame built again from its fields must parse to the same fields.
#include <cstring>

#include "entries.hpp"
#include "schema/mux.hpp"

namespace ferry::fuzz {
namespace {

bool sameFields(const mux::Frame& a, const mux::Frame& b) {
  return a.id == b.id && a.status == b.status && a.option == b.option && a.network == b.network &&
         (a.network == mux::kNetNone || a.target == b.target) && a.hasGlobalId == b.hasGlobalId &&
         (!a.hasGlobalId || a.globalId == b.globalId) && a.data.size() == b.data.size() &&
         std::equal(a.data.begin(), a.data.end(), b.data.begin());
}

void one(Input in) {
  std::size_t at = 0;
  for (int frames = 0; at < in.size() && frames < 256; ++frames) {
    mux::Frame f;
    const Input rest = in.subspan(at);
    const mux::ParseResult r = mux::parseFrame(rest, f);
    if (r.state == mux::Parsed::kNeedMore) {
      FUZZ_CHECK(r.consumed == 0, "need more, yet consumed {}", r.consumed);
      break;
    }
    if (r.state == mux::Parsed::kBad) {
      FUZZ_CHECK(!r.error.empty() && r.error.starts_with("mux: "), "fault without a reason");
      break;
    }
    FUZZ_CHECK(r.consumed >= 6 && r.consumed <= rest.size(), "frame of {} bytes in {}", r.consumed, rest.size());
    FUZZ_CHECK(f.data.empty() || (f.data.data() >= rest.data() && f.data.data() + f.data.size() <= rest.data() + r.consumed),
               "data outside the frame");
    FUZZ_CHECK(f.status >= mux::kNew && f.status <= mux::kKeepAlive, "status {} accepted", f.status);
    // A few cuts of the frame: the start of a good frame is never a fault.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, r.consumed / 2, r.consumed - 1}) {
      mux::Frame g;
      const mux::ParseResult part = mux::parseFrame(rest.first(cut), g);
      FUZZ_CHECK(part.state == mux::Parsed::kNeedMore, "cut at {} of {}: {}", cut, r.consumed, part.error);
    }
    // Built again from its fields, it reads the same (a New frame's option byte is the
    // builder's own: data or a global ID set it).
    std::vector<std::uint8_t> built;
    if (f.status == mux::kNew) {
      const std::array<std::uint8_t, 8>* gid = f.hasGlobalId ? &f.globalId : nullptr;
      mux::appendNewFrame(built, f.id, f.network, f.target, gid, f.data);
    } else {
      const mux::Address* udp = f.network == mux::kNetUdp ? &f.target : nullptr;
      mux::appendFrame(built, f.id, f.status, f.option, udp, f.data);
    }
    mux::Frame again;
    const mux::ParseResult r2 = mux::parseFrame(built, again);
    FUZZ_CHECK(r2.state == mux::Parsed::kFrame && r2.consumed == built.size(), "rebuilt frame: {} ({})",
               hexOf(built), r2.error);
    if (f.status == mux::kNew) again.option = f.option;
    FUZZ_CHECK(sameFields(f, again), "rebuilt frame reads differently: {}", hexOf(built));
    at += r.consumed;
  }
}

}  // namespace

const Target kMuxFrame{"mux_frame", nullptr, one};

}  // namespace ferry::fuzz
