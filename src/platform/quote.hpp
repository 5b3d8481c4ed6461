#pragma once
// Double-quoted text the way Go's %q writes plain strings: quote and backslash escaped, \n \r \t,
// other control bytes and bytes that are not UTF-8 as \xHH; everything else as it is. Used by the levelled log's values and by
// the flag listing's defaults.
#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace ferry {

inline void appendQuoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c >= 0x80) {
      // Valid UTF-8 stays as it is; any other byte is written as \xHH, so a log line is always
      // valid UTF-8 whatever a client sent.
      char32_t cp = 0;
      if (const std::size_t n = utf8Length(v, i, &cp); n > 0) {
        out.append(v.substr(i, n));
        i += n - 1;
      } else {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace ferry
