#pragma once
// Heap figures for the status page: bytes in use now (from the allocator) and bytes allocated
// since start (counted in ferry's global operator new, never decreasing).
#include <cstdint>

namespace ferry {

std::uint64_t heapBytesInUse();
std::uint64_t heapBytesAllocatedTotal();

}  // namespace ferry
