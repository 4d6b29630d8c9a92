/*
 * Keeps one process-wide chain builder, uses it to turn mask records into a manager, and wraps
 * connections through that manager, closing a connection whose wrapping fails.
 */
#include "transport/internet/mask.h"

namespace vexlo::transport::internet {

namespace {

constexpr std::string_view kPkg = "transport/internet";

MaskManagerBuilder& builder() {
  // A function-local static, built on first use, so setting and reading it at start-up need no
  // fixed initialisation order.
  static MaskManagerBuilder b;
  return b;
}

}  // namespace

void SetMaskManagerBuilder(MaskManagerBuilder b) { builder() = std::move(b); }

Result<std::shared_ptr<MaskManager>> BuildMaskManager(std::vector<common::serial::AnyRecord> masks, bool datagram) {
  // No masks needs no builder: the null manager means the stream stays unwrapped.
  if (masks.empty()) return std::shared_ptr<MaskManager>();
  if (!builder()) return Error::New(kPkg, "mask chains are not supported by this build");
  return builder()(std::move(masks), datagram);
}

Result<std::shared_ptr<common::net::Conn>> WrapWithMasks(MaskManager& masks, std::shared_ptr<common::net::Conn> conn) {
  // A second reference is kept because `conn` is moved into Wrap, yet the connection must still be
  // closed when wrapping fails.
  auto raw = conn;
  auto wrapped = masks.Wrap(std::move(conn));
  if (!wrapped) {
    (void)raw->Close();
    return Error::New(kPkg, "mask err").Base(wrapped.error());
  }
  return wrapped;
}

}  // namespace vexlo::transport::internet
