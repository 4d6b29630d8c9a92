/*
 * Implements FreeList with one thread-local vector per list id and one mutex-guarded depot per id,
 * both indexed by the id a FreeList takes at construction. Blocks move between the two tiers in
 * batches. Once a thread's lists have been torn down, its puts go straight to the depot and its
 * gets find nothing.
 */
#include "common/bytespool/free_list.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vexlo::common::bytespool {

namespace {

// At most this many FreeList objects may exist; the constructor aborts past it.
constexpr int kMaxLists = 16;

struct Depot {
  std::mutex mu;
  std::vector<void*> blocks;
};

FreeList* g_lists[kMaxLists];
// Depots are never destroyed: threads may release blocks while the process exits.
Depot* g_depots[kMaxLists];
std::atomic<int> g_next_id{0};

// Set when this thread's lists have been destroyed, so later calls on the thread no longer touch
// them.
thread_local bool t_gone = false;

}  // namespace

struct ThreadLists {
  std::vector<void*> lists[kMaxLists];
  ~ThreadLists() {
    t_gone = true;
    for (int i = 0; i < kMaxLists; ++i)
      if (!lists[i].empty()) g_lists[i]->GiveBack(lists[i].data(), lists[i].size());
  }
};

namespace {
std::vector<void*>* ThreadList(int id) {
  if (t_gone) return nullptr;
  thread_local ThreadLists t;
  return &t.lists[id];
}
}  // namespace

FreeList::FreeList(size_t per_thread, size_t depot_bound, void (*destroy)(void*))
    : id_(g_next_id.fetch_add(1)), per_thread_(per_thread), depot_bound_(depot_bound), destroy_(destroy) {
  if (id_ >= kMaxLists) std::abort();
  g_lists[id_] = this;
  g_depots[id_] = new Depot;
}

void* FreeList::get() {
  auto* list = ThreadList(id_);
  if (!list) return nullptr;
  if (list->empty()) {
    auto& d = *g_depots[id_];
    std::lock_guard lk(d.mu);
    // Refills about half a list: with per_thread 1024, at most 513 blocks, taken from the depot's
    // end.
    size_t take = std::min(d.blocks.size(), per_thread_ / 2 + 1);
    if (take == 0) return nullptr;
    list->insert(list->end(), d.blocks.end() - static_cast<ptrdiff_t>(take), d.blocks.end());
    d.blocks.resize(d.blocks.size() - take);
  }
  void* b = list->back();
  list->pop_back();
  return b;
}

void FreeList::put(void* block) {
  auto* list = ThreadList(id_);
  if (!list) {
    GiveBack(&block, 1);
    return;
  }
  // A full list first moves its upper half to the depot, so 1024 cached blocks become 512 plus the
  // new one.
  if (list->size() >= per_thread_) {
    size_t half = list->size() / 2;
    GiveBack(list->data() + list->size() - half, half);
    list->resize(list->size() - half);
  }
  list->push_back(block);
}

void FreeList::GiveBack(void** blocks, size_t n) {
  auto& d = *g_depots[id_];
  std::lock_guard lk(d.mu);
  for (size_t i = 0; i < n; ++i) {
    // Blocks past the depot bound are destroyed rather than kept.
    if (d.blocks.size() < depot_bound_) d.blocks.push_back(blocks[i]);
    else destroy_(blocks[i]);
  }
}

size_t FreeList::CachedHere() const {
  auto* list = ThreadList(id_);
  return list ? list->size() : 0;
}

}  // namespace vexlo::common::bytespool
