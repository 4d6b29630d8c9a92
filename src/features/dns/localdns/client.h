#pragma once
// The fallback DNS feature: asks the operating system's resolver.
#include "features/dns/client.h"

namespace vexlo::features::dns::localdns {

class Client final : public dns::Client {
 public:
  Status Start() override { return {}; }
  Status Close() override { return {}; }
  // All addresses the system gives, filtered by family in the system's order; an empty
  // selection is "empty response". The TTL is 300 seconds.
  asio::awaitable<Result<LookupResult>> LookupIP(std::string domain, IPOption option) override;
};

}  // namespace vexlo::features::dns::localdns
