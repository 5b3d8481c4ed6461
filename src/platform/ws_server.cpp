/*
 * Upgrades an HTTP exchange to a server WebSocket and interprets the close messages that later end
 * its reads. The request is checked while the exchange still owns the connection, so a refusal can
 * go out as an ordinary HTTP response. Once it passes, the connection moves into a Beast stream,
 * which is configured before the handshake is written. After that, the close code and reason
 * stored in the stream decide how an empty close is answered and how a failed read is described.
 */
#include "platform/ws_server.hpp"

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/net_text.hpp"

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

// The key must be the standard base64 (with padding) of exactly 16 bytes.
bool validChallengeKey(std::string_view key) {
  // 16 bytes are 128 bits, which need 22 digits of 6 bits; two padding signs bring the length to
  // 24. An absent header reads as empty and fails here.
  if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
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

// Beast's accept is stricter than the checks above in three details that do not matter to a
// WebSocket session (HTTP/1.1 exactly, a Host header, a version header of exactly "13"). A
// request that passed our checks but not those gets a copy that does.
std::optional<http::Request> requestForAccept(const http::Request& req) {
  // Our check accepts a version list such as "13, 8", which this exact comparison does not. No
  // value returned means the original request can be used without copying it.
  const bool fine = req.version() == 11 && req.count(bhttp::field::host) > 0 &&
                    req[bhttp::field::sec_websocket_version] == "13";
  if (fine) return std::nullopt;
  http::Request copy = req;
  copy.version(11);
  // An empty value is enough, since only the header's presence is at issue.
  if (copy.count(bhttp::field::host) == 0) copy.set(bhttp::field::host, "");
  copy.set(bhttp::field::sec_websocket_version, "13");
  return copy;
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

awaitable<Result<WsStream>> acceptWebSocket(http::Exchange& ex, const UpgradeSettings& settings) {
  if (std::optional<Refusal> refusal = checkUpgrade(ex)) {
    http::Response& res = ex.response();
    res.set("Sec-Websocket-Version", "13");
    http::plainError(res, refusal->status, bhttp::obsolete_reason(refusal->status));
    // Bytes sent before the handshake answer are not HTTP: do not read a next request.
    if (ex.bufferedBytes() > 0) res.keep_alive(false);
    co_return Error(std::move(refusal->reason));
  }

  // Lives in this coroutine's frame because the request handed to async_accept has to last until
  // the handshake completes.
  std::optional<http::Request> fixedRequest = requestForAccept(ex.request());
  // From here the exchange no longer has the connection, so a later failure is reported through
  // the returned error alone and fills in no response.
  WsStream ws(ex.takeStream());  // TCP_NODELAY is already set on every accepted connection
  websocket::stream_base::timeout noTimeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
  ws.set_option(noTimeouts);
  websocket::permessage_deflate noDeflate;
  noDeflate.server_enable = false;
  noDeflate.client_enable = false;
  ws.set_option(noDeflate);
  ws.auto_fragment(false);
  ws.read_message_max(settings.maxMessageSize);
  // Beast throws for a write buffer under 8 bytes, so smaller settings are raised to that.
  ws.write_buffer_bytes(std::max<std::size_t>(settings.writeBufferSize, 8));
  // Has to be set before the accept, because the transport edits the first write it sees and then
  // turns the rewriting off.
  beast::get_lowest_layer(ws).dropServerHeader();

  const http::Request& acceptReq = fixedRequest ? *fixedRequest : ex.request();
  auto [aec] = co_await ws.async_accept(acceptReq, nothrow);
  if (aec) co_return Error(aec.message());
  // Nothing set up so far holds the stream's address, so it can still be moved to the caller.
  co_return std::move(ws);
}

// Call this after the handshake: the transport has a single rewrite mode, shared with the removal
// of the Server line. Beast runs the callback when it has read the close message and before it
// writes the reply, so the rewrite is armed in time.
void answerEmptyCloseInKind(WsStream& ws) {
  ws.control_callback([&ws](websocket::frame_type kind, beast::string_view) {
    // The code has to be checked here, as Beast's reply is the same four bytes whether the client
    // sent 1000 or nothing. A client that did send 1000 gets 1000 back.
    if (kind == websocket::frame_type::close && ws.reason().code == websocket::close_code::none) {
      beast::get_lowest_layer(ws).echoEmptyClose();
    }
  });
}

std::uint16_t receivedCloseCode(const WsStream& ws, const error_code& ec) {
  const auto code = static_cast<std::uint16_t>(ws.reason().code);
  if (code != 0) return code;
  // Beast reports a completed close as error::closed even when no code came with it. So an empty
  // close gives 1005, while a connection that broke without a close message gives 0.
  return ec == websocket::error::closed ? 1005 : 0;
}

std::string wsReadErrorText(const WsStream& ws, const error_code& ec) {
  if (const std::uint16_t code = receivedCloseCode(ws, ec); code != 0) {
    const char* known = closeCodeText(code);
    std::string text = fmt::format("websocket: close {}", code);
    // Name and reason are each optional: code 4000 without a reason reads just "websocket: close
    // 4000".
    if (*known) fmt::format_to(std::back_inserter(text), " {}", known);
    const auto& reason = ws.reason().reason;
    if (!reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", std::string_view(reason.data(), reason.size()));
    return text;
  }
  return errorText(ec);
}

}  // namespace ferry
