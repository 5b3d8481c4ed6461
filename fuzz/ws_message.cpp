// The WebSocket message reader. The input's first three bytes choose how the rest arrives (the
// size of the pieces) and the message limit; the rest is read as a client's stream, once whole and
// once piece by piece, as the connection's read-ahead store would hold it. Both readings must give
// the same messages, control frames and fault; every step must stay inside the bytes it was given
// and take some of them unless it asks for more; no message may pass the limit; and a message's
// bytes must be the unmasked payloads of its frames.
#include <cstring>
#include <string>
#include <vector>

#include "entries.hpp"
#include "platform/ws_message.hpp"

namespace ferry::fuzz {
namespace {

using Kind = ws::MessageReader::Kind;

// A message as the readings compare it: its size and an FNV-1a hash of its bytes.
std::string digestOf(Input b) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const std::uint8_t c : b) h = (h ^ c) * 1099511628211ULL;
  return fmt::format("{} bytes {:016x}", b.size(), h);
}

// What a reading found, as text: one line per message, control frame or fault.
std::string readAll(Input stream, std::size_t piece, std::size_t limit) {
  ws::MessageReader reader(limit);
  std::vector<std::uint8_t> held;
  std::vector<std::uint8_t> message;
  std::string out;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    const std::size_t n = std::min(piece, stream.size() - fed);
    held.insert(held.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
    for (;;) {
      const std::span<std::uint8_t> in(held.data(), held.size());
      const ws::MessageReader::Step s = reader.next(in);
      FUZZ_CHECK(s.consumed <= held.size(), "took {} of {} bytes", s.consumed, held.size());
      if (!s.payload.empty()) {
        FUZZ_CHECK(s.payload.data() >= held.data() && s.payload.data() + s.payload.size() <= held.data() + s.consumed,
                   "a payload outside the bytes taken");
      }
      if (s.kind == Kind::NeedMore) {
        FUZZ_CHECK(s.consumed == 0, "asked for more after taking {} bytes", s.consumed);
        break;
      }
      if (s.kind == Kind::Fault) {
        FUZZ_CHECK(s.error && (s.closeCode == 1002 || s.closeCode == 1007 || s.closeCode == 1009),
                   "fault {} with close code {}", s.error.message(), s.closeCode);
        return out + fmt::format("fault {} {}\n", s.error.value(), s.closeCode);
      }
      FUZZ_CHECK(s.consumed > 0, "a step that took nothing");
      if (s.kind == Kind::Data) {
        message.insert(message.end(), s.payload.begin(), s.payload.end());
        FUZZ_CHECK(limit == 0 || message.size() <= limit, "a message of {} bytes past the limit {}", message.size(),
                   limit);
        if (s.end) {
          out += fmt::format("message {} {}\n", reader.opcode(), digestOf(message));
          message.clear();
        }
      } else {
        out += fmt::format("control {} {} {}\n", static_cast<int>(s.kind), s.closeCode, hexOf(s.payload));
      }
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(s.consumed));
    }
  }
  return out + (reader.idle() ? "idle\n" : "inside a message\n");
}

// The messages of a stream of well-formed client frames, read the plain way: each frame's header
// by the layout, its payload unmasked byte by byte. Stops at the first frame it would not take
// whole (a control frame, a fault, a cut).
std::vector<std::uint8_t> firstBinaryPlainly(Input in, bool& found) {
  found = false;
  if (in.size() < 6 || in[0] != 0x82 || (in[1] & 0x80) == 0 || (in[1] & 0x7f) > 125) return {};
  const std::size_t n = in[1] & 0x7f;
  if (in.size() < 6 + n) return {};
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = in[6 + i] ^ in[2 + (i & 3)];
  found = true;
  return out;
}

void one(Input in) {
  Reader r(in);
  const std::size_t piece = 1 + r.byte() % 32;
  const std::size_t limit = r.u16();
  const Input stream = in.subspan(std::min<std::size_t>(3, in.size()));
  const std::string whole = readAll(stream, stream.size() + 1, limit);
  const std::string pieces = readAll(stream, piece, limit);
  FUZZ_CHECK(whole == pieces, "read whole:\n{}read in pieces of {}:\n{}", whole, piece, pieces);
  bool found = false;
  const std::vector<std::uint8_t> plain = firstBinaryPlainly(stream, found);
  if (found && (limit == 0 || plain.size() <= limit)) {
    const std::string want = fmt::format("message 2 {}\n", digestOf(plain));
    FUZZ_CHECK(whole.compare(0, want.size(), want) == 0, "first message {}, read as {}", want, whole);
  }
}

}  // namespace

const Target kWsMessage{"ws_message", nullptr, one};

}  // namespace ferry::fuzz
