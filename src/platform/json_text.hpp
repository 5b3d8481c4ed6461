#pragma once
// JSON text as browsers and Go's encoder want it.
#include <string>
#include <string_view>

namespace ferry {

// Appends `s` as a JSON string: "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and
// U+2029 escaped, and bytes that are not UTF-8 as U+FFFD, so the text is always valid JSON.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace ferry
