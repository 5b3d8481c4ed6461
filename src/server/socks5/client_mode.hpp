#pragma once
// Client mode from the command line: its flags and the start of the local SOCKS5 proxy.
#include <string>

#include "platform/flags.hpp"
#include "server/socks5/socks5.hpp"

namespace ferry {

struct ClientFlags {
  const std::string* url;
  const std::string* uuid;
  const std::string* socks5;
};

// Defines -ws-url, -uuid and -socks5.
ClientFlags addClientFlags(FlagSet& flags);

// The settings from the flags, else from the environment (VLESS_WS_URL, VLESS_UUID). A missing
// setting or a user ID that is not a UUID is an error; a tunnel URL that is neither ws nor wss
// is accepted with a warning (every tunnel will then fail).
Result<ClientSettings> clientSettingsFrom(const ClientFlags& flags);

// Starts client mode; returns only with a start-up error's exit status (2), else serves for the
// rest of the process.
int runClientMode(const ClientFlags& flags);

}  // namespace ferry
