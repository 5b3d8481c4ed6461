#pragma once
// base64url without padding (RFC 4648 section 5, "=" counts as an invalid character), and the
// standard padded encoding (section 4) for what the node writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ferry {

struct DecodeResult {
  std::vector<std::uint8_t> bytes;
  Error error;  // "illegal base64 data at input byte N" on bad input
};

// Decodes `text`. On bad input `bytes` holds what was decoded before the fault: the bytes of
// every complete group of four characters that precedes the group holding the first invalid
// character. A final group of 2 or 3 characters gives 1 or 2 bytes; a final group of one
// character is invalid. CR and LF are skipped, as Go's decoder does.
DecodeResult decodeBase64UrlRaw(std::string_view text);

// The standard alphabet, padded with "=" to a multiple of four characters.
std::string base64Std(std::string_view bytes);

}  // namespace ferry
