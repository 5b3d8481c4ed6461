#include "platform/base64url.hpp"

#include <array>
#include <string>

namespace ferry {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr auto kTable = makeTable();

Error corruptAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// One group of up to four characters starting at `si`, skipping CR and LF; the slow path that
// also finds the offset of a fault. Appends the group's bytes to `out` only when the group is
// valid. Returns the offset after the group.
std::size_t decodeQuantum(std::string_view src, std::size_t si, std::vector<std::uint8_t>& out,
                          Error& error) {
  std::uint8_t d[4] = {0, 0, 0, 0};
  std::size_t dlen = 4;
  for (std::size_t j = 0; j < 4;) {
    if (si == src.size()) {
      if (j == 0) return si;
      if (j == 1) {
        error = corruptAt(si - j);
        return si;
      }
      dlen = j;
      break;
    }
    const auto in = static_cast<unsigned char>(src[si]);
    ++si;
    const std::uint8_t v = kTable[in];
    if (v != kInvalid) {
      d[j++] = v;
      continue;
    }
    if (in == '\n' || in == '\r') continue;
    error = corruptAt(si - 1);
    return si;
  }
  const std::uint32_t val = (std::uint32_t{d[0]} << 18) | (std::uint32_t{d[1]} << 12) |
                            (std::uint32_t{d[2]} << 6) | std::uint32_t{d[3]};
  out.push_back(static_cast<std::uint8_t>(val >> 16));
  if (dlen >= 3) out.push_back(static_cast<std::uint8_t>(val >> 8));
  if (dlen == 4) out.push_back(static_cast<std::uint8_t>(val));
  return si;
}

}  // namespace

DecodeResult decodeBase64UrlRaw(std::string_view text) {
  DecodeResult r;
  r.bytes.resize(text.size() / 4 * 3 + 2);
  std::uint8_t* dst = r.bytes.data();
  std::size_t si = 0;
  // Fast path: whole groups of four valid characters.
  while (text.size() - si >= 4) {
    const std::uint8_t a = kTable[static_cast<unsigned char>(text[si])];
    const std::uint8_t b = kTable[static_cast<unsigned char>(text[si + 1])];
    const std::uint8_t c = kTable[static_cast<unsigned char>(text[si + 2])];
    const std::uint8_t d = kTable[static_cast<unsigned char>(text[si + 3])];
    if ((a | b | c | d) & 0xC0) break;  // an invalid character (or CR/LF) in this group
    const std::uint32_t val = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) |
                              (std::uint32_t{c} << 6) | std::uint32_t{d};
    dst[0] = static_cast<std::uint8_t>(val >> 16);
    dst[1] = static_cast<std::uint8_t>(val >> 8);
    dst[2] = static_cast<std::uint8_t>(val);
    dst += 3;
    si += 4;
  }
  r.bytes.resize(static_cast<std::size_t>(dst - r.bytes.data()));
  while (si < text.size() && !r.error) si = decodeQuantum(text, si, r.bytes, r.error);
  return r;
}

std::string base64Std(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(in[i + 2])};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const auto rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace ferry
