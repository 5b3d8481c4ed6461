// The WebSocket frame header codec. The input is read as a stream of frames from a client and
// from a server: a header read must agree with a bit-by-bit reading of RFC 6455's layout, every
// cut of it must read as "more to come", written again from its fields it must be the same bytes,
// and masking its payload twice must give the payload back.
#include <cstring>
#include <optional>

#include "entries.hpp"
#include "platform/ws_frame.hpp"

namespace ferry::fuzz {
namespace {

// What a plain reading of the layout says about a complete header: its fields, or that it is
// faulty. nullopt: not enough bytes to say either.
struct Plain {
  bool bad = false;
  ws::FrameHead head;
};
std::optional<Plain> plainReading(Input in, ws::Sender from) {
  if (in.size() < 2) return std::nullopt;
  Plain p;
  ws::FrameHead& h = p.head;
  h.fin = in[0] >> 7;
  const unsigned rsv = (in[0] >> 4) & 7;
  h.opcode = in[0] & 15;
  h.masked = in[1] >> 7;
  const unsigned len7 = in[1] & 127;
  const bool control = h.opcode >= 8;
  const bool known = h.opcode <= 2 || (h.opcode >= 8 && h.opcode <= 10);
  if (rsv != 0 || !known || (control && (!h.fin || len7 > 125)) || h.masked != (from == ws::Sender::Client)) {
    p.bad = true;
    return p;
  }
  const std::size_t extra = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  if (in.size() < 2 + extra) return std::nullopt;
  h.length = len7;
  if (extra > 0) {
    h.length = 0;
    for (std::size_t i = 0; i < extra; ++i) h.length = h.length * 256 + in[2 + i];
    const std::uint64_t least = extra == 2 ? 126 : 65536;
    if (h.length < least || h.length > 0x7fffffffffffffffULL) {
      p.bad = true;
      return p;
    }
  }
  h.size = 2 + extra + (h.masked ? 4 : 0);
  if (in.size() < h.size) return std::nullopt;
  for (std::size_t i = 0; h.masked && i < 4; ++i) h.key[i] = in[2 + extra + i];
  return p;
}

void readStream(Input in, ws::Sender from) {
  std::size_t at = 0;
  for (int frames = 0; at < in.size() && frames < 256; ++frames) {
    const Input rest = in.subspan(at);
    const ws::HeadRead r = ws::readHead(rest, from);
    const std::optional<Plain> want = plainReading(rest, from);
    if (!want) {
      FUZZ_CHECK(r.state == ws::HeadState::NeedMore, "{}: read as complete ({})", hexOf(rest.first(std::min<std::size_t>(rest.size(), 14))), r.fault);
      return;
    }
    if (want->bad) {
      FUZZ_CHECK(r.state == ws::HeadState::Bad && *r.fault, "{}: a faulty header read as fine",
                 hexOf(rest.first(std::min<std::size_t>(rest.size(), 14))));
      return;
    }
    FUZZ_CHECK(r.state == ws::HeadState::Ok, "{}: {}", hexOf(rest.first(want->head.size)), r.fault);
    const ws::FrameHead& h = r.head;
    const ws::FrameHead& w = want->head;
    FUZZ_CHECK(h.fin == w.fin && h.opcode == w.opcode && h.masked == w.masked && h.length == w.length &&
                   h.size == w.size && h.key == w.key,
               "{}: fields differ", hexOf(rest.first(h.size)));
    for (std::size_t cut = 0; cut < h.size; ++cut) {
      const ws::HeadRead part = ws::readHead(rest.first(cut), from);
      FUZZ_CHECK(part.state != ws::HeadState::Ok, "cut at {} of {} read as complete", cut, h.size);
    }
    std::uint8_t again[ws::kMaxHeadSize];
    const std::size_t n = ws::writeHead(again, h.fin, h.opcode, h.length, h.masked ? h.key.data() : nullptr);
    FUZZ_CHECK(n == h.size && std::memcmp(again, rest.data(), n) == 0, "{} written again as {}", hexOf(rest.first(h.size)),
               hexOf(Input(again, n)));
    const std::size_t have = std::min<std::uint64_t>(h.length, rest.size() - h.size);
    std::vector<std::uint8_t> payload(rest.begin() + static_cast<std::ptrdiff_t>(h.size),
                                      rest.begin() + static_cast<std::ptrdiff_t>(h.size + have));
    ws::mask(payload.data(), payload.size(), h.key);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      FUZZ_CHECK(payload[i] == (rest[h.size + i] ^ h.key[i & 3]), "masked byte {} of {}", i, payload.size());
    }
    ws::mask(payload.data(), payload.size(), h.key);
    FUZZ_CHECK(std::equal(payload.begin(), payload.end(), rest.begin() + static_cast<std::ptrdiff_t>(h.size)),
               "masking twice changed the payload");
    if (h.length > rest.size() - h.size) return;
    at += h.size + static_cast<std::size_t>(h.length);
  }
}

void one(Input in) {
  readStream(in, ws::Sender::Client);
  readStream(in, ws::Sender::Server);
}

}  // namespace

const Target kWsFrame{"ws_frame", nullptr, one};

}  // namespace ferry::fuzz
