#pragma once
// One blocking HTTP/1.1 GET to a node on 127.0.0.1.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ferry::test {

using PageResponse = boost::beast::http::response<boost::beast::http::string_body>;

PageResponse httpGet(unsigned short port, const std::string& target);

// The same with another method and extra header fields. A HEAD answer is read as one without a body.
PageResponse httpRequest(unsigned short port, boost::beast::http::verb method, const std::string& target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace ferry::test
