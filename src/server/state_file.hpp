#pragma once
// The node's state file (StateFile): what a restart, or a crash, must not lose. It holds each
// user's bytes not yet taken off by a successful report, the report that was read but has not
// succeeded yet (sent again unchanged, with its ID, after a restart), the user IDs of the
// last successful answer (admitted at start until the service answers), and for the subscription
// page each user's bytes by direction that successful reports took and the total the last answer
// gave them.
//
// The file is one JSON object, replaced whole: written to a temporary file beside it, fsync'ed,
// renamed over it, and the folder fsync'ed. A reader therefore finds the old file or the new one,
// never a mix; a crash between the steps leaves the old one (and at most a stray temporary file,
// overwritten by the next write).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "server/registry.hpp"

namespace ferry {

// A report as sent: its ID and its traffic (user ID -> KB).
struct SentReport {
  std::string id;
  std::map<std::string, std::int64_t> traffic;
};

struct NodeState {
  // Users with bytes not yet reported (or bytes by direction since the last report).
  std::map<std::string, UserRegistry::Usage> users;
  std::optional<SentReport> pending;
  // The last successful answer's users; empty when no answer came yet.
  std::optional<std::vector<std::string>> answer;
  // Per user, the bytes by direction every successful report so far took (with `users`' up and
  // down, all the user moved since the node's first report for them).
  std::map<std::string, UserRegistry::Directions> reported;
  // Per user given an amount above 0 by the last answer: the bytes used when it came plus the
  // amount.
  std::map<std::string, std::int64_t> totals;
};

// The version written in the file. A file of version 1 (no `reported`, no `totals`) is read as
// well; one of any other version is set aside.
inline constexpr int kStateVersion = 2;

std::string encodeState(const NodeState& s);
Result<NodeState> decodeState(std::string_view text);

// Replaces `path` with `text` as the file comment says.
Error replaceFile(const std::string& path, std::string_view text);

// The state kept at `path`. A missing file is an empty state. A file that cannot be read or
// decoded, or holds another version, is renamed aside (to "<path>.bad-<seconds since the epoch>")
// with a WARN record, and the state is empty.
NodeState loadStateFile(const std::string& path);

}  // namespace ferry
