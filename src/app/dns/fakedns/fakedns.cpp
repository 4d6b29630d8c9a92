/*
 * Hands out fake addresses for names from CIDR pools and maps such addresses back to their names.
 * Holder::New parses and checks one pool. Each Holder keeps a bounded most-recently-used table
 * from name to address under its own mutex, and picks a new address by probing upward from an
 * offset taken from the clock. HolderMulti asks every pool in configuration order and joins their
 * answers. Server answers DNS queries through whichever Engine feature NewServer's callback hands
 * it, and Register enters creators for both pool records.
 */
#include "app/dns/fakedns/fakedns.h"

#include <charconv>
#include <chrono>

#include "app/dns/cache.h"
#include "common/errors/logging.h"
#include "common/registry.h"
#include "core/instance.h"

namespace vexlo::app::dns::fakedns {

namespace {

constexpr std::string_view kCaller = "app/dns/fakedns";
using common::net::Address;

// The default clock of Holder::New; only its low host bits matter, as the starting offset of a new
// address.
int64_t WallMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A parsed pool: the address bytes packed big-endian into one 128-bit number with the host bits
// cleared, the address length in bytes (4 or 16) and the prefix length.
struct Cidr {
  unsigned __int128 network = 0;
  int bytes = 0;
  int prefix = 0;
};

Result<Cidr> ParseCidr(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return Error::New(kCaller, "invalid CIDR address: " + std::string(text));
  Address ip = common::net::ParseAddress(text.substr(0, slash));
  if (!ip.IsIP()) return Error::New(kCaller, "invalid CIDR address: " + std::string(text));
  Cidr c;
  auto bytes = ip.IP();
  c.bytes = static_cast<int>(bytes.size());
  std::string_view p = text.substr(slash + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), c.prefix);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || c.prefix < 0 || c.prefix > c.bytes * 8)
    return Error::New(kCaller, "invalid CIDR address: " + std::string(text));
  for (uint8_t b : bytes) c.network = c.network << 8 | b;
  const int host = c.bytes * 8 - c.prefix;
  if (host > 0) c.network &= ~((host >= 128 ? ~static_cast<unsigned __int128>(0) : (static_cast<unsigned __int128>(1) << host) - 1));
  return c;
}

}  // namespace

Result<std::shared_ptr<Holder>> Holder::New(const FakeDnsPool& config, MillisClock clock) {
  if (config.ip_pool.empty() || config.lru_size < 1) return Error::New(kCaller, "invalid fakeDNS setting");
  auto cidr = ParseCidr(config.ip_pool);
  if (!cidr) return Error::New(kCaller, "Unable to parse CIDR for Fake DNS IP assignment").Base(cidr.error()).AtError();
  // Only below 63 host bits can the pool be too small, because an int64 LRU size is always under
  // 2^63. For a /30 pool (2 host bits, four addresses), an LRU size of 3 passes and 4 fails.
  const int host = cidr->bytes * 8 - cidr->prefix;
  // The table must always remember fewer bindings than the pool has addresses.
  if (host < 63 && static_cast<uint64_t>(config.lru_size) >= (uint64_t{1} << host))
    return Error::New(kCaller, "LRU size is bigger than subnet size").AtError();
  // A caller's clock replaces the wall clock; an empty one falls back to it.
  if (!clock) clock = WallMillis;
  return std::shared_ptr<Holder>(new Holder(config, std::move(clock), cidr->network, cidr->bytes, host));
}

// The table holds at most lru_size bindings, which New has checked is fewer than the pool's
// addresses.
Holder::Holder(const FakeDnsPool& config, MillisClock clock, Number network, int bytes, int host_bits)
    : config_(config),
      clock_(std::move(clock)),
      network_(network),
      bytes_(bytes),
      host_bits_(host_bits),
      table_(static_cast<size_t>(config.lru_size)) {}

// Writes the low bytes_ bytes of n, most significant first, so an IPv4 pool uses only the low 32
// bits of the number.
Address Holder::ToAddress(Number n) const {
  uint8_t b[16];
  for (int i = bytes_ - 1; i >= 0; --i, n >>= 8) b[i] = static_cast<uint8_t>(n);
  return *common::net::IPAddress(std::span<const uint8_t>(b, static_cast<size_t>(bytes_)));
}

std::vector<Address> Holder::GetFakeIPForDomain(const std::string& domain) {
  std::lock_guard lock(mu_);
  // A live binding is returned unchanged and becomes the most recently used, so a name keeps its
  // address while it stays in use.
  if (auto ip = table_.Get(domain)) return {*ip};
  auto offset = static_cast<Number>(static_cast<uint64_t>(clock_()));
  if (host_bits_ < 64) offset &= (Number{1} << host_bits_) - 1;
  // last is the pool's final address, and probing wraps from it back to the network address; a
  // pool with 128 host bits ends at the all-ones number.
  const Number last = host_bits_ >= 128 ? ~Number{0} : network_ + ((Number{1} << host_bits_) - 1);
  Number n = network_ + offset;
  Address candidate = ToAddress(n);
  // Fewer bindings than addresses: a free one is always found.
  while (table_.PeekKeyFromValue(candidate)) {
    n = n == last ? network_ : n + 1;
    candidate = ToAddress(n);
  }
  // Entering the binding may drop the least recently used one. That frees its address for later
  // names and makes GetDomainFromFakeDNS forget the dropped name.
  table_.Put(domain, candidate);
  return {candidate};
}

std::vector<Address> Holder::GetFakeIPForDomain3(const std::string& domain, bool want4, bool want6) {
  // A pool serves only its own family: an IPv6 pool answers only when IPv6 is wanted, and an IPv4
  // pool only when IPv4 is.
  if (bytes_ == 16 ? !want6 : !want4) return {};
  return GetFakeIPForDomain(domain);
}

bool Holder::IsIPInIPPool(const Address& ip) const {
  // Domains and addresses of the other family are never in the pool. Otherwise the bits above the
  // host bits must equal the network's, and a pool without a prefix holds every address of its
  // family.
  if (!ip.IsIP() || static_cast<int>(ip.IP().size()) != bytes_) return false;
  Number n = 0;
  for (uint8_t b : ip.IP()) n = n << 8 | b;
  if (host_bits_ >= 128) return true;
  return (n >> host_bits_) == (network_ >> host_bits_);
}

// The range check runs before locking, so an address outside the pool returns empty without a log
// line; a name that is found becomes the most recently used binding.
std::string Holder::GetDomainFromFakeDNS(const Address& ip) {
  if (!IsIPInIPPool(ip)) return {};
  {
    std::lock_guard lock(mu_);
    if (auto domain = table_.GetKeyFromValue(ip)) return *domain;
  }
  common::errors::LogInfo(common::ValueContext(), kCaller, "A fake ip request to ", ip.String(),
                          ", however there is no matching domain name in fake DNS");
  return {};
}

Result<std::shared_ptr<HolderMulti>> HolderMulti::New(const FakeDnsPoolMulti& config, MillisClock clock) {
  auto m = std::make_shared<HolderMulti>();
  for (const auto& pool : config.pools) {
    auto h = Holder::New(pool, clock);
    // One bad pool fails the whole set, and every pool is given the same clock.
    if (!h) return Error::New(kCaller, "Cannot start all fake dns pools").Base(h.error());
    m->holders_.push_back(std::move(*h));
  }
  return m;
}

// Each pool adds its own address in configuration order, so a name gets one address per pool.
std::vector<Address> HolderMulti::GetFakeIPForDomain(const std::string& domain) {
  std::vector<Address> out;
  for (const auto& h : holders_) {
    auto ips = h->GetFakeIPForDomain(domain);
    out.insert(out.end(), ips.begin(), ips.end());
  }
  return out;
}

std::vector<Address> HolderMulti::GetFakeIPForDomain3(const std::string& domain, bool ipv4, bool ipv6) {
  std::vector<Address> out;
  for (const auto& h : holders_) {
    auto ips = h->GetFakeIPForDomain3(domain, ipv4, ipv6);
    out.insert(out.end(), ips.begin(), ips.end());
  }
  return out;
}

// Only the first pool whose range holds the address is asked. If that pool has no binding, the
// result is empty even when a later, overlapping pool has one.
std::string HolderMulti::GetDomainFromFakeDNS(const Address& ip) {
  for (const auto& h : holders_)
    if (h->IsIPInIPPool(ip)) return h->GetDomainFromFakeDNS(ip);
  return {};
}

bool HolderMulti::IsIPInIPPool(const Address& ip) const {
  for (const auto& h : holders_)
    if (h->IsIPInIPPool(ip)) return true;
  return false;
}

void Server::set_engine(std::shared_ptr<Engine> e) {
  std::lock_guard lock(mu_);
  engine_ = std::move(e);
}

// The engine pointer is copied under the mutex and used outside it, so set_engine may run at the
// same time. The timeout goes unused because the answer comes at once.
asio::awaitable<Result<LookupResult>> Server::QueryIP(std::string domain, IPOption opt, std::chrono::milliseconds) {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(mu_);
    engine = engine_;
  }
  if (!engine) co_return Error::New(kCaller, "Unable to locate a fake DNS Engine").AtError();
  auto ips = engine->GetFakeIPForDomain3(domain, opt.ipv4_enable, opt.ipv6_enable);
  std::string list;
  for (const auto& ip : ips) list += (list.empty() ? "" : " ") + ip.String();
  common::errors::LogInfo(common::ValueContext(), kCaller, "FakeDNS got answer: ", domain, " -> [", list, "]");
  // When no pool of a wanted family exists, the reply is empty; otherwise the answer carries a TTL
  // of 1 second.
  if (ips.empty()) co_return EmptyResponse();
  co_return LookupResult{std::move(ips), 1};
}

Result<std::shared_ptr<Server>> NewServer(const common::ValueContext& ctx) {
  auto s = std::make_shared<Server>();
  // The callback sets the engine once the instance supplies an Engine feature; until then QueryIP
  // fails with "Unable to locate a fake DNS Engine".
  if (auto err = core::RequireFeatures(ctx, [s](std::shared_ptr<Engine> e) { s->set_engine(std::move(e)); }))
    return err;
  return s;
}

// Each record type is built into a Holder or a HolderMulti, and any construction error is passed
// on through AsObject.
Status Register() {
  if (auto err = common::RegisterConfig<FakeDnsPool>([](const common::ValueContext&, FakeDnsPool& c) {
        return common::AsObject(Holder::New(c));
      }))
    return err;
  return common::RegisterConfig<FakeDnsPoolMulti>([](const common::ValueContext&, FakeDnsPoolMulti& c) {
    return common::AsObject(HolderMulti::New(c));
  });
}

}  // namespace vexlo::app::dns::fakedns
