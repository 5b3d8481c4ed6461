#include "platform/ws_message.hpp"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>

namespace ferry::ws {
namespace {

namespace wserror = beast::websocket;

// What is wrong with a header readHead refused, as the error the connection ends with. The checks
// go in the order the node has always reported them: reserved bits, opcode, control frame form,
// masking, length.
error_code headerFault(std::span<const std::uint8_t> in, std::size_t limit, std::uint16_t& code) {
  code = kCloseProtocolError;
  const std::uint8_t b0 = in[0];
  const std::uint8_t b1 = in[1];
  const std::uint8_t op = b0 & 0x0F;
  const std::uint8_t len7 = b1 & 0x7F;
  if ((b0 & 0x70) != 0) return wserror::error::bad_reserved_bits;
  if ((op >= 0x3 && op <= 0x7) || op >= 0xB) return wserror::error::bad_opcode;
  if (isControl(op) && (b0 & 0x80) == 0) return wserror::error::bad_control_fragment;
  if (isControl(op) && len7 > kMaxControlPayload) return wserror::error::bad_control_size;
  if ((b1 & 0x80) == 0) return wserror::error::bad_unmasked_frame;
  if (len7 == 127 && in.size() > 2 && (in[2] & 0x80) != 0) {
    // Longer than any limit can be.
    if (limit != 0) code = kCloseTooBig;
    return wserror::error::message_too_big;
  }
  return wserror::error::bad_size;
}

}  // namespace

bool validCloseCode(std::uint16_t code) {
  if (code < 1000) return false;
  if (code <= 1003) return true;
  if (code <= 1006) return false;
  if (code <= 1013) return true;
  return code >= 3000;
}

bool Utf8Check::feed(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    if (need_ > 0) {
      if (b < lo_ || b > hi_) return false;
      lo_ = 0x80;
      hi_ = 0xBF;
      --need_;
      continue;
    }
    if (b < 0x80) continue;
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) lo_ = 0xA0;  // no overlong form
      if (b == 0xED) hi_ = 0x9F;  // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) lo_ = 0x90;  // no overlong form
      if (b == 0xF4) hi_ = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
  }
  return true;
}

MessageReader::Step MessageReader::fault(error_code ec, std::uint16_t code) {
  Step s;
  s.kind = Kind::Fault;
  s.error = ec;
  s.closeCode = code;
  return s;
}

MessageReader::Step MessageReader::next(std::span<std::uint8_t> in) {
  std::size_t headBytes = 0;
  if (!inFrame_) {
    if (in.size() < 2) return {};
    const std::uint8_t op = in[0] & 0x0F;
    if ((op == kText || op == kBinary) && inMessage_) return fault(wserror::error::bad_data_frame, kCloseProtocolError);
    if (op == kContinuation && !inMessage_) return fault(wserror::error::bad_continuation, kCloseProtocolError);
    const HeadRead r = readHead(in, Sender::Client);
    if (r.state == HeadState::Bad) {
      std::uint16_t code = kCloseProtocolError;
      const error_code ec = headerFault(in, limit_, code);
      return fault(ec, code);
    }
    if (r.state == HeadState::NeedMore) return {};
    const FrameHead& h = r.head;
    if (isControl(h.opcode)) {
      if (in.size() - h.size < h.length) return {};
      return control(h, in);
    }
    if (h.opcode != kContinuation) {
      size_ = 0;
      opcode_ = h.opcode;
      utf8_.reset();
    }
    if (h.length > UINT64_MAX - size_ || (limit_ != 0 && size_ + h.length > limit_)) {
      return fault(wserror::error::message_too_big, kCloseTooBig);
    }
    size_ += h.length;
    inMessage_ = true;
    inFrame_ = true;
    fin_ = h.fin;
    remaining_ = h.length;
    key_ = h.key;
    headBytes = h.size;
  }
  Step s;
  s.kind = Kind::Data;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - headBytes));
  if (n == 0 && remaining_ > 0 && headBytes == 0) return {};
  s.payload = in.subspan(headBytes, n);
  s.consumed = headBytes + n;
  mask(s.payload.data(), n, key_);
  const std::array<std::uint8_t, 4> key = key_;
  for (std::size_t i = 0; i < 4; ++i) key_[i] = key[(i + n) & 3];
  remaining_ -= n;
  if (opcode_ == kText && !utf8_.feed(s.payload)) return fault(wserror::error::bad_frame_payload, kCloseBadPayload);
  if (remaining_ == 0) {
    inFrame_ = false;
    if (fin_) {
      inMessage_ = false;
      s.end = true;
      if (opcode_ == kText && !utf8_.whole()) return fault(wserror::error::bad_frame_payload, kCloseBadPayload);
    }
  }
  return s;
}

MessageReader::Step MessageReader::control(const FrameHead& h, std::span<std::uint8_t> in) {
  const auto len = static_cast<std::size_t>(h.length);
  Step s;
  s.consumed = h.size + len;
  s.payload = in.subspan(h.size, len);
  mask(s.payload.data(), len, h.key);
  if (h.opcode == kPing) {
    s.kind = Kind::Ping;
    return s;
  }
  if (h.opcode == kPong) {
    s.kind = Kind::Pong;
    return s;
  }
  s.kind = Kind::Close;
  if (len == 0) return s;
  if (len == 1) return fault(wserror::error::bad_close_size, kCloseProtocolError);
  s.closeCode = static_cast<std::uint16_t>(s.payload[0] << 8 | s.payload[1]);
  if (!validCloseCode(s.closeCode)) return fault(wserror::error::bad_close_code, kCloseProtocolError);
  s.payload = s.payload.subspan(2);
  Utf8Check reason;
  if (!reason.feed(s.payload) || !reason.whole()) return fault(wserror::error::bad_close_payload, kCloseProtocolError);
  return s;
}

}  // namespace ferry::ws
