#include "server/state_file.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "global/logger.hpp"
#include "platform/json_text.hpp"

namespace ferry {
namespace {

namespace json = boost::json;

Error errnoError(std::string_view what, const std::string& path) {
  return Error(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

bool int64Of(const json::value& v, std::int64_t& out) {
  if (!v.is_int64()) return false;
  out = v.get_int64();
  return true;
}

Result<std::map<std::string, std::int64_t>> trafficOf(const json::value& v) {
  if (!v.is_object()) return Error("traffic is not an object");
  std::map<std::string, std::int64_t> out;
  for (const auto& m : v.get_object()) {
    std::int64_t kb = 0;
    if (!int64Of(m.value(), kb) || kb < 0) return Error("traffic value is not a KB count");
    out.emplace(std::string(m.key()), kb);
  }
  return out;
}

}  // namespace

std::string encodeState(const NodeState& s) {
  std::string out = fmt::format("{{\"ferry_state\":{},\"users\":{{", kStateVersion);
  bool first = true;
  for (const auto& [uid, u] : s.users) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, uid);
    out += fmt::format(":[{},{},{}]", u.unsent, u.up, u.down);
  }
  out += "}";
  if (s.pending) {
    out += ",\"pending\":{\"id\":";
    appendJsonString(out, s.pending->id);
    out += ",\"traffic\":{";
    first = true;
    for (const auto& [uid, kb] : s.pending->traffic) {
      if (!first) out.push_back(',');
      first = false;
      appendJsonString(out, uid);
      out += fmt::format(":{}", kb);
    }
    out += "}}";
  }
  if (s.answer) {
    out += ",\"answer\":[";
    for (std::size_t i = 0; i < s.answer->size(); ++i) {
      if (i) out.push_back(',');
      appendJsonString(out, (*s.answer)[i]);
    }
    out += "]";
  }
  out += ",\"reported\":{";
  first = true;
  for (const auto& [uid, d] : s.reported) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, uid);
    out += fmt::format(":[{},{}]", d.up, d.down);
  }
  out += "},\"totals\":{";
  first = true;
  for (const auto& [uid, total] : s.totals) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, uid);
    out += fmt::format(":{}", total);
  }
  out += "}}\n";
  return out;
}

Result<NodeState> decodeState(std::string_view text) {
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return Error(fmt::format("invalid JSON: {}", ec.message()));
  if (!v.is_object()) return Error("not an object");
  const json::object& o = v.get_object();
  const json::value* version = o.if_contains("ferry_state");
  std::int64_t ver = 0;
  if (!version || !int64Of(*version, ver)) return Error("no version");
  if (ver != kStateVersion && ver != 1) return Error(fmt::format("version {}, this build reads {}", ver, kStateVersion));

  NodeState s;
  const json::value* users = o.if_contains("users");
  if (!users || !users->is_object()) return Error("users is not an object");
  for (const auto& m : users->get_object()) {
    const json::value& u = m.value();
    UserRegistry::Usage usage;
    if (!u.is_array() || u.get_array().size() != 3 || !int64Of(u.get_array()[0], usage.unsent) ||
        !int64Of(u.get_array()[1], usage.up) || !int64Of(u.get_array()[2], usage.down) || usage.unsent < 0) {
      return Error("a user's entry is not [unsent, up, down]");
    }
    s.users.emplace(std::string(m.key()), usage);
  }
  if (const json::value* p = o.if_contains("pending")) {
    if (!p->is_object()) return Error("pending is not an object");
    const json::value* id = p->get_object().if_contains("id");
    const json::value* traffic = p->get_object().if_contains("traffic");
    if (!id || !id->is_string() || !traffic) return Error("pending has no id or traffic");
    auto t = trafficOf(*traffic);
    if (!t) return t.error();
    s.pending = SentReport{std::string(id->get_string()), std::move(*t)};
    // The pending report's KB are part of the unsent bytes; a file where they are not was not
    // written by ferry.
    for (const auto& [uid, kb] : s.pending->traffic) {
      auto it = s.users.find(uid);
      if (kb > 0 && (it == s.users.end() || it->second.unsent < kb * 1024)) {
        return Error("pending report carries more than the unsent bytes");
      }
    }
  }
  if (const json::value* a = o.if_contains("answer")) {
    if (!a->is_array()) return Error("answer is not an array");
    std::vector<std::string> ids;
    for (const auto& e : a->get_array()) {
      if (!e.is_string()) return Error("answer holds a value that is not a user ID");
      ids.emplace_back(e.get_string());
    }
    s.answer = std::move(ids);
  }
  if (const json::value* r = o.if_contains("reported")) {
    if (!r->is_object()) return Error("reported is not an object");
    for (const auto& m : r->get_object()) {
      const json::value& d = m.value();
      UserRegistry::Directions dir;
      if (!d.is_array() || d.get_array().size() != 2 || !int64Of(d.get_array()[0], dir.up) ||
          !int64Of(d.get_array()[1], dir.down) || dir.up < 0 || dir.down < 0) {
        return Error("a user's reported bytes are not [up, down]");
      }
      s.reported.emplace(std::string(m.key()), dir);
    }
  }
  if (const json::value* t = o.if_contains("totals")) {
    if (!t->is_object()) return Error("totals is not an object");
    for (const auto& m : t->get_object()) {
      std::int64_t total = 0;
      if (!int64Of(m.value(), total) || total <= 0) return Error("a user's total is not a byte count");
      s.totals.emplace(std::string(m.key()), total);
    }
  }
  return s;
}

Error replaceFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("open", tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("write", tmp);
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) {
    Error e = errnoError("fsync", tmp);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return errnoError("close", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return errnoError("rename", tmp);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(1, '.') : parent.string();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errnoError("open", dir);
  const int r = ::fsync(dfd);
  Error e = r != 0 ? errnoError("fsync", dir) : Error();
  ::close(dfd);
  return e;
}

NodeState loadStateFile(const std::string& path) {
  std::error_code fec;
  if (!std::filesystem::exists(path, fec) && !fec) return {};
  std::string problem;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = std::strerror(errno);
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
      problem = "read failed";
    } else {
      Result<NodeState> s = decodeState(text.str());
      if (s) return std::move(*s);
      problem = s.error().message();
    }
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string aside = fmt::format("{}.bad-{}", path, secs);
  std::error_code rec;
  std::filesystem::rename(path, aside, rec);
  log::defaultLogger().warn("state file not used", {{"file", path}, {"err", problem},
                                                    {"setAside", rec ? std::string("failed: ") + rec.message() : aside}});
  return {};
}

}  // namespace ferry
