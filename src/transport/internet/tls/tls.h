#pragma once
// The TLS security layer of the transports: from the settings record, the client options of
// one dial (names, trust, pins, profile, ALPN, key log), and the handshake over a connection.
#include <memory>

#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/tls/config.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/verify.h"

namespace vexlo::transport::internet::tls {

// The options of one dial to `dest` under `config`. With "disableSystemRoot" the configured
// certificates are the only anchors: when they cannot be used the build fails (the system's
// roots are never used instead). A key log that cannot be opened is logged and left out.
Result<ClientOptions> BuildClientOptions(const Config& config, const common::net::Destination& dest, const Clock& clock = {});

// A group name of "curvePreferences" (any case) to its id; 0 when unknown.
uint16_t ParseCurveName(std::string_view name);

// Enters the settings record and the security layer.
Status Register();

}  // namespace vexlo::transport::internet::tls
