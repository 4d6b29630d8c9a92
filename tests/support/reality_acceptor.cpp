#include "support/reality_acceptor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/buf/io_errors.h"
#include "common/crypto/hash.h"
#include "common/crypto/rand.h"
#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "common/net/socket_conn.h"
#include "transport/internet/proxy_protocol_conn.h"
#include "transport/internet/reality/reality.h"
#include "transport/internet/tls/profile.h"
#include "transport/internet/tls/wire.h"
#include "support/hex_fixture.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace vexlo::test {

namespace {

namespace tls = transport::internet::tls;
namespace reality = transport::internet::reality;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxHello = 1 << 16;

void Tlv(Bytes& out, uint8_t tag, const Bytes& content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
}

Bytes Seq(std::initializer_list<Bytes> parts, uint8_t tag = 0x30) {
  Bytes body, out;
  for (const auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  Tlv(out, tag, body);
  return out;
}

Bytes Raw(std::initializer_list<uint8_t> b) { return Bytes(b); }

Bytes Text(uint8_t tag, std::string_view s) {
  Bytes out;
  Tlv(out, tag, Bytes(s.begin(), s.end()));
  return out;
}

// An Ed25519 private key (a 32-byte seed) as PKCS#8 PEM.
std::string Ed25519Pem(const common::crypto::Bytes32& seed) {
  Bytes der = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  der.insert(der.end(), seed.begin(), seed.end());
  return "-----BEGIN PRIVATE KEY-----\n" +
         common::encoding::Base64Encode({reinterpret_cast<const char*>(der.data()), der.size()}) +
         "\n-----END PRIVATE KEY-----\n";
}

struct Hello {
  std::string sni;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> shares;
};

bool ParseHello(std::span<const uint8_t> msg, Hello& h) {
  tls::WireReader r(msg.subspan(4));
  r.u16();
  r.bytes(32);
  r.vec8();
  r.vec16();
  r.vec8();
  tls::WireReader e(r.vec16());
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    tls::WireReader b(e.vec16());
    if (type == tls::ext::kServerName) {
      tls::WireReader l(b.vec16());
      l.u8();
      auto name = l.vec16();
      h.sni.assign(name.begin(), name.end());
    } else if (type == tls::ext::kKeyShare) {
      tls::WireReader l(b.vec16());
      while (l.ok() && !l.empty()) {
        uint16_t g = l.u16();
        h.shares.emplace_back(g, l.vec16());
      }
    }
  }
  return r.ok() && e.ok();
}

// Reads records until the first handshake message is whole: every byte read, and the message.
asio::awaitable<Result<std::pair<Bytes, Bytes>>> ReadHello(common::net::Conn& c) {
  Bytes raw, msg;
  std::array<uint8_t, 4096> buf;
  size_t parsed = 0;
  for (;;) {
    while (parsed + 5 <= raw.size()) {
      size_t len = static_cast<size_t>(raw[parsed + 3]) << 8 | raw[parsed + 4];
      if (raw[parsed] != 22) co_return Error::New("reality-acceptor", "not a handshake record");
      if (parsed + 5 + len > raw.size()) break;
      msg.insert(msg.end(), raw.begin() + static_cast<ptrdiff_t>(parsed + 5), raw.begin() + static_cast<ptrdiff_t>(parsed + 5 + len));
      parsed += 5 + len;
    }
    if (msg.size() >= 4) {
      size_t want = 4 + (static_cast<size_t>(msg[1]) << 16 | static_cast<size_t>(msg[2]) << 8 | msg[3]);
      if (msg[0] != 1) co_return Error::New("reality-acceptor", "not a ClientHello");
      if (msg.size() >= want) {
        msg.resize(want);
        co_return std::pair{std::move(raw), std::move(msg)};
      }
    }
    if (raw.size() > kMaxHello) co_return Error::New("reality-acceptor", "ClientHello too large");
    auto r = co_await c.Read(buf);
    if (r.err) co_return r.err;
    raw.insert(raw.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
}

// Why `hello` is not one of ours, or empty (then `auth_key` and `token` are set).
std::string Check(const RealityServerConfig& cfg, std::span<const uint8_t> hello, common::crypto::Bytes32& auth_key,
                  std::array<uint8_t, 16>& token) {
  Hello h;
  if (!ParseHello(hello, h) || hello.size() < reality::kSessionIdOffset + 32 || hello[38] != 32) return "malformed hello";
  if (std::find(cfg.server_names.begin(), cfg.server_names.end(), h.sni) == cfg.server_names.end()) return "server name " + h.sni;
  for (uint16_t want : {tls::group::kX25519, tls::group::kX25519MLKEM768})
    for (const auto& [g, share] : h.shares) {
      if (g != want || share.size() < 32) continue;
      auto shared = common::crypto::X25519(cfg.private_key, share.last(32));
      if (!shared) continue;
      auto key = reality::DeriveAuthKey(*shared, hello.subspan(6, 32));
      auto t = reality::OpenSessionId(hello, key);
      if (!t) continue;
      std::array<uint8_t, 8> sid;
      std::copy_n(t->begin() + 8, 8, sid.begin());
      if (std::find(cfg.short_ids.begin(), cfg.short_ids.end(), sid) == cfg.short_ids.end()) return "short id";
      auth_key = key;
      token = *t;
      return {};
    }
  return "token";
}

asio::awaitable<void> Pump(std::shared_ptr<common::net::Conn> from, std::shared_ptr<common::net::Conn> to) {
  std::vector<uint8_t> buf(64 << 10);
  for (;;) {
    auto r = co_await from->Read(buf);
    if (r.err) break;
    auto w = co_await to->Write({buf.data(), r.n});
    if (w.err) break;
  }
  if (auto* s = dynamic_cast<common::net::SocketConn*>(to.get()))
    (void)s->ShutdownWrite();
  else
    (void)to->Close();
}

// The certificate with both proofs: the HMAC over the key in the signature field, and the
// ML-DSA-65 signature over that HMAC continued with both hellos in the first extension.
asio::awaitable<Result<std::vector<Bytes>>> SignedProofChain(RealityServerConfig config, common::crypto::Bytes32 auth_key,
                                                            std::array<uint8_t, 32> pub, Bytes client_hello, Bytes server_hello) {
  common::crypto::Hmac mac(common::crypto::HashKind::Sha512, auth_key);
  mac.Update(pub);
  mac.Update(client_hello);
  mac.Update(server_hello);
  auto h2 = mac.Sum();
  auto sig = co_await config.mldsa65_sign(Bytes(h2.span().begin(), h2.span().end()));
  if (!sig) co_return sig.error();
  co_return std::vector<Bytes>{ProofCertificate(pub, reality::CertificateProof(auth_key, pub), *sig)};
}

std::string SignerScript() { return SourceDir() + "/tests/support/mldsa65_signer/sign.mjs"; }

// Runs node with the signer script and `args`; its standard output, read without blocking.
asio::awaitable<Result<std::string>> RunSigner(std::vector<std::string> args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) co_return Error::New("reality-acceptor", "pipe failed");
  std::vector<std::string> argv = {"node", SignerScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "node", &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    co_return Error::New("reality-acceptor", "cannot start node");
  }
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fds[0]);
  std::string out;
  std::array<char, 4096> buf;
  for (;;) {
    asio::error_code ec;
    size_t n = co_await in.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf.data(), n);
    if (ec) break;
  }
  int status = 0;
  waitpid(pid, &status, 0);  // its output has ended: it is exiting
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return Error::New("reality-acceptor", "the ML-DSA-65 signer failed");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  co_return out;
}

asio::awaitable<Result<Bytes>> NodeSign(std::string seed_hex, Bytes message) {
  std::vector<std::string> args = {"sign", seed_hex, testing::ToHex(message)};
  auto out = co_await RunSigner(std::move(args));
  if (!out) co_return out.error();
  auto sig = common::encoding::HexDecode(*out);
  if (!sig) co_return Error::New("reality-acceptor", "the ML-DSA-65 signer printed no hex");
  co_return *sig;
}

}  // namespace

std::function<asio::awaitable<Result<std::vector<uint8_t>>>(std::vector<uint8_t>)> NodeMlDsa65Signer(std::string seed_hex) {
  return [seed_hex](std::vector<uint8_t> message) { return NodeSign(seed_hex, std::move(message)); };
}

std::string NodeMlDsa65Public(const std::string& seed_hex) {
  auto r = run({"node", SignerScript(), "public", seed_hex});
  if (r.exit_code != 0) return {};
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::vector<uint8_t> ProofCertificate(std::span<const uint8_t, 32> pub, std::span<const uint8_t> signature,
                                      std::span<const uint8_t> extension) {
  const Bytes alg = Seq({Raw({0x06, 0x03, 0x2b, 0x65, 0x70})});
  const Bytes name = Seq({Seq({Seq({Raw({0x06, 0x03, 0x55, 0x04, 0x03}), Text(0x0c, "reality")})}, 0x31)});
  Bytes spki_key = {0x00};
  spki_key.insert(spki_key.end(), pub.begin(), pub.end());
  Bytes bits;
  Tlv(bits, 0x03, spki_key);
  Bytes tbs_ext;
  if (!extension.empty()) {
    Bytes value;
    Tlv(value, 0x04, Bytes(extension.begin(), extension.end()));
    // A private-use OID (1.3.6.1.4.1.99999.1) for the proof.
    tbs_ext = Seq({Seq({Seq({Raw({0x06, 0x08, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8d, 0x1f}), value})})}, 0xa3);
  }
  Bytes tbs = Seq({Seq({Raw({0x02, 0x01, 0x02})}, 0xa0), Raw({0x02, 0x01, 0x01}), alg, name,
                   Seq({Text(0x17, "250101000000Z"), Text(0x17, "450101000000Z")}), name, Seq({alg, bits}), tbs_ext});
  Bytes sig = {0x00};
  sig.insert(sig.end(), signature.begin(), signature.end());
  Bytes sig_bits;
  Tlv(sig_bits, 0x03, sig);
  return Seq({tbs, alg, sig_bits});
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> DialTcp(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  asio::error_code ec;
  co_await s.async_connect({asio::ip::make_address(host, ec), port}, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error::New("reality-acceptor", "connect " + host + ":" + std::to_string(port) + ": " + ec.message());
  int fd = s.release();
  co_return std::shared_ptr<common::net::Conn>(std::make_shared<common::net::SocketConn>(ex, fd, false));
}

asio::awaitable<void> RelayConns(std::shared_ptr<common::net::Conn> a, std::shared_ptr<common::net::Conn> b) {
  using namespace asio::experimental::awaitable_operators;
  co_await (Pump(a, b) && Pump(b, a));
  (void)a->Close();
  (void)b->Close();
}

asio::awaitable<Result<RealityAccepted>> AcceptReality(std::shared_ptr<common::net::Conn> socket, RealityServerConfig config) {
  auto hello = co_await ReadHello(*socket);
  if (!hello) co_return hello.error();
  RealityAccepted out;
  common::crypto::Bytes32 auth_key{};
  out.reason = Check(config, hello->second, auth_key, out.token);
  if (!out.reason.empty()) {
    out.forwarded = true;
    auto fallback = co_await DialTcp(config.fallback_host, config.fallback_port);
    if (!fallback) co_return fallback.error();
    auto w = co_await (*fallback)->Write(hello->first);
    if (w.err) co_return w.err;
    co_await RelayConns(socket, *fallback);
    co_return out;
  }
  common::crypto::Bytes32 seed;
  common::crypto::RandBytes(seed);
  auto pub = common::crypto::Ed25519PublicKey(seed);
  auto proof = reality::CertificateProof(auth_key, pub);
  auto key = common::crypto::PrivateKey::FromPem(Ed25519Pem(seed));
  if (!key) co_return key.error();
  tls::ServerOptions o;
  if (config.mldsa65_sign) {
    std::array<uint8_t, 32> pub_bytes;
    std::copy_n(pub.begin(), 32, pub_bytes.begin());
    o.certificate_for_hellos = [config, auth_key, pub_bytes](Bytes client_hello, Bytes server_hello) {
      return SignedProofChain(config, auth_key, pub_bytes, std::move(client_hello), std::move(server_hello));
    };
  } else {
    o.certificate_chain = {ProofCertificate(pub, proof)};
  }
  o.key = std::make_shared<const common::crypto::PrivateKey>(std::move(*key));
  if (!config.groups.empty()) o.groups = config.groups;
  Bytes first_id(hello->second.begin() + reality::kSessionIdOffset, hello->second.begin() + reality::kSessionIdOffset + 32);
  auto replay = std::make_shared<transport::internet::PrefixedConn>(socket, std::move(hello->first), std::nullopt);
  out.conn = tls::Conn::Server(replay, std::move(o));
  if (auto e = co_await out.conn->Handshake()) co_return e;
  // A hello retried after HelloRetryRequest must carry the same token.
  const Bytes& last = out.conn->state().client_hello;
  if (!std::equal(first_id.begin(), first_id.end(), last.begin() + reality::kSessionIdOffset))
    co_return Error::New("reality-acceptor", "the retried hello changed the session id");
  co_return out;
}

}  // namespace vexlo::test
