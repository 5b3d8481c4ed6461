#include "server/socks5/client_mode.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "global/logger.hpp"
#include "platform/net_text.hpp"
#include "schema/vless.hpp"

namespace ferry {
namespace {

std::string flagOrEnv(const std::string* flag, const char* env) {
  if (flag && !flag->empty()) return *flag;
  const char* v = std::getenv(env);
  return v ? std::string(v) : std::string();
}

bool hasWebSocketScheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string scheme = asciiLower(url.substr(0, colon));
  return scheme == "ws" || scheme == "wss";
}

}  // namespace

ClientFlags addClientFlags(FlagSet& flags) {
  ClientFlags f;
  f.url = &flags.addString("ws-url", "",
                           "client 模式的隧道地址: 节点的 VLESS WebSocket 地址 (ws:// 或 wss://), "
                           "未设置时读取环境变量 VLESS_WS_URL");
  f.uuid = &flags.addString("uuid", "", "client 模式的用户 ID (UUID), 未设置时读取环境变量 VLESS_UUID");
  f.socks5 = &flags.addString("socks5", "127.0.0.1:1088", "client 模式的 SOCKS5 监听地址 (host:port)");
  return f;
}

Result<ClientSettings> clientSettingsFrom(const ClientFlags& flags) {
  ClientSettings s;
  s.wsURL = flagOrEnv(flags.url, "VLESS_WS_URL");
  s.vlessUUID = flagOrEnv(flags.uuid, "VLESS_UUID");
  if (flags.socks5 && !flags.socks5->empty()) s.listenAddr = *flags.socks5;
  if (s.wsURL.empty()) {
    return Error("client mode needs the tunnel URL: set -ws-url or the environment variable VLESS_WS_URL");
  }
  if (s.vlessUUID.empty()) {
    return Error("client mode needs the user ID: set -uuid or the environment variable VLESS_UUID");
  }
  if (auto id = ParseUUID(s.vlessUUID); !id) {
    return Error(fmt::format("client mode user ID {:?} is not a UUID: {}", s.vlessUUID, id.error()));
  }
  if (s.listenAddr.rfind(':') == std::string::npos) {
    return Error(fmt::format("SOCKS5 listen address {:?} is not host:port", s.listenAddr));
  }
  if (!hasWebSocketScheme(s.wsURL)) {
    log::defaultLogger().warn("tunnel URL is neither ws:// nor wss://: every connection will fail",
                              {{"url", s.wsURL}});
  }
  return s;
}

int runClientMode(const ClientFlags& flags) {
  auto settings = clientSettingsFrom(flags);
  if (!settings) {
    log::defaultLogger().error(settings.error().message());
    return 2;
  }
  StartSocks5Server(std::make_shared<const ClientSettings>(std::move(*settings)));
}

}  // namespace ferry
