#include "support/pki.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ferry::test {

const TestPki& TestPki::get() {
  static TestPki pki;
  return pki;
}

std::shared_ptr<boost::asio::ssl::context> TestPki::serverContext(bool otherName) const {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(otherName ? otherCert : hostCert);
  ctx->use_private_key_file(otherName ? otherKey : hostKey, ssl::context::pem);
  return ctx;
}

TestPki::TestPki() {
  char tmpl[] = "/tmp/ferry-pki-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string d = dir_;
  caFile = d + "/ca.pem";
  hostCert = d + "/host.pem";
  hostKey = d + "/host.key";
  otherCert = d + "/other.pem";
  otherKey = d + "/other.key";
  std::ofstream(d + "/host.ext") << "subjectAltName=DNS:localhost,DNS:" << kProxiedName
                                 << ",IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n";
  std::ofstream(d + "/other.ext") << "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n";
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string script =
      "cd " + d + " && openssl req -x509 " + key +
      " -keyout ca.key -out ca.pem -days 3 -subj '/CN=ferry test CA'"
      " && openssl req " + key + " -keyout host.key -out host.csr -subj /CN=localhost"
      " && openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
      " -extfile host.ext -out host.pem"
      " && openssl req " + key + " -keyout other.key -out other.csr -subj /CN=other.example"
      " && openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3"
      " -extfile other.ext -out other.pem";
  const std::string quiet = "(" + script + ") >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl could not make the test PKI");
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace ferry::test
