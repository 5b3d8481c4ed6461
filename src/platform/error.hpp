#pragma once
// One error type for the whole code base: a message, optionally wrapping an inner error.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ferry {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : node_(std::make_shared<const Node>(std::move(message), nullptr)) {}

  // An error whose text is `message` and which keeps `inner` reachable through unwrap()
  // (the "%w" of a format: the caller has already put inner's text into `message`).
  static Error wrap(std::string message, Error inner) {
    Error e;
    e.node_ = std::make_shared<const Node>(std::move(message), std::move(inner.node_));
    return e;
  }

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& message() const {
    static const std::string empty;
    return node_ ? node_->message : empty;
  }
  // The wrapped error, or an empty Error.
  Error unwrap() const {
    Error e;
    if (node_) e.node_ = node_->inner;
    return e;
  }

 private:
  struct Node {
    Node(std::string m, std::shared_ptr<const Node> i) : message(std::move(m)), inner(std::move(i)) {}
    std::string message;
    std::shared_ptr<const Node> inner;
  };
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace ferry

template <>
struct fmt::formatter<ferry::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ferry::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
