#pragma once
// Size-class pools of byte arrays: 2048, 8192, 32768 and 131072 bytes (each class four times
// the previous). Each thread keeps a bounded free list per class; a list that overflows hands a
// batch to a shared depot (itself bounded) so that arrays freed on another thread than the one
// that allocated them are reused instead of returned to the system.
#include <cstddef>
#include <cstdint>

namespace vexlo::common::bytespool {

inline constexpr size_t kNumClasses = 4;
inline constexpr size_t kClassSizes[kNumClasses] = {2048, 8192, 32768, 131072};

// An array of at least n bytes. From the first class whose size is >= n; for n above the
// largest class a plain array of exactly n bytes. `*capacity` receives the array's real size.
std::byte* Alloc(size_t n, size_t* capacity);

// Gives back an array of `capacity` bytes obtained from alloc(): it goes into the largest class
// whose size is <= capacity; arrays below the smallest class are simply freed.
void Free(std::byte* p, size_t capacity);

// Index of the first class >= n, or -1 when n is above the largest class.
int ClassFor(size_t n);

// Number of arrays currently cached for class `idx` on this thread (for tests).
size_t CachedOnThisThread(int idx);

}  // namespace vexlo::common::bytespool
