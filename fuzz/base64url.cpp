// The base64url decoding of early data. The input is decoded as text (against a character-by-
// character reading of the rule in base64url.hpp, faults and their offsets included), and as
// bytes to encode (any bytes, encoded and with CR and LF strewn in, must decode to themselves).
#include <algorithm>
#include <optional>
#include <string>

#include "entries.hpp"
#include "platform/base64url.hpp"

namespace ferry::fuzz {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Reading {
  std::vector<std::uint8_t> bytes;
  std::optional<std::size_t> faultAt;
};

// One character at a time: CR and LF skipped, groups of four values make three bytes, a group
// with an invalid character is dropped whole, a final group of 2 or 3 makes 1 or 2 bytes, and a
// final lone character is a fault reported at the offset before the end (as Go's decoder does).
Reading plainReading(std::string_view text) {
  Reading r;
  std::uint32_t group[4];
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const auto v = kAlphabet.find(c);
    if (v == std::string_view::npos) {
      r.faultAt = i;
      return r;
    }
    group[n++] = static_cast<std::uint32_t>(v);
    if (n == 4) {
      const std::uint32_t bits = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
      r.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      r.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      r.bytes.push_back(static_cast<std::uint8_t>(bits));
      n = 0;
    }
  }
  if (n == 1) {
    r.faultAt = text.size() - 1;
  } else if (n >= 2) {
    const std::uint32_t bits = group[0] << 18 | group[1] << 12 | (n == 3 ? group[2] << 6 : 0);
    r.bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
    if (n == 3) r.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return r;
}

void asText(Input in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const DecodeResult got = decodeBase64UrlRaw(text);
  const Reading want = plainReading(text);
  if (want.faultAt) {
    const std::string msg = "illegal base64 data at input byte " + std::to_string(*want.faultAt);
    FUZZ_CHECK(got.error.message() == msg, "error '{}' where '{}' was due", got.error.message(), msg);
  } else {
    FUZZ_CHECK(!got.error, "error '{}' on valid text", got.error.message());
  }
  FUZZ_CHECK(got.bytes == want.bytes, "{} bytes decoded where {} were due", got.bytes.size(), want.bytes.size());
}

std::string encode(Input b) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (b.size() - i == 1) {
    out.push_back(kAlphabet[b[i] >> 2]);
    out.push_back(kAlphabet[(b[i] & 3) << 4]);
  } else if (b.size() - i == 2) {
    const std::uint32_t v = std::uint32_t{b[i]} << 8 | b[i + 1];
    out.push_back(kAlphabet[v >> 10]);
    out.push_back(kAlphabet[(v >> 4) & 63]);
    out.push_back(kAlphabet[(v & 15) << 2]);
  }
  return out;
}

void asBytes(Input in) {
  const std::string text = encode(in);
  const DecodeResult plain = decodeBase64UrlRaw(text);
  FUZZ_CHECK(!plain.error && std::equal(plain.bytes.begin(), plain.bytes.end(), in.begin(), in.end()),
             "encoded bytes did not decode to themselves: {}", plain.error.message());
  // Line breaks where the input's own bytes say (a byte below 16 puts one after its character).
  std::string broken;
  for (std::size_t i = 0; i < text.size(); ++i) {
    broken.push_back(text[i]);
    if (i < in.size() && in[i] < 16) broken += (in[i] & 1) ? "\r\n" : "\n";
  }
  const DecodeResult lines = decodeBase64UrlRaw(broken);
  FUZZ_CHECK(!lines.error && std::equal(lines.bytes.begin(), lines.bytes.end(), in.begin(), in.end()),
             "CR and LF changed the decoding: {}", lines.error.message());
}

void one(Input in) {
  asText(in);
  asBytes(in);
}

}  // namespace

const Target kBase64Url{"base64url", nullptr, one};

}  // namespace ferry::fuzz
