#pragma once
// A registration service for the push tests and the soak: a small Beast server on 127.0.0.1
// (plain HTTP, or HTTPS with a given certificate) that records every request and answers as the
// test says: a status and body, no answer at all, or an answer head whose body never finishes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferry::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // Every value of a header (names compared ignoring case).
  std::vector<std::string> values(std::string_view name) const;
};

class RegistrationService {
 public:
  struct TlsFiles {
    std::string certFile;
    std::string keyFile;
  };

  explicit RegistrationService(std::optional<TlsFiles> tls = std::nullopt);
  ~RegistrationService();
  RegistrationService(const RegistrationService&) = delete;
  RegistrationService& operator=(const RegistrationService&) = delete;

  std::string url() const;

  // Every later request is answered with this status and body.
  void reply(int status, std::string body);
  // Requests are read and then left without an answer.
  void silent();
  // Connections are closed as they come, before anything is read: a service that is down.
  void down();
  // A 200 head declaring `declared` body bytes, then `partial` of them, then nothing more.
  void stallBody(std::string partial, std::size_t declared);
  // Runs on the service's thread once a request has been read, before it is answered.
  void beforeAnswer(std::function<void()> fn);

  std::vector<ReceivedRequest> requests() const;
  // Waits until at least n requests have been read.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferry::test
