#pragma once
// The DNS outbound ("dns"): terminates the DNS traffic the router sends to it. A and AAAA
// queries are answered from the engine's DNS feature; other types are refused, dropped or
// forwarded by "nonIPQuery"; listed types are blocked. Forwarded queries go to the flow's
// own destination (or the configured override) over a connection dialled on the first
// forwarded query only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/value_context.h"
#include "features/dns/client.h"
#include "features/policy/policy.h"
#include "proxy/dns/config.h"
#include "proxy/proxy.h"

namespace vexlo::proxy::dns {

// What a query asks for: the first question of the message.
struct Query {
  bool is_ip = false;  // type A or AAAA
  std::string domain;  // presentation form, with the final "."
  uint16_t id = 0;
  uint16_t type = 0;
};
// Classifies a message; an unreadable header or question gives a non-IP query (logged at
// info severity under `ctx`).
Query ParseIPQuery(const common::ValueContext& ctx, std::span<const uint8_t> message);

// The reply to `q`: response, authoritative, recursion desired and available, code `rcode`,
// the question echoed and one A (4-byte address) or AAAA record per address with `ttl`.
// When the answers do not fit in 65535 bytes, the reply carries none and is marked truncated.
Result<common::buf::BufferPtr> BuildReply(const Query& q, uint16_t rcode, std::span<const common::net::Address> ips,
                                          uint32_t ttl);

class Handler final : public Outbound {
 public:
  explicit Handler(const Config& config);
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

  // The client, and its own-link check when it offers one.
  void set_client(std::shared_ptr<features::dns::Client> c) {
    own_link_ = std::dynamic_pointer_cast<features::dns::OwnLinkVerifier>(c);
    client_ = std::move(c);
  }
  void set_policy(std::shared_ptr<features::policy::Manager> p) { policy_ = std::move(p); }

  enum class NonIP : uint8_t { kReject, kDrop, kSkip };

  struct Flow;

 private:
  Config config_;
  NonIP non_ip_ = NonIP::kReject;
  std::shared_ptr<features::dns::Client> client_;
  std::shared_ptr<features::dns::OwnLinkVerifier> own_link_;
  std::shared_ptr<features::policy::Manager> policy_;
};

}  // namespace vexlo::proxy::dns
