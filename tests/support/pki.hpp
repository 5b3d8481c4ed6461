#pragma once
// The test certificate authority, made once per process at run time with the openssl command
// and trusted through SSL_CERT_FILE.
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace ferry::test {

// Host name the test proxy maps to 127.0.0.1; it never resolves anywhere else, so a request
// for it only succeeds through the proxy.
inline constexpr const char* kProxiedName = "node.ferry.invalid";

// A CA, a certificate for localhost / node.ferry.invalid / 127.0.0.1 / ::1 and one for
// other.example. Making it points SSL_CERT_FILE at the CA, so it must happen before the first
// client TLS context is made.
class TestPki {
 public:
  static const TestPki& get();
  std::string caFile, hostCert, hostKey, otherCert, otherKey;

  // A server context presenting the host certificate, or the other.example one.
  std::shared_ptr<boost::asio::ssl::context> serverContext(bool otherName = false) const;

 private:
  TestPki();
  ~TestPki();
  std::string dir_;
};

}  // namespace ferry::test
