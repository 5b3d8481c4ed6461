#pragma once
// Client-side TLS shared by the HTTPS client and the wss dialer: one context that trusts the
// system store, and the per-connection name checks.
#include <boost/asio/ssl.hpp>

#include <string>
#include <string_view>

#include "platform/asio.hpp"
#include "platform/error.hpp"

namespace ferry {
namespace ssl = boost::asio::ssl;

// The process-wide client context, made on first use: peer verification against the default
// trust store (which honours SSL_CERT_FILE and SSL_CERT_DIR), TLS 1.2 or later.
ssl::context& clientTlsContext();

// Sets up one connection for a handshake with `host` (a name or an IP literal): SNI for names,
// and a certificate check for that name or address.
Error prepareTlsClient(SSL* ssl, std::string_view host);

// Text for a failed client handshake, naming the certificate problem when verification failed.
std::string tlsHandshakeError(SSL* ssl, const error_code& ec);

}  // namespace ferry
