#pragma once
// Client frames the node takes out of a connection's read-ahead store itself, without Beast's
// read operation per message: the upstreams of the TCP relay, the UDP session and the mux session.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/beast/websocket/stream.hpp>

#include "platform/asio.hpp"
#include "platform/ws_server.hpp"
#include "platform/ws_transport.hpp"

namespace ferry {

// The complete frames at the front of `held` that the node can take without Beast: FIN set,
// binary, a header without fault (platform/ws_frame.hpp), the length within the message limit
// (0: none), the whole frame no longer than `fits`. Each is unmasked in place and its payload
// (when not empty) appended to `parts`, until parts is full. Anything else is Beast's to read,
// from the first frame that is not one of these: control frames, text, fragments and malformed
// headers are handled (and refused) exactly as Beast does.
struct TakenFrames {
  std::size_t consumed = 0;  // frame bytes, headers included
  std::size_t payload = 0;
  std::size_t parts = 0;
  bool beastNext = false;  // the next frame is one for Beast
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

// One step of an upstream that reads ahead of Beast, without waiting:
// - Taken: `store` (made if need be) names whole frames taken from the front of the read-ahead
//   store, their payloads in store->frames; the caller passes them on, then calls
//   aheadConsume(store->taken.consumed).
// - Quiet: nothing is held and the socket has nothing; the read-ahead store and `store` have been
//   given back. The caller waits (aheadWait()) and steps again.
// - ForBeast: the next message is Beast's to read (a frame the node does not take, the end of the
//   stream or a failed receive, kept for Beast after the bytes held, or a read-ahead store full
//   of one frame's start).
// `store` is any type with `frames` (an array of const buffers) and `taken`.
enum class AheadStep : std::uint8_t { Taken, Quiet, ForBeast };
template <class Store>
AheadStep aheadStep(WsStream& ws, std::unique_ptr<Store>& store) {
  WsTransport& transport = beast::get_lowest_layer(ws);
  if (heldByBeast(ws) > 0) return AheadStep::ForBeast;
  for (;;) {
    if (!transport.aheadHeld().empty()) {
      if (!store) store = std::make_unique<Store>();
      store->taken = takeFrames(transport.aheadHeld(), ws.read_message_max(), transport.aheadCapacity(), store->frames);
      if (store->taken.consumed > 0) return AheadStep::Taken;
      if (store->taken.beastNext) return AheadStep::ForBeast;
    }
    // Nothing whole is held: receive what has arrived.
    switch (transport.aheadReceive()) {
      case WsTransport::Ahead::Received: continue;
      case WsTransport::Ahead::Idle: store.reset(); return AheadStep::Quiet;
      case WsTransport::Ahead::ForBeast: return AheadStep::ForBeast;
    }
  }
}

}  // namespace ferry
