#pragma once
// fenk tls ping HOST[:PORT] [--sni NAME] [--fingerprint NAME] [--alpn LIST] [--ca FILE]
#include <string>
#include <vector>

namespace vexlo::cmd::fenk {

// One handshake with the engine's TLS client; prints what was negotiated and checked.
// Returns the exit status: 0 when the handshake and the certificate check succeed, 1 when
// either fails, 2 on bad arguments.
int TlsPing(const std::vector<std::string>& args);

}  // namespace vexlo::cmd::fenk
