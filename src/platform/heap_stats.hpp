#pragma once
// The heap as the allocator ferry is linked with sees it: the figures of the status page, and the
// call that gives its free memory back to the system.
//
// Release builds link jemalloc (CMake's FERRY_ALLOCATOR): its statistics count every block the
// process allocates, C++ and OpenSSL alike. With glibc's allocator (FERRY_ALLOCATOR=glibc) the
// bytes in use come from mallinfo2(); the sanitizer builds, whose allocator is the sanitizer's
// own, ask the sanitizer. Neither keeps a count of all it ever allocated: there the total adds up
// the growth of the bytes in use from one look to the next, so it is a lower bound.
#include <cstdint>

namespace ferry {

// Bytes of the blocks allocated now.
std::uint64_t heapBytesInUse();
// Bytes allocated since the process started: never decreasing, never below heapBytesInUse()
// as read just before.
std::uint64_t heapBytesAllocatedTotal();
// Gives the pages no allocated block is on back to the system.
void releaseFreeHeap();
// Hands the blocks the calling thread's allocator cache keeps back to the heap (glibc's cache
// cannot be emptied from outside: a no-op there).
void flushThreadHeapCache();
// The allocator's name and version, as `-version` prints it ("jemalloc 5.3.0", "glibc 2.36").
const char* heapAllocatorName();

}  // namespace ferry
