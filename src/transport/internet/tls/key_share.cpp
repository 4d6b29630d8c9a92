#include "transport/internet/tls/key_share.h"

#include <map>

#include "transport/internet/tls/profile.h"

namespace vexlo::transport::internet::tls {

namespace {

using common::crypto::Bytes32;
using common::crypto::Curve;
using common::crypto::EcdhKey;
using common::crypto::X25519KeyPair;

class X25519Share final : public KeyShare {
 public:
  X25519Share() : kp_(X25519KeyPair::Generate()), pub_(kp_.public_key.begin(), kp_.public_key.end()) {}
  uint16_t group() const override { return group::kX25519; }
  const Bytes& public_share() const override { return pub_; }
  Result<Bytes> Agree(std::span<const uint8_t> server_share) const override {
    auto s = common::crypto::X25519(kp_.private_key, server_share);
    if (!s) return s.error();
    return Bytes(s->begin(), s->end());
  }
  std::optional<Bytes32> x25519_private() const override { return kp_.private_key; }

 private:
  X25519KeyPair kp_;
  Bytes pub_;
};

class EcdhShare final : public KeyShare {
 public:
  EcdhShare(uint16_t g, EcdhKey k) : group_(g), key_(std::move(k)) {}
  uint16_t group() const override { return group_; }
  const Bytes& public_share() const override { return key_.public_key(); }
  Result<Bytes> Agree(std::span<const uint8_t> server_share) const override { return key_.Derive(server_share); }

 private:
  uint16_t group_;
  EcdhKey key_;
};

KeyShareFactory ecdh_factory(uint16_t g, Curve c) {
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
    f[group::kP256] = ecdh_factory(group::kP256, Curve::P256);
    f[group::kP384] = ecdh_factory(group::kP384, Curve::P384);
    return f;
  }();
  return m;
}

}  // namespace

void RegisterKeyShareFactory(uint16_t g, KeyShareFactory factory) { factories()[g] = std::move(factory); }

const KeyShareFactory* FindKeyShareFactory(uint16_t g) {
  auto& f = factories();
  auto it = f.find(g);
  return it == f.end() ? nullptr : &it->second;
}

}  // namespace vexlo::transport::internet::tls
