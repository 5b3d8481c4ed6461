#include "platform/log_if_thrown.hpp"

#include "platform/quote.hpp"

namespace ferry {

std::string thrownText(std::string_view what, std::exception_ptr e) {
  std::string out(what);
  out.push_back(' ');
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    appendQuoted(out, ex.what());
  } catch (...) {
    out += "unknown exception";
  }
  return out;
}

}  // namespace ferry
