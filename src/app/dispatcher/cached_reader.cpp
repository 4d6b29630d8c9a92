/*
 * Keeps the bytes read while a flow is sniffed in a mutex-guarded cache and hands them on before
 * anything new. Cache does one timed inner read, appends what it got to the cache, and copies the
 * cache's head into the sniffers' payload. Both read methods return the whole cache first and only
 * then fall through to the inner reader.
 */
#include "app/dispatcher/cached_reader.h"

#include <algorithm>
#include <cstring>

namespace vexlo::app::dispatcher {

asio::awaitable<Status> CachedReader::Cache(common::buf::Buffer& payload, std::chrono::nanoseconds timeout) {
  common::buf::ReadResult r = co_await inner_->ReadMultiBufferTimeout(timeout);
  std::lock_guard lock(mu_);
  if (!r.mb.IsEmpty()) common::buf::MergeMulti(cache_, std::move(r.mb));
  payload.Clear();
  for (auto* b : cache_) {
    auto room = payload.tail();
    size_t n = std::min<size_t>(room.size(), static_cast<size_t>(b->Len()));
    // n becomes zero once the payload has no room left, and copying stops there.
    if (n == 0) break;
    std::memcpy(room.data(), b->Bytes().data(), n);
    payload.commit(static_cast<int32_t>(n));
  }
  co_return r.err;
}

bool CachedReader::TakeCache(common::buf::MultiBuffer& out) {
  std::lock_guard lock(mu_);
  if (cache_.IsEmpty()) return false;
  out = std::move(cache_);
  cache_ = common::buf::MultiBuffer();
  return true;
}

asio::awaitable<common::buf::ReadResult> CachedReader::ReadMultiBuffer() {
  common::buf::ReadResult r;
  if (TakeCache(r.mb)) co_return r;
  co_return co_await inner_->ReadMultiBuffer();
}

asio::awaitable<common::buf::ReadResult> CachedReader::ReadMultiBufferTimeout(std::chrono::nanoseconds d) {
  common::buf::ReadResult r;
  if (TakeCache(r.mb)) co_return r;
  co_return co_await inner_->ReadMultiBufferTimeout(d);
}

common::net::SysConn* CachedReader::SpliceSocket() {
  {
    std::lock_guard lock(mu_);
    // Splicing the inner socket directly would skip the bytes still cached, so it is refused while
    // any remain.
    if (!cache_.IsEmpty()) return nullptr;
  }
  return common::buf::SpliceSocketOf(inner_.get());
}

void CachedReader::Interrupt() {
  {
    std::lock_guard lock(mu_);
    cache_.release();
  }
  (void)common::InterruptOrClose(inner_.get());
}

}  // namespace vexlo::app::dispatcher
