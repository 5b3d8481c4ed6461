// DataUdp, the length framing of a UDP request's payload. The input is read as a framed payload
// (checked against a plain reading of the framing) and as packets to frame (the framing of any
// packets must come back as those packets, joined).
#include <algorithm>
#include <optional>

#include "entries.hpp"
#include "schema/vless.hpp"

namespace ferry::fuzz {
namespace {

constexpr const char* kUser = "6f1a2b3c-4d5e-4f60-8172-93a4b5c6d7e8";

// DataUdp of a parsed UDP request carrying `payload`, as the node reads it: the record's payload
// is a view into the request bytes.
std::vector<std::uint8_t> dataUdpOf(Input payload) {
  static const std::vector<std::uint8_t> header = [] {
    Result<ProtoVLESS> p = MakeVless(kUser, "127.0.0.1", 53, "udp", {});
    return p->DataHeader().value();
  }();
  std::vector<std::uint8_t> request = header;
  request.insert(request.end(), payload.begin(), payload.end());
  Result<ProtoVLESS> p = VLESSParse(request);
  FUZZ_CHECK(p.ok() && p->DstProtocol == "udp" && p->payload.size() == payload.size(), "request: {}",
             p.error().message());
  auto joined = p->DataUdp();
  return joined ? std::move(*joined) : std::vector<std::uint8_t>{};
}

// The packets of a framed payload, or nothing when a length runs past the end.
std::optional<std::vector<std::uint8_t>> plainReading(Input in) {
  std::vector<std::uint8_t> out;
  while (!in.empty()) {
    if (in.size() < 2) return std::nullopt;
    const std::size_t len = std::size_t{in[0]} * 256 + in[1];
    if (in.size() - 2 < len) return std::nullopt;
    out.insert(out.end(), in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(2 + len);
  }
  return out;
}

void framed(Input in) {
  const std::vector<std::uint8_t> got = dataUdpOf(in);
  const auto want = plainReading(in);
  if (!want) {
    FUZZ_CHECK(got.empty(), "malformed framing gave {} bytes", got.size());
    return;
  }
  FUZZ_CHECK(got == *want, "{} bytes where the framing holds {}", got.size(), want->size());
}

// Cuts the input into packets at lengths taken from the input itself (the first byte of each
// piece, so empty packets occur too), frames each and reads them back.
void packets(Input in) {
  std::vector<std::uint8_t> payload;
  std::vector<std::uint8_t> joined;
  Input rest = in;
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest[0] % 64, rest.size());
    Input packet = rest.first(n);
    const std::size_t before = payload.size();
    appendVlessUdpFrame(payload, packet);
    const std::vector<std::uint8_t> alone = vlessUdpDataMake(packet);
    FUZZ_CHECK(std::equal(alone.begin(), alone.end(), payload.begin() + static_cast<std::ptrdiff_t>(before),
                          payload.end()),
               "vlessUdpDataMake and appendVlessUdpFrame differ");
    joined.insert(joined.end(), packet.begin(), packet.end());
    rest = rest.subspan(n == 0 ? 1 : n);
  }
  FUZZ_CHECK(dataUdpOf(payload) == joined, "framed packets did not come back");
}

void one(Input in) {
  framed(in);
  packets(in);
}

}  // namespace

const Target kDataUdp{"data_udp", quietLogs, one};

}  // namespace ferry::fuzz
