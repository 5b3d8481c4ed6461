#include "platform/ws_frame.hpp"

#include <cstring>

namespace ferry::ws {

HeadRead readHead(std::span<const std::uint8_t> in, Sender from) {
  HeadRead r;
  if (in.size() < 2) return r;
  const std::uint8_t b0 = in[0];
  const std::uint8_t b1 = in[1];
  FrameHead& h = r.head;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  const std::uint8_t len7 = b1 & 0x7F;
  auto bad = [&r](const char* why) {
    r.state = HeadState::Bad;
    r.fault = why;
    return r;
  };
  if ((b0 & 0x70) != 0) return bad("reserved bits set");
  if ((h.opcode >= 0x3 && h.opcode <= 0x7) || h.opcode >= 0xB) return bad("reserved opcode");
  if (isControl(h.opcode)) {
    if (!h.fin) return bad("fragmented control frame");
    if (len7 > kMaxControlPayload) return bad("control frame too long");
  }
  if (from == Sender::Client && !h.masked) return bad("unmasked frame from a client");
  if (from == Sender::Server && h.masked) return bad("masked frame from a server");

  const std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + lengthBytes + (h.masked ? 4 : 0);
  if (in.size() < 2 + lengthBytes) return r;
  if (len7 == 126) {
    h.length = (std::uint64_t{in[2]} << 8) | in[3];
    if (h.length < 126) return bad("length not in its shortest form");
  } else if (len7 == 127) {
    for (std::size_t i = 0; i < 8; ++i) h.length = (h.length << 8) | in[2 + i];
    if (h.length >> 63) return bad("length past 2^63 - 1");
    if (h.length < 65536) return bad("length not in its shortest form");
  } else {
    h.length = len7;
  }
  if (in.size() < h.size) return r;
  if (h.masked) std::memcpy(h.key.data(), in.data() + 2 + lengthBytes, 4);
  r.state = HeadState::Ok;
  return r;
}

std::size_t writeHead(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t length, const std::uint8_t* key) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
  const std::uint8_t maskBit = key ? 0x80 : 0;
  std::size_t n = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(maskBit | length);
  } else if (length < 65536) {
    out[1] = maskBit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = maskBit | 127;
    for (std::size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  if (key) {
    std::memcpy(out + n, key, 4);
    n += 4;
  }
  return n;
}

void mask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& k) {
  using Block = std::uint64_t __attribute__((vector_size(32)));
  std::uint32_t k4;
  std::memcpy(&k4, k.data(), 4);
  const std::uint64_t k8 = (std::uint64_t{k4} << 32) | k4;
  const Block kb = {k8, k8, k8, k8};
  std::size_t i = 0;
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block b;
    std::memcpy(&b, p + i, sizeof b);
    b ^= kb;
    std::memcpy(p + i, &b, sizeof b);
  }
  for (; i < n; ++i) p[i] ^= k[i & 3];
}

}  // namespace ferry::ws
