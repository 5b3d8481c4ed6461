#pragma once
// Gives back what an io_context keeps for reuse after a burst of connections.
//
// Asio's epoll reactor keeps one state object (about 170 bytes) for every socket that was ever
// registered at the same time, in a free list it never shortens. After 9 000 relayed sessions
// that is 18 000 objects, allocated in between the sessions' own memory; once the sessions end,
// each one pins the page it sits on, and the allocator cannot give those pages back.
//
// trimContext() runs on the context's own thread. It cuts the reactor's free list to
// `keepStates` and frees the rest one turn of the context later: a state freed by a handler may
// still sit in the context's queue of ready descriptors from the same epoll_wait, and everything
// queued before the second turn was posted has run by the time it runs.
#include <cstddef>
#include <functional>

#include "platform/asio.hpp"

namespace ferry {

struct ContextTrim {
  std::size_t statesFreed = 0;  // reactor states deleted
  std::size_t statesKept = 0;   // left on the reactor's free list
};

// Must run on `ioc`'s own thread (a handler of `ioc`); `done` runs there, after the states are
// deleted.
void trimContext(asio::io_context& ioc, std::size_t keepStates, std::function<void(ContextTrim)> done);

// Whether this build can trim the reactor (it can on epoll, the reactor on Linux).
bool reactorTrimSupported();

}  // namespace ferry
