#pragma once
// Rule webhooks: on a match, an HTTP POST of a JSON event to a local listener. Targets are
// limited to loopback addresses ("http://127.0.0.1:PORT/path", "http://[::1]:PORT/path",
// "http://localhost:PORT/path") and UNIX sockets ("/path/to.sock:/http-path" or
// "@abstract:/path"); the post is made directly by this process, never through the engine.
// At most kMaxInFlight posts run at once; more are dropped and logged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/router/config.h"
#include "common/result.h"
#include "features/routing/context.h"

namespace vexlo::app::router {

class WebhookNotifier : public std::enable_shared_from_this<WebhookNotifier> {
 public:
  static constexpr int kMaxInFlight = 4;
  static constexpr std::chrono::seconds kTimeout{5};

  // Refuses targets that are not local: "webhook target must be a loopback address or a
  // UNIX socket: " + url.
  static Result<std::shared_ptr<WebhookNotifier>> New(const WebhookConfig& config);
  ~WebhookNotifier();

  // Builds the event and posts it in its own task (unless deduplicated or over the bound).
  void Fire(const features::routing::Context& ctx, const std::string& outbound_tag);
  // Stops accepting events and waits (up to the time-out) for the posts under way.
  void Close();

  // The JSON body of the event for a routing view.
  static std::string Event(const features::routing::Context& ctx, const std::string& outbound_tag, int64_t now);

  // A post has ended (its task's last step).
  void DoneOne();

  struct Target {
    bool unix_socket = false;
    std::string socket_path;  // UNIX socket ("@name": abstract)
    std::string host;         // IP text for TCP
    uint16_t port = 80;
    std::string path = "/";
  };
  static Result<Target> ParseTarget(const std::string& url);

 private:
  WebhookNotifier() = default;
  void post(std::string body);

  Target target_;
  std::string url_;
  uint32_t deduplication_ = 0;
  std::map<std::string, std::string> headers_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
  int in_flight_ = 0;
  bool closed_ = false;
};

}  // namespace vexlo::app::router
