#include "support/http_get.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/asio.hpp"

namespace ferry::test {

PageResponse httpGet(unsigned short port, const std::string& target) {
  namespace http = beast::http;
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(false);
  http::write(sock, req);
  beast::flat_buffer buffer;
  PageResponse res;
  http::read(sock, buffer, res);
  return res;
}

}  // namespace ferry::test
