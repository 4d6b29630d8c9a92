#pragma once
// The "none" header: packets and connections stay as they are.
#include <string_view>

#include "common/result.h"
#include "transport/internet/header.h"

namespace vexlo::transport::internet::headers::noop {

// A packet header of size 0 (NoOpHeader).
struct Config {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.headers.noop.Config";
};
// A connection header that changes nothing (NoOpConnectionHeader).
struct ConnectionConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.headers.noop.ConnectionConfig";
};

class NoOpHeader : public common::Object {
 public:
  int32_t Size() const { return 0; }
};

class NoOpConnectionHeader final : public ConnectionAuthenticator {
 public:
  std::shared_ptr<common::net::Conn> Client(std::shared_ptr<common::net::Conn> conn) override { return conn; }
  std::shared_ptr<common::net::Conn> Server(std::shared_ptr<common::net::Conn> conn) override { return conn; }
};

// Enters both records and their objects.
Status Register();

}  // namespace vexlo::transport::internet::headers::noop
