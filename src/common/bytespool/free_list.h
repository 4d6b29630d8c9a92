#pragma once
// A two-tier free list of equally sized blocks: each thread keeps up to `per_thread` blocks in
// its own list (no locking); a thread whose list overflows moves half of it to a shared depot
// (one lock per batch, bounded), and a thread whose list is empty refills half a list from the
// depot. So blocks released on another thread than the one that took them (traffic crossing
// io threads through a pipe) circulate without going back to the system allocator.
#include <cstddef>

namespace vexlo::common::bytespool {

class FreeList {
 public:
  // `destroy` frees a block for good (overflow beyond both bounds, thread exit past the bound).
  FreeList(size_t per_thread, size_t depot_bound, void (*destroy)(void*));
  FreeList(const FreeList&) = delete;
  FreeList& operator=(const FreeList&) = delete;

  // A cached block, or nullptr when neither this thread nor the depot has one.
  void* get();
  // Caches a block (or destroys it when every tier is full).
  void put(void* block);

  // Blocks cached by the calling thread (for tests).
  size_t CachedHere() const;

 private:
  int id_;
  size_t per_thread_;
  size_t depot_bound_;
  void (*destroy_)(void*);

  friend struct ThreadLists;
  void GiveBack(void** blocks, size_t n);  // thread exit
};

}  // namespace vexlo::common::bytespool
