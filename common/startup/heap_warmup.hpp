#pragma once
// A fresh server's first touch of the memory its receive path settles into (receive buffers,
// decoder symbols, jitter-buffer nodes: a hundred megabytes and more at high packet rates)
// costs a page fault per 4 KiB, and on some virtual machines a fault costs tens of
// microseconds. Taken while datagrams arrive, that time fills the kernel's socket buffers and
// datagrams are lost. These calls move the touch to start-up: the heap keeps what it was
// given, and each thread of the receive path touches its share before the first datagram.

#include <cstddef>

namespace corvane::startup {

// Makes the C heap keep freed memory instead of giving it back to the kernel (which would
// fault it in again on the next use), and serve blocks up to kHeapWarmupBlock from the heap
// rather than from a mapping of their own. The heap then stays at the largest size the
// process used. Call once, early; without glibc it does nothing.
void keep_freed_heap_memory();

struct WarmedHeap {
  size_t bytes = 0;         // touched (whole blocks of kHeapWarmupBlock)
  bool huge_pages = false;  // asked for
};

// Allocates `bytes` on the calling thread's heap, writes every page, and frees it again, so
// that the allocations this thread makes next reuse pages already mapped. When transparent
// huge pages can be asked for (mode "always" or "madvise"), the touched range asks for them.
// Needs keep_freed_heap_memory() first, else the freed range may be given back at once.
// Under AddressSanitizer it touches nothing.
WarmedHeap warm_thread_heap(size_t bytes);

// The block size warm_thread_heap() allocates in.
inline constexpr size_t kHeapWarmupBlock = size_t(16) << 20;

}  // namespace corvane::startup
