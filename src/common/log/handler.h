#pragma once
// The process-wide log handler.
//
// At process start the handler is a general writer to standard output that writes every
// message. RegisterHandler replaces that base handler. A log feature instead installs itself
// on top (InstallHandler) and removes itself when it is closed or destroyed
// (UninstallHandler); the most recently installed handler that is still installed receives
// the messages, and with none installed the base handler does. So a closed or destroyed log
// feature is never left in place.
#include <cstdint>
#include <memory>

#include "common/log/message.h"
#include "common/log/severity.h"

namespace vexlo::common::log {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(const Message& msg) = 0;
  // The least severe general message this handler may write (Unknown: none). Messages less
  // severe than that of the handler in charge are not even made.
  virtual Severity MostVerbose() const { return Severity::Debug; }
};

// Hands a message to the process-wide handler.
void Record(const Message& msg);
// Whether the handler in charge may write a general message of severity `s`: one atomic load.
bool Wanted(Severity s);
// Replaces the base handler (null: messages without an installed handler are dropped).
void RegisterHandler(std::shared_ptr<Handler> handler);

using HandlerToken = uint64_t;
HandlerToken InstallHandler(std::shared_ptr<Handler> handler);
void UninstallHandler(HandlerToken token);

}  // namespace vexlo::common::log
