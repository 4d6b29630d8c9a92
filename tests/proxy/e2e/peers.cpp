#include "peers.h"

#include <unistd.h>

#include <mutex>

#include "raw_client.h"

namespace vexlo::test {

Nginx StartNginx(const std::string& cert, const std::string& key) {
  Nginx n;
  n.dir = MakeTempDir();
  n.www = n.dir + "/www";
  run({"mkdir", "-p", n.www + "/chunked", n.dir + "/uploads/upload", n.dir + "/tmp"});
  WriteFile(n.www + "/index.html", "hello from nginx\n");
  WriteFile(n.www + "/chunked/index.html", "hello from nginx\n");
  n.port = FreeTcpPort();
  n.pp_port = FreeTcpPort();
  if (!cert.empty()) n.tls_port = FreeTcpPort();
  const std::string upload = "    location /upload/ { root " + n.dir + "/uploads; dav_methods PUT; client_max_body_size 0; }\n";
  std::string tls;
  if (n.tls_port)
    tls = "  server {\n    listen 127.0.0.1:" + std::to_string(n.tls_port) + " ssl;\n    ssl_certificate " + cert +
          ";\n    ssl_certificate_key " + key + ";\n    ssl_protocols TLSv1.3;\n    root " + n.www + ";\n" + upload +
          "  }\n";
  std::string conf = "user root;\nworker_processes 1;\npid " + n.dir + "/nginx.pid;\nerror_log " + n.dir +
                     "/error.log;\ndaemon off;\nevents { worker_connections 4096; }\nhttp {\n"
                     "  access_log " + n.dir + "/access.log;\n  sendfile on;\n  keepalive_requests 1000;\n"
                     "  client_body_temp_path " + n.dir + "/tmp;\n"
                     "  server {\n    listen 127.0.0.1:" + std::to_string(n.port) + ";\n"
                     "    root " + n.www + ";\n"
                     "    location /chunked/ { sub_filter 'zz-never-zz' 'x'; sub_filter_types *; sub_filter_once off; }\n" +
                     upload + "  }\n" + tls +
                     "  server {\n    listen 127.0.0.1:" + std::to_string(n.pp_port) + " proxy_protocol;\n"
                     "    location / { default_type text/plain; return 200 \"$proxy_protocol_addr:$proxy_protocol_port\"; }\n"
                     "  }\n}\n";
  WriteFile(n.dir + "/nginx.conf", conf);
  n.child = Child({"nginx", "-c", n.dir + "/nginx.conf"}, {}, n.dir + "/stdout.log");
  n.ok = WaitUntil([&] {
    return TcpPortOpen("127.0.0.1", n.port) && TcpPortOpen("127.0.0.1", n.pp_port) &&
           (!n.tls_port || TcpPortOpen("127.0.0.1", n.tls_port));
  });
  return n;
}

BannerServer::BannerServer() {
  child = Child({"python3", "-c",
                 "import socket,sys,threading\n"
                 "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(64)\n"
                 "open(sys.argv[1]+'.tmp','w').write(str(s.getsockname()[1]))\n"
                 "import os; os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n"
                 "while True:\n"
                 "  c,_=s.accept(); c.sendall(b'banner\\n')\n"
                 "  threading.Thread(target=lambda c=c: (c.recv(1), c.close()), daemon=True).start()\n",
                 dir / "port"});
  ok = WaitUntil([&] { return !ReadFile(dir / "port").empty(); });
  if (ok) port = std::stoi(ReadFile(dir / "port"));
}

std::string ReadFirstThroughSocks(int proxy_port, int target_port) {
  RawClient c(proxy_port, 30);
  if (!c.ok()) return "no connection";
  c.Send(std::vector<uint8_t>{5, 1, 0});
  if (c.Recv(2) != std::vector<uint8_t>{5, 0}) return "no SOCKS greeting";
  c.Send(std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target_port >> 8),
                              static_cast<uint8_t>(target_port)});
  auto reply = c.Recv(10);
  if (reply.size() != 10 || reply[1] != 0) return "SOCKS CONNECT refused";
  return c.RecvUntil("banner\n");
}

std::string Sha256File(const std::string& path) {
  auto r = run({"sha256sum", path}, {}, std::chrono::seconds(600));
  return r.out.substr(0, 64);
}

const BigFile& Big() {
  static BigFile big;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string dir = MakeTempDir();
    big.path = dir + "/big.bin";
    // AES-CTR over zeros: 1 GiB of incompressible bytes at disk speed.
    run({"sh", "-c",
         "openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 "
         "-in /dev/zero 2>/dev/null | head -c 1073741824 > " + big.path},
        {}, std::chrono::seconds(600));
    big.sha256 = Sha256File(big.path);
  });
  return big;
}

void LinkBig(const Nginx& n) { (void)::symlink(Big().path.c_str(), (n.www + "/big.bin").c_str()); }

bool MakeCert(const std::string& dir) {
  auto r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-subj", "/CN=test.example", "-addext", "subjectAltName=DNS:test.example", "-days", "2", "-keyout",
                dir + "/key.pem", "-out", dir + "/cert.pem"});
  return r.exit_code == 0;
}

TlsServer::TlsServer() {
  if (!MakeCert(dir.path())) return;
  child = Child({"openssl", "s_server", "-accept", std::to_string(port), "-cert", dir / "cert.pem", "-key",
                 dir / "key.pem", "-www"},
                {}, dir / "s_server.log");
  ok = WaitUntil([&] { return TcpPortOpen("127.0.0.1", port); });
}

}  // namespace vexlo::test
