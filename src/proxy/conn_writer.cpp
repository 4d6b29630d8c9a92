/*
 * Writes pass to a buffered writer over the connection; Close half-closes only a SocketConn and
 * otherwise succeeds doing nothing.
 */
#include "proxy/conn_writer.h"

#include "common/buf/writer.h"
#include "common/net/socket_conn.h"

namespace vexlo::proxy {

ConnWriter::ConnWriter(std::shared_ptr<common::net::Conn> conn) : conn_(conn), inner_(common::buf::NewWriter(std::move(conn))) {}

Status ConnWriter::Close() {
  if (auto* s = dynamic_cast<common::net::SocketConn*>(conn_->AsSysConn())) return s->ShutdownWrite();
  return {};
}

}  // namespace vexlo::proxy
