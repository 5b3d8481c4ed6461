#pragma once
// WebSocket frames (RFC 6455 section 5) as the node reads and writes them itself: the header of a
// frame, read with every check a single header allows, and written in its shortest form; and the
// masking of a payload.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ferry::ws {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Control frames: close, ping, pong (and the reserved 0xB-0xF).
constexpr bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Who sent a frame: a client masks every frame, a server none.
enum class Sender : std::uint8_t { Client, Server };

// The longest header: 2 bytes, an 8-byte length and a 4-byte key.
constexpr std::size_t kMaxHeadSize = 14;
// The longest payload of a control frame.
constexpr std::size_t kMaxControlPayload = 125;

struct FrameHead {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;  // of the payload
  std::array<std::uint8_t, 4> key{};
  std::size_t size = 0;  // of the header, 2 to 14 bytes
};

enum class HeadState : std::uint8_t { NeedMore, Ok, Bad };
struct HeadRead {
  HeadState state = HeadState::NeedMore;
  FrameHead head;
  // Bad: what is wrong, e.g. "reserved bits set". Every fault of a header is a protocol error
  // (close code 1002).
  const char* fault = "";
};

// Reads the header at the front of `in`, a frame from `from`. Bad as soon as the bytes there show
// a fault, even before the header is complete: a reserved bit set (the node negotiates no
// extension), a reserved opcode, a fragmented control frame or one longer than 125 bytes, a
// masking the sender must not use (or a missing one), a length not in its shortest form or
// past 2^63 - 1. NeedMore while the header is incomplete and shows no fault yet.
HeadRead readHead(std::span<const std::uint8_t> in, Sender from);

// Writes a header of a frame with `length` payload bytes to `out` (room for kMaxHeadSize), the
// length in its shortest form; masked with `key` unless it is null. Returns the header's size.
std::size_t writeHead(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                      const std::uint8_t* key = nullptr);

// Masks or unmasks (the same operation) a payload of n bytes in place, 32 bytes at a time.
void mask(std::uint8_t* p, std::size_t n, const std::array<std::uint8_t, 4>& key);

}  // namespace ferry::ws
