#include "server/client_frames.hpp"

#include <cstring>

namespace ferry {

void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t* key) {
  using Block = std::uint64_t __attribute__((vector_size(32)));
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  const std::uint64_t k8 = (std::uint64_t{k4} << 32) | k4;
  const Block kb = {k8, k8, k8, k8};
  std::size_t i = 0;
  for (; i + sizeof(Block) <= n; i += sizeof(Block)) {
    Block b;
    std::memcpy(&b, p + i, sizeof b);
    b ^= kb;
    std::memcpy(p + i, &b, sizeof b);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

TakenFrames takeFrames(std::span<std::uint8_t> held, std::size_t maxMessage, std::size_t fits,
                       std::span<asio::const_buffer> parts) {
  TakenFrames t;
  while (t.parts < parts.size()) {
    std::uint8_t* p = held.data() + t.consumed;
    const std::size_t avail = held.size() - t.consumed;
    if (avail < 2) break;
    if (p[0] != 0x82 || (p[1] & 0x80) == 0) {
      t.beastNext = true;
      break;
    }
    const std::size_t len7 = p[1] & 0x7f;
    const std::size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    if (avail < head) break;
    std::uint64_t len = len7;
    if (len7 == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
    } else if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
    }
    const bool shortest = len7 < 126 || (len7 == 126 ? len >= 126 : len >= 65536);
    if (!shortest || (maxMessage != 0 && len > maxMessage) || len > fits - head) {
      t.beastNext = true;
      break;
    }
    if (avail - head < len) break;
    std::uint8_t* payload = p + head;
    unmask(payload, len, payload - 4);
    if (len > 0) parts[t.parts++] = asio::buffer(payload, len);
    t.consumed += head + len;
    t.payload += len;
  }
  return t;
}

}  // namespace ferry
