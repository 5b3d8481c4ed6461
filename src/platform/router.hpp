#pragma once
// Path router: patterns of literal segments and `{name}` wildcards (one non-empty segment each);
// "/" matches everything no other pattern matches. The most specific matching pattern wins,
// whatever the order of registration. Paths that are not clean ("//", "." or "..") are answered
// with a permanent redirect to the cleaned path.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferry::http {

// Go-style cleaning of a URL path: one slash between segments, "." and ".." resolved, a
// trailing slash kept; always begins with "/".
std::string cleanPath(std::string_view path);

// Decodes %XX escapes; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

struct RouteMatch {
  enum class Kind { Handler, Redirect, BadRequest, NotFound } kind = Kind::NotFound;
  size_t index = 0;  // registration index of the matched pattern
  std::vector<std::pair<std::string, std::string>> values;  // path values
  std::string location;  // for Redirect
};

class Router {
 public:
  // Registers a pattern; returns its index (used by the caller to find its handler).
  size_t add(std::string_view pattern);
  // `target` is the request target (path and optional query).
  RouteMatch match(std::string_view target) const;

 private:
  struct Segment {
    enum class Kind { Literal, Wildcard } kind;
    std::string text;  // literal text, or the wildcard's name
  };
  struct Pattern {
    std::vector<Segment> segments;
    bool subtree = false;  // ends with "/": matches every path below it
  };
  std::vector<Pattern> patterns_;
};

}  // namespace ferry::http
