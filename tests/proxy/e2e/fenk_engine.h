#pragma once
// The real engine for the end-to-end tests: `fenk run -c DOC` with a document made here, in
// its own temporary folder, stopped and removed when the object goes away.
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace vexlo::test {

struct EngineDoc {
  bool password = false;           // SOCKS and HTTP clients must log in as alice:s3cret
  std::string accounts;            // JSON list of {"user", "pass"}, replaces alice's when set
  bool sniffing = false;           // http, tls and quic, for routing only
  std::string outbound = R"({"protocol": "freedom"})";  // the one outbound record
  std::string loglevel = "warning";
  std::string routing;             // the "routing" section, when set
  bool second_inbound = false;     // a second SOCKS inbound tagged "socks2" (see port2())
  std::vector<std::string> env;    // extra environment of the engine ("K=V")

  static EngineDoc Password() { return EngineDoc().WithPassword(); }
  EngineDoc& WithPassword(bool on = true) { password = on; return *this; }
  EngineDoc& WithAccounts(std::string a) { accounts = std::move(a); return *this; }
  EngineDoc& WithSniffing() { sniffing = true; return *this; }
  EngineDoc& WithOutbound(std::string o) { outbound = std::move(o); return *this; }
  EngineDoc& WithLoglevel(std::string l) { loglevel = std::move(l); return *this; }
  EngineDoc& WithRouting(std::string r) { routing = std::move(r); return *this; }
  EngineDoc& WithSecondInbound() { second_inbound = true; return *this; }
  EngineDoc& WithEnv(std::string e) { env.push_back(std::move(e)); return *this; }
};

class FenkEngine {
 public:
  explicit FenkEngine(const EngineDoc& doc = {});
  ~FenkEngine();
  FenkEngine(const FenkEngine&) = delete;
  FenkEngine& operator=(const FenkEngine&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int port2() const { return port2_; }
  // The access log alone.
  std::string AccessLog() const;
  // The error and access logs and what the program printed.
  std::string log() const;
  bool running() { return child_.running(); }
  // Stops the engine (SIGTERM) and gives its exit status.
  int stop() { return child_.stop(15); }

 private:
  TempDir dir_;
  int port_ = 0;
  int port2_ = 0;
  Child child_;
  bool ok_ = false;
};

}  // namespace vexlo::test
