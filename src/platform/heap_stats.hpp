#pragma once
// Heap figures for the status page, from one accounting of what ferry's C++ code and OpenSSL
// allocate: bytes in use now, and bytes allocated since start (never decreasing, never below the
// bytes in use).
#include <cstdint>

namespace ferry {

std::uint64_t heapBytesInUse();
std::uint64_t heapBytesAllocatedTotal();

}  // namespace ferry
