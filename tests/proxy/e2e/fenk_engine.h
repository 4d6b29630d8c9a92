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
  std::vector<std::string> env;    // extra "K=V" entries for the engine's environment

  static EngineDoc Password() { return EngineDoc().with_password(); }
  EngineDoc& with_password(bool on = true) { password = on; return *this; }
  EngineDoc& with_accounts(std::string a) { accounts = std::move(a); return *this; }
  EngineDoc& with_sniffing() { sniffing = true; return *this; }
  EngineDoc& with_outbound(std::string o) { outbound = std::move(o); return *this; }
  EngineDoc& with_loglevel(std::string l) { loglevel = std::move(l); return *this; }
  EngineDoc& with_env(std::string kv) { env.push_back(std::move(kv)); return *this; }
};

class FenkEngine {
 public:
  explicit FenkEngine(const EngineDoc& doc = {});
  ~FenkEngine();
  FenkEngine(const FenkEngine&) = delete;
  FenkEngine& operator=(const FenkEngine&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // The error and access logs and what the program printed.
  std::string log() const;
  bool running() { return child_.running(); }
  // Stops the engine (SIGTERM) and gives its exit status.
  int stop() { return child_.stop(15); }

 private:
  TempDir dir_;
  int port_ = 0;
  Child child_;
  bool ok_ = false;
};

}  // namespace vexlo::test
