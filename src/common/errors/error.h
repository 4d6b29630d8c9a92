#pragma once
// Engine error values. An Error is cheap to copy (it shares an immutable node); a
// default-constructed Error means "no error". Each wrapping level adds its own text and
// prints as: [prefix] caller: message > cause.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/severity.h"

namespace vexlo::errors {

class Error {
 public:
  Error() = default;

  // An error with severity Info made in engine package `caller` (for example
  // "app/proxyman/inbound"); the caller may be empty.
  static Error make(std::string_view caller, std::string message);
  // Shorthand for an error without a caller.
  static Error text(std::string message) { return make({}, std::move(message)); }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Modifiers return a new error; the original is unchanged.
  Error base(Error cause) const;
  Error at(log::Severity s) const;
  Error at_debug() const { return at(log::Severity::Debug); }
  Error at_info() const { return at(log::Severity::Info); }
  Error at_warning() const { return at(log::Severity::Warning); }
  Error at_error() const { return at(log::Severity::Error); }
  Error with_prefix(std::string prefix) const;

  const std::string& message() const;
  const std::string& caller() const;
  const std::vector<std::string>& prefixes() const;
  // The immediate cause, or an empty Error.
  Error inner() const;
  // The innermost cause (this error when it has none).
  Error cause() const;
  // This error's own severity, without its causes.
  log::Severity own_severity() const;
  // The most severe severity along the cause chain.
  log::Severity severity() const;
  // The full text form.
  std::string str() const;

  // Identity comparison: two errors are the same when they share a node (sentinels).
  bool same(const Error& other) const { return node_ == other.node_; }
  // True when this error or any of its causes is `sentinel`.
  bool is(const Error& sentinel) const;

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

}  // namespace vexlo::errors

namespace vexlo {
using Error = errors::Error;
}
