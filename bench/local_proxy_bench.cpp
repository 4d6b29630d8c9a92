// End-to-end benchmark of the local proxy: the same client talks to the same loopback nginx
// directly and through `fenk run` (SOCKS 5 -> dispatcher -> freedom), in one run, and the
// ratios are printed. Not a test: timings depend on the machine.
//
//   local_proxy_bench [--fenk PATH] [--seconds N] [--idle N]
//
// Measures single-stream and 8-stream download throughput (a 1 GiB file sent with sendfile),
// short connections per second (connect, request a tiny file, read it, close) with the
// proxy's processor time per connection (steadier than the rate on a busy machine), and the
// engine's resident memory per idle SOCKS connection (RSS growth over --idle connections).
// microsocks (a small SOCKS 5 server, one thread per client) serves as a second reference for
// short connections: its rate is measured in the same run.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  close(fd);
  return port;
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool ReadExact(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A connection to nginx, directly or through the SOCKS 5 port (-1: direct).
int OpenConn(int nginx_port, int socks_port) {
  if (socks_port < 0) return ConnectTo(nginx_port);
  int fd = ConnectTo(socks_port);
  if (fd < 0) return -1;
  // Greeting, then the request once the method is chosen, as ordinary clients do (microsocks
  // does not take the two in one segment).
  uint8_t hello[] = {5, 1, 0};
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(nginx_port >> 8), static_cast<uint8_t>(nginx_port)};
  uint8_t method[2], rep[10];
  if (write(fd, hello, sizeof hello) != static_cast<ssize_t>(sizeof hello) || !ReadExact(fd, method, sizeof method) ||
      method[0] != 5 || method[1] != 0 || write(fd, req, sizeof req) != static_cast<ssize_t>(sizeof req) ||
      !ReadExact(fd, rep, sizeof rep) || rep[0] != 5 || rep[1] != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// GETs `path` and reads the whole response; returns the body bytes (0 on failure).
uint64_t fetch(int fd, const std::string& path) {
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return 0;
  static thread_local std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  std::string head;
  bool in_body = false;
  while (true) {
    ssize_t r = read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    if (!in_body) {
      head.append(buf.data(), static_cast<size_t>(r));
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      total += head.size() - end - 4;
    } else {
      total += static_cast<uint64_t>(r);
    }
  }
  return total;
}

// Bytes per second over `streams` parallel downloads of `path`.
double throughput(int nginx_port, int socks_port, int streams, const std::string& path) {
  std::vector<std::thread> threads;
  std::atomic<uint64_t> bytes{0};
  auto start = Clock::now();
  for (int i = 0; i < streams; ++i)
    threads.emplace_back([&] {
      int fd = OpenConn(nginx_port, socks_port);
      if (fd < 0) return;
      bytes += fetch(fd, path);
      close(fd);
    });
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(bytes.load()) / secs;
}

double BestThroughput(int nginx_port, int socks_port, int streams, const std::string& path, int rounds) {
  double best = 0;
  for (int i = 0; i < rounds; ++i) best = std::max(best, throughput(nginx_port, socks_port, streams, path));
  return best;
}

// Short connections per second with `workers` client threads for `seconds`.
double ConnRate(int nginx_port, int socks_port, int workers, double seconds) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < workers; ++i)
    threads.emplace_back([&] {
      while (!stop.load()) {
        int fd = OpenConn(nginx_port, socks_port);
        if (fd < 0) continue;
        if (fetch(fd, "/tiny.txt") == 5) ++done;
        close(fd);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Processor time (user and system) the process has used so far, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Short connections per second through a proxy process, and that process's processor time
// per connection in microseconds: the second figure hardly depends on what else runs.
struct ProxyRate {
  double per_second = 0;
  double cpu_us = 0;
};

ProxyRate MeasureProxy(int nginx_port, int socks_port, pid_t proxy, double seconds) {
  double cpu = CpuSeconds(proxy);
  auto start = Clock::now();
  ProxyRate r;
  r.per_second = ConnRate(nginx_port, socks_port, 4, seconds);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double conns = r.per_second * elapsed;
  r.cpu_us = conns > 0 ? (CpuSeconds(proxy) - cpu) * 1e6 / conns : 0;
  return r;
}

long RssKib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string fenk;
  double seconds = 5;
  int idle = 1000;
  std::string only;  // --only connections | idle: just that figure (quick, and for profiling)
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--fenk") fenk = argv[i + 1];
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--idle") idle = std::atoi(argv[i + 1]);
    if (a == "--only") only = argv[i + 1];
  }
  if (fenk.empty()) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("./x");
    fenk = dir.substr(0, dir.rfind('/')) + "/fenk";
  }
  if (access(fenk.c_str(), X_OK) != 0) {
    std::printf("local_proxy_bench: %s not found (build the fenk target)\n", fenk.c_str());
    return 0;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  std::string dir = sh("mktemp -d /tmp/local-proxy-bench.XXXXXX");
  dir.erase(dir.find_last_not_of("\n") + 1);
  int nginx_port = FreePort(), socks_port = FreePort();
  sh("mkdir -p " + dir + "/www && printf hello > " + dir + "/www/tiny.txt");
  if (only.empty())
    sh("openssl enc -aes-128-ctr -nosalt -K "
     "000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null | head -c "
     "1073741824 > " + dir + "/www/big.bin");
  std::ofstream(dir + "/nginx.conf") << "user root;\nworker_processes 2;\npid " << dir << "/nginx.pid;\nerror_log "
                                     << dir << "/error.log;\nevents { worker_connections 8192; }\nhttp {\n"
                                     << "  access_log off;\n  sendfile on;\n  server {\n    listen 127.0.0.1:"
                                     << nginx_port << " backlog=4096;\n    root " << dir << "/www;\n  }\n}\n";
  std::ofstream(dir + "/fenk.json")
      << R"({"log": {"loglevel": "none", "access": "none"}, "inbounds": [{"listen": "127.0.0.1", "port": )" << socks_port
      << R"(, "protocol": "socks", "settings": {"udp": true}}], "outbounds": [{"protocol": "freedom"}]})";
  sh("nginx -c " + dir + "/nginx.conf");
  int micro_port = FreePort();
  pid_t micro = fork();
  if (micro == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", std::to_string(micro_port).c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t engine = fork();
  if (engine == 0) {
    execl(fenk.c_str(), fenk.c_str(), "run", "-c", (dir + "/fenk.json").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500; ++i) {
    int a = ConnectTo(nginx_port), b = ConnectTo(socks_port), m = ConnectTo(micro_port);
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (m >= 0) close(m);
    if (a >= 0 && b >= 0 && m >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const double mib = 1024.0 * 1024.0;
  if (only == "connections") {
    double dc = ConnRate(nginx_port, -1, 4, seconds);
    ProxyRate p = MeasureProxy(nginx_port, socks_port, engine, seconds);
    ProxyRate m = MeasureProxy(nginx_port, micro_port, micro, seconds);
    std::printf("connections/s   direct %8.0f         proxy %8.0f         ratio %.2f\n", dc, p.per_second, p.per_second / dc);
    std::printf("connections/s   microsocks %8.0f     proxy/microsocks %.2f\n", m.per_second, p.per_second / m.per_second);
    std::printf("cpu/connection  proxy %6.1f us       microsocks %6.1f us   microsocks/proxy %.2f\n", p.cpu_us, m.cpu_us,
                m.cpu_us / p.cpu_us);
    stop(engine);
    stop(micro);
    sh("nginx -c " + dir + "/nginx.conf -s stop; sleep 0.2; rm -rf " + dir);
    return 0;
  }
  const bool all = only.empty();
  double d1 = all ? BestThroughput(nginx_port, -1, 1, "/big.bin", 3) : 0;
  double p1 = all ? BestThroughput(nginx_port, socks_port, 1, "/big.bin", 3) : 0;
  double d8 = all ? BestThroughput(nginx_port, -1, 8, "/big.bin", 1) : 0;
  double p8 = all ? BestThroughput(nginx_port, socks_port, 8, "/big.bin", 1) : 0;
  double dc = all ? ConnRate(nginx_port, -1, 4, seconds) : 0;
  ProxyRate p = all ? MeasureProxy(nginx_port, socks_port, engine, seconds) : ProxyRate{};
  ProxyRate m = all ? MeasureProxy(nginx_port, micro_port, micro, seconds) : ProxyRate{};
  double pc = p.per_second, mc = m.per_second;

  // Idle SOCKS connections: each holds its client and server sockets open without traffic.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = RssKib(engine);
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = OpenConn(nginx_port, socks_port);
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long after = RssKib(engine);
  for (int fd : fds) close(fd);

  if (all) {
    std::printf("single stream   direct %8.1f MiB/s   proxy %8.1f MiB/s   ratio %.2f\n", d1 / mib, p1 / mib, p1 / d1);
    std::printf("8 streams       direct %8.1f MiB/s   proxy %8.1f MiB/s   ratio %.2f\n", d8 / mib, p8 / mib, p8 / d8);
    std::printf("connections/s   direct %8.0f         proxy %8.0f         ratio %.2f\n", dc, pc, pc / dc);
    std::printf("connections/s   microsocks %8.0f     proxy/microsocks %.2f\n", mc, pc / mc);
    std::printf("cpu/connection  proxy %6.1f us       microsocks %6.1f us   microsocks/proxy %.2f\n", p.cpu_us, m.cpu_us,
                m.cpu_us / p.cpu_us);
  }
  std::printf("idle SOCKS connections %zu: RSS %ld KiB -> %ld KiB, %.1f KiB per connection\n", fds.size(), before,
              after, fds.empty() ? 0.0 : static_cast<double>(after - before) / static_cast<double>(fds.size()));

  stop(engine);
  stop(micro);
  sh("nginx -c " + dir + "/nginx.conf -s stop; sleep 0.2; rm -rf " + dir);
  return 0;
}
