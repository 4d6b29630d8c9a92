/*
 * Builds error chains from immutable shared nodes, one node per wrapping level, linked from the
 * outermost to the innermost cause. Each modifier copies only the outermost node and changes the
 * copy, so cause nodes are shared between errors rather than copied. Cause, Severity, String and
 * Is all walk the `inner` links from the outside in. Accessors on an empty Error return static
 * empty values.
 */
#include "common/errors/error.h"

namespace vexlo::common::errors {

namespace {
// These static empties let the accessors return references even when there is no node.
const std::string kEmpty;
const std::vector<std::string> kNoPrefix;
}  // namespace

Error Error::New(std::string_view caller, std::string message) {
  auto n = std::make_shared<Node>();
  n->caller = std::string(caller);
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Base(Error cause) const {
  // Wrapping an empty error gives back the cause itself.
  if (!node_) return cause;
  auto n = std::make_shared<Node>(*node_);
  // This replaces whatever cause the copied node had; it does not append to it. An empty `cause`
  // removes the cause.
  n->inner = std::move(cause.node_);
  return Error(std::move(n));
}

Error Error::At(log::Severity s) const {
  if (!node_) return *this;
  auto n = std::make_shared<Node>(*node_);
  n->severity = s;
  return Error(std::move(n));
}

Error Error::WithPrefix(std::string prefix) const {
  if (!node_) return *this;
  auto n = std::make_shared<Node>(*node_);
  n->prefix.push_back(std::move(prefix));
  return Error(std::move(n));
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }
const std::string& Error::Caller() const { return node_ ? node_->caller : kEmpty; }
const std::vector<std::string>& Error::Prefixes() const { return node_ ? node_->prefix : kNoPrefix; }
Error Error::Inner() const { return node_ ? Error(node_->inner) : Error(); }

Error Error::Cause() const {
  auto n = node_;
  while (n && n->inner) n = n->inner;
  return Error(n);
}

log::Severity Error::OwnSeverity() const { return node_ ? node_->severity : log::Severity::Unknown; }

log::Severity Error::Severity() const {
  if (!node_) return log::Severity::Unknown;
  log::Severity s = node_->severity;
  // The result is the most severe value found from this node to the innermost cause.
  for (auto n = node_->inner; n; n = n->inner) s = log::MoreSevere(s, n->severity);
  return s;
}

std::string Error::String() const {
  std::string out;
  for (auto n = node_.get(); n; n = n->inner.get()) {
    // Writes " > " between levels but not before the first one, for example "[7] a: x > b: y".
    if (n != node_.get()) out += " > ";
    for (const auto& p : n->prefix) {
      out += '[';
      out += p;
      out += "] ";
    }
    if (!n->caller.empty()) {
      out += n->caller;
      out += ": ";
    }
    out += n->message;
  }
  return out;
}

bool Error::Is(const Error& sentinel) const {
  for (auto n = node_.get(); n; n = n->inner.get())
    if (n == sentinel.node_.get()) return true;
  return false;
}

}  // namespace vexlo::common::errors
