#pragma once
// Checks of the server's certificate chain: the chain against a trust pool (the system roots
// or configured anchors) and a host name or IP address, pinned leaf and CA digests, and a
// list of names to verify against instead of the server name.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

// A set of trusted certificates (an X509_STORE), shared read-only between connections.
class TrustPool {
 public:
  // The system's roots.
  static std::shared_ptr<const TrustPool> System();
  // Exactly the certificates in `pems` (each text may hold several); a text without any
  // certificate, or one that cannot be added, fails with "failed to append cert".
  static Result<std::shared_ptr<const TrustPool>> FromPem(const std::vector<std::string>& pems);
  static Result<std::shared_ptr<const TrustPool>> FromDer(std::span<const uint8_t> der);
  ~TrustPool();
  void* store() const { return store_; }  // X509_STORE*

 private:
  TrustPool() = default;
  void* store_ = nullptr;
};

// The time certificates are checked at (seconds since the epoch); tests set a clock.
using Clock = std::function<time_t()>;
time_t SystemTime();

// Verifies `chain` (leaf first, DER) against `pool` for `name` (a host name, or an IP
// address in text form; empty: no name check). Errors name what failed.
Status VerifyChain(const std::vector<Bytes>& chain, const TrustPool& pool, std::string_view name, const Clock& clock);

struct VerifySettings {
  bool allow_insecure = false;
  std::shared_ptr<const TrustPool> pool;  // null: the system roots
  std::string server_name;
  std::vector<std::string> verify_names;
  std::vector<std::array<uint8_t, 32>> pinned_sha256;
  Clock clock;  // empty: the system clock
};

// The whole check of a server's chain under the configured rules; on success `verified_name`
// says against which name (empty when nothing was checked against a name).
Status VerifyServer(const std::vector<Bytes>& chain, const VerifySettings& s, std::string* verified_name);

}  // namespace vexlo::transport::internet::tls
