/*
 * Stands in for the DNS client. LookupIP records each query's domain and family flags under a
 * mutex, then answers from records with only the addresses of an enabled family. It fails with an
 * "empty response" error when none remain. TakeQueries hands back the recorded queries and empties
 * the list. Start and Close succeed and do nothing.
 */
#pragma once
// A DNS feature with fixed answers that records the queries it gets.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "features/dns/client.h"

namespace vexlo::test {

class FakeDns final : public features::dns::Client {
 public:
  struct Query {
    std::string domain;
    bool v4, v6;
    friend bool operator==(const Query&, const Query&) = default;
  };
  std::map<std::string, std::vector<common::net::Address>> records;

  Status Start() override { return {}; }
  Status Close() override { return {}; }
  asio::awaitable<Result<features::dns::LookupResult>> LookupIP(std::string domain, features::dns::IPOption o) override {
    {
      std::lock_guard lock(mu_);
      queries_.push_back({domain, o.ipv4_enable, o.ipv6_enable});
    }
    features::dns::LookupResult r;
    // records[domain] adds an empty entry for an unknown domain, which then yields the error.
    for (const auto& a : records[domain])
      if ((a.IsIPv4() && o.ipv4_enable) || (a.IsIPv6() && o.ipv6_enable)) r.ips.push_back(a);
    if (r.ips.empty()) co_return Error::New("features/dns", "empty response");
    co_return r;
  }
  std::vector<Query> TakeQueries() {
    std::lock_guard lock(mu_);
    return std::exchange(queries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Query> queries_;
};

}  // namespace vexlo::test
