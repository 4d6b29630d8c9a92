#pragma once
// What a connection with a record layer of its own (TLS, REALITY) offers to a flow that, once
// the tunnelled traffic is encrypted end to end, moves bytes beneath that layer: the socket
// below it, and what the layer has already taken off that socket.
#include <cstdint>

#include "common/buf/multi_buffer.h"
#include "common/net/conn.h"

namespace vexlo::transport::internet {

class RecordLayerConn {
 public:
  virtual ~RecordLayerConn() = default;
  // The byte stream beneath the record layer.
  virtual common::net::Conn* RawConn() = 0;
  // Decrypted application data not yet delivered to the reader, handed over once.
  virtual common::buf::MultiBuffer TakeInput() = 0;
  // Bytes received from the raw connection but not yet decrypted, handed over once.
  virtual common::buf::MultiBuffer TakeRawInput() = 0;
  // The negotiated protocol version (0x0304 for TLS 1.3); 0 when the layer does not report one
  // (REALITY).
  virtual uint16_t NegotiatedVersion() const = 0;
  // The flow now writes straight onto RawConn(): Close must close it without sending anything
  // through the record layer (a close_notify would land inside the tunnelled stream).
  virtual void DetachWriter() {}
  // Read-ahead: whole records already received count as readable now, so a reader batches
  // them (fewer, larger writes downstream). A flow after which the stream may go on raw
  // beneath the layer turns it off before its first read.
  virtual void set_read_ahead(bool on) { (void)on; }
};

}  // namespace vexlo::transport::internet
