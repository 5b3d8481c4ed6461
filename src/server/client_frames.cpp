#include "server/client_frames.hpp"

#include "platform/ws_frame.hpp"

namespace ferry {

TakenFrames takeFrames(std::span<std::uint8_t> held, std::size_t maxMessage, std::size_t fits,
                       std::span<asio::const_buffer> parts) {
  TakenFrames t;
  while (t.parts < parts.size()) {
    std::uint8_t* p = held.data() + t.consumed;
    const std::size_t avail = held.size() - t.consumed;
    if (avail < 2) break;
    if (p[0] != (0x80 | ws::kBinary)) {
      t.readerNext = true;
      break;
    }
    const ws::HeadRead r = ws::readHead({p, avail}, ws::Sender::Client);
    if (r.state == ws::HeadState::Bad) {
      t.readerNext = true;
      break;
    }
    if (r.state == ws::HeadState::NeedMore) break;
    const ws::FrameHead& h = r.head;
    if ((maxMessage != 0 && h.length > maxMessage) || h.length > fits - h.size) {
      t.readerNext = true;
      break;
    }
    const auto len = static_cast<std::size_t>(h.length);
    if (avail - h.size < len) break;
    std::uint8_t* payload = p + h.size;
    ws::mask(payload, len, h.key);
    if (len > 0) parts[t.parts++] = asio::buffer(payload, len);
    t.consumed += h.size + len;
    t.payload += len;
  }
  return t;
}

}  // namespace ferry
