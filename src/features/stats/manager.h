/*
 * Declares the statistics feature's contracts. Counters hold one 64-bit value, online maps track
 * IP addresses with a time for each, and channels are runnable. A Manager registers, looks up and
 * unregisters each of them by name. Manager pins its feature type so that every implementation
 * reports TypeOf<Manager>(). NoopManager answers each call with a fixed result and keeps no state.
 */
#pragma once
// The statistics contract: named counters, online maps and channels; and the default used
// when the document has no "stats", under which nothing is counted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "features/feature.h"

namespace vexlo::features::stats {

// Handed out as a shared_ptr by the manager's register and get calls. Set and Add both return a
// value, so a caller can change and read it in one call.
class Counter {
 public:
  virtual ~Counter() = default;
  virtual int64_t Value() const = 0;
  virtual int64_t Set(int64_t v) = 0;  // returns the old value
  virtual int64_t Add(int64_t d) = 0;  // returns the new value
};

// Per-name set of IP addresses. Count, List and IPTimeMap are const views, and IPTimeMap pairs
// each address with a system_clock time point.
class OnlineMap {
 public:
  virtual ~OnlineMap() = default;
  virtual void AddIP(const std::string& ip) = 0;
  virtual void RemoveIP(const std::string& ip) = 0;
  virtual int64_t Count() const = 0;
  virtual std::vector<std::string> List() const = 0;
  virtual std::map<std::string, std::chrono::system_clock::time_point> IPTimeMap() const = 0;
};

// A named message channel. (Publishing and subscribing come with the statistics manager.)
class Channel : public virtual common::Runnable {
 public:
  virtual bool Running() const = 0;
};

class Manager : public Feature {
 public:
  // Final, so every implementation, NoopManager included, reports the same feature type.
  FeatureType Type() const final { return TypeOf<Manager>(); }
  // Register calls return a Result so that a failure carries an Error. Get calls return a plain
  // shared_ptr, which callers must check for null, since NoopManager always returns null.
  virtual Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view name) = 0;
  virtual Status UnregisterCounter(std::string_view name) = 0;
  virtual std::shared_ptr<Counter> GetCounter(std::string_view name) = 0;
  virtual void VisitCounters(const std::function<bool(const std::string&, const std::shared_ptr<Counter>&)>& visitor) = 0;
  virtual Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(std::string_view name) = 0;
  virtual Status UnregisterOnlineMap(std::string_view name) = 0;
  virtual std::shared_ptr<OnlineMap> GetOnlineMap(std::string_view name) = 0;
  virtual Result<std::shared_ptr<Channel>> RegisterChannel(std::string_view name) = 0;
  virtual Status UnregisterChannel(std::string_view name) = 0;
  virtual std::shared_ptr<Channel> GetChannel(std::string_view name) = 0;
  virtual std::vector<std::string> GetAllOnlineUsers() = 0;
};

// Registering fails with "not implemented", getting gives none, unregistering succeeds.
class NoopManager final : public Manager {
 public:
  // Starting and closing succeed at once with an empty Status.
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  Result<std::shared_ptr<Counter>> RegisterCounter(std::string_view) override;
  Status UnregisterCounter(std::string_view) override { return {}; }
  std::shared_ptr<Counter> GetCounter(std::string_view) override { return nullptr; }
  // Never calls the visitor.
  void VisitCounters(const std::function<bool(const std::string&, const std::shared_ptr<Counter>&)>&) override {}
  Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(std::string_view) override;
  Status UnregisterOnlineMap(std::string_view) override { return {}; }
  std::shared_ptr<OnlineMap> GetOnlineMap(std::string_view) override { return nullptr; }
  Result<std::shared_ptr<Channel>> RegisterChannel(std::string_view) override;
  Status UnregisterChannel(std::string_view) override { return {}; }
  std::shared_ptr<Channel> GetChannel(std::string_view) override { return nullptr; }
  std::vector<std::string> GetAllOnlineUsers() override { return {}; }
};

}  // namespace vexlo::features::stats
