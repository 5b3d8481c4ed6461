#include "support/http_get.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/asio.hpp"

namespace ferry::test {

PageResponse httpGet(unsigned short port, const std::string& target) {
  return httpRequest(port, beast::http::verb::get, target);
}

PageResponse httpRequest(unsigned short port, beast::http::verb method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  namespace http = beast::http;
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.set(k, v);
  req.keep_alive(false);
  http::write(sock, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(sock, buffer, parser);
  return parser.release();
}

}  // namespace ferry::test
