// VLESS codec costs on the session path: parsing the opening header (with the first data in the
// same buffer), building a client header into a reused buffer, and the views a session uses.
#include <benchmark/benchmark.h>

#include <vector>

#include "schema/vless.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr char kUid[] = "2b9e3c4a-7f10-4c2e-9d1b-0a5e6f7c8d9e";

// Input for the parse runs: a header for host at port 443 with payload bytes of 'x' behind it in
// one buffer. A payload of 0 leaves the header alone.
Bytes wire(const char* host, std::size_t payload) {
  Bytes data(payload, 'x');
  auto rec = ferry::MakeVless(kUid, host, 443, "tcp", data);
  return rec->DataHeader().value();
}

void parse(benchmark::State& state, const char* host) {
  const Bytes buf = wire(host, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = ferry::VLESSParse(buf);
    benchmark::DoNotOptimize(r);
  }
  // The byte count includes the header. If the parser does not walk the payload, the time per call
  // stays flat from 0 to 8192 while the byte rate climbs, so compare times rather than rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_VLESSParse_Domain(benchmark::State& state) { parse(state, "www.example-cdn.com"); }
void BM_VLESSParse_IPv4(benchmark::State& state) { parse(state, "93.184.216.34"); }
void BM_VLESSParse_IPv6(benchmark::State& state) { parse(state, "2001:db8:85a3::8a2e:370:7334"); }
BENCHMARK(BM_VLESSParse_Domain)->Arg(0)->Arg(1024)->Arg(8192);
BENCHMARK(BM_VLESSParse_IPv4)->Arg(0)->Arg(1024)->Arg(8192);
BENCHMARK(BM_VLESSParse_IPv6)->Arg(1024);

void BM_ParseThenUUIDText(benchmark::State& state) {
  const Bytes buf = wire("www.example-cdn.com", 1024);
  // Same host and payload as the domain run with 1024, so the difference between the two times is
  // the cost of UUID().
  for (auto _ : state) {
    auto r = ferry::VLESSParse(buf);
    auto uid = r->UUID();
    benchmark::DoNotOptimize(uid);
  }
}
BENCHMARK(BM_ParseThenUUIDText);

void BM_AppendHeader_Domain(benchmark::State& state) {
  auto rec = ferry::MakeVless(kUid, "www.example-cdn.com", 443, "tcp", {});
  Bytes out;
  out.reserve(ferry::kVlessMaxBuiltHeader);
  for (auto _ : state) {
    // clear keeps the capacity, so with the reserve above a header of up to kVlessMaxBuiltHeader
    // bytes is appended without an allocation.
    out.clear();
    auto err = rec->AppendHeader(out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendHeader_Domain);

void BM_DataHeader_IPv4(benchmark::State& state) {
  const Bytes data(512, 'x');
  auto rec = ferry::MakeVless(kUid, "93.184.216.34", 443, "tcp", data);
  for (auto _ : state) {
    // Unlike the append run, each pass gets a fresh result, so making and freeing it is part of
    // the time.
    auto out = rec->DataHeader();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DataHeader_IPv4);

void BM_DataUdp(benchmark::State& state) {
  const Bytes dns(64, 'q');
  // The record carries a packet already framed by vlessUdpDataMake, not the raw 64 bytes. That
  // call is outside the loop and is not timed.
  Bytes payload = ferry::vlessUdpDataMake(dns);
  auto rec = ferry::MakeVless(kUid, "127.0.0.1", 53, "udp", payload);
  for (auto _ : state) {
    auto out = rec->DataUdp();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DataUdp);

}  // namespace
