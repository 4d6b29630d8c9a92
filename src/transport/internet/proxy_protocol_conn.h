#pragma once
// Accepting connections that begin with a PROXY protocol header (a load balancer in front of
// the listener tells where the client really came from).
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/net/conn.h"
#include "transport/internet/conn_wrapper.h"
#include "common/result.h"

namespace vexlo::transport::internet {

inline constexpr std::chrono::seconds kProxyHeaderTimeout{10};

// Reads and consumes the header (within `timeout`). The result reports the header's source
// as its remote address (when the header carries addresses) and hands out the bytes that
// followed the header before reading on. A missing or malformed header fails with "invalid
// PROXY protocol header" and the reason.
asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> AcceptProxyProtocol(std::shared_ptr<common::net::Conn> conn,
                                                                        std::chrono::milliseconds timeout = kProxyHeaderTimeout);

// A connection whose first reads return `prefix`, optionally with another remote address.
class PrefixedConn final : public ConnWrapper {
 public:
  PrefixedConn(std::shared_ptr<common::net::Conn> inner, std::vector<uint8_t> prefix, std::optional<common::net::Destination> remote)
      : ConnWrapper(std::move(inner)), prefix_(std::move(prefix)), remote_(std::move(remote)) {}

  asio::awaitable<common::buf::IoResult> Read(std::span<uint8_t> p) override;
  common::net::Destination RemoteAddr() const override { return remote_ ? *remote_ : inner_->RemoteAddr(); }
  // The plain socket once the prefix is drained (for splicing).
  common::net::SysConn* AsSysConn() override { return offset_ == prefix_.size() ? inner_->AsSysConn() : nullptr; }
  size_t ReadableNow() const override { return prefix_.size() - offset_ + inner_->ReadableNow(); }

 private:
  std::vector<uint8_t> prefix_;
  size_t offset_ = 0;
  std::optional<common::net::Destination> remote_;
};

}  // namespace vexlo::transport::internet
