/*
 * Supplies client TLS connections with a shared context, per-connection name checks and the text
 * of a failed handshake. A caller builds its stream from the context, prepares the SSL handle
 * before the handshake starts, and asks for the error text only afterwards, because that text
 * depends on the verify result the handshake leaves in the handle.
 */
#include "platform/tls.hpp"

#include <boost/beast/core/error.hpp>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace ferry {

ssl::context& clientTlsContext() {
  // Never deleted, so a connection that outlives static destruction still has its context. The
  // language runs this initialiser once even when threads race to the first call.
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    error_code ec;
    c->set_default_verify_paths(ec);  // an empty store just makes every handshake fail
    c->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    return c;
  }();
  return *ctx;
}

Error prepareTlsClient(SSL* ssl, std::string_view host) {
  const std::string name(host);
  error_code ec;
  asio::ip::make_address(name, ec);
  const bool isIp = !ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isIp) {
    // Certificates name IPs in their IP address entries; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return Error("tls: cannot check the certificate for " + name);
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1 ||
        SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
      return Error("tls: cannot check the certificate for " + name);
    }
  }
  return {};
}

std::string tlsHandshakeError(SSL* ssl, const error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  if (ec == beast::error::timeout) return "tls handshake: i/o timeout";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "tls handshake: EOF";
  return "tls handshake: " + ec.message();
}

}  // namespace ferry
