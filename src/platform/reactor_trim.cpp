#include "platform/reactor_trim.hpp"

#include <functional>
#include <utility>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define FERRY_REACTOR_TRIM 1
#include <boost/asio/detail/epoll_reactor.hpp>
#endif

namespace ferry {

#ifdef FERRY_REACTOR_TRIM
namespace {

namespace detail = asio::detail;
using Reactor = detail::epoll_reactor;
using State = Reactor::descriptor_state;
using StatePool = detail::object_pool<State>;

// The reactor's free list and its lock are private members. An explicit instantiation may name
// private members (access is not checked there), which is how these pointers to them are taken;
// nothing else of Asio's is touched.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
struct PoolOfReactor {
  using type = StatePool Reactor::*;
  friend type member(PoolOfReactor);
};
struct LockOfReactor {
  using type = detail::conditionally_enabled_mutex Reactor::*;
  friend type member(LockOfReactor);
};
struct FreeListOfPool {
  using type = State* StatePool::*;
  friend type member(FreeListOfPool);
};
template struct Expose<PoolOfReactor, &Reactor::registered_descriptors_>;
template struct Expose<LockOfReactor, &Reactor::registered_descriptors_mutex_>;
template struct Expose<FreeListOfPool, &StatePool::free_list_>;

// Detaches the free list past its first `keep` states; returns the detached chain (linked by
// next_, as the pool links it) and how many states stay.
std::pair<State*, std::size_t> detachSurplus(Reactor& reactor, std::size_t keep) {
  detail::conditionally_enabled_mutex::scoped_lock lock(reactor.*member(LockOfReactor{}));
  State*& head = (reactor.*member(PoolOfReactor{})).*member(FreeListOfPool{});
  if (keep == 0) return {std::exchange(head, nullptr), 0};
  State* last = head;
  std::size_t kept = last ? 1 : 0;
  while (last && kept < keep && detail::object_pool_access::next(last)) {
    last = detail::object_pool_access::next(last);
    ++kept;
  }
  if (!last) return {nullptr, 0};
  return {std::exchange(detail::object_pool_access::next(last), nullptr), kept};
}

}  // namespace
#endif

bool reactorTrimSupported() {
#ifdef FERRY_REACTOR_TRIM
  return true;
#else
  return false;
#endif
}

void trimContext(asio::io_context& ioc, std::size_t keepStates, std::function<void(ContextTrim)> done) {
  ContextTrim result;
#ifdef FERRY_REACTOR_TRIM
  auto [chain, kept] = detachSurplus(asio::use_service<Reactor>(ioc), keepStates);
  result.statesKept = kept;
  // Posted from the context's own thread, this runs after every handler queued so far, which
  // includes any ready-descriptor entry still naming one of the detached states. A context
  // destroyed first destroys the handler unrun: the states are freed then, as nothing runs after.
  struct Chain {
    State* head = nullptr;
    explicit Chain(State* h) : head(h) {}
    Chain(Chain&& o) noexcept : head(std::exchange(o.head, nullptr)) {}
    Chain(const Chain&) = delete;
    ~Chain() { release(); }
    std::size_t release() {
      std::size_t n = 0;
      for (State* s = std::exchange(head, nullptr); s; ++n) {
        State* next = detail::object_pool_access::next(s);
        detail::object_pool_access::destroy(s);
        s = next;
      }
      return n;
    }
  };
  asio::post(ioc, [chain = Chain(chain), result, done = std::move(done)]() mutable {
    result.statesFreed = chain.release();
    if (done) done(result);
  });
#else
  (void)ioc;
  (void)keepStates;
  if (done) asio::post(ioc, [result, done = std::move(done)] { done(result); });
#endif
}

}  // namespace ferry
