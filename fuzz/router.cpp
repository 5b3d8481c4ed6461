// The router's path cleaning and matching, with the node's own routes, on any request target;
// percent-decoding on its own. The input's first line also goes in as a pattern of a second
// router, so registration sees odd patterns too.
#include <string>

#include "entries.hpp"
#include "platform/router.hpp"

namespace ferry::fuzz {
namespace {

using http::RouteMatch;

struct NodeRoutes {
  http::Router router;
  std::size_t wsv = router.add("/wsv/{uid}");
  std::size_t sub = router.add("/sub/{uid}");
  std::size_t wsVless = router.add("/ws-vless");
  std::size_t root = router.add("/");
};

const NodeRoutes& nodeRoutes() {
  static const NodeRoutes r;
  return r;
}

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.find("//") != std::string_view::npos || p.find("/./") != std::string_view::npos ||
      p.find("/../") != std::string_view::npos) {
    return false;
  }
  return !p.ends_with("/.") && !p.ends_with("/..");
}

void cleaning(std::string_view path) {
  const std::string c = http::cleanPath(path);
  FUZZ_CHECK(isClean(c), "cleanPath(\"{}\") = \"{}\" is not clean", path, c);
  FUZZ_CHECK(http::cleanPath(c) == c, "cleanPath is not idempotent on \"{}\"", c);
  // A trailing slash (or a final "." or ".." segment, which names a directory) is kept.
  const bool dir = path.ends_with("/") || path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  if (!path.empty()) FUZZ_CHECK(c.ends_with("/") == (dir || c == "/"), "trailing slash of \"{}\" in \"{}\"", path, c);
  // Cleaning never invents a segment: every segment of the result is one of the input's.
  std::size_t at = 1;
  while (at < c.size()) {
    std::size_t end = c.find('/', at);
    if (end == std::string::npos) end = c.size();
    const std::string_view seg = std::string_view(c).substr(at, end - at);
    FUZZ_CHECK(path.find(seg) != std::string_view::npos, "segment \"{}\" not in \"{}\"", seg, path);
    at = end + 1;
  }
}

void decoding(std::string_view text) {
  std::string out;
  if (!http::percentDecode(text, out)) return;
  // Every byte escaped, upper- and lower-case hex in turn, decodes back.
  std::string escaped;
  constexpr char upper[] = "0123456789ABCDEF";
  constexpr char lower[] = "0123456789abcdef";
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    const char* hex = (i & 1) ? lower : upper;
    escaped += {'%', hex[b >> 4], hex[b & 15]};
  }
  std::string back;
  FUZZ_CHECK(http::percentDecode(escaped, back) && back == out, "escaped bytes did not decode back");
}

std::vector<std::string> decodedSegments(std::string_view path) {
  std::vector<std::string> segs;
  if (path == "/") return segs;
  std::size_t at = 1;
  for (;;) {
    std::size_t end = path.find('/', at);
    std::string dec;
    http::percentDecode(path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at), dec);
    segs.push_back(std::move(dec));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return segs;
}

void matching(std::string_view target) {
  const NodeRoutes& r = nodeRoutes();
  const RouteMatch m = r.router.match(target);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  if (path.empty() || path.front() != '/') {
    FUZZ_CHECK(m.kind == RouteMatch::Kind::BadRequest, "target \"{}\" without a leading slash routed", target);
    return;
  }
  // Cleanliness is judged on the decoded path; a path that does not decode is refused.
  std::string decoded;
  if (!http::percentDecode(path, decoded)) {
    FUZZ_CHECK(m.kind == RouteMatch::Kind::BadRequest, "badly escaped \"{}\" not refused", path);
    return;
  }
  const bool unclean = http::cleanPath(decoded) != decoded;
  if (m.kind == RouteMatch::Kind::Redirect) {
    FUZZ_CHECK(unclean, "clean path \"{}\" redirected", path);
    const std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q));
    const auto lq = m.location.find('?');
    std::string locationPath;
    FUZZ_CHECK(http::percentDecode(std::string_view(m.location).substr(0, lq), locationPath) &&
                   locationPath == http::cleanPath(decoded),
               "redirect of \"{}\" to \"{}\"", target, m.location);
    FUZZ_CHECK((lq == std::string::npos ? std::string() : m.location.substr(lq)) == query, "query of \"{}\" in \"{}\"",
               target, m.location);
    FUZZ_CHECK(r.router.match(m.location).kind != RouteMatch::Kind::Redirect, "redirect loop at \"{}\"", m.location);
    return;
  }
  FUZZ_CHECK(!unclean, "unclean path \"{}\" not redirected", path);
  // "/" takes everything: a clean, well-escaped path always finds a handler.
  FUZZ_CHECK(m.kind == RouteMatch::Kind::Handler, "\"{}\" found no handler", target);
  const std::vector<std::string> segs = decodedSegments(path);
  std::size_t want = r.root;
  std::string value;
  if (segs.size() == 2 && segs[0] == "wsv" && !segs[1].empty()) want = r.wsv, value = segs[1];
  if (segs.size() == 2 && segs[0] == "sub" && !segs[1].empty()) want = r.sub, value = segs[1];
  if (segs.size() == 1 && segs[0] == "ws-vless") want = r.wsVless;
  FUZZ_CHECK(m.index == want, "\"{}\" went to route {}, not {}", target, m.index, want);
  if (want == r.wsv || want == r.sub) {
    FUZZ_CHECK(m.values.size() == 1 && m.values[0].first == "uid" && m.values[0].second == value,
               "uid of \"{}\"", target);
  } else {
    FUZZ_CHECK(m.values.empty(), "values for \"{}\"", target);
  }
}

// The first line as a pattern beside "/", the rest as a target: "/" still takes whatever the
// pattern does not, and no wildcard captures an empty segment. Patterns are the ones the code
// registers, so only the form they all have (a leading "/") goes in.
void patterns(std::string_view text) {
  const auto nl = text.find('\n');
  if (nl == std::string_view::npos || !text.starts_with('/')) return;
  http::Router r;
  r.add(text.substr(0, nl));
  r.add("/");
  const std::string_view target = text.substr(nl + 1);
  const RouteMatch m = r.match(target);
  FUZZ_CHECK(m.kind != RouteMatch::Kind::NotFound, "\"{}\" found nothing beside \"/\"", target);
  for (const auto& [name, value] : m.values) FUZZ_CHECK(!value.empty(), "empty value for {}", name);
}

void one(Input in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  cleaning(text);
  decoding(text);
  matching(text);
  patterns(text);
}

}  // namespace

const Target kRouter{"router", nullptr, one};

}  // namespace ferry::fuzz
