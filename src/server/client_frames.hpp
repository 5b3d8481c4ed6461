#pragma once
// Client frames a relay takes out of its connection's read-ahead store itself, in place and many
// at once, without a read of one message each: the upstreams of the TCP relay, the UDP session
// and the mux session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/asio.hpp"
#include "platform/ws_conn.hpp"
#include "platform/ws_transport.hpp"

namespace ferry {

// The complete frames at the front of `held` that a relay can take as they are: FIN set, binary,
// a header without fault (platform/ws_frame.hpp), the length within the message limit (0: none),
// the whole frame no longer than `fits`. Each is unmasked in place and its payload (when not
// empty) appended to `parts`, until parts is full. Anything else is for the connection's message
// reader, from the first frame that is not one of these: control frames, text, fragments and
// malformed headers are handled (and refused) there.
struct TakenFrames {
  std::size_t consumed = 0;  // frame bytes, headers included
  std::size_t payload = 0;
  std::size_t parts = 0;
  bool readerNext = false;  // the next frame is one for the message reader
};
TakenFrames takeFrames(std::span<std::uint8_t> held, std::size_t maxMessage, std::size_t fits,
                       std::span<asio::const_buffer> parts);

// Where one step of an upstream puts what it takes: the payloads of the frames, and what was
// taken. Made only while bytes are held, so a quiet session keeps neither.
template <std::size_t N>
struct FramesTaken {
  std::array<asio::const_buffer, N> frames;
  TakenFrames taken;
};

// One step of an upstream that takes frames itself, without waiting:
// - Taken: `store` (made if need be) names whole frames taken from the front of the read-ahead
//   store, their payloads in store->frames; the caller passes them on, then calls
//   aheadConsume(store->taken.consumed).
// - Quiet: nothing is held and the socket has nothing; the read-ahead store and `store` have been
//   given back. The caller waits (aheadWait()) and steps again.
// - Message: the next message is for the connection's async_read (a frame a relay does not take,
//   the end of the stream or a failed receive, kept after the bytes held, or a read-ahead store
//   full of one frame's start).
// `store` is any type with `frames` (an array of const buffers) and `taken`.
enum class AheadStep : std::uint8_t { Taken, Quiet, Message };
template <class Store>
AheadStep aheadStep(WsConn& ws, std::unique_ptr<Store>& store) {
  WsTransport& transport = ws.transport();
  for (;;) {
    if (!transport.aheadHeld().empty()) {
      if (!store) store = std::make_unique<Store>();
      store->taken = takeFrames(transport.aheadHeld(), ws.read_message_max(), transport.aheadCapacity(), store->frames);
      if (store->taken.consumed > 0) return AheadStep::Taken;
      if (store->taken.readerNext) return AheadStep::Message;
    }
    // Nothing whole is held: receive what has arrived.
    switch (transport.aheadReceive()) {
      case WsTransport::Ahead::Received: continue;
      case WsTransport::Ahead::Idle: store.reset(); return AheadStep::Quiet;
      case WsTransport::Ahead::Stuck: return AheadStep::Message;
    }
  }
}

}  // namespace ferry
