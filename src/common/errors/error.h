#pragma once
// Engine error values. An Error is cheap to copy (it shares an immutable node); a
// default-constructed Error means "no error". Each wrapping level adds its own text and
// prints as: [prefix] caller: message > cause.
//
//   return Error::New("proxy/socks", "failed to read request").Base(err).AtWarning();
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/severity.h"

namespace vexlo::common::errors {

class Error {
 public:
  Error() = default;

  // An error with severity Info made in engine package `caller` (for example
  // "app/proxyman/inbound"); the caller may be empty.
  static Error New(std::string_view caller, std::string message);
  // An error without a caller.
  static Error New(std::string message) { return New({}, std::move(message)); }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Modifiers return a new error; the original is unchanged.
  Error Base(Error cause) const;
  Error At(log::Severity s) const;
  Error AtDebug() const { return At(log::Severity::Debug); }
  Error AtInfo() const { return At(log::Severity::Info); }
  Error AtWarning() const { return At(log::Severity::Warning); }
  Error AtError() const { return At(log::Severity::Error); }
  Error WithPrefix(std::string prefix) const;

  const std::string& Message() const;
  const std::string& Caller() const;
  const std::vector<std::string>& Prefixes() const;
  // The immediate cause, or an empty Error.
  Error Inner() const;
  // The innermost cause (this error when it has none).
  Error Cause() const;
  // This error's own severity, without its causes.
  log::Severity OwnSeverity() const;
  // The most severe severity along the cause chain.
  log::Severity Severity() const;
  // The full text form.
  std::string String() const;

  // Identity comparison: two errors are the same when they share a node (sentinels).
  bool Same(const Error& other) const { return node_ == other.node_; }
  // True when this error or any of its causes is `sentinel`.
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::vector<std::string> prefix;
    std::string caller;
    std::string message;
    log::Severity severity = log::Severity::Info;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace vexlo::common::errors

namespace vexlo {
using Error = common::errors::Error;
}
