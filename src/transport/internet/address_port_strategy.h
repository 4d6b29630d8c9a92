#pragma once
// Rewriting a domain destination's address and/or port from the domain's DNS SRV or TXT
// records, asked of the operating system's resolver (the "addressPortStrategy" socket option).
#include <optional>

#include <asio/awaitable.hpp>

#include "common/value_context.h"
#include "common/net/destination.h"
#include "common/result.h"
#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet {

// The rewritten destination; nothing when the strategy is None, the destination is not a
// domain, or no TXT record was usable.
//
// SRV: the domain "_service._proto.name" asks for that service and protocol under "name"
// (fewer than three labels: "invalid address format<domain>"); the first record's port
// and/or target are used. TXT: the first record of the form host:port is used.
asio::awaitable<Result<std::optional<common::net::Destination>>> ApplyAddressPortStrategy(common::ValueContext log,
                                                                                  common::net::Destination dest,
                                                                                  AddressPortStrategy strategy);

}  // namespace vexlo::transport::internet
