#pragma once
// The VLESS wire format shared by the node and the client mode: the request header (parse and
// build), the two-byte response header and the length framing of UDP packets.
#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ferry {

// Largest request header ferry builds (it never sends add-ons): version, user ID, add-on
// length, command, port, address type, name length and a 255-byte name.
inline constexpr std::size_t kVlessMaxBuiltHeader = 1 + 16 + 1 + 1 + 2 + 1 + 1 + 255;

// One VLESS request with the first data that came with it.
struct ProtoVLESS {
  boost::uuids::uuid UserID{};
  std::string DstProtocol;  // "tcp" or "udp"; "mux" when the parser accepts command 3
  std::string dstHost;      // dotted IPv4, RFC 5952 IPv6, or the domain bytes as received
  std::string dstHostType;  // "ipv4", "domain" or "ipv6" from the parser; empty from MakeVless
  std::uint16_t dstPort = 0;
  std::uint8_t Version = 0;
  // First data of the session. From VLESSParse it points into the parsed buffer, which the
  // caller keeps alive and unchanged; from MakeVless it points into bytes the record owns.
  std::span<const std::uint8_t> payload;
  // Not on the wire: the client's address when the node logs it (LogClientAddress); empty otherwise.
  std::string client;

  // Request header followed by the payload.
  Result<std::vector<std::uint8_t>> DataHeader() const;
  // Appends the request header alone (no payload) to `out`, so a caller can put header and data
  // into one reused buffer. On error nothing is appended.
  Error AppendHeader(std::vector<std::uint8_t>& out) const;

  // The first data of a TCP session: the payload itself, no copy.
  std::span<const std::uint8_t> DataTcp() const { return payload; }
  // The bodies of the length-framed packets in the payload, joined. Malformed framing gives the
  // error "Incomplete length buffer" (a length cut short) or "Incomplete UDP packet" (a body cut
  // short), which the node prints as a diagnostic line.
  Result<std::vector<std::uint8_t>> DataUdp() const;

  // "host:port", the host in square brackets when it contains a colon.
  std::string HostPort() const;
  // Canonical lower-case user ID text.
  std::string UUID() const;
  // The two bytes that open the node's answer: this request's version, then 0.
  std::array<std::uint8_t, 2> ResponseHeader() const { return {Version, 0}; }

 private:
  friend Result<ProtoVLESS> MakeVless(std::string_view, std::string_view, std::uint16_t,
                                      std::string_view, std::span<const std::uint8_t>);
  // Bytes `payload` points into for records built by MakeVless. Shared and immutable, so a
  // copied or moved record still points at live bytes.
  std::shared_ptr<const std::vector<std::uint8_t>> owned_;
};

// Decodes a request header and the first data after it. The record's payload is a view into
// `buf`. With `acceptMux`, command 3 gives DstProtocol "mux": its header ends at the command (a
// multiplexed session names its destinations inside), and the payload starts there.
Result<ProtoVLESS> VLESSParse(std::span<const std::uint8_t> buf, bool acceptMux = false);

// A record for the client side. `userID` must be the 36-character UUID text (either letter
// case); `tcpOrUdp` exactly "tcp" or "udp". The payload bytes are copied into the record.
Result<ProtoVLESS> MakeVless(std::string_view userID, std::string_view dstHost,
                             std::uint16_t dstPort, std::string_view tcpOrUdp,
                             std::span<const std::uint8_t> payload);

// The 36-character UUID text in either letter case; errors "invalid UUID length: N" and
// "invalid UUID format".
Result<boost::uuids::uuid> ParseUUID(std::string_view text);
// Canonical lower-case text of a UUID.
std::string UUIDText(const boost::uuids::uuid& id);

// IPv4 text, or RFC 5952 IPv6 text (IPv4-mapped addresses as IPv4 text), of raw address bytes.
std::string IPv4Text(std::span<const std::uint8_t, 4> b);
std::string IPv6Text(std::span<const std::uint8_t, 16> b);

// The response header for a request of this version.
inline std::array<std::uint8_t, 2> vlessResponseHeader(std::uint8_t version) { return {version, 0}; }

// One UDP packet framed for a VLESS session: 2-byte big-endian length, then the bytes. A packet
// is at most 65535 bytes (any UDP datagram fits); longer input is cut to that length so the
// frame stays well-formed.
std::vector<std::uint8_t> vlessUdpDataMake(std::span<const std::uint8_t> packet);
// The same frame appended to `out`.
void appendVlessUdpFrame(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> packet);

}  // namespace ferry
