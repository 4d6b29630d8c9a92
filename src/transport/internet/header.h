#pragma once
// Connection headers: wrappers that make the start of a stream look like something else
// (the HTTP camouflage of headers/http, the no-op of headers/noop).
#include <memory>

#include "common/net/conn.h"
#include "common/object.h"
#include "common/result.h"
#include "common/serial/typed_message.h"

namespace vexlo::transport::internet {

class ConnectionAuthenticator : public virtual common::Object {
 public:
  // The dialling side's wrapper.
  virtual std::shared_ptr<common::net::Conn> Client(std::shared_ptr<common::net::Conn> conn) = 0;
  // The accepting side's wrapper.
  virtual std::shared_ptr<common::net::Conn> Server(std::shared_ptr<common::net::Conn> conn) = 0;
};

// The object registered for the record's type; "not a ConnectionAuthenticator" when that
// object is something else.
Result<std::shared_ptr<ConnectionAuthenticator>> CreateConnectionAuthenticator(const common::serial::AnyRecord& record);

}  // namespace vexlo::transport::internet
