#include "platform/router.hpp"

#include "platform/net_text.hpp"

namespace ferry::http {
namespace {

std::vector<std::string_view> splitSegments(std::string_view path) {
  // path begins with "/"; "/a/b/" gives {"a", "b", ""}.
  std::vector<std::string_view> out;
  if (path.empty()) return {std::string_view()};  // a pattern "" (never registered by the node)
  size_t pos = 1;
  while (true) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) {
      out.push_back(path.substr(pos));
      break;
    }
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

// A path in the escaped form a Location header carries: what is not unreserved or one of the
// sub-delimiters a path may hold is percent-encoded.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> stack;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view seg = path.substr(pos, next - pos);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    pos = next + 1;
  }
  std::string out;
  for (auto s : stack) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) out.push_back('/');
  // Keep a trailing slash (also one that stood after a "." or ".." segment).
  bool trailing = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..") || path == "." ||
                  path == "..";
  if (trailing && out.back() != '/') out.push_back('/');
  return out;
}

size_t Router::add(std::string_view pattern) {
  Pattern p;
  if (pattern.size() > 1 && pattern.back() == '/') {
    p.subtree = true;
    pattern.remove_suffix(1);
  }
  if (pattern == "/") {
    p.subtree = true;
  } else {
    for (auto seg : splitSegments(pattern)) {
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        p.segments.push_back({Segment::Kind::Wildcard, std::string(seg.substr(1, seg.size() - 2))});
      } else {
        p.segments.push_back({Segment::Kind::Literal, std::string(seg)});
      }
    }
  }
  patterns_.push_back(std::move(p));
  return patterns_.size() - 1;
}

RouteMatch Router::match(std::string_view target) const {
  RouteMatch m;
  std::string_view path = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q);
  }
  if (path.empty() || path.front() != '/') {
    m.kind = RouteMatch::Kind::BadRequest;
    return m;
  }
  // Cleanliness is judged on the decoded path, the one the segments below are matched as:
  // "/wsv/%2E%2E" is "/wsv/.." and goes to "/".
  std::string decoded;
  if (!percentDecode(path, decoded)) {
    m.kind = RouteMatch::Kind::BadRequest;
    return m;
  }
  std::string cleaned = cleanPath(decoded);
  if (cleaned != decoded) {
    m.kind = RouteMatch::Kind::Redirect;
    m.location = escapePath(cleaned);
    m.location.append(query);
    return m;
  }
  std::vector<std::string> segs;
  for (auto raw : splitSegments(path)) {
    std::string dec;
    if (!percentDecode(raw, dec)) {
      m.kind = RouteMatch::Kind::BadRequest;
      return m;
    }
    segs.push_back(std::move(dec));
  }
  if (path == "/") segs.clear();

  // Specificity rank per segment: literal 3, wildcard 2; a subtree tail ranks below any segment.
  std::vector<int> best;
  bool found = false;
  for (size_t i = 0; i < patterns_.size(); ++i) {
    const Pattern& p = patterns_[i];
    if (p.subtree ? segs.size() < p.segments.size() : segs.size() != p.segments.size()) continue;
    std::vector<int> rank;
    std::vector<std::pair<std::string, std::string>> values;
    bool ok = true;
    for (size_t k = 0; k < p.segments.size() && ok; ++k) {
      const Segment& s = p.segments[k];
      if (s.kind == Segment::Kind::Literal) {
        ok = segs[k] == s.text;
        rank.push_back(3);
      } else {
        ok = !segs[k].empty();
        values.emplace_back(s.text, segs[k]);
        rank.push_back(2);
      }
    }
    if (!ok) continue;
    if (p.subtree) rank.push_back(1);
    if (!found || rank > best) {
      found = true;
      best = std::move(rank);
      m.kind = RouteMatch::Kind::Handler;
      m.index = i;
      m.values = std::move(values);
    }
  }
  return m;
}

}  // namespace ferry::http
