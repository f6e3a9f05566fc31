#include "common/startup/heap_warmup.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::startup {
#if !defined(__SANITIZE_ADDRESS__)
namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// "always" or "madvise" selected in the kernel's transparent huge page mode.
bool huge_pages_on_request() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(in, mode);
  return mode.find("[always]") != std::string::npos || mode.find("[madvise]") != std::string::npos;
}

}  // namespace
#endif

void keep_freed_heap_memory() {
#if defined(__GLIBC__)
  // Never trim the heap's top back to the kernel; blocks below twice the warm-up block come
  // from the heap (a fixed threshold also stops glibc from moving it as blocks are freed).
  (void)::mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  (void)::mallopt(M_MMAP_THRESHOLD, int(2 * kHeapWarmupBlock));
#endif
}

WarmedHeap warm_thread_heap(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator holds freed blocks back in quarantine instead of reusing
  // them: touching memory ahead would only cost time and memory.
  (void)bytes;
  return {};
#else
  static const bool huge = huge_pages_on_request();
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t step = page > 0 ? size_t(page) : 4096;
  std::vector<void*> blocks;
  size_t done = 0;
  for (; done < bytes; done += kHeapWarmupBlock) {
    void* p = std::malloc(kHeapWarmupBlock);
    if (p == nullptr) break;
    blocks.push_back(p);
    auto* b = static_cast<uint8_t*>(p);
    if (huge) {
      const uintptr_t lo = (reinterpret_cast<uintptr_t>(b) + kHugePage - 1) & ~(kHugePage - 1);
      const uintptr_t hi = (reinterpret_cast<uintptr_t>(b) + kHeapWarmupBlock) & ~(kHugePage - 1);
      if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
    }
    // A volatile write per page, so the touch is not optimised away with the free below.
    for (size_t off = 0; off < kHeapWarmupBlock; off += step) static_cast<volatile uint8_t*>(b)[off] = 0;
  }
  for (void* p : blocks) std::free(p);
  return {done, huge};
#endif
}

}  // namespace corvane::startup
