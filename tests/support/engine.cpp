/*
 * For the lifetime of a LogCapture, its Sink is installed as an engine log handler and stores each
 * message's String() under a mutex. lines() copies that list under the same mutex, and contains()
 * searches the copy for a substring. RegisterEngine only forwards to cmd::RegisterAll.
 */
#include "support/engine.h"

#include "cmd/register_all.h"

namespace vexlo::test {

void RegisterEngine() { cmd::RegisterAll(); }

struct LogCapture::Sink : common::log::Handler {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  void Handle(const common::log::Message& msg) override {
    std::lock_guard lock(mu);
    lines.push_back(msg.String());
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), token_(common::log::InstallHandler(sink_)) {}
LogCapture::~LogCapture() { common::log::UninstallHandler(token_); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(sink_->mu);
  return sink_->lines;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& l : lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace vexlo::test
