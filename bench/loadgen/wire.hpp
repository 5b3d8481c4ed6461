#pragma once
// The load generator's own VLESS encoder: just enough to open sessions and frame UDP packets.
// Kept apart from ferry's codec on purpose, so a codec fault cannot hide behind a matching
// fault in the instrument that measures it.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferry::loadgen {

using Bytes = std::vector<std::uint8_t>;
using UserId = std::array<std::uint8_t, 16>;

enum class Command : std::uint8_t { Tcp = 1, Udp = 2 };

// Canonical 8-4-4-4-12 hexadecimal text (either letter case); nothing else is accepted.
std::optional<UserId> parseUserId(std::string_view text);

// Request header (version 0, no add-ons) followed by `payload`. An IPv4 or IPv4-mapped host
// is sent as type 1, any other IP text as type 3, everything else as a domain name (type 2,
// at most 255 bytes; a longer name yields nullopt).
std::optional<Bytes> vlessRequest(const UserId& id, Command command, std::string_view host,
                                  std::uint16_t port, std::span<const std::uint8_t> payload);

// Appends one UDP packet as a 2-byte big-endian length and the packet (at most 65535 bytes).
void appendUdpFrame(Bytes& out, std::span<const std::uint8_t> packet);

// base64url (RFC 4648 section 5) without padding: the early-data header's encoding.
std::string base64UrlNoPad(std::span<const std::uint8_t> data);

// Fills `out` with `seq` (8 bytes, big-endian) and a pattern derived from it, so an echo that
// returns the wrong message, or a message with one byte changed, is told apart from the right
// one, and a message that went astray names the one it was.
void fillPattern(std::span<std::uint8_t> out, std::uint64_t seq);
// The sequence number at the start of a pattern of at least 8 bytes.
std::uint64_t patternSeq(std::span<const std::uint8_t> in);

}  // namespace ferry::loadgen
