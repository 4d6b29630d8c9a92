#pragma once
// Fake DNS: a name query is answered at once with an address from a reserved pool, and a
// later connection to that address is dialled by the name again. A pool remembers its most
// recently used bindings (name -> address); an address whose binding was dropped is free
// again and maps to no name.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/dns/fakedns/config.h"
#include "app/dns/fakedns/lru.h"
#include "app/dns/nameserver.h"
#include "common/net/address.h"
#include "common/value_context.h"
#include "features/feature.h"

namespace vexlo::app::dns::fakedns {

// The fake DNS engine feature.
class Engine : public features::Feature {
 public:
  features::FeatureType Type() const final { return features::TypeOf<Engine>(); }
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // One address per pool, bound to `domain` (the same one while the binding lives).
  virtual std::vector<common::net::Address> GetFakeIPForDomain(const std::string& domain) = 0;
  // As GetFakeIPForDomain, from the pools of the wanted families only.
  virtual std::vector<common::net::Address> GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) = 0;
  // The domain bound to a fake address; empty when there is none.
  virtual std::string GetDomainFromFakeDNS(const common::net::Address& ip) = 0;
  // Whether `ip` lies in a pool (false for a domain).
  virtual bool IsIPInIPPool(const common::net::Address& ip) const = 0;
};

// Milliseconds of the wall clock; the starting offset of a new address in its pool.
using MillisClock = std::function<int64_t()>;

// One pool.
class Holder final : public Engine {
 public:
  // Fails with "invalid fakeDNS setting" without a pool or with an LRU size below 1, with
  // "Unable to parse CIDR for Fake DNS IP assignment" for a bad pool, and with "LRU size is
  // bigger than subnet size" unless the pool has more addresses than the LRU size.
  static Result<std::shared_ptr<Holder>> New(const FakeDnsPool& config, MillisClock clock = {});

  std::vector<common::net::Address> GetFakeIPForDomain(const std::string& domain) override;
  std::vector<common::net::Address> GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) override;
  std::string GetDomainFromFakeDNS(const common::net::Address& ip) override;
  bool IsIPInIPPool(const common::net::Address& ip) const override;
  bool ipv6() const { return bytes_ == 16; }

 private:
  using Number = unsigned __int128;
  Holder(const FakeDnsPool& config, MillisClock clock, Number network, int bytes, int host_bits);
  common::net::Address ToAddress(Number n) const;

  FakeDnsPool config_;
  MillisClock clock_;
  Number network_;
  int bytes_;      // 4 or 16
  int host_bits_;  // address bits minus the prefix length
  std::mutex mu_;
  Lru<std::string, common::net::Address, std::hash<std::string>, common::net::AddressHash> table_;
};

// Several pools, asked in configuration order.
class HolderMulti final : public Engine {
 public:
  // Fails with "Cannot start all fake dns pools" and the failing pool's error.
  static Result<std::shared_ptr<HolderMulti>> New(const FakeDnsPoolMulti& config, MillisClock clock = {});

  std::vector<common::net::Address> GetFakeIPForDomain(const std::string& domain) override;
  std::vector<common::net::Address> GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) override;
  std::string GetDomainFromFakeDNS(const common::net::Address& ip) override;
  bool IsIPInIPPool(const common::net::Address& ip) const override;

 private:
  std::vector<std::shared_ptr<Holder>> holders_;
};

// The "fakedns" name server: answers from the engine with a TTL of 1 second; never cached.
class Server final : public NameServer {
 public:
  std::string Name() const override { return "FakeDNS"; }
  bool IsDisableCache() const override { return true; }
  asio::awaitable<Result<LookupResult>> QueryIP(std::string domain, IPOption opt,
                                                std::chrono::milliseconds timeout) override;
  void set_engine(std::shared_ptr<Engine> e);

 private:
  std::mutex mu_;
  std::shared_ptr<Engine> engine_;
};

// A "fakedns" server for the DNS feature built under `ctx`: it finds the engine when the
// instance has one.
Result<std::shared_ptr<Server>> NewServer(const common::ValueContext& ctx);

// Enters the records and their creators.
Status Register();

}  // namespace vexlo::app::dns::fakedns
