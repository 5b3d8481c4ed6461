#pragma once
// One blocking HTTP/1.1 request to a node on 127.0.0.1, for the page tests.
#include <boost/beast/http.hpp>

#include <string>

#include "platform/asio.hpp"

namespace ferry::test {

using PageResponse = beast::http::response<beast::http::string_body>;

inline PageResponse httpGet(unsigned short port, const std::string& target) {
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
