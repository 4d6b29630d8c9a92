#pragma once
// The spider: after a handshake with the real site, the client keeps the TLS connection and
// browses that site over HTTP/2 as a browser would, learning paths from the pages it gets.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "transport/internet/reality/config.h"
#include "transport/internet/tls/conn.h"

namespace vexlo::transport::internet::reality {

// Bounds on what a foreign site can make us hold.
inline constexpr size_t kMaxSpiderBody = 1 << 20;      // bytes of one page that are read
inline constexpr size_t kMaxPathsPerName = 256;        // learned paths per server name
inline constexpr size_t kMaxSpiderNames = 256;         // server names with a path set

// The first request, then the configured crawlers; ends when their requests are done or
// the connection ends. `local` is the local address text for the diagnostic lines.
asio::awaitable<void> RunSpider(std::shared_ptr<tls::Conn> conn, std::shared_ptr<const Config> config, std::string server_name,
                                std::string local);

// The captures of href="([/h].*?)" in `body`, in order.
std::vector<std::string_view> FindLinks(std::string_view body);

// The paths known for `server_name` (a copy).
std::vector<std::string> KnownPaths(std::string_view server_name);

}  // namespace vexlo::transport::internet::reality
