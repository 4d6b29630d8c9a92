#pragma once
// Collects the engine's log messages (text form) while it exists.
#include <mutex>
#include <string>
#include <vector>

#include "common/log/handler.h"

namespace vexlo::test {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), token_(log::InstallHandler(sink_)) {}
  ~LogCapture() { log::UninstallHandler(token_); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(sink_->mu);
    return sink_->lines;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  struct Sink : log::Handler {
    mutable std::mutex mu;
    std::vector<std::string> lines;
    void Handle(const log::Message& m) override {
      std::lock_guard lock(mu);
      lines.push_back(m.String());
    }
  };
  std::shared_ptr<Sink> sink_;
  log::HandlerToken token_;
};

}  // namespace vexlo::test
