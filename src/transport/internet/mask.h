#pragma once
// Mask chains: wrappers that disguise the bytes of a stream or the datagrams of a datagram
// connection. The mask package enters its chain builder at process start; until it has, a
// stream with masks cannot be built.
#include <functional>
#include <memory>
#include <vector>

#include "common/net/conn.h"
#include "common/result.h"
#include "common/serial/typed_message.h"

namespace vexlo::transport::internet {

class MaskManager {
 public:
  virtual ~MaskManager() = default;
  // Wraps a stream (stream masks) or a datagram connection (datagram masks).
  virtual Result<std::shared_ptr<common::net::Conn>> Wrap(std::shared_ptr<common::net::Conn> conn) = 0;
};

// Builds a chain from the mask records, in order.
using MaskManagerBuilder =
    std::function<Result<std::shared_ptr<MaskManager>>(std::vector<common::serial::AnyRecord> masks, bool datagram)>;

void SetMaskManagerBuilder(MaskManagerBuilder builder);
// Null when there are no masks; "mask chains are not supported by this build" without a builder.
Result<std::shared_ptr<MaskManager>> BuildMaskManager(std::vector<common::serial::AnyRecord> masks, bool datagram);

// Wraps `conn` in the chain; a failure closes `conn` and gives "mask err" with the cause.
Result<std::shared_ptr<common::net::Conn>> WrapWithMasks(MaskManager& masks, std::shared_ptr<common::net::Conn> conn);

}  // namespace vexlo::transport::internet
