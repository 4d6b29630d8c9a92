#pragma once
// Copy: the loop every handler runs for each direction of a connection.
#include <chrono>
#include <memory>

#include "common/buf/io.h"

namespace vexlo::common::signal {
class ActivityTimer;
}
namespace vexlo::common::net {
class SysConn;
}

namespace vexlo::common::buf {

struct SizeCounter {
  int64_t Size = 0;
};

// Per-chunk observers (all optional).
struct CopyOptions {
  std::shared_ptr<signal::ActivityTimer> activity;  // Update() per chunk
  std::shared_ptr<SizeCounter> size;                // adds each chunk's length
  std::shared_ptr<StatCounter> stat;                // adds each chunk's length
};

// How a copy ended: no error when the source reached its end; otherwise the failing side's
// error as it was reported.
struct [[nodiscard]] CopyStatus {
  Error err;
  bool write_side = false;
  explicit operator bool() const { return static_cast<bool>(err); }
};
inline bool IsWriteError(const CopyStatus& s) { return s.err && s.write_side; }

// Reads and writes until the reader ends or either side fails. Data that arrives together with
// an error is written first.
asio::awaitable<CopyStatus> copy(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w, CopyOptions opt = {});

// The same loop over a reader and writer that the caller keeps alive for the whole call.
asio::awaitable<CopyStatus> CopyLoop(Reader& r, Writer& w, CopyOptions opt);

// One timed read, then one write; the reader must be a TimeoutReader ("not a TimeoutReader").
asio::awaitable<Status> CopyOnceTimeout(std::shared_ptr<Reader> r, std::shared_ptr<Writer> w,
                                          std::chrono::nanoseconds d);

// Hook for a zero-copy path: the two plain sockets behind a reader and a writer that move
// bytes straight between sockets (scatter reader and gathered writer), or nulls.
struct SpliceCandidates {
  net::SysConn* from = nullptr;
  net::SysConn* to = nullptr;
  explicit operator bool() const { return from && to; }
};
SpliceCandidates FindSpliceCandidates(Reader* r, Writer* w);

}  // namespace vexlo::common::buf
