#pragma once
// The completion handler of every task ferry spawns on its own (co_spawn): a task that ends with
// an exception leaves one log line, "<what> <exception text>" with the text quoted the way the
// logs quote values (a client's bytes inside an exception message cannot forge a log line),
// instead of vanishing as it would with `detached`. The sink says which log and level; platform
// code takes it from its caller, so this header needs nothing of the product's logs.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace ferry {

// "<what> <quoted text of the exception in e>"; "<what> unknown exception" for a thrown value
// that is not a std::exception.
std::string thrownText(std::string_view what, std::exception_ptr e);

// `what` must outlive the task (a string literal): the handler allocates nothing unless the task
// threw. Takes the result of an awaitable<T> too, and ignores it.
template <class Sink>
auto logIfThrown(std::string_view what, Sink sink) {
  return [what, sink = std::move(sink)](std::exception_ptr e, auto&&...) {
    if (e) sink(std::string_view(thrownText(what, e)));
  };
}

}  // namespace ferry
