#include "platform/net_text.hpp"

namespace ferry {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string errorText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "no such host";
  std::string m = ec.message();
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (m.size() > 1 && upper(m[0]) && lower(m[1])) m[0] = static_cast<char>(m[0] + 32);
  return m;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  out.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

std::string endpointText(const tcp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

std::string endpointText(const udp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

Result<HostPortParts> splitHostPort(std::string_view hp) {
  auto fail = [hp](std::string_view why) {
    return Error("address " + std::string(hp) + ": " + std::string(why));
  };
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  const auto i = hp.rfind(':');
  if (i == std::string_view::npos) return fail(missingPort);
  HostPortParts out;
  std::size_t j = 0, k = 0;  // no '[' before j, no ']' before k
  if (hp.front() == '[') {
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail(missingPort);
    if (end + 1 != i) return fail(hp[end + 1] == ':' ? tooManyColons : missingPort);
    out.host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    out.host = hp.substr(0, i);
    if (out.host.find(':') != std::string_view::npos) return fail(tooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = hp.substr(i + 1);
  return out;
}

std::uint16_t urlPortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v > 65535 ? 0 : static_cast<std::uint16_t>(v);
}

}  // namespace ferry
