/*
 * Runs the real fenk binary for one test. The constructor turns an EngineDoc into a JSON document,
 * writes it into the object's temporary folder, starts `fenk run -c` on it and waits up to 60
 * seconds for the listeners. The destructor sends signal 15. The log accessors read back the files
 * the engine and the child write into the same folder.
 */
#include "fenk_engine.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "support/paths.h"

namespace vexlo::test {

namespace {

// True while someone holds UDP port `port` on 127.0.0.1.
bool UdpPortTaken(int port) {
  // Binding a new socket to the address fails while another socket holds it, so a failed bind is
  // read as "taken"; the probe socket is closed either way.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return taken;
}

}  // namespace

FenkEngine::FenkEngine(const EngineDoc& doc) : port_(FreeTcpPort()) {
  // The object is left open so the auth fields can be appended before the closing brace.
  std::string settings = R"({"udp": true)";
  // Either flag turns on password auth; a custom accounts list is inserted as given, otherwise the
  // single alice:s3cret account is used.
  if (doc.password || !doc.accounts.empty())
    settings += R"(, "auth": "password", "accounts": )" +
                (doc.accounts.empty() ? std::string(R"([{"user": "alice", "pass": "s3cret"}])") : doc.accounts);
  settings += "}";
  // The same sniffing block is appended to both inbounds.
  std::string sniffing = doc.sniffing ? R"(, "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": true})"
                                      : "";
  std::string second;
  // Without a second inbound, port2_ stays 0, which the readiness check below treats as nothing to
  // wait for.
  if (doc.second_inbound) {
    port2_ = FreeTcpPort();
    second = R"(, {"tag": "socks2", "listen": "127.0.0.1", "port": )" + std::to_string(port2_) +
             R"(, "protocol": "socks", "settings": {"udp": false})" + sniffing + "}";
  }
  std::string text = R"({"log": {"loglevel": ")" + doc.loglevel + R"(", "error": ")" + dir_ / "error.log" +
                     R"(", "access": ")" + dir_ / "access.log" + R"("},
  "inbounds": [{"tag": "socks", "listen": "127.0.0.1", "port": )" +
                     std::to_string(port_) + R"(, "protocol": "socks", "settings": )" + settings + sniffing + "}" +
                     second + R"(],
  "outbounds": [)" + doc.outbound + "]" + (doc.routing.empty() ? "" : R"(, "routing": )" + doc.routing) + "}";
  WriteFile(dir_ / "config.json", text);
  child_ = Child({::vexlo::test::BuildDir() + "/fenk", "run", "-c", dir_ / "config.json"}, doc.env, dir_ / "out.log");
  // Ready means the first port accepts TCP and has its UDP side bound, and the second port, if
  // any, accepts. The wait also ends early if the child exits, and ok_ is true only if the child
  // is still running after it.
  ok_ = WaitUntil([&] { return !child_.running() || (TcpPortOpen("127.0.0.1", port_) && UdpPortTaken(port_) &&
                                                      (!port2_ || TcpPortOpen("127.0.0.1", port2_))); },
                   std::chrono::seconds(60)) &&
        child_.running();
}

// 15 is the same SIGTERM the header's stop() sends.
FenkEngine::~FenkEngine() { child_.stop(15); }

std::string FenkEngine::AccessLog() const { return ReadFile(dir_ / "access.log"); }

std::string FenkEngine::log() const {
  return ReadFile(dir_ / "out.log") + ReadFile(dir_ / "error.log") + ReadFile(dir_ / "access.log");
}

}  // namespace vexlo::test
