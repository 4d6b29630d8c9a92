/*
 * Performs one TLS client handshake with the engine's TLS stack and prints what was negotiated.
 * TlsPing parses arguments, builds VerifySettings and ClientOptions, and opens a blocking socket
 * with ConnectTo. It then wraps the socket in a SocketConn and drives Handshake on a private
 * io_context until it ends. The verify hook only records the certificate check, so the negotiated
 * parameters and the leaf are printed before that outcome sets the exit status.
 */
#include "cmd/fenk/tls_ping.h"

#include <netdb.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/crypto/hash.h"
#include "common/net/socket_conn.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ja4.h"
#include "transport/internet/tls/tls12.h"
#include "transport/internet/tls/verify.h"

namespace vexlo::cmd::fenk {

namespace {

namespace tls = transport::internet::tls;

// Names the group code points this tool knows; any other prints as its number.
std::string GroupName(uint16_t g) {
  switch (g) {
    case 23: return "P-256";
    case 24: return "P-384";
    case 25: return "P-521";
    case 29: return "X25519";
    case 4588: return "X25519MLKEM768";
    default: return "group " + std::to_string(g);
  }
}

std::string NameOf(X509_NAME* n) {
  char buf[512];
  // The name is cut to fit the 512-byte buffer.
  X509_NAME_oneline(n, buf, sizeof buf);
  return buf;
}

int ConnectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // Tries each resolved address in order and stops at the first that connects. -1 means the lookup
  // failed or no address connected.
  for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  return fd;
}

}  // namespace

int TlsPing(const std::vector<std::string>& args) {
  std::string target, sni, fingerprint = "chrome", alpn, ca;
  bool sni_set = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    if (a == "--sni") {
      if (!value(sni)) return 2;
      sni_set = true;
    } else if (a == "--fingerprint") {
      if (!value(fingerprint)) return 2;
    } else if (a == "--alpn") {
      if (!value(alpn)) return 2;
    } else if (a == "--ca") {
      if (!value(ca)) return 2;
    } else if (target.empty() && a.rfind("--", 0) != 0) {
      target = a;
    } else {
      std::fprintf(stderr, "fenk tls ping: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (target.empty()) {
    std::fprintf(stderr, "usage: fenk tls ping HOST[:PORT] [--sni NAME] [--fingerprint NAME] [--alpn LIST] [--ca FILE]\n");
    return 2;
  }
  std::string host = target, port = "443";
  // A bracketed host takes a port after "]:". Unbracketed text splits only when it holds exactly
  // one colon, so "::1" stays the host with port 443, while "host:8443" splits.
  if (target[0] == '[') {
    size_t close_bracket = target.find(']');
    if (close_bracket == std::string::npos) return 2;
    host = target.substr(1, close_bracket - 1);
    if (close_bracket + 1 < target.size() && target[close_bracket + 1] == ':') port = target.substr(close_bracket + 2);
  } else if (size_t colon = target.rfind(':'); colon != std::string::npos && target.find(':') == colon) {
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
  }
  for (char& c : fingerprint) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto profile = tls::LookupFingerprint(fingerprint);
  if (!profile) {
    std::fprintf(stderr, "fenk tls ping: %s\n", profile.error().Message().c_str());
    return 2;
  }
  tls::VerifySettings v;
  if (!ca.empty()) {
    std::ifstream f(ca);
    std::stringstream s;
    s << f.rdbuf();
    auto pool = tls::TrustPool::FromPem({s.str()});
    if (!pool) {
      std::fprintf(stderr, "fenk tls ping: %s: %s\n", ca.c_str(), pool.error().Message().c_str());
      return 2;
    }
    v.pool = *pool;
  }
  // Without --sni, both SNI and the certificate check use the host text from the target.
  v.server_name = sni_set ? sni : host;

  tls::ClientOptions o;
  o.server_name = v.server_name;
  // A successful lookup can still yield a null profile, which selects the standard profile.
  o.profile = *profile ? *profile : &tls::StandardProfile();
  if (!alpn.empty()) {
    std::vector<std::string> list;
    std::stringstream s(alpn);
    // "h2,,http/1.1" yields two entries because empty items are dropped.
    for (std::string item; std::getline(s, item, ',');)
      if (!item.empty()) list.push_back(item);
    o.alpn = list;
  }
  Error verify_error;
  o.verify = [&](tls::HandshakeState& st) {
    verify_error = tls::VerifyServer(st.peer_certificates, v, &st.verified_name);
    return Status{};  // reported below, after what the server sent is printed
  };

  int fd = ConnectTo(host, port);
  if (fd < 0) {
    std::fprintf(stderr, "fenk tls ping: cannot connect to %s port %s\n", host.c_str(), port.c_str());
    return 1;
  }
  asio::io_context io;
  auto sock = std::make_shared<common::net::SocketConn>(io.get_executor(), fd, false);
  // Bounds the whole handshake to 15 seconds from here.
  sock->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  auto conn = tls::Conn::Client(sock, o);
  auto done = asio::co_spawn(io, conn->Handshake(), asio::use_future);
  // run returns once the handshake coroutine ends and no work is left, so get() below does not
  // wait.
  io.run();
  Status err = done.get();
  // JA4 comes from the ClientHello actually sent and prints even when the handshake failed.
  if (auto ja4 = tls::Ja4(conn->ClientHello().raw)) std::printf("JA4 (sent):     %s\n", ja4->c_str());
  if (err) {
    std::printf("handshake:      FAILED: %s\n", err.String().c_str());
    (void)conn->Close();
    return 1;
  }
  const auto& st = conn->state();
  const tls::CipherSuite* suite = tls::FindTls13Suite(st.cipher_suite);
  // The TLS 1.3 table is searched first, then the TLS 1.2 one.
  if (const auto* s12 = tls::FindTls12Suite(st.cipher_suite); !suite && s12) suite = &s12->suite;
  // 0x0303 is the TLS 1.2 wire version; any other value prints as 1.3.
  std::printf("version:        TLS 1.%d\n", st.version == 0x0303 ? 2 : 3);
  std::printf("cipher suite:   %s\n", suite ? std::string(suite->name).c_str() : "?");
  std::printf("group:          %s%s\n", GroupName(st.group).c_str(), st.hello_retry ? " (after HelloRetryRequest)" : "");
  std::printf("ALPN:           %s\n", st.alpn.empty() ? "(none)" : st.alpn.c_str());
  if (st.cert_compression)
    std::printf("certificate:    compressed with %s\n", st.cert_compression == 1 ? "zlib" : st.cert_compression == 2 ? "brotli" : "zstd");
  const auto& leaf = st.peer_certificates.front();
  const unsigned char* p = leaf.data();
  if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(leaf.size()))) {
    std::printf("leaf subject:   %s\n", NameOf(X509_get_subject_name(x)).c_str());
    std::printf("leaf issuer:    %s\n", NameOf(X509_get_issuer_name(x)).c_str());
    X509_free(x);
  }
  // The SHA-256 of the DER leaf prints as lowercase hex whether or not d2i_X509 parsed it.
  auto d = common::crypto::HashOf(common::crypto::HashKind::Sha256, leaf);
  std::printf("leaf sha256:    ");
  for (size_t i = 0; i < d.size; ++i) std::printf("%02x", d.bytes[i]);
  std::printf("\n");
  // A failed certificate check exits 1, but only after everything above has been printed.
  if (verify_error) {
    std::printf("chain verified: no, against %s: %s\n", v.server_name.c_str(), verify_error.Message().c_str());
    (void)conn->Close();
    return 1;
  }
  std::printf("chain verified: yes, against %s\n", st.verified_name.c_str());
  (void)conn->Close();
  return 0;
}

}  // namespace vexlo::cmd::fenk
