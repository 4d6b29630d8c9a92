/*
 * Checks a server's DER certificate chain with OpenSSL. parse turns DER into an owned X509 and
 * rejects trailing bytes. TrustPool wraps an X509_STORE filled from the system paths, from PEM
 * texts or from one DER certificate. VerifyChain runs one store context over the leaf and its
 * intermediates, with the server purpose, a check time and an optional host or IP name, and turns
 * the OpenSSL error into a message. VerifyServer applies the configured rules in a fixed order:
 * leaf pins, then a pinned CA, then verify_names, then allow_insecure, then the server name.
 */
#include "transport/internet/tls/verify.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/crypto/hash.h"

namespace vexlo::transport::internet::tls {

namespace {

// Package tag put on every error created in this file.
constexpr std::string_view kPkg = "transport/internet/tls";

// Deleter that lets X509Ptr release certificates with X509_free.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 advances p past the bytes it consumed. If p stops short of the end, bytes trail the
// certificate and the whole input is rejected, so a valid certificate followed by 10 extra bytes
// yields null. Malformed DER also yields null.
X509Ptr parse(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != der.data() + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return X509Ptr(x);
}

bool IsIp(std::string_view name) {
  std::string n(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1;
}

}  // namespace

time_t SystemTime() { return time(nullptr); }

// The pool owns its store and releases it here.
TrustPool::~TrustPool() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

// The function-local static is built once, even under concurrent first calls, and every caller
// then shares that one pool of default-path roots.
std::shared_ptr<const TrustPool> TrustPool::System() {
  static std::shared_ptr<const TrustPool> pool = [] {
    auto p = std::shared_ptr<TrustPool>(new TrustPool());
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    p->store_ = s;
    return p;
  }();
  return pool;
}

// Each text is read through a memory BIO until PEM_read_bio_X509 returns null, so one text may add
// several certificates. The store takes its own reference, so each X509 is freed right after it is
// added. An empty pems vector gives a pool with an empty store and no error.
Result<std::shared_ptr<const TrustPool>> TrustPool::FromPem(const std::vector<std::string>& pems) {
  auto p = std::shared_ptr<TrustPool>(new TrustPool());
  X509_STORE* s = X509_STORE_new();
  p->store_ = s;
  for (const auto& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      int ok = X509_STORE_add_cert(s, x);
      X509_free(x);
      if (ok != 1) {
        BIO_free(bio);
        return Error::New(kPkg, "failed to append cert").AtWarning();
      }
      ++added;
    }
    BIO_free(bio);
    // A text that yields no certificate fails the whole pool, even when earlier texts were added.
    if (added == 0) return Error::New(kPkg, "failed to append cert").AtWarning();
  }
  return std::shared_ptr<const TrustPool>(std::move(p));
}

// The span is copied into Bytes for parse, so trailing data is rejected here too. The resulting
// pool holds just this one certificate as its anchor, and VerifyServer uses it for a pinned CA.
Result<std::shared_ptr<const TrustPool>> TrustPool::FromDer(std::span<const uint8_t> der) {
  X509Ptr x = parse(Bytes(der.begin(), der.end()));
  if (!x) return Error::New(kPkg, "failed to append cert");
  auto p = std::shared_ptr<TrustPool>(new TrustPool());
  X509_STORE* s = X509_STORE_new();
  p->store_ = s;
  X509_STORE_add_cert(s, x.get());
  return std::shared_ptr<const TrustPool>(std::move(p));
}

// chain[0] is the leaf and later entries are untrusted intermediates. Any entry that fails to
// parse ends the call before verification starts.
Status VerifyChain(const std::vector<Bytes>& chain, const TrustPool& pool, std::string_view name, const Clock& clock) {
  if (chain.empty()) return Error::New(kPkg, "unexpected certs");
  X509Ptr leaf = parse(chain[0]);
  if (!leaf) return Error::New(kPkg, "failed to parse certificate");
  STACK_OF(X509)* rest = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); ++i) {
    X509Ptr c = parse(chain[i]);
    if (!c) {
      sk_X509_pop_free(rest, X509_free);
      return Error::New(kPkg, "failed to parse certificate");
    }
    // release hands ownership to the stack, and sk_X509_pop_free below frees those certificates.
    sk_X509_push(rest, c.release());
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, static_cast<X509_STORE*>(pool.store()), leaf.get(), rest);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // A fixed check time lets a test clock decide expiry. An empty clock falls back to the system
  // time.
  X509_VERIFY_PARAM_set_time(param, clock ? clock() : SystemTime());
  std::string n(name);
  // An empty name skips the name check, but trust, validity time and purpose are still checked.
  if (!n.empty()) {
    if (IsIp(n))
      X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str());
    else
      X509_VERIFY_PARAM_set1_host(param, n.c_str(), n.size());
  }
  int ok = X509_verify_cert(ctx);
  // The error lives in ctx, so it is read before ctx is freed.
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(rest, X509_free);
  if (ok == 1) return {};
  std::string what = X509_verify_cert_error_string(err);
  // The generic mismatch text is replaced with one naming the checked name, for example "x509:
  // certificate is not valid for example.com".
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH)
    what = "certificate is not valid for " + n;
  return Error::New(kPkg, "x509: " + what);
}

// Every entry is parsed up front, so a bad certificate fails on every path, pinned or not.
Status VerifyServer(const std::vector<Bytes>& chain, const VerifySettings& s, std::string* verified_name) {
  if (chain.empty()) return Error::New(kPkg, "unexpected certs");
  std::vector<X509Ptr> parsed;
  for (const auto& der : chain) {
    parsed.push_back(parse(der));
    if (!parsed.back()) return Error::New(kPkg, "failed to parse certificate");
  }
  std::shared_ptr<const TrustPool> pool = s.pool ? s.pool : TrustPool::System();
  bool pinned_ca = false;
  if (!s.pinned_sha256.empty()) {
    // The digest covers the leaf's DER bytes. A match with any pin accepts at once, with no chain,
    // time or name check, and clears verified_name.
    auto leaf = common::crypto::HashOf(common::crypto::HashKind::Sha256, chain[0]);
    for (const auto& pin : s.pinned_sha256)
      if (common::crypto::ConstantTimeEqual(leaf.span(), pin)) {
        if (verified_name) verified_name->clear();
        return {};
      }
    // Only later entries that X509_check_ca accepts as a CA are compared. The first one matching a
    // pin becomes the sole trust anchor in place of the pool, and the loop stops.
    for (size_t i = 1; i < chain.size() && !pinned_ca; ++i) {
      if (X509_check_ca(parsed[i].get()) == 0) continue;
      auto d = common::crypto::HashOf(common::crypto::HashKind::Sha256, chain[i]);
      for (const auto& pin : s.pinned_sha256)
        if (common::crypto::ConstantTimeEqual(d.span(), pin)) {
          auto p = TrustPool::FromDer(chain[i]);
          if (!p) return p.error();
          pool = *p;
          pinned_ca = true;
          break;
        }
    }
    // When pins are set, a chain matching none of them fails even with allow_insecure.
    if (!pinned_ca) return Error::New(kPkg, "peer cert is unrecognized (against pinnedPeerCertSha256)");
  }
  // A Status is false on success, so the first name whose check passes is recorded and accepted.
  // server_name is not consulted on this path.
  if (!s.verify_names.empty()) {
    for (const auto& name : s.verify_names)
      if (!VerifyChain(chain, *pool, name, s.clock)) {
        if (verified_name) *verified_name = name;
        return {};
      }
    return Error::New(kPkg, pinned_ca ? "peer cert is invalid (against pinned CA and verifyPeerCertByName)"
                                      : "peer cert is invalid (against root CAs and verifyPeerCertByName)");
  }
  // A pinned CA with no verify_names is checked against server_name, and the underlying error is
  // attached as the base.
  if (pinned_ca) {
    if (auto err = VerifyChain(chain, *pool, s.server_name, s.clock))
      return Error::New(kPkg, "peer cert is invalid (against pinned CA and serverName)").Base(err);
    if (verified_name) *verified_name = s.server_name;
    return {};
  }
  // Reached only with no pins and no verify_names, so the chain goes unchecked.
  if (s.allow_insecure) {
    if (verified_name) verified_name->clear();
    return {};
  }
  if (auto err = VerifyChain(chain, *pool, s.server_name, s.clock)) return err;
  if (verified_name) *verified_name = s.server_name;
  return {};
}

}  // namespace vexlo::transport::internet::tls
