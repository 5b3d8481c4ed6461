#pragma once
// One blocking HTTP/1.1 GET to a node on 127.0.0.1.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>

namespace ferry::test {

using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

PageResponse httpGet(unsigned short port, const std::string& target);

}  // namespace ferry::test
