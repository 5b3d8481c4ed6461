#pragma once
// Client frames the node takes out of a connection's read-ahead store itself, without Beast's
// read operation per message: the upstreams of the TCP relay, the UDP session and the mux session.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/beast/websocket/stream.hpp>

#include "platform/asio.hpp"
#include "platform/ws_server.hpp"
#include "platform/ws_transport.hpp"

namespace ferry {

// Unmasks a frame's payload in place (the key's first byte goes with the payload's first), 32
// bytes at a time.
void unmask(std::uint8_t* p, std::size_t n, const std::uint8_t* key);

// The complete frames at the front of `held` that the node can take without Beast: masked, FIN
// set, binary, no reserved bits, the length in its shortest form and within the message limit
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

// One step of an upstream that reads ahead of Beast, without waiting:
// - Taken: `t` names whole frames taken from the front of the store, their payloads in the
//   parts `partsFor()` gave; the caller passes them on, then calls aheadConsume(t.consumed).
// - Quiet: nothing is held and the socket has nothing; the store has been given back. The caller
//   drops what `partsFor()` made, then waits (aheadWait()) and steps again.
// - ForBeast: the next message is Beast's to read (a frame the node does not take, the end of the
//   stream or a failed receive, kept for Beast after the bytes held, or a store full of one
//   frame's start).
// `partsFor()` is called only while bytes are held, so a quiet session keeps no list of parts.
enum class AheadStep : std::uint8_t { Taken, Quiet, ForBeast };
template <class PartsFor>
AheadStep aheadStep(WsStream& ws, PartsFor&& partsFor, TakenFrames& t) {
  WsTransport& transport = beast::get_lowest_layer(ws);
  if (heldByBeast(ws) > 0) return AheadStep::ForBeast;
  for (;;) {
    if (!transport.aheadHeld().empty()) {
      t = takeFrames(transport.aheadHeld(), ws.read_message_max(), transport.aheadCapacity(), partsFor());
      if (t.consumed > 0) return AheadStep::Taken;
      if (t.beastNext) return AheadStep::ForBeast;
    }
    // Nothing whole is held: receive what has arrived.
    switch (transport.aheadReceive()) {
      case WsTransport::Ahead::Received: continue;
      case WsTransport::Ahead::Idle: return AheadStep::Quiet;
      case WsTransport::Ahead::ForBeast: return AheadStep::ForBeast;
    }
  }
}

}  // namespace ferry
