// The owner cache in front of the process walk: answers kept for their time and no longer,
// failures not kept, the number of connections bounded.
#include <gtest/gtest.h>

#include "platform/find_process.h"

namespace vexlo::platform {
namespace {

using namespace std::chrono_literals;
using common::net::Network;

TEST(ProcessCache, KeepsFoundOwnersForTheirTimeWithinItsBound) {
  auto now = std::chrono::steady_clock::time_point{};
  int walks = 0;
  bool owned = true;
  ProcessCache cache(
      [&](Network, const common::net::Address&, common::net::Port port) -> Result<ProcessInfo> {
        ++walks;
        if (!owned) return Error::New("not found");
        return ProcessInfo{static_cast<pid_t>(port), "curl", "/usr/bin/curl"};
      },
      [&] { return now; }, 2s, 3);
  auto ip = common::net::ParseAddress("127.0.0.1");
  struct Step {
    std::chrono::seconds advance;
    Network network;
    common::net::Port port;
    bool owned;
    int walks_after;  // total walks so far
    bool found;
  };
  const Step steps[] = {
      {0s, Network::TCP, 1000, true, 1, true},
      {1s, Network::TCP, 1000, true, 1, true},    // kept
      {0s, Network::UDP, 1000, true, 2, true},    // another network is another connection
      {2s, Network::TCP, 1000, true, 3, true},    // its time is over
      {0s, Network::TCP, 2000, false, 4, false},  // a failure ...
      {0s, Network::TCP, 2000, true, 5, true},    // ... is asked again
      {0s, Network::TCP, 3000, true, 6, true},    // a fourth entry: one of the others goes
  };
  for (const auto& s : steps) {
    now += s.advance;
    owned = s.owned;
    auto r = cache.Find(s.network, ip, s.port);
    EXPECT_EQ(walks, s.walks_after) << s.port;
    ASSERT_EQ(r.ok(), s.found) << s.port;
    if (r) {
      EXPECT_EQ(r->pid, s.port);
    }
    EXPECT_LE(cache.size(), 3u);
  }
}

}  // namespace
}  // namespace vexlo::platform
