#pragma once
// Workers of an inbound handler: one per listening endpoint. A TCP worker listens through the
// transport layer and serves each accepted connection on its own task; a UDP worker receives
// datagrams on one socket and groups them by source into connections, each served on its own
// task through a small lossy pipe; a local-socket worker listens on a UNIX socket.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "app/proxyman/config.h"
#include "app/proxyman/traffic_counters.h"
#include "common/value_context.h"
#include "common/net/address.h"
#include "common/net/conn.h"
#include "proxy/proxy.h"
#include "transport/internet/memory_stream_config.h"

namespace vexlo::features::routing {
class Dispatcher;
}
namespace vexlo::transport::internet {
class Listener;
}
namespace vexlo::transport::internet::udp {
class Hub;
struct Packet;
}

namespace vexlo::app::proxyman::inbound {

// The dispatcher of a handler, filled in once the instance has one.
class DispatcherSlot {
 public:
  void Set(std::shared_ptr<features::routing::Dispatcher> d) {
    std::lock_guard lock(mu_);
    d_ = std::move(d);
  }
  std::shared_ptr<features::routing::Dispatcher> Get() const {
    std::lock_guard lock(mu_);
    return d_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<features::routing::Dispatcher> d_;
};

// What every worker of one handler shares.
struct WorkerSettings {
  common::ValueContext ctx;  // the handler's
  common::net::Address address;
  common::net::Port port = 0;
  std::shared_ptr<proxy::Inbound> proxy;
  std::shared_ptr<const transport::internet::MemoryStreamConfig> stream;
  std::string tag;
  std::shared_ptr<DispatcherSlot> dispatcher;
  std::optional<SniffingConfig> sniffing;
  TrafficCounters counters;
};

class Worker {
 public:
  virtual ~Worker() = default;
  virtual Status Start() = 0;
  virtual Status Close() = 0;
  virtual common::net::Network Network() const = 0;
  virtual common::net::Port Port() const = 0;
};

class TcpWorker final : public Worker, public std::enable_shared_from_this<TcpWorker> {
 public:
  // With `unix_path` the worker listens on that UNIX socket instead (a local-socket worker).
  explicit TcpWorker(WorkerSettings s, std::optional<std::string> unix_path = std::nullopt)
      : s_(std::move(s)), unix_path_(std::move(unix_path)) {}
  // Fails with "failed to listen TCP on <port>" and the cause.
  Status Start() override;
  Status Close() override;
  common::net::Network Network() const override { return unix_path_ ? common::net::Network::UNIX : common::net::Network::TCP; }
  common::net::Port Port() const override { return s_.port; }
  // The listening address (the bound port when 0 was asked for).
  common::net::Destination Addr() const;

 private:
  asio::awaitable<void> serve(std::shared_ptr<common::net::Conn> conn);
  WorkerSettings s_;
  std::optional<std::string> unix_path_;
  std::mutex mu_;
  std::shared_ptr<transport::internet::Listener> listener_;
};

class UdpConn;

// Seconds since the Unix epoch; replaceable for tests.
using Clock = std::function<int64_t()>;
int64_t SystemClockSeconds();

struct UdpWorkerTiming {
  Clock now = SystemClockSeconds;
  std::chrono::nanoseconds check_interval = std::chrono::seconds(60);  // clean-up period
  int64_t idle_limit = 120;  // seconds without traffic that end a connection
  // Connections (flows) at most; a new flow beyond it ends the one idle the longest.
  size_t max_connections = 1024;
};

class UdpWorker final : public Worker, public std::enable_shared_from_this<UdpWorker> {
 public:
  static constexpr int64_t kPipeLimit = 16384;

  explicit UdpWorker(WorkerSettings s, UdpWorkerTiming timing = {}) : s_(std::move(s)), timing_(std::move(timing)) {}
  ~UdpWorker() override;
  Status Start() override;
  Status Close() override;
  common::net::Network Network() const override { return common::net::Network::UDP; }
  common::net::Port Port() const override { return s_.port; }
  common::net::Destination Addr() const;

  // One clean-up pass: connections idle beyond the limit are closed and removed. With no
  // connection at all it fails with "no more connections. stopping..." (the periodic task
  // then stops until the next new connection).
  Status Clean();
  size_t ActiveConnections();

 private:
  struct Key {
    common::net::Destination source, dest;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  friend class UdpConn;

  asio::awaitable<void> ReceiveLoop();
  asio::awaitable<void> handle(transport::internet::udp::Packet packet);
  asio::awaitable<void> RunConn(std::shared_ptr<UdpWorker> self, std::shared_ptr<UdpConn> conn, std::optional<common::net::Destination> target);
  asio::awaitable<void> CheckLoop(std::shared_ptr<UdpWorker> self, uint64_t generation);
  void StartChecker();
  void RemoveConn(const std::shared_ptr<UdpConn>& conn);
  // Under mu_: takes the connection idle the longest out of active_.
  std::shared_ptr<UdpConn> EvictOldestLocked();

  WorkerSettings s_;
  UdpWorkerTiming timing_;
  asio::any_io_executor ex_;
  std::shared_ptr<transport::internet::udp::Hub> hub_;
  bool cone_ = true;
  std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<UdpConn>, KeyHash> active_;
  std::shared_ptr<asio::steady_timer> checker_timer_;  // used on ex_ only
  bool checker_running_ = false;
  uint64_t checker_generation_ = 0;
  bool closed_ = false;
};

}  // namespace vexlo::app::proxyman::inbound
