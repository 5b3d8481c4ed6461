/*
 * Stores result members in a list and writes them out as one line of JSON. Values go in through
 * put and come back through get, on which the typed getters rest; a member of another type reads
 * like an absent one, as NaN, an empty string or false.
 */
#include "json_line.hpp"

#include <fmt/format.h>

#include <cmath>

namespace ferry::loadgen {
namespace {

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes would be negative and fall under the 0x20 test; as
    // unsigned they pass through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// Setting a key again replaces the value but keeps its first position, so keys stay unique. The
// linear search suits a short list.
void JsonLine::put(std::string_view key, Value v) {
  for (auto& [k, old] : members_) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  members_.emplace_back(std::string(key), std::move(v));
}

const JsonLine::Value* JsonLine::get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return &v;
  }
  return nullptr;
}

double JsonLine::number(std::string_view key) const {
  const Value* v = get(key);
  if (!v) return NAN;
  // Integers are stored apart from doubles, so both have to be tried.
  if (auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(v)) return *d;
  return NAN;
}

std::string JsonLine::text(std::string_view key) const {
  const Value* v = get(key);
  if (auto* s = v ? std::get_if<std::string>(v) : nullptr) return *s;
  return {};
}

bool JsonLine::flag(std::string_view key) const {
  const Value* v = get(key);
  auto* b = v ? std::get_if<bool>(v) : nullptr;
  return b && *b;
}

std::string JsonLine::str() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members_) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, k);
    out.push_back(':');
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            out += fmt::format("{}", x);
          } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no way to write NaN or infinity.
            out += std::isfinite(x) ? fmt::format("{}", x) : "null";
          } else {
            appendQuoted(out, x);
          }
        },
        v);
  }
  out.push_back('}');
  return out;
}

}  // namespace ferry::loadgen
