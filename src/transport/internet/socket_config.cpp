/*
 * Turns socket options into a comparison key and maps domain strategies onto their mode and
 * address families. Identity writes every field through a length-prefixed writer. The strategy
 * helpers in the header all read StrategyBytesOf. GetDynamicStrategy narrows the two open
 * strategies by address family.
 */
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

namespace {

// Every value with its length, so that no two lists of values run together alike.
struct IdentityWriter {
  std::string out;
  // The length prefix keeps boundaries unambiguous: texts "1","23" give "1:12:23" while "12","3"
  // give "2:121:3".
  void Text(std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  }
  void Number(int64_t v) { Text(std::to_string(v)); }
};

}  // namespace

std::string Identity(const SocketConfig* so) {
  // Non-null options always write several numbers, so the empty key belongs to null alone.
  if (!so) return "";
  IdentityWriter w;
  // Every member of the options, in declaration order.
  for (int64_t v : {int64_t(so->mark), int64_t(so->tfo), int64_t(so->tproxy), int64_t(so->receive_original_dest_address),
                    int64_t(so->tcp_keep_alive_interval), int64_t(so->tcp_keep_alive_idle)})
    w.Number(v);
  w.Text(so->tcp_congestion);
  w.Text(so->interface);
  // List sizes are written before their elements so that items of one list cannot be read as a
  // later field.
  for (int64_t v : {int64_t(so->v6only), int64_t(so->tcp_window_clamp), int64_t(so->tcp_user_timeout), int64_t(so->tcp_max_seg),
                    int64_t(so->tcp_mptcp), int64_t(so->custom_sockopt.size())})
    w.Number(v);
  for (const auto& c : so->custom_sockopt)
    for (const std::string* t : {&c.system, &c.network, &c.level, &c.opt, &c.value, &c.type}) w.Text(*t);
  // The bind address goes in as its raw bytes.
  w.Text(std::string_view(reinterpret_cast<const char*>(so->bind_address.data()), so->bind_address.size()));
  for (int64_t v : {int64_t(so->bind_port), int64_t(so->accept_proxy_protocol), int64_t(so->domain_strategy)}) w.Number(v);
  w.Text(so->dialer_proxy);
  for (int64_t v : {int64_t(so->penetrate), int64_t(so->address_port_strategy), int64_t(so->happy_eyeballs.prioritize_ipv6),
                    int64_t(so->happy_eyeballs.interleave), int64_t(so->happy_eyeballs.try_delay_ms),
                    int64_t(so->happy_eyeballs.max_concurrent_try), int64_t(so->trusted_x_forwarded_for.size())})
    w.Number(v);
  for (const auto& t : so->trusted_x_forwarded_for) w.Text(t);
  return std::move(w.out);
}

StrategyBytes StrategyBytesOf(DomainStrategy s) {
  static constexpr StrategyBytes kTable[] = {
      {0, 0, 0}, {1, 0, 0}, {1, 4, 0}, {1, 6, 0}, {1, 4, 6}, {1, 6, 4},
      {2, 0, 0}, {2, 4, 0}, {2, 6, 0}, {2, 4, 6}, {2, 6, 4},
  };
  auto i = static_cast<int32_t>(s);
  // Values outside the enum get the AS_IS triple, so every helper then reports no strategy.
  if (i < 0 || i > 10) return {0, 0, 0};
  return kTable[i];
}

DomainStrategy GetDynamicStrategy(DomainStrategy s, uint8_t family) {
  if (family == 2) return s;
  // For example, USE_IP with family 1 becomes USE_IP64; any family other than 0 and 2 picks the 64
  // form.
  if (s == DomainStrategy::USE_IP) return family == 0 ? DomainStrategy::USE_IP46 : DomainStrategy::USE_IP64;
  if (s == DomainStrategy::FORCE_IP) return family == 0 ? DomainStrategy::FORCE_IP46 : DomainStrategy::FORCE_IP64;
  return s;
}

}  // namespace vexlo::transport::internet
