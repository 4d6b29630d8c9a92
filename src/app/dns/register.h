#pragma once
#include <memory>

#include "app/dns/config.h"
#include "common/result.h"

namespace vexlo::app::dns {

class DNS;
class NameServer;
// The feature for a configuration; `fake_dns` is the "fakedns" server, for documents that use one.
Result<std::shared_ptr<DNS>> New(const Config& config, std::shared_ptr<NameServer> fake_dns = nullptr);

// Enters the DNS feature's records and its creator.
Status Register();

}  // namespace vexlo::app::dns
