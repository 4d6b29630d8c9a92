#pragma once
// A UDP relay to a server that takes one sealed packet per datagram (the Shadowsocks clients):
// each datagram of the link goes out as one packet made for its own destination, each packet
// from the server comes back as one datagram labelled with its source. The protocol supplies
// how a packet is made and opened; a datagram that cannot be made, or a packet that does not
// open, is dropped alone (logged) and the flow goes on.
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/buf/io.h"
#include "common/net/conn.h"
#include "common/net/destination.h"
#include "common/value_context.h"

namespace vexlo::proxy {

class DatagramPacketWriter final : public common::buf::Writer {
 public:
  using Seal = std::function<Result<common::buf::BufferPtr>(const common::net::Destination&, std::span<const uint8_t>)>;
  DatagramPacketWriter(std::shared_ptr<common::net::Conn> conn, Seal seal, common::net::Destination target,
                       common::ValueContext log, std::string_view package)
      : conn_(std::move(conn)), seal_(std::move(seal)), target_(std::move(target)), log_(std::move(log)), package_(package) {}
  asio::awaitable<Status> WriteMultiBuffer(common::buf::MultiBuffer mb) override;

 private:
  std::shared_ptr<common::net::Conn> conn_;
  Seal seal_;
  common::net::Destination target_;
  common::ValueContext log_;
  std::string_view package_;
};

class DatagramPacketReader final : public common::buf::Reader {
 public:
  // Opens a packet in place: the buffer is left holding the payload, labelled with its source.
  using Open = std::function<Status(common::buf::Buffer&)>;
  DatagramPacketReader(std::shared_ptr<common::net::Conn> conn, Open open, common::ValueContext log,
                       std::string_view package);
  asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<common::buf::Reader> reader_;
  Open open_;
  common::ValueContext log_;
  std::string_view package_;
};

}  // namespace vexlo::proxy
