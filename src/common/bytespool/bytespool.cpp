#include "common/bytespool/bytespool.h"

#include <new>

#include "common/bytespool/free_list.h"

namespace vexlo::common::bytespool {

namespace {

constexpr std::align_val_t kAlign{64};
std::byte* RawAlloc(size_t n) { return static_cast<std::byte*>(::operator new(n, kAlign)); }
void RawFree(void* p) { ::operator delete(p, kAlign); }

// Each thread caches about 2 MiB per class; the depot eight times that.
constexpr size_t kThreadBytes = 2u << 20;

FreeList& pool(int idx) {
  static FreeList* pools[kNumClasses] = {
      new FreeList(kThreadBytes / kClassSizes[0], 8 * kThreadBytes / kClassSizes[0], RawFree),
      new FreeList(kThreadBytes / kClassSizes[1], 8 * kThreadBytes / kClassSizes[1], RawFree),
      new FreeList(kThreadBytes / kClassSizes[2], 8 * kThreadBytes / kClassSizes[2], RawFree),
      new FreeList(kThreadBytes / kClassSizes[3], 8 * kThreadBytes / kClassSizes[3], RawFree),
  };
  return *pools[idx];
}

}  // namespace

int ClassFor(size_t n) {
  for (int i = 0; i < static_cast<int>(kNumClasses); ++i)
    if (kClassSizes[i] >= n) return i;
  return -1;
}

std::byte* Alloc(size_t n, size_t* capacity) {
  int idx = ClassFor(n);
  if (idx < 0) {
    *capacity = n;
    return RawAlloc(n);
  }
  *capacity = kClassSizes[idx];
  if (void* p = pool(idx).get()) return static_cast<std::byte*>(p);
  return RawAlloc(kClassSizes[idx]);
}

void Free(std::byte* p, size_t capacity) {
  if (!p) return;
  // The largest class that fits; an array larger than its class is later handed out with the
  // class size as its capacity. Arrays below the smallest class are not kept.
  for (int i = static_cast<int>(kNumClasses) - 1; i >= 0; --i) {
    if (kClassSizes[i] <= capacity) {
      pool(i).put(p);
      return;
    }
  }
  RawFree(p);
}

size_t CachedOnThisThread(int idx) { return pool(idx).CachedHere(); }

}  // namespace vexlo::common::bytespool
