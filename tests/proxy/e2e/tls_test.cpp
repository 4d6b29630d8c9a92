// The engine's own TLS client on the wire: curl -> SOCKS inbound of the real fenk -> direct
// outbound with "security": "tls" -> openssl s_server or nginx over TLS.
#include <gtest/gtest.h>

#include "fenk_engine.h"
#include "peers.h"
#include "support/harness.h"
#include "support/test_pki.h"

namespace vexlo::test {
namespace {

// Test PKI in a temporary directory. The tests read ca.pem and otherca.pem from it, plus leaves
// named ec, rsa, ed25519 and expired. EXPECT is used because a constructor cannot return from the
// test, so a failure is recorded and setup carries on.
struct Pki {
  TempDir dir;
  Pki() {
    EXPECT_TRUE(MakeCa(dir.path()));
    EXPECT_TRUE(MakeCa(dir.path(), "otherca"));
    for (const char* k : {"ec", "rsa", "ed25519"}) EXPECT_TRUE(MakeLeaf(dir.path(), {.name = k, .key = k}));
    // days = -1 makes a leaf whose validity has already ended, which gives the "has expired" case.
    EXPECT_TRUE(MakeLeaf(dir.path(), {.name = "expired", .days = -1}));
  }
};

// Wraps a complete tlsSettings JSON object in a direct ("freedom") outbound that uses raw TCP with
// TLS.
std::string Outbound(const std::string& tls_settings) {
  return R"({"protocol": "freedom", "streamSettings": {"network": "raw", "security": "tls", "tlsSettings": )" + tls_settings + "}}";
}

// tlsSettings that trust only the given CA file, with system roots turned off and the SNI
// test.example. extra is spliced in after the certificates array, so it must begin with a comma:
// for example, ", \"fingerprint\": \"chrome\"" becomes a member of the same object.
std::string Anchored(const Pki& pki, const std::string& ca, const std::string& extra) {
  return R"({"serverName": "test.example", "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": ")" +
         pki.dir / (ca + ".pem") + R"("}])" + extra + "}";
}

// Runs openssl s_server limited to one TLS version. With -www it answers with a status page that
// names the protocol and the cipher. It logs to a file per port, and the child is returned even if
// the port never opened; that case is only recorded by EXPECT.
Child SServer(const Pki& pki, int port, const std::string& leaf, const std::vector<std::string>& extra,
              const std::string& version = "-tls1_3") {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port), version, "-www",
                                   "-cert", pki.dir / (leaf + ".pem"), "-key", pki.dir / (leaf + ".key")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  Child c(argv, {}, pki.dir / ("s_server_" + std::to_string(port) + ".log"));
  EXPECT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); }));
  return c;
}

RunResult CurlThrough(const FenkEngine& e, int port, const std::string& path = "/") {
  return run({"curl", "-sS", "--max-time", "60", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
              "http://127.0.0.1:" + std::to_string(port) + path});
}

TEST(TlsOutbound, ReachesOpensslServer) {
  ASSERT_TRUE(HaveProgram("openssl") && HaveProgram("curl"));
  Pki pki;
  // version defaults to TLSv1.3; the TLS 1.2 cases set it, and it also picks the server's version
  // flag.
  struct Case {
    std::string leaf;
    std::vector<std::string> server_args;
    std::string extra;  // more tlsSettings members
    std::string want;   // in s_server's status page
    std::string version = "TLSv1.3";
  } cases[] = {
      {"ec", {}, "", "TLS_AES_128_GCM_SHA256"},
      {"rsa", {"-groups", "P-256"}, R"(, "fingerprint": "chrome")", "TLS_AES_128_GCM_SHA256"},  // HelloRetryRequest
      {"ed25519", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, R"(, "fingerprint": "hellozorvik")", "TLS_CHACHA20_POLY1305_SHA256"},
      {"ec", {"-groups", "P-384"}, R"(, "fingerprint": "firefox")", "TLS_AES_128_GCM_SHA256"},  // HelloRetryRequest
      {"ec", {"-alpn", "http/1.1"}, R"(, "alpn": ["http/1.1"])", "TLS_AES_128_GCM_SHA256"},
      {"rsa", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, R"(, "fingerprint": "unsafe", "cipherSuites": "TLS_AES_256_GCM_SHA384")",
       "TLS_AES_256_GCM_SHA384"},
      // A server that speaks only TLS 1.2.
      {"ec", {}, R"(, "fingerprint": "chrome")", "ECDHE-ECDSA-AES128-GCM-SHA256", "TLSv1.2"},
      {"rsa", {"-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, R"(, "fingerprint": "firefox")", "ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2"},
  };
  // Each case gets its own port, server and engine, so no state from a handshake carries over to
  // the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf + c.extra);
    int port = FreeTcpPort();
    Child server = SServer(pki, port, c.leaf, c.server_args, c.version == "TLSv1.2" ? "-tls1_2" : "-tls1_3");
    FenkEngine e(EngineDoc().WithOutbound(Outbound(Anchored(pki, "ca", c.extra))));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = CurlThrough(e, port);
    // ASSERT ends the loop on the first failure, so the later cases do not run against a broken
    // setup.
    ASSERT_EQ(r.exit_code, 0) << r.out << e.log();
    // The status page must show both the agreed version and the expected cipher.
    EXPECT_NE(r.out.find(c.version), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
}

TEST(TlsOutbound, RefusesBadCertificatesWithClearErrors) {
  Pki pki;
  // ec_pin is the real digest of the ec leaf, used in the accepted case at the end. wrong_pin has
  // the 64 hex characters of a SHA-256 digest but matches no certificate.
  std::string ec_pin = CertSha256(pki.dir / "ec.pem");
  std::string wrong_pin = std::string(64, 'a');
  struct Case {
    std::string leaf;
    std::string settings;
    std::string error;  // in the engine's log
  } cases[] = {
      {"ec", R"({"serverName": "other.example", "disableSystemRoot": true, "certificates": [{"usage": "verify", "certificateFile": ")" +
                 pki.dir / "ca.pem" + R"("}]})",
       "x509: certificate is not valid for other.example"},
      {"expired", Anchored(pki, "ca", ""), "x509: certificate has expired"},
      {"ec", Anchored(pki, "otherca", ""), "x509: unable to get local issuer certificate"},
      {"ec", R"({"serverName": "test.example", "pinnedPeerCertSha256": ")" + wrong_pin + R"("})",
       "peer cert is unrecognized (against pinnedPeerCertSha256)"},
      // The system roots do not know the test CA: without anchors the chain fails.
      {"ec", R"({"serverName": "test.example"})", "x509: unable to get local issuer certificate"},
  };
  // Each refused case must make curl fail and must leave its specific error in the engine's debug
  // log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    int port = FreeTcpPort();
    Child server = SServer(pki, port, c.leaf, {});
    FenkEngine e(EngineDoc().WithOutbound(Outbound(c.settings)).WithLoglevel("debug"));
    ASSERT_TRUE(e.ok()) << e.log();
    auto r = CurlThrough(e, port);
    EXPECT_NE(r.exit_code, 0) << r.out;
    // The log is polled because the engine may write the error after curl has already exited.
    EXPECT_TRUE(WaitUntil([&] { return e.log().find(c.error) != std::string::npos; })) << e.log();
  }
  // The leaf's own digest is accepted although no anchor knows it.
  int port = FreeTcpPort();
  Child server = SServer(pki, port, "ec", {});
  // A pin alone, with system roots still on: the ec leaf's chain would fail, so success here shows
  // that the pin takes the place of chain verification.
  FenkEngine e(EngineDoc().WithOutbound(Outbound(R"({"serverName": "test.example", "pinnedPeerCertSha256": ")" + ec_pin + R"("})")));
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = CurlThrough(e, port);
  EXPECT_EQ(r.exit_code, 0) << r.out << e.log();
  EXPECT_NE(r.out.find("TLSv1.3"), std::string::npos);
}

// A large body through nginx over TLS arrives unchanged.
TEST(TlsOutbound, LargeBodyFromNginxUnchanged) {
  ASSERT_TRUE(HaveProgram("nginx"));
  Pki pki;
  TempDir n;
  int port = FreeTcpPort();
  run({"mkdir", "-p", n / "www"});
  // 67108864 bytes = 64 MiB of random data, so any corrupted or lost byte changes the digest.
  auto made = run({"sh", "-c", "head -c 67108864 /dev/urandom > '" + n / "www/big.bin" + "'"});
  ASSERT_EQ(made.exit_code, 0);
  // nginx serves only TLS 1.3 with the ec leaf from the www directory. sendfile is on, and the pid
  // and logs stay in the temporary directory.
  WriteFile(n / "nginx.conf", "user root; worker_processes 1; pid " + n / "nginx.pid" + "; error_log " + n / "error.log" +
                                   "; events {} http { access_log off; sendfile on; server { listen 127.0.0.1:" +
                                   std::to_string(port) + " ssl; ssl_protocols TLSv1.3; ssl_certificate " + pki.dir / "ec.pem" +
                                   "; ssl_certificate_key " + pki.dir / "ec.key" + "; root " + n / "www" + "; } }");
  Child nginx({"nginx", "-c", n / "nginx.conf", "-g", "daemon off;"}, {}, n / "nginx.out");
  ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); }));
  FenkEngine e(EngineDoc().WithOutbound(Outbound(Anchored(pki, "ca", R"(, "fingerprint": "chrome")"))));
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = run({"curl", "-sS", "--max-time", "120", "-o", n / "got.bin", "-x", "socks5h://127.0.0.1:" + std::to_string(e.port()),
                "http://127.0.0.1:" + std::to_string(port) + "/big.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // On a mismatch, cmp's output shows the first differing byte.
  EXPECT_EQ(Sha256File(n / "got.bin"), Sha256File(n / "www/big.bin")) << e.log() << run({"cmp", n / "got.bin", n / "www/big.bin"}).out;
}

// The key log ("masterKeyLog") lets tshark decrypt a capture of the engine's TLS traffic: the
// request inside is read back as HTTP.
TEST(TlsOutbound, KeyLogDecryptsCaptureInTshark) {
  ASSERT_TRUE(HaveProgram("tshark"));
  Pki pki;
  int port = FreeTcpPort();
  Child server = SServer(pki, port, "ec", {});
  std::string pcap = pki.dir / "capture.pcap", keys = pki.dir / "keys.log";
  Child tshark({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-w", pcap}, {}, pki.dir / "tshark.log");
  // Traffic starts only after tshark reports "Capturing on", so the handshake is not missed.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(pki.dir / "tshark.log").find("Capturing on") != std::string::npos; }));
  FenkEngine e(EngineDoc().WithOutbound(Outbound(Anchored(pki, "ca", R"(, "masterKeyLog": ")" + keys + "\""))));
  ASSERT_TRUE(e.ok()) << e.log();
  auto r = CurlThrough(e, port, "/secret-path-in-tls");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The condition is never true, so this waits the full 700 ms.
  WaitUntil([] { return false; }, std::chrono::milliseconds(700));  // the last packets reach the file
  tshark.stop(2);
  // Without the key log the request URI must not be visible, which shows the capture really holds
  // encrypted traffic.
  auto without = run({"tshark", "-r", pcap, "-Y", "http.request", "-T", "fields", "-e", "http.request.uri"});
  EXPECT_EQ(without.out.find("/secret-path-in-tls"), std::string::npos) << without.out;
  // With the engine's key log given to tshark, the same capture decodes to the HTTP request.
  auto with = run({"tshark", "-r", pcap, "-o", "tls.keylog_file:" + keys, "-Y", "http.request", "-T", "fields", "-e",
                   "http.request.uri"});
  EXPECT_NE(with.out.find("/secret-path-in-tls"), std::string::npos) << with.out << ReadFile(keys);
}

// `fenk tls ping` against openssl s_server: what it prints, and its exit status.
TEST(TlsPing, PrintsWhatWasSettled) {
  Pki pki;
  int port = FreeTcpPort();
  // The server allows only the P-256 group and offers ALPN h2. The first case expects a
  // HelloRetryRequest for P-256, and an --alpn http/1.1 request fails with "no application
  // protocol".
  Child server = SServer(pki, port, "ec", {"-groups", "P-256", "-alpn", "h2"});
  std::string hostport = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Substrings that must appear in the output. A trailing "\n" pins the line end; for example,
    // "P-256\n" rules out the "(after HelloRetryRequest)" suffix for the Firefox fingerprint.
    std::vector<std::string> lines;
  } cases[] = {
      {{hostport, "--sni", "test.example", "--ca", pki.dir / "ca.pem"},
       0,
       {"version:        TLS 1.3", "cipher suite:   TLS_AES_128_GCM_SHA256", "group:          P-256 (after HelloRetryRequest)",
        "ALPN:           h2", "leaf subject:   /CN=ec", "leaf issuer:    /CN=ca",
        "leaf sha256:    " + CertSha256(pki.dir / "ec.pem"), "chain verified: yes, against test.example", "JA4 (sent):     t13d"}},
      {{hostport, "--ca", pki.dir / "ca.pem", "--fingerprint", "Firefox"},
       0,
       {"group:          P-256\n", "ALPN:           h2", "chain verified: yes, against 127.0.0.1", "JA4 (sent):     t13i"}},
      {{hostport, "--alpn", "http/1.1"}, 1, {"handshake:      FAILED: transport/internet/tls: remote error: tls: no application protocol"}},
      {{hostport, "--sni", "other.example", "--ca", pki.dir / "ca.pem"},
       1,
       {"chain verified: no, against other.example: x509: certificate is not valid for other.example"}},
      {{hostport, "--fingerprint", "netscape"}, 2, {}},
  };
  // Exit codes: 0 when the handshake and the chain check pass, 1 when either fails, 2 for an
  // unknown fingerprint name, which prints nothing checked. Without --sni the chain is checked
  // against 127.0.0.1.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {built("fenk"), "tls", "ping"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// `fenk tls ping` against servers that speak only TLS 1.2 (openssl s_server and gnutls-serv),
// and against gnutls-serv with TLS 1.3.
TEST(TlsPing, Tls12ServersAndGnutls) {
  ASSERT_TRUE(HaveProgram("gnutls-serv"));
  Pki pki;
  int port = FreeTcpPort();
  // An RSA leaf that only speaks TLS 1.2 with ALPN h2; this gives the ECDHE_RSA suite and the
  // X25519 group.
  Child server = SServer(pki, port, "rsa", {"-alpn", "h2"}, "-tls1_2");
  // The children stay in a vector so that both gnutls servers live until the test ends.
  std::vector<Child> gnutls;
  std::vector<int> gports;
  // gports[0] uses the NORMAL priority and may settle on TLS 1.3; gports[1] has TLS 1.3 removed,
  // so it speaks 1.2 with the ec leaf's ECDSA suite.
  for (std::string priority : {"NORMAL", "NORMAL:-VERS-TLS1.3"}) {
    int gport = FreeTcpPort();
    gnutls.emplace_back(std::vector<std::string>{"gnutls-serv", "--echo", "--port", std::to_string(gport), "--priority", priority,
                                                 "--x509certfile", pki.dir / "ec.pem", "--x509keyfile", pki.dir / "ec.key"},
                        std::vector<std::string>{}, pki.dir / ("gnutls_" + std::to_string(gport) + ".log"));
    ASSERT_TRUE(WaitUntil([&] { return TcpPortOpen("127.0.0.1", gport); }));
    gports.push_back(gport);
  }
  auto at = [&](int p) { return "127.0.0.1:" + std::to_string(p); };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{at(port), "--sni", "test.example", "--ca", pki.dir / "ca.pem"},
       {"version:        TLS 1.2", "cipher suite:   TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "group:          X25519\n",
        "ALPN:           h2", "chain verified: yes, against test.example"}},
      {{at(port), "--sni", "test.example", "--ca", pki.dir / "ca.pem", "--fingerprint", "firefox"},
       {"version:        TLS 1.2", "chain verified: yes, against test.example"}},
      {{at(gports[0]), "--sni", "test.example", "--ca", pki.dir / "ca.pem", "--fingerprint", "firefox"},
       {"version:        TLS 1.3", "chain verified: yes, against test.example", "leaf subject:   /CN=ec"}},
      {{at(gports[1]), "--sni", "test.example", "--ca", pki.dir / "ca.pem"},
       {"version:        TLS 1.2", "cipher suite:   TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "chain verified: yes, against test.example"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {built("fenk"), "tls", "ping"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run(argv);
    // Every case here must succeed; only the printed lines tell the cases apart.
    EXPECT_EQ(r.exit_code, 0) << r.out;
    for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

}  // namespace
}  // namespace vexlo::test
