#pragma once
// Client frames the node takes out of a connection's read-ahead store itself, without Beast's
// read operation per message: the TCP relay's and the UDP session's upstream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/asio.hpp"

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

}  // namespace ferry
