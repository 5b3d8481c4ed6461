#pragma once
// Before Beast reads on from the start of a frame it holds (its first read of a session brought
// the start of the next frames too): what the socket has goes into the read-ahead store first.
// Beast's reads then end where the client's writes did, at a frame's end, and the frames after
// it are the upstream's to take itself again (aheadStep). Left to read the socket in steps of its
// own store (1 536 bytes), with a backlog queued, Beast would end inside a frame every time, and
// every packet of a UDP session or a mux session after its first message would be read as one of
// Beast's messages, a refill at a time.
#include "platform/ws_server.hpp"
#include "platform/ws_transport.hpp"

namespace ferry {

inline void fillAheadUnderBeast(WsStream& ws) {
  if (heldByBeast(ws) == 0) return;
  error_code ignored;  // a failed receive is kept for Beast, after the bytes held
  beast::get_lowest_layer(ws).aheadFill(ignored);
}

}  // namespace ferry
