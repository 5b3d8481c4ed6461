#pragma once
// Share links for a user, as the subscription page and the start-up listing hand them out.
#include <string>
#include <string_view>
#include <vector>

#include "global/config.hpp"
#include "platform/base64url.hpp"  // base64Std, for the base64 form of the subscription

namespace ferry {

// One vless:// link per public address (subLinkAddresses), in their order. SubHost adds the
// "host" parameter (and "sni" on TLS links), SubFingerprint "fp" on TLS links, SubName replaces
// the host:port name after "#" (percent-encoded). With all three empty the links are the plain
// ones: host:port as the name, no host, sni or fp.
std::vector<std::string> shareLinks(const Settings& s, const std::string& uid);

// Percent-encoding for the name after "#": letters, digits and "-_.~" stay, everything else
// (a blank too) becomes %XX.
std::string fragmentEscape(std::string_view s);

}  // namespace ferry
