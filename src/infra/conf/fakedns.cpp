/*
 * Builds the "fakeDns" section into a FakeDnsPoolMulti and provides a post-processing stage for
 * documents that name a "fakedns" DNS server. The stage reads the raw "dns" JSON for such a server
 * and its query strategy. If "fakeDns" is absent it adds default pools, and it warns when no
 * inbound sniffs with a fakedns destOverride. BuildFakeDNS accepts one pool object or an array of
 * them.
 */
#include "infra/conf/fakedns.h"

#include "app/dns/fakedns/config.h"
#include "common/errors/logging.h"
#include "infra/conf/config.h"

namespace vexlo::infra::conf {

namespace {

namespace fakedns = app::dns::fakedns;
namespace json = vexlo::common::json;

struct FakeDNSPoolConfig {
  std::string ip_pool;
  int64_t lru_size = 0;
};

Status DecodeValue(Decoder& d, const json::Value& v, FakeDNSPoolConfig& out) {
  return ObjectReader(d, v)("ipPool", out.ip_pool)("lruSize", out.lru_size).Done();
}

// A document's "fakedns" server, and the families its DNS section asks for.
struct FakeUse {
  bool used = false;
  bool ipv4 = true, ipv6 = true;
};

// Works on raw JSON because it runs before the DNS section is built. A server is either a bare
// address string or an object whose "address" is compared.
FakeUse FindFakeUse(const std::optional<RawJSON>& dns) {
  FakeUse u;
  if (!dns || !dns->value.IsObject()) return u;
  if (const auto* servers = dns->value.find("servers"); servers && servers->IsArray()) {
    for (const auto& s : servers->items()) {
      const json::Value* address = &s;
      if (s.IsObject()) address = s.find("address");
      if (address && address->IsString() && ToLower(address->text()) == "fakedns") u.used = true;
    }
  }
  if (const auto* qs = dns->value.find("queryStrategy"); qs && qs->IsString()) {
    std::string s = ToLower(qs->text());
    // A strategy ending in "4", such as "UseIPv4" or "use-ip-v4", clears ipv6, and one ending in
    // "6" clears ipv4. A strategy like "useip" leaves both families set.
    for (std::string_view form : {"useip", "useipv", "use_ip", "use_ipv", "use_ip_v", "use-ip", "use-ipv", "use-ip-v"}) {
      if (s == std::string(form) + "4") u.ipv6 = false;
      if (s == std::string(form) + "6") u.ipv4 = false;
    }
  }
  return u;
}

bool SniffsFakeDNS(const InboundDetourConfig& in) {
  if (!in.sniffing || !in.sniffing->value.IsObject()) return false;
  const auto* enabled = in.sniffing->value.find("enabled");
  if (!enabled || !enabled->IsBool() || !enabled->AsBool()) return false;
  const auto* over = in.sniffing->value.find("destOverride");
  if (!over || !over->IsArray()) return false;
  for (const auto& p : over->items()) {
    if (!p.IsString()) continue;
    std::string name = ToLower(p.text());
    if (name == "fakedns" || name == "fakedns+others") return true;
  }
  return false;
}

Status Process(Config& doc) {
  FakeUse use = FindFakeUse(doc.dns);
  if (!use.used) return {};
  // An explicit "fakeDns" section is kept as written. Only a missing one gets default pools.
  if (!doc.fake_dns) {
    std::string text;
    // With both families, two pools of 32768 entries each are made. With only one family, a single
    // pool of 65535 entries is made for that family.
    if (use.ipv4 && use.ipv6) {
      text = R"([{"ipPool": ")" + std::string(fakedns::kDefaultPoolV4) + R"(", "lruSize": 32768}, {"ipPool": ")" +
             std::string(fakedns::kDefaultPoolV6) + R"(", "lruSize": 32768}])";
    } else {
      text = R"({"ipPool": ")" + std::string(use.ipv4 ? fakedns::kDefaultPoolV4 : fakedns::kDefaultPoolV6) +
             R"(", "lruSize": 65535})";
    }
    auto parsed = json::parse(text);
    // Stores the parsed value together with its source text, which the section builder later
    // decodes against. If parsing fails, the section stays absent.
    if (parsed.value) doc.fake_dns = RawJSON{std::move(*parsed.value), std::make_shared<const std::string>(text)};
  }
  bool sniffed = false;
  // The || stops calling SniffsFakeDNS once a sniffing inbound is found. The warning below is only
  // logged, and the stage still succeeds.
  for (const auto& in : doc.inbounds) sniffed = sniffed || SniffsFakeDNS(in);
  if (!sniffed)
    common::errors::LogWarning(common::ValueContext(), kPackage,
                               "Defined FakeDNS but haven't enabled FakeDNS destOverride at any inbound.");
  return {};
}

}  // namespace

Result<common::serial::TypedMessage> BuildFakeDNS(const RawJSON& section) {
  Decoder d(section.doc);
  fakedns::FakeDnsPoolMulti multi;
  std::vector<FakeDNSPoolConfig> pools;
  // Any decoding error, whether for an array or a single object, is reported as the same "invalid
  // fakedns config" message.
  if (section.value.IsArray()) {
    if (auto err = conf::DecodeValue(d, section.value, pools)) return Error::New(kPackage, "invalid fakedns config");
  } else if (section.value.IsObject()) {
    FakeDNSPoolConfig one;
    if (auto err = DecodeValue(d, section.value, one)) return Error::New(kPackage, "invalid fakedns config");
    pools.push_back(std::move(one));
  } else {
    return Error::New(kPackage, "invalid fakedns config");
  }
  for (const auto& p : pools) {
    // A pool with neither ipPool nor lruSize is rejected as empty. A pool with only an ipPool
    // keeps lru_size at 0 and fails the next check.
    if (p.ip_pool.empty() && p.lru_size == 0) return Error::New(kPackage, "no valid FakeDNS config");
    // A pool remembers at least one binding.
    if (p.lru_size < 1) return Error::New(kPackage, "invalid fakeDNS setting: lruSize must be at least 1");
    multi.pools.push_back({p.ip_pool, p.lru_size});
  }
  return common::serial::ToTypedMessage(std::move(multi));
}

// The stage is named "FakeDNS" and runs Process on the decoded document.
PostProcessingStage FakeDNSPostProcessingStage() { return {"FakeDNS", Process}; }

}  // namespace vexlo::infra::conf
