#pragma once
// The Mux.Cool frame format that multiplexed sessions carry (command 3), with the XUDP additions:
// a global ID after a UDP New frame's address, and a per-packet UDP address in Keep frames. Pure:
// no I/O and no logging, so it can be fuzzed on its own.
//
// A frame is a 2-byte metadata length L, L bytes of metadata, then (when the Data option is set)
// a 2-byte data length and the data. Metadata: session ID (2), status (1), option (1), and for
// New the network (1), port (2), address type (1) and address. Ports and lengths are big-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ferry::mux {

enum Status : std::uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
enum Option : std::uint8_t { kOptData = 1, kOptError = 2 };
enum Network : std::uint8_t { kNetNone = 0, kNetTcp = 1, kNetUdp = 2 };
enum AddrType : std::uint8_t { kAddrIPv4 = 1, kAddrDomain = 2, kAddrIPv6 = 3 };

// Longest metadata a peer may send (the limit the format's other readers apply too).
inline constexpr std::size_t kMaxMetadata = 512;
// Longest metadata ferry writes: a Keep frame with a UDP address holding a 255-byte name.
inline constexpr std::size_t kMaxBuiltMetadata = 4 + 1 + 2 + 1 + 1 + 255;
// Frame head ferry writes: metadata length, metadata, data length.
inline constexpr std::size_t kMaxBuiltHead = 2 + kMaxBuiltMetadata + 2;

struct Address {
  std::uint8_t type = 0;                // AddrType; 0: none
  std::array<std::uint8_t, 16> ip{};    // the first 4 bytes for IPv4
  std::string domain;                   // for kAddrDomain, the bytes as received
  std::uint16_t port = 0;

  // Dotted IPv4, RFC 5952 IPv6, or the domain.
  std::string host() const;
  bool operator==(const Address&) const = default;
};

struct Frame {
  std::uint16_t id = 0;
  std::uint8_t status = 0;
  std::uint8_t option = 0;
  // New: the sub-connection's network and destination. Keep: kNetUdp when the frame names the
  // packet's address (XUDP), else kNetNone.
  std::uint8_t network = kNetNone;
  Address target;
  bool hasGlobalId = false;  // an XUDP New frame
  std::array<std::uint8_t, 8> globalId{};
  // The frame's data (with the Data option), a view into the parsed bytes.
  std::span<const std::uint8_t> data;

  bool hasData() const { return (option & kOptData) != 0; }
};

enum class Parsed { kFrame, kNeedMore, kBad };

struct ParseResult {
  Parsed state = Parsed::kNeedMore;
  std::size_t consumed = 0;  // with kFrame: the frame's whole length
  std::string error;         // with kBad
};

// Reads the frame at the start of `in`. kNeedMore when `in` holds only part of a well-formed
// frame so far; kBad (with the reason) when no continuation can make it one.
ParseResult parseFrame(std::span<const std::uint8_t> in, Frame& out);

// Writes a frame head for `dataLen` bytes of data (the Data option is set when dataLen is given)
// into `out` and returns its length. `udpAddr` (for Keep frames of an XUDP sub-connection) names
// the packet's source. New frames are the client's: ferry does not build them, except in tests
// through appendNewFrame.
std::size_t writeHead(std::uint8_t* out, std::uint16_t id, std::uint8_t status, std::uint8_t option,
                      const Address* udpAddr, std::size_t dataLen);

// A whole frame appended to `out`; `udpAddr` as for writeHead.
void appendFrame(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint8_t status, std::uint8_t option,
                 const Address* udpAddr, std::span<const std::uint8_t> data);
// A New frame, as a client sends it; `globalId` for XUDP.
void appendNewFrame(std::vector<std::uint8_t>& out, std::uint16_t id, std::uint8_t network, const Address& target,
                    const std::array<std::uint8_t, 8>* globalId, std::span<const std::uint8_t> data);

// Address helpers: from IP text ("1.2.3.4", "::1") or any other text as a domain.
Address addressOf(const std::string& host, std::uint16_t port);

}  // namespace ferry::mux
