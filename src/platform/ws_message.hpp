#pragma once
// A client's WebSocket messages, read frame by frame from bytes the caller holds (RFC 6455
// sections 5.4 to 5.7): a message's fragments joined, its payload unmasked in place, text checked
// as UTF-8, the message limit applied at each frame's header, control frames handed out whole
// between fragments, and every fault named with the error and close code the connection ends
// with. No I/O: the connection (platform/ws_conn.hpp) feeds it what arrives and acts on each step.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/asio.hpp"
#include "platform/ws_frame.hpp"

namespace ferry::ws {

// The close codes the node sends or reads.
enum CloseCode : std::uint16_t {
  kCloseNone = 0,  // a close frame without a status code
  kCloseNormal = 1000,
  kCloseProtocolError = 1002,
  kCloseBadPayload = 1007,
  kCloseTooBig = 1009,
};

// Whether a peer may send `code` in a close frame: 1000-1003, 1007-1013 and 3000-4999 and up to
// 65535; 1004-1006, 1014, 1015, 1016-2999 and anything under 1000 are reserved.
bool validCloseCode(std::uint16_t code);

// Checks UTF-8 that arrives in pieces: a sequence may be cut anywhere between two pieces.
class Utf8Check {
 public:
  // False at the first byte that cannot be part of valid UTF-8 (overlong forms, surrogates and
  // code points past U+10FFFF included).
  bool feed(std::span<const std::uint8_t> bytes);
  // Whether the text so far ends on a whole character.
  bool whole() const { return need_ == 0; }
  void reset() { *this = Utf8Check{}; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still to come
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;  // the range of the next continuation byte
};

class MessageReader {
 public:
  enum class Kind : std::uint8_t {
    NeedMore,  // nothing can be read from the bytes given: more must come
    Data,      // `payload` is the next piece of the message (may be empty); `end`: it is whole
    Ping,      // a whole control frame, `payload` its data
    Pong,
    Close,     // `closeCode` (kCloseNone for none) and `payload` the reason
    Fault,     // `error` is what is wrong, `closeCode` what to answer (1002, 1007 or 1009)
  };
  struct Step {
    Kind kind = Kind::NeedMore;
    std::size_t consumed = 0;  // bytes of the input this step took, headers included
    std::span<std::uint8_t> payload;
    bool end = false;
    std::uint16_t closeCode = kCloseNone;
    error_code error;
  };

  // Messages longer than `limit` bytes are refused (0: no limit).
  explicit MessageReader(std::size_t limit = 0) : limit_(limit) {}
  void limit(std::size_t n) { limit_ = n; }
  std::size_t limit() const { return limit_; }

  // Reads the next step from the front of `in`, unmasking the payload it hands out in place. The
  // caller drops the step's `consumed` bytes before the next call. After a Fault the reader is
  // not to be used again.
  Step next(std::span<std::uint8_t> in);

  // Between messages: no fragment or frame has been started.
  bool idle() const { return !inMessage_ && remaining_ == 0; }
  // The opcode of the message being read or last read (kText or kBinary).
  std::uint8_t opcode() const { return opcode_; }

 private:
  Step fault(error_code ec, std::uint16_t code);
  Step control(const FrameHead& h, std::span<std::uint8_t> in);

  std::size_t limit_;
  std::uint64_t size_ = 0;       // of the message so far, the current frame included
  std::uint64_t remaining_ = 0;  // payload bytes of the current frame not yet handed out
  std::array<std::uint8_t, 4> key_{};  // the current frame's key, turned to the next byte's place
  bool inMessage_ = false;  // a message has started and its last frame has not
  bool fin_ = false;        // the current frame is its message's last
  bool inFrame_ = false;    // a data frame's header has been read and its payload not all
  std::uint8_t opcode_ = kBinary;
  Utf8Check utf8_;
};

// The close frame's payload: a code and a reason, or nothing.
struct CloseReason {
  std::uint16_t code = kCloseNone;
  std::string reason;
};

}  // namespace ferry::ws
