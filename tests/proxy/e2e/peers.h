#pragma once
// Real peers for the end-to-end tests: nginx serving a folder (plain, PROXY-protocol and
// upload locations), a test certificate for openssl s_server, and the large file.
#include <string>

#include "support/subprocess.h"

namespace vexlo::test {

struct Nginx {
  std::string dir;     // holds the configuration, logs and www/
  std::string www;     // served at /
  int port = 0;        // plain HTTP
  int pp_port = 0;     // HTTP behind the PROXY protocol: answers "addr:port" of the PROXY header
  int tls_port = 0;    // HTTPS (TLS 1.3 only) with the same folder and uploads, when asked for
  Child child;
  bool ok = false;
};

// Starts nginx with sendfile on; www/ holds index.html ("hello from nginx\n"). Locations:
// /chunked/ (same files, relayed with chunked framing), /upload/ (PUT stores the body in
// dir/uploads), /proxied on pp_port. With `cert` and `key` (PEM files) also HTTPS on tls_port.
Nginx StartNginx(const std::string& cert = "", const std::string& key = "");

// A file of 1 GiB of pseudo-random bytes, made once per test program run, and its sha256.
struct BigFile {
  std::string path;
  std::string sha256;
};
const BigFile& Big();
// Makes `www`/big.bin a link to the big file.
void LinkBig(const Nginx& n);

// A self-signed certificate and key for "test.example" in `dir` (cert.pem, key.pem).
bool MakeCert(const std::string& dir);

// openssl s_server with that certificate on a free port, answering with a status page (-www).
struct TlsServer {
  TempDir dir;
  int port = FreeTcpPort();
  Child child;
  bool ok = false;
  TlsServer();
};

// A TCP server on 127.0.0.1 that speaks first: each client gets "banner\n" at once.
struct BannerServer {
  TempDir dir;
  int port = 0;
  Child child;
  bool ok = false;
  BannerServer();
};
// Opens a SOCKS 5 CONNECT to 127.0.0.1:`target_port` through the proxy on `proxy_port`, sends
// nothing, and returns what arrives until "banner\n" (or the time-out).
std::string ReadFirstThroughSocks(int proxy_port, int target_port);

// sha256 of a file as hex.
std::string Sha256File(const std::string& path);

}  // namespace vexlo::test
