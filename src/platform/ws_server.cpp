#include "platform/ws_server.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket/error.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/base64url.hpp"
#include "platform/nb_call.hpp"
#include "platform/net_text.hpp"
#include "platform/sha1.hpp"

namespace ferry {
namespace {

namespace websocket = beast::websocket;
namespace bhttp = beast::http;

// ---------------------------------------------------------------------------------------------
// Upgrade checks: the ones a standard WebSocket upgrader makes, with its reasons.

bool isTokenChar(char c) {
  // Unsigned, so that bytes from 0x80 up compare as large values; the next test then drops them
  // along with control characters, space and DEL.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Whether any `name` header holds `token` (ASCII case-insensitive) in its comma-separated list.
// A value that is not a clean token list is read up to its first fault.
bool headerHasToken(const http::Request& req, bhttp::field name, std::string_view token) {
  // A header may be repeated, and each occurrence is scanned as a list of its own; a fault in one
  // does not stop the search in the next.
  auto range = req.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    std::size_t i = 0;
    for (;;) {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < v.size() && isTokenChar(v[i])) ++i;
      const std::string_view t = v.substr(start, i - start);
      // An empty element ends this value: in "a,,upgrade" the second comma stops the scan and
      // "upgrade" is not found.
      if (t.empty()) break;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      // Tested before the comparison, so a token with something other than a comma after it does
      // not count: "upgrade x" holds no "upgrade". In "keep-alive, Upgrade" the comma leads on to
      // the second token, which matches.
      if (i < v.size() && v[i] != ',') break;
      if (beast::iequals(t, token)) return true;
      if (i == v.size()) break;
      ++i;
    }
  }
  return false;
}

// The client's key is the base64 of 16 bytes: 24 characters.
constexpr std::size_t kKeySize = 24;

// The key must be the standard base64 (with padding) of exactly 16 bytes.
bool validChallengeKey(std::string_view key) {
  if (key.size() != kKeySize || key[22] != '=' || key[23] != '=') return false;
  for (std::size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The status goes to the client; the detailed reason goes only to the caller, as the error of
// acceptWebSocket.
struct Refusal {
  bhttp::status status;
  std::string reason;
};

// The first failed check decides the answer, so the order is visible to clients: a POST without
// upgrade headers gets 400, and only one that carries both upgrade tokens gets 405.
std::optional<Refusal> checkUpgrade(const http::Exchange& ex) {
  const http::Request& req = ex.request();
  constexpr std::string_view badHandshake = "websocket: the client is not using the websocket protocol: ";
  if (!headerHasToken(req, bhttp::field::connection, "upgrade")) {
    return Refusal{bhttp::status::bad_request,
                   std::string(badHandshake) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!headerHasToken(req, bhttp::field::upgrade, "websocket")) {
    return Refusal{bhttp::status::bad_request,
                   std::string(badHandshake) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method() != bhttp::verb::get) {
    return Refusal{bhttp::status::method_not_allowed, std::string(badHandshake) + "request method is not GET"};
  }
  if (!headerHasToken(req, bhttp::field::sec_websocket_version, "13")) {
    return Refusal{bhttp::status::bad_request,
                   "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!validChallengeKey(req[bhttp::field::sec_websocket_key])) {
    return Refusal{bhttp::status::bad_request,
                   "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
                   "encoded value of 16-byte in length"};
  }
  // A client has to wait for the 101 before it sends frames, so bytes already buffered behind the
  // request mean it did not.
  if (ex.bufferedBytes() > 0) {
    return Refusal{bhttp::status::bad_request, "websocket: client sent data before handshake is complete"};
  }
  return std::nullopt;
}

// Sec-WebSocket-Accept for a client's key: the base64 of the SHA-1 of the key followed by the
// protocol's fixed GUID (RFC 6455 section 4.2.2), 28 characters.
std::string acceptKeyFor(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<char, kKeySize + kGuid.size()> text;
  key = key.substr(0, kKeySize);
  char* end = std::copy(key.begin(), key.end(), text.data());
  end = std::copy(kGuid.begin(), kGuid.end(), end);
  const std::array<std::uint8_t, 20> digest = sha1(std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
  return base64Std(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Beast answers "Expect: 100-continue" with a 100 before the 101.
bool expectsContinue(const http::Request& req) {
  const auto expect = req.find(bhttp::field::expect);
  return expect != req.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace

namespace {

// Sends all of `data` on the stream's socket: at once when the socket takes it (an upgrade answer
// always fits a fresh connection's send buffer), else the rest through the reactor.
awaitable<error_code> sendAnswer(tcp::socket& sock, std::string_view data) {
  const int fd = sock.native_handle();
  while (!data.empty()) {
    const NbResult r = nbCall([&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (r.ec == asio::error::would_block) {
      auto [ec, written] = co_await asio::async_write(sock, asio::buffer(data), nothrow);
      (void)written;
      co_return ec;
    }
    if (r.ec) co_return r.ec;
    data.remove_prefix(r.n);
  }
  co_return error_code{};
}

// Codes without a name, such as 4000, give an empty string and never null, so the caller may test
// the first character.
const char* closeCodeText(std::uint16_t code) {
  switch (code) {
    case 1000: return "(normal)";
    case 1001: return "(going away)";
    case 1002: return "(protocol error)";
    case 1003: return "(unsupported data)";
    case 1005: return "(no status)";
    case 1006: return "(abnormal closure)";
    case 1007: return "(invalid payload data)";
    case 1008: return "(policy violation)";
    case 1009: return "(message too big)";
    case 1010: return "(mandatory extension missing)";
    case 1011: return "(internal server error)";
    case 1012: return "(service restart)";
    case 1013: return "(try again later)";
    case 1015: return "(TLS handshake error)";
    default: return "";
  }
}

}  // namespace

awaitable<Result<WsConn>> acceptWebSocket(http::Exchange& ex, const UpgradeSettings& settings) {
  if (std::optional<Refusal> refusal = checkUpgrade(ex)) {
    http::Response& res = ex.response();
    res.set("Sec-Websocket-Version", "13");
    http::plainError(res, refusal->status, bhttp::obsolete_reason(refusal->status));
    // Bytes sent before the handshake answer are not HTTP: do not read a next request.
    if (ex.bufferedBytes() > 0) res.keep_alive(false);
    co_return Error(std::move(refusal->reason));
  }

  tcp::socket socket = ex.takeStream().release_socket();  // TCP_NODELAY is set on every accepted connection

  // The answer a standard upgrader writes (a 100 first when the client expects one), less any
  // Server line, in one send: the node's own bytes, without Beast's response object and
  // serializer (measured: about a tenth of the user time of a short session went into them).
  // Every request the checks above pass gets it, whatever its HTTP version or Host.
  const std::string acceptKey = acceptKeyFor(ex.request()[bhttp::field::sec_websocket_key]);
  constexpr std::string_view continued = "HTTP/1.1 100 Continue\r\n\r\n";
  constexpr std::string_view head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: ";
  std::array<char, continued.size() + head.size() + 28 + 4> answer;
  char* out = answer.data();
  if (expectsContinue(ex.request())) out = std::copy(continued.begin(), continued.end(), out);
  out = std::copy(head.begin(), head.end(), out);
  out = std::copy(acceptKey.begin(), acceptKey.end(), out);
  out = std::copy_n("\r\n\r\n", 4, out);
  const error_code wec =
      co_await sendAnswer(socket, std::string_view(answer.data(), static_cast<std::size_t>(out - answer.data())));
  if (wec) co_return Error(wec.message());
  co_return WsConn(std::move(socket), settings.maxMessageSize);
}

std::uint16_t receivedCloseCode(const WsConn& ws, const error_code& ec) {
  const std::uint16_t code = ws.reason().code;
  if (code != 0) return code;
  return ec == websocket::error::closed ? 1005 : 0;
}

std::string wsReadErrorText(const WsConn& ws, const error_code& ec) {
  if (const std::uint16_t code = receivedCloseCode(ws, ec); code != 0) {
    const char* known = closeCodeText(code);
    std::string text = fmt::format("websocket: close {}", code);
    if (*known) fmt::format_to(std::back_inserter(text), " {}", known);
    const auto& reason = ws.reason().reason;
    if (!reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", reason);
    return text;
  }
  return errorText(ec);
}

}  // namespace ferry
