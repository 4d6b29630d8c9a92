#pragma once
// UDP for the direct outbound: each buffer is one datagram. The writer sends each datagram to
// its own destination (a domain is resolved once and remembered); the reader labels each
// reply with its sender, showing the address the target was resolved to as the target the
// client asked for.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "common/net/destination.h"
#include "transport/internet/packet_conn.h"
#include "transport/internet/socket_config.h"

namespace vexlo::proxy::freedom {

class PacketWriter final : public common::buf::Writer {
 public:
  // `udp_override`: the redirect's address (if set) and port (if non-zero) replace every
  // datagram's destination. `resolved` starts with the target domain -> the address the
  // socket was opened to.
  PacketWriter(std::shared_ptr<transport::internet::PacketConnWrapper> conn,
               transport::internet::DomainStrategy strategy, common::net::Destination udp_override,
               std::map<std::string, common::net::Address> resolved)
      : conn_(std::move(conn)), strategy_(strategy), override_(std::move(udp_override)), resolved_(std::move(resolved)) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  asio::awaitable<std::optional<common::net::Address>> resolve(const std::string& domain);

  std::shared_ptr<transport::internet::PacketConnWrapper> conn_;
  transport::internet::DomainStrategy strategy_;
  common::net::Destination override_;
  std::mutex mu_;
  std::map<std::string, common::net::Address> resolved_;
};

class PacketReader final : public common::buf::Reader {
 public:
  // With a redirect no sender is reported; otherwise a sender equal to `changed` (the address
  // the socket was opened to) is reported as `unchanged` (the target as requested).
  PacketReader(std::shared_ptr<transport::internet::PacketConnWrapper> conn, bool overridden,
               common::net::Destination unchanged, common::net::Destination changed)
      : conn_(std::move(conn)), overridden_(overridden), unchanged_(std::move(unchanged)), changed_(std::move(changed)) {}
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<transport::internet::PacketConnWrapper> conn_;
  bool overridden_;
  common::net::Destination unchanged_, changed_;
};

}  // namespace vexlo::proxy::freedom
