#pragma once
// SHA-1 (FIPS 180-4) of a short text, for the WebSocket accept key: computed here, without a
// library's global state or an allocation.
#include <array>
#include <cstdint>
#include <string_view>

namespace ferry {

std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace ferry
