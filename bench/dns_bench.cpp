// Name lookups against a local unbound, in the same run: through the name server alone and
// through the engine's DNS feature (a real instance, whose queries are flows through the
// routing dispatcher and the freedom outbound, as in fenk), each cached and missing the cache
// (one UDP exchange per family asked); and, for comparison, a bare blocking UDP exchange with
// unbound (what a miss cannot beat).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/dns/nameserver.h"
#include "cmd/register_all.h"
#include "common/protocol/dns/message.h"
#include "core/instance.h"
#include "infra/conf/serial/loader.h"

using namespace vexlo;

namespace {

constexpr int kPort = 25399;

struct Unbound {
  Unbound() {
    dir = "/tmp/vexlo-dns-bench-" + std::to_string(getpid());
    std::string mk = "mkdir -p " + dir;
    if (std::system(mk.c_str()) != 0) std::abort();
    std::ofstream(dir + "/unbound.conf")
        << "server:\n  interface: 127.0.0.1@" << kPort << "\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"\"\n"
        << "  chroot: \"\"\n  username: \"\"\n  directory: \"" << dir << "\"\n  pidfile: \"" << dir << "/pid\"\n"
        << "  do-ip6: no\n  module-config: \"iterator\"\n  verbosity: 0\n  local-zone: \"test.\" static\n"
        << "  local-data: \"a.test. 3600 IN A 192.0.2.1\"\n  local-data: \"a.test. 3600 IN AAAA 2001:db8::1\"\n"
        << "remote-control:\n  control-enable: no\n";
    pid = fork();
    if (pid == 0) {
      execlp("unbound", "unbound", "-d", "-c", (dir + "/unbound.conf").c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
  }
  ~Unbound() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf " + dir;
    (void)std::system(rm.c_str());
  }
  std::string dir;
  pid_t pid = -1;
};

Unbound& Server() {
  static Unbound u;
  return u;
}

// Times this process went to sleep (waiting for a socket, a timer or another thread), and
// times it was pre-empted: on a loaded machine each costs a scheduling delay, so a lookup's
// counts tell more than its time there.
std::pair<int64_t, int64_t> Switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {int64_t(u.ru_nvcsw), int64_t(u.ru_nivcsw)};
}

// Reports the sleeps and pre-emptions of the timed loop per item.
class SwitchCounter {
 public:
  explicit SwitchCounter(benchmark::State& state) : state_(state), start_(Switches()) {}
  ~SwitchCounter() {
    if (state_.iterations() == 0) return;
    auto [sleeps, preempted] = Switches();
    state_.counters["sleeps"] = double(sleeps - start_.first) / double(state_.iterations());
    state_.counters["preempted"] = double(preempted - start_.second) / double(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::pair<int64_t, int64_t> start_;
};

const features::dns::IPOption kBoth{true, true, false};

// Times lookups of a.test for both families, each made by `lookup` on an io_context of this
// thread; a lookup that does not give both addresses fails the benchmark.
template <class LookupFn>
void TimeLookups(benchmark::State& state, LookupFn lookup) {
  asio::io_context io;
  size_t failed = 0;
  auto once = [&] {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await lookup();
          if (!r || r->ips.size() != 2) ++failed;
        },
        asio::detached);
    io.restart();
    while (io.run_one()) {
    }
  };
  once();  // warm
  {
    SwitchCounter count(state);
    for (auto _ : state) once();
  }
  if (failed) state.SkipWithError("lookups failed");
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void Lookup(benchmark::State& state, bool cached) {
  Server();
  app::dns::ServerOptions o;
  o.disable_cache = !cached;
  auto s = app::dns::NewServer("127.0.0.1", kPort, o);
  if (!s) {
    state.SkipWithError("no server");
    return;
  }
  auto server = *s;
  TimeLookups(state, [&] { return server->QueryIP("a.test", kBoth, std::chrono::seconds(5)); });
}

void BM_CachedLookup(benchmark::State& state) { Lookup(state, true); }
void BM_MissedLookup_AandAAAA(benchmark::State& state) { Lookup(state, false); }

// The same through the DNS feature of an instance built from a document.
void FeatureLookup(benchmark::State& state, bool cached) {
  Server();
  cmd::RegisterAll();
  std::string doc = R"({"dns": {"disableCache": )" + std::string(cached ? "false" : "true") +
                    R"(, "servers": [{"address": "127.0.0.1", "port": )" + std::to_string(kPort) + R"(}]},
                       "outbounds": [{"protocol": "freedom"}]})";
  auto config = infra::conf::serial::LoadJSONConfig(doc);
  if (!config) {
    state.SkipWithError(config.error().String().c_str());
    return;
  }
  auto instance = core::New(*config);
  if (!instance || (*instance)->Start()) {
    state.SkipWithError("no instance");
    return;
  }
  auto client = (*instance)->GetFeature<features::dns::Client>();
  TimeLookups(state, [&] { return client->LookupIP("a.test", kBoth); });
  (*instance)->Close();
}

void BM_FeatureCachedLookup(benchmark::State& state) { FeatureLookup(state, true); }
void BM_FeatureMissedLookup_AandAAAA(benchmark::State& state) { FeatureLookup(state, false); }

void BM_UnboundDirect_AandAAAA(benchmark::State& state) {
  Server();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  std::vector<uint8_t> qa, qaaaa;
  (void)common::protocol::dns::Pack(app::dns::BuildQuery("a.test.", 1, std::nullopt, 0), qa);
  (void)common::protocol::dns::Pack(app::dns::BuildQuery("a.test.", 28, std::nullopt, 0), qaaaa);
  uint8_t buf[1500];
  SwitchCounter count(state);
  for (auto _ : state) {
    if (send(fd, qa.data(), qa.size(), 0) < 0 || send(fd, qaaaa.data(), qaaaa.size(), 0) < 0) std::abort();
    if (recv(fd, buf, sizeof buf, 0) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0) std::abort();
  }
  close(fd);
  state.SetItemsProcessed(int64_t(state.iterations()));
}

}  // namespace

BENCHMARK(BM_CachedLookup);
BENCHMARK(BM_MissedLookup_AandAAAA);
BENCHMARK(BM_FeatureCachedLookup);
BENCHMARK(BM_FeatureMissedLookup_AandAAAA);
BENCHMARK(BM_UnboundDirect_AandAAAA);
BENCHMARK_MAIN();
