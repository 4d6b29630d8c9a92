#pragma once
#include <functional>
#include <memory>
#include <string>

#include "app/dns/config.h"
#include "app/dns/nameserver.h"
#include "common/result.h"

namespace vexlo::app::dns {

class DNS;
class NameServer;
// The dial of servers asked through the routing dispatcher, for the inbound tag their
// queries carry.
using RoutedDialFactory = std::function<DialFunc(const std::string& tag)>;

// The feature for a configuration. Without `routed`, servers that are asked through the
// routing dispatcher cannot be made.
// `fake_dns` is the "fakedns" server, for documents that use one.
Result<std::shared_ptr<DNS>> New(const Config& config, RoutedDialFactory routed = {},
                                 std::shared_ptr<NameServer> fake_dns = nullptr);

// Enters the DNS feature's records and its creator.
Status Register();

}  // namespace vexlo::app::dns
