#pragma once
// A real unbound on loopback for the DNS tests: UDP and TCP on one port, DNS over HTTP/2 on
// another (cleartext, or TLS with the given certificate and key), local data under "test.",
// every query logged.
#include <gtest/gtest.h>

#include <string>

#include "support/subprocess.h"

namespace vexlo::app::dns {

class Unbound {
 public:
  // `extra` adds local-data lines; with `tls_pem` and `tls_key` the HTTP/2 port speaks TLS.
  explicit Unbound(const std::string& extra = "", const std::string& tls_pem = "", const std::string& tls_key = "") {
    EXPECT_TRUE(test::HaveProgram("unbound")) << "unbound is needed";
    udp_ = test::FreeUdpPort();
    h2c_ = test::FreeTcpPort();
    std::string conf = "server:\n  interface: 127.0.0.1@" + std::to_string(udp_) + "\n  interface: 127.0.0.1@" +
                       std::to_string(h2c_) + "\n  https-port: " + std::to_string(h2c_) +
                       "\n  http-endpoint: \"/dns-query\"\n" +
                       (tls_pem.empty() ? std::string("  http-notls-downstream: yes\n")
                                        : "  tls-service-pem: \"" + tls_pem + "\"\n  tls-service-key: \"" + tls_key + "\"\n") +
                       "  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n"
                       "  directory: \"" + dir_.path() + "\"\n  pidfile: \"" + dir_.path() + "/pid\"\n"
                       "  do-ip6: no\n  module-config: \"iterator\"\n  verbosity: 1\n  log-queries: yes\n"
                       "  msg-cache-size: 0\n  rrset-cache-size: 0\n"
                       "  local-zone: \"test.\" static\n"
                       "  local-data: \"test. 3600 IN SOA ns.test. root.test. 1 3600 600 86400 30\"\n"
                       "  local-data: \"a.test. 60 IN A 192.0.2.1\"\n"
                       "  local-data: \"a.test. 60 IN AAAA 2001:db8::1\"\n"
                       "  local-data: \"zero.test. 0 IN A 192.0.2.2\"\n"
                       "  local-data: \"v4only.test. 60 IN A 192.0.2.3\"\n";
    for (int i = 0; i < 40; ++i) conf += "  local-data: \"many.test. 60 IN A 10.0.0." + std::to_string(i + 1) + "\"\n";
    for (int i = 0; i < 100; ++i) conf += "  local-data: \"huge.test. 60 IN A 10.1.0." + std::to_string(i + 1) + "\"\n";
    conf += extra;
    conf += "remote-control:\n  control-enable: no\n";
    test::WriteFile(dir_ / "unbound.conf", conf);
    server_ = test::Child({"unbound", "-d", "-c", dir_ / "unbound.conf"}, {}, dir_ / "log");
    EXPECT_TRUE(test::WaitUntil([&] { return test::TcpPortOpen("127.0.0.1", h2c_); })) << server_.out();
  }
  int udp() const { return udp_; }
  int h2c() const { return h2c_; }  // the DNS over HTTP/2 port, with or without TLS
  // Queries unbound logged for `name` and type.
  int Logged(const std::string& line) const {
    std::string log = test::ReadFile(dir_ / "log");
    int n = 0;
    for (size_t p = 0; (p = log.find(line, p)) != std::string::npos; p += line.size()) ++n;
    return n;
  }
  std::string log() const { return test::ReadFile(dir_ / "log"); }
  void Stop() { server_.stop(); }

 private:
  test::TempDir dir_;
  int udp_ = 0, h2c_ = 0;
  test::Child server_;
};

// A test CA (ca.pem) and a leaf for 127.0.0.1 signed by it (leaf.pem, leaf.key) in `dir`.
inline void MakeCertificates(const test::TempDir& dir) {
  auto ok = [](const test::RunResult& r) { ASSERT_EQ(r.exit_code, 0) << r.out; };
  ok(test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-subj", "/CN=vexlo test CA", "-days", "2", "-keyout", dir / "ca.key", "-out", dir / "ca.pem"}));
  ok(test::run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                "/CN=127.0.0.1", "-keyout", dir / "leaf.key", "-out", dir / "leaf.csr"}));
  test::WriteFile(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  ok(test::run({"openssl", "x509", "-req", "-in", dir / "leaf.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", dir / "ext.cnf", "-out", dir / "leaf.pem"}));
}

}  // namespace vexlo::app::dns
