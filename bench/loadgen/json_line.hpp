#pragma once
// One flat JSON object, members in the order they were set: the load generator's result line.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ferry::loadgen {

class JsonLine {
 public:
  using Value = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

  template <class T>
  void set(std::string_view key, T v) {
    if constexpr (std::is_same_v<T, bool>) {
      put(key, Value(v));
    } else if constexpr (std::is_integral_v<T>) {
      put(key, Value(static_cast<std::int64_t>(v)));
    } else if constexpr (std::is_floating_point_v<T>) {
      put(key, Value(static_cast<double>(v)));
    } else {
      put(key, Value(std::string(v)));
    }
  }
  const Value* get(std::string_view key) const;
  bool has(std::string_view key) const { return get(key) != nullptr; }
  // A number member as double (NaN when absent or not a number).
  double number(std::string_view key) const;
  std::string text(std::string_view key) const;
  bool flag(std::string_view key) const;
  // Compact JSON; a NaN or infinite number is written as null.
  std::string str() const;

 private:
  void put(std::string_view key, Value v);
  std::vector<std::pair<std::string, Value>> members_;
};

}  // namespace ferry::loadgen
