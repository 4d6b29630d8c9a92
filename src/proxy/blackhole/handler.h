#pragma once
// The block outbound ("blackhole"): refuses the connection, optionally after a canned HTTP
// 403 response; the client's data are never read.
#include <chrono>
#include <memory>

#include "common/value_context.h"
#include "proxy/blackhole/config.h"
#include "proxy/proxy.h"

namespace vexlo::proxy::blackhole {

// Every line ends with a single line feed; the text ends with three.
inline constexpr std::string_view kHTTPResponse =
    "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n";

class Handler final : public Outbound {
 public:
  explicit Handler(bool http_response, std::chrono::milliseconds linger = std::chrono::seconds(1))
      : http_(http_response), linger_(linger) {}
  static Result<std::shared_ptr<Handler>> New(const common::ValueContext& ctx, const Config& config);

  asio::awaitable<Status> Process(SessionContext ctx, common::buf::Link link, std::shared_ptr<Dialer> dialer) override;

 private:
  bool http_;
  std::chrono::milliseconds linger_;
};

}  // namespace vexlo::proxy::blackhole
