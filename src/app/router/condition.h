#pragma once
// The conditions of routing rules. A rule's conditions apply together; the cheapest are
// tested first and the first that fails ends the rule.
#include <memory>
#include <string>
#include <vector>

#include "app/router/config.h"
#include "common/result.h"
#include "features/routing/context.h"
#include "platform/find_process.h"

namespace vexlo::app::router {

class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool Apply(const features::routing::Context& ctx) const = 0;
  enum class Kind {
    Plain,      // answers at once
    TargetIPs,  // reads the target's addresses (they may need the domain resolved first)
    Process,    // needs the owner of the connection (a blocking look-up: a ProcessCondition)
  };
  virtual Kind kind() const { return Kind::Plain; }
};

// The process condition in two steps, so that the look-up between them can run off the io
// thread.
class ProcessCondition : public Condition {
 public:
  struct Query {
    common::net::Network network;
    common::net::Address ip;
    common::net::Port port;
  };
  // What to look up; nothing when the connection cannot match (no source, not TCP or UDP).
  virtual std::optional<Query> Prepare(const features::routing::Context& ctx) const = 0;
  // Whether the look-up's answer matches (a failure never does; it is logged unless the
  // address is not local).
  virtual bool Matches(const Result<platform::ProcessInfo>& owner) const = 0;
  bool Apply(const features::routing::Context& ctx) const final;
  Kind kind() const final { return Kind::Process; }
};

class ConditionChan {
 public:
  void Add(std::unique_ptr<Condition> c) { conditions_.push_back(std::move(c)); }
  size_t Len() const { return conditions_.size(); }
  const std::vector<std::unique_ptr<Condition>>& conditions() const { return conditions_; }

 private:
  std::vector<std::unique_ptr<Condition>> conditions_;
};

// The conditions of a rule, in the order they are tested; a rule without any fails with
// "this rule has no effective fields".
Result<ConditionChan> BuildCondition(const RoutingRule& rule);

}  // namespace vexlo::app::router
