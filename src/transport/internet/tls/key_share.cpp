/*
 * Implements the client and server halves of each built-in key-exchange group, and keeps a
 * process-wide registry of factories keyed by group code point. A client calls a factory's client
 * function to get a KeyShare, sends its PublicShare, then calls Agree with the server's reply. A
 * server calls the server function once with the client's share and gets back both its reply and
 * the shared secret. The registry is built on first use with X25519, X25519MLKEM768, P-256 and
 * P-384; RegisterKeyShareFactory adds or replaces entries.
 */
#include "transport/internet/tls/key_share.h"

#include <map>

#include <openssl/crypto.h>

#include "common/crypto/mlkem768.h"

#include "transport/internet/tls/profile.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";

using common::crypto::Bytes32;
using common::crypto::Curve;
using common::crypto::EcdhKey;
using common::crypto::X25519KeyPair;

class X25519Share final : public KeyShare {
 public:
  // The key pair is generated once, at construction. pub_ holds a Bytes copy so that PublicShare
  // can return a reference.
  X25519Share() : kp_(X25519KeyPair::Generate()), pub_(kp_.public_key.begin(), kp_.public_key.end()) {}
  uint16_t group() const override { return group::kX25519; }
  const Bytes& PublicShare() const override { return pub_; }
  Result<Bytes> Agree(std::span<const uint8_t> server_share) const override {
    // Errors from the X25519 computation are returned unchanged.
    auto s = common::crypto::X25519(kp_.private_key, server_share);
    if (!s) return s.error();
    return Bytes(s->begin(), s->end());
  }
  std::optional<Bytes32> X25519Private() const override { return kp_.private_key; }

 private:
  X25519KeyPair kp_;
  Bytes pub_;
};

class EcdhShare final : public KeyShare {
 public:
  // The curve lives inside the generated key; group_ is only reported back.
  EcdhShare(uint16_t g, EcdhKey k) : group_(g), key_(std::move(k)) {}
  uint16_t group() const override { return group_; }
  const Bytes& PublicShare() const override { return key_.public_key(); }
  Result<Bytes> Agree(std::span<const uint8_t> server_share) const override { return key_.Derive(server_share); }

 private:
  uint16_t group_;
  EcdhKey key_;
};

// X25519MLKEM768: the client sends the ML-KEM-768 encapsulation key then its X25519 share; the
// server answers with the ML-KEM ciphertext then its X25519 share; the secret is the ML-KEM
// shared key followed by the X25519 one.
class X25519MlKem768Share final : public KeyShare {
 public:
  // Members are built in declaration order, so x_ already holds its generated key pair when this
  // body concatenates the encapsulation key and the X25519 public key into pub_.
  X25519MlKem768Share() : kem_(std::make_unique<common::crypto::MlKem768KeyPair>()) {
    common::crypto::MlKem768Generate(*kem_);
    pub_.reserve(kem_->encaps_key.size() + x_.public_key.size());
    pub_.insert(pub_.end(), kem_->encaps_key.begin(), kem_->encaps_key.end());
    pub_.insert(pub_.end(), x_.public_key.begin(), x_.public_key.end());
  }
  // Wipes the decapsulation key before the unique_ptr frees its memory.
  ~X25519MlKem768Share() override { OPENSSL_cleanse(kem_->decaps_key.data(), kem_->decaps_key.size()); }
  uint16_t group() const override { return group::kX25519MLKEM768; }
  const Bytes& PublicShare() const override { return pub_; }
  Result<Bytes> Agree(std::span<const uint8_t> server_share) const override {
    constexpr size_t kCt = common::crypto::kMlKem768CiphertextSize;
    // The share must be exactly the ML-KEM ciphertext plus a 32-byte X25519 key; any other size is
    // refused before decapsulation.
    if (server_share.size() != kCt + 32) return Error::New(kPkg, "tls: bad X25519MLKEM768 key share length");
    auto k = common::crypto::MlKem768Decaps(kem_->decaps_key, server_share.first(kCt));
    if (!k) return k.error();
    auto x = common::crypto::X25519(x_.private_key, server_share.subspan(kCt));
    if (!x) return x.error();
    // The ML-KEM secret comes first and the X25519 secret second, in the same order
    // X25519MlKem768Server uses.
    Bytes secret(k->begin(), k->end());
    secret.insert(secret.end(), x->begin(), x->end());
    return secret;
  }
  std::optional<Bytes32> X25519Private() const override { return x_.private_key; }

 private:
  std::unique_ptr<common::crypto::MlKem768KeyPair> kem_;  // 3.5 KiB: kept off the stack
  X25519KeyPair x_ = X25519KeyPair::Generate();
  Bytes pub_;
};

// Server side of the hybrid. It encapsulates to the client's key and uses a fresh X25519 pair. It
// replies with the ciphertext and then its X25519 public key, and the secret is the ML-KEM key
// followed by the X25519 result.
Result<ServerKeyShare> X25519MlKem768Server(std::span<const uint8_t> client_share) {
  constexpr size_t kEk = common::crypto::kMlKem768EncapsKeySize;
  // Rejects any size other than the encapsulation key plus 32 bytes.
  if (client_share.size() != kEk + 32) return Error::New(kPkg, "tls: bad X25519MLKEM768 key share length");
  auto enc = common::crypto::MlKem768Encaps(client_share.first(kEk));
  if (!enc) return enc.error();
  auto kp = X25519KeyPair::Generate();
  auto x = common::crypto::X25519(kp.private_key, client_share.subspan(kEk));
  if (!x) return x.error();
  ServerKeyShare out;
  out.public_share.assign(enc->ciphertext.begin(), enc->ciphertext.end());
  out.public_share.insert(out.public_share.end(), kp.public_key.begin(), kp.public_key.end());
  out.secret.assign(enc->shared.begin(), enc->shared.end());
  out.secret.insert(out.secret.end(), x->begin(), x->end());
  return out;
}

// Both lambdas capture the group and curve by value. Each call generates a new key, so every
// connection gets its own ephemeral key.
KeyShareFactory EcdhFactory(uint16_t g, Curve c) {
  return {[g, c]() -> Result<std::unique_ptr<KeyShare>> {
            auto k = EcdhKey::Generate(c);
            if (!k) return k.error();
            return std::unique_ptr<KeyShare>(std::make_unique<EcdhShare>(g, std::move(*k)));
          },
          [c](std::span<const uint8_t> client_share) -> Result<ServerKeyShare> {
            auto k = EcdhKey::Generate(c);
            if (!k) return k.error();
            auto s = k->Derive(client_share);
            if (!s) return s.error();
            return ServerKeyShare{k->public_key(), std::move(*s)};
          }};
}

// A function-local static is initialized once, thread-safely, on first call, so registration from
// other translation units at start-up cannot run before the map exists. No lock guards later
// changes, so registration has to finish before concurrent lookups begin.
std::map<uint16_t, KeyShareFactory>& factories() {
  static std::map<uint16_t, KeyShareFactory> m = [] {
    std::map<uint16_t, KeyShareFactory> f;
    f[group::kX25519] = {[]() -> Result<std::unique_ptr<KeyShare>> { return std::unique_ptr<KeyShare>(std::make_unique<X25519Share>()); },
                         [](std::span<const uint8_t> client_share) -> Result<ServerKeyShare> {
                           auto kp = X25519KeyPair::Generate();
                           auto s = common::crypto::X25519(kp.private_key, client_share);
                           if (!s) return s.error();
                           return ServerKeyShare{Bytes(kp.public_key.begin(), kp.public_key.end()), Bytes(s->begin(), s->end())};
                         }};
    f[group::kX25519MLKEM768] = {
        []() -> Result<std::unique_ptr<KeyShare>> { return std::unique_ptr<KeyShare>(std::make_unique<X25519MlKem768Share>()); },
        X25519MlKem768Server};
    f[group::kP256] = EcdhFactory(group::kP256, Curve::P256);
    f[group::kP384] = EcdhFactory(group::kP384, Curve::P384);
    return f;
  }();
  return m;
}

}  // namespace

// Overwrites any earlier factory for the same group, including a built-in one.
void RegisterKeyShareFactory(uint16_t g, KeyShareFactory factory) { factories()[g] = std::move(factory); }

const KeyShareFactory* FindKeyShareFactory(uint16_t g) {
  auto& f = factories();
  auto it = f.find(g);
  // std::map nodes do not move, so the pointer survives later insertions. Re-registering the same
  // group changes the factory it points to.
  return it == f.end() ? nullptr : &it->second;
}

}  // namespace vexlo::transport::internet::tls
