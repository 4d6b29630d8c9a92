// The TUN forwarder on Linux. One io thread of its own drives everything: the adapter's file
// descriptor, the lwIP stack (built without an operating-system layer, so it is touched only
// from that thread), the stack's timers, and the SOCKS5 connections to the proxy.
//
// TCP: lwIP terminates every connection that enters the adapter; each becomes a SOCKS5
// CONNECT. Data from the application stays in lwIP (its receive window closes) until the
// proxy socket has taken it; data from the proxy is read only while lwIP has send-buffer
// room. UDP: datagrams are taken off the adapter before lwIP; each source endpoint gets one
// UDP ASSOCIATE, and replies are written back as UDP packets from the address the relay
// names. No queue grows without bound: TCP is bounded by the windows, UDP by a few datagrams
// per flow while its association is made, and by a number of flows.
//
// Unreachable destinations: the proxy confirms a CONNECT before it reaches the destination,
// so a destination it cannot reach shows as a proxy connection that ends soon after, before
// sending a byte (a server that closes an idle connection does so much later). That connection is reset towards the application, and the destination (address and
// port) is remembered for a short while: a new SYN to it is refused with a reset before lwIP
// sees it, and a datagram to it gets an ICMP or ICMPv6 port-unreachable error, so
// applications fall back (to IPv4, to TCP) at once instead of waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>  // before linux/if_tun.h: glibc then keeps the kernel header from redefining its flags
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
}

#include "platform/forwarder.h"
#include "platform/linux/fd.h"
#include "platform/linux/tun2socks/packets.h"
#include "platform/linux/tun2socks/socks5.h"

extern "C" u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

extern "C" unsigned int vexlo_lwip_rand(void) {
  thread_local std::minstd_rand gen(std::random_device{}());
  return static_cast<unsigned int>(gen());
}

namespace vexlo::platform {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using tun2socks::IpPort;

// Bounds of what one forwarder holds.
constexpr size_t kMaxTcpFlows = 16384;
constexpr size_t kMaxUdpFlows = 1024;
constexpr size_t kUdpPendingDatagrams = 16;
constexpr auto kUdpIdle = std::chrono::seconds(60);
// The proxy may answer only once it has reached the destination.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Packets read from the adapter per wake-up before other work gets its turn.
constexpr int kPacketsPerWake = 256;
// Largest chunk moved from a proxy socket into lwIP at once (lwIP takes 16-bit lengths).
constexpr size_t kChunk = 65280;
// Room for the largest UDP datagram with its relay header.
constexpr size_t kScratch = 65536 + 512;
constexpr uint8_t kCmdConnect = 1, kCmdUdpAssociate = 3;
// Destinations the proxy could not reach are refused at once for this long, at most this many.
constexpr auto kUnreachableFor = std::chrono::seconds(30);
constexpr size_t kMaxUnreachable = 4096;
// A proxy connection that ends this soon without a byte could not reach its destination.
constexpr auto kUnreachableWindow = std::chrono::seconds(10);

class TunForwarder;
TunForwarder* g_active = nullptr;  // lwIP's state is global: one running forwarder per process

IpPort FromLwip(const ip_addr_t* a, u16_t port) {
  IpPort p;
  p.port = port;
  if (IP_IS_V6(a)) {
    p.v6 = true;
    std::memcpy(p.addr, ip_2_ip6(a)->addr, 16);
  } else {
    std::memcpy(p.addr, &ip_2_ip4(a)->addr, 4);
  }
  return p;
}

// Parses "scheme://rest"; the rest, or nothing for another scheme.
std::optional<std::string> AfterScheme(const std::string& s, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://";
  if (s.rfind(prefix, 0) != 0) return std::nullopt;
  return s.substr(prefix.size());
}

// The SOCKS5 handshake on a connected socket: greeting with "no authentication", then the
// request `command` for `dest`. `done` gets the reply (any status), or nothing when the proxy
// broke the exchange. `keep` holds the owner of `sock` and `buf` (64 bytes) alive meanwhile.
using HandshakeDone = std::function<void(std::optional<tun2socks::Reply>)>;
void SocksHandshake(std::shared_ptr<void> keep, tcp::socket& sock, uint8_t* buf, uint8_t command, IpPort dest,
                     HandshakeDone done) {
  auto fail = [done] { done(std::nullopt); };
  asio::async_write(sock, asio::buffer(tun2socks::kGreeting), [=, &sock](std::error_code ec, size_t) {
    if (ec) return fail();
    asio::async_read(sock, asio::buffer(buf, 2), [=, &sock](std::error_code ec, size_t) {
      if (ec || buf[0] != 5 || buf[1] != 0) return fail();
      size_t n = tun2socks::EncodeRequest(command, dest, buf);
      asio::async_write(sock, asio::buffer(buf, n), [=, &sock](std::error_code ec, size_t) {
        if (ec) return fail();
        asio::async_read(sock, asio::buffer(buf, 4), [=, &sock](std::error_code ec, size_t) {
          auto len = tun2socks::ReplyLength({buf, 4});
          if (ec || !len) return fail();
          asio::async_read(sock, asio::buffer(buf + 4, *len - 4), [=](std::error_code ec, size_t) {
            (void)keep;
            if (ec) return fail();
            done(tun2socks::ParseReply({buf, *len}));
          });
        });
      });
    });
  });
}

// ---------------------------------------------------------------------------------------
// TCP

class TcpFlow : public std::enable_shared_from_this<TcpFlow> {
 public:
  TcpFlow(TunForwarder& fwd, tcp_pcb* pcb, asio::io_context& io) : fwd_(fwd), pcb_(pcb), sock_(io), timer_(io) {}
  void begin();
  // Ends the flow at once: a reset to the application, the proxy socket closed.
  void abort();

 private:
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void OnErr(void* arg, err_t err);

  void WriteToProxy();
  void ReadFromProxy();
  // The proxy ended the flow: before its first byte that means it could not reach the
  // destination, which the application learns by a reset.
  void ProxyEnded(bool error);
  void MaybeFinish();
  void DetachPcb();
  void done();

  TunForwarder& fwd_;
  tcp_pcb* pcb_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  IpPort dest_;
  uint8_t hs_[64];  // handshake bytes
  bool connected_ = false;
  // From the application, not yet taken by the proxy socket: segments linked by `next` through
  // the tail, in O(1) per segment (pbuf_cat walks the whole queue to update tot_len, which made a
  // long queue cost quadratic time). Only `next` and `len` of the queue are used.
  pbuf* pending_ = nullptr;
  pbuf* pending_tail_ = nullptr;
  bool write_posted_ = false;  // a WriteToProxy is queued on the io thread
  std::array<asio::const_buffer, 64> wbufs_;  // the pbufs of the write in progress
  bool writing_ = false;
  bool app_eof_ = false;     // the application sent its FIN
  bool app_eof_sent_ = false;
  bool reading_ = false;     // waiting for the proxy socket to be readable
  bool proxy_eof_ = false;   // the proxy closed its sending side; our FIN went to the application
  bool proxy_data_ = false;  // a byte came from the proxy
  std::chrono::steady_clock::time_point connected_at_;  // the proxy's reply
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------
// UDP

struct UdpFlow : std::enable_shared_from_this<UdpFlow> {
  UdpFlow(TunForwarder& f, asio::io_context& io, const IpPort& src) : fwd(f), src(src), ctrl(io), sock(io), idle(io) {}
  void begin();
  void send(const IpPort& dst, const uint8_t* data, size_t len);
  void close();

  void OnAssociated(std::optional<tun2socks::Reply> reply);
  void receive();
  void ArmIdle();

  TunForwarder& fwd;
  IpPort src;
  tcp::socket ctrl;
  udp::socket sock;
  asio::steady_timer idle;
  uint8_t hs[64];
  uint8_t ctrl_byte = 0;
  bool ready = false;
  bool closed = false;
  std::chrono::steady_clock::time_point last_use = std::chrono::steady_clock::now();
  std::deque<std::pair<IpPort, std::vector<uint8_t>>> waiting;  // before the association exists
};

// ---------------------------------------------------------------------------------------

class TunForwarder final : public Forwarder {
 public:
  ~TunForwarder() override { stop(); }
  void insert(const ForwarderSettings& s) override {
    std::lock_guard lock(mu_);
    settings_ = s;
  }
  Error start() override;
  void stop() override;

  // On the io thread.
  asio::io_context& io() { return *io_; }
  const tcp::endpoint& proxy() const { return proxy_; }
  void TcpDone(TcpFlow* f) { tcp_flows_.erase(f); }
  void UdpDone(const IpPort& src, UdpFlow* f) {
    auto it = udp_flows_.find(src);
    if (it != udp_flows_.end() && it->second.get() == f) udp_flows_.erase(it);
  }
  // Writes one UDP datagram from `from` to `to` into the adapter.
  void WriteUdp(const IpPort& from, const IpPort& to, const uint8_t* data, size_t len);
  // Answers a datagram from `src` to `dst` of `udp_len` bytes with a port-unreachable error.
  void RefuseUdp(const IpPort& src, const IpPort& dst, size_t udp_len);
  // Remembers that the proxy could not reach `dst`, or asks whether it could not lately.
  void MarkUnreachable(const IpPort& dst);
  bool Unreachable(const IpPort& dst);
  uint8_t* scratch() { return scratch_.data(); }

 private:
  static err_t NetifInit(netif* n);
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*);
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*);
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);
  err_t WritePbuf(pbuf* p);

  void SetupStack();
  void TeardownStack();
  void WaitPackets();
  void ReadPackets();
  void tick();
  // A connection of ours that ended by our FIN waits in TIME-WAIT for two minutes; the
  // application's side is gone at once and may use the same port again. lwIP answers such a
  // SYN with an ACK of the old connection, the application's reset is ignored, and the new
  // connection would stall until the wait ends. A new SYN ends the wait of its endpoints.
  void EndTimeWait(const tun2socks::TcpSyn& syn);
  // True when the packet was a UDP datagram, now handled.
  bool TakeUdp(const uint8_t* pkt, size_t len);

  std::mutex mu_;  // settings and start/stop
  ForwarderSettings settings_;
  bool running_ = false;
  std::unique_ptr<asio::io_context> io_;
  std::thread thread_;

  // io thread only
  linux_fd::UniqueFd tun_fd_;
  std::unique_ptr<asio::posix::stream_descriptor> tun_;
  std::unique_ptr<asio::steady_timer> ticker_;
  tcp::endpoint proxy_;
  netif netif_{};
  tcp_pcb* listener_ = nullptr;
  std::unordered_map<TcpFlow*, std::shared_ptr<TcpFlow>> tcp_flows_;
  std::unordered_map<IpPort, std::shared_ptr<UdpFlow>, tun2socks::IpPortHash> udp_flows_;
  std::unordered_map<IpPort, std::chrono::steady_clock::time_point, tun2socks::IpPortHash> unreachable_;
  std::array<uint8_t, tun2socks::kMaxBuiltPacket> built_{};
  std::vector<uint8_t> packet_;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kScratch);
  int mtu_ = 1500;
};

// ---- TCP flow --------------------------------------------------------------------------

void TcpFlow::begin() {
  dest_ = FromLwip(&pcb_->local_ip, pcb_->local_port);
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, &TcpFlow::OnRecv);
  tcp_sent(pcb_, &TcpFlow::OnSent);
  tcp_err(pcb_, &TcpFlow::OnErr);
  tcp_nagle_disable(pcb_);
  auto self = shared_from_this();
  timer_.expires_after(kHandshakeTimeout);
  timer_.async_wait([self](std::error_code ec) {
    if (!ec && !self->connected_) self->abort();
  });
  sock_.async_connect(fwd_.proxy(), [self](std::error_code ec) {
    if (self->finished_) return;
    if (ec) return self->abort();
    self->sock_.set_option(tcp::no_delay(true), ec);
    SocksHandshake(self, self->sock_, self->hs_, kCmdConnect, self->dest_, [self](std::optional<tun2socks::Reply> r) {
      if (self->finished_) return;
      if (!r) return self->abort();  // a reset tells the application at once
      if (r->status != 0) {
        self->fwd_.MarkUnreachable(self->dest_);
        return self->abort();
      }
      self->connected_ = true;
      self->connected_at_ = std::chrono::steady_clock::now();
      self->timer_.cancel();
      self->WriteToProxy();
      self->ReadFromProxy();
    });
  });
}

err_t TcpFlow::OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (!f) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    f->app_eof_ = true;
  } else {
    if (f->pending_)
      f->pending_tail_->next = p;
    else
      f->pending_ = p;
    while (p->next) p = p->next;
    f->pending_tail_ = p;
  }
  // Socket work happens outside lwIP's call; one queued call serves every segment before it.
  if (!f->write_posted_) {
    f->write_posted_ = true;
    asio::post(f->fwd_.io(), [self = f->shared_from_this()] {
      self->write_posted_ = false;
      self->WriteToProxy();
    });
  }
  return ERR_OK;
}

err_t TcpFlow::OnSent(void* arg, tcp_pcb*, u16_t) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (f && f->connected_ && !f->reading_ && !f->proxy_eof_)
    asio::post(f->fwd_.io(), [self = f->shared_from_this()] { self->ReadFromProxy(); });
  return ERR_OK;
}

void TcpFlow::OnErr(void* arg, err_t) {
  auto* f = static_cast<TcpFlow*>(arg);
  if (!f) return;
  // lwIP has freed the pcb already.
  f->pcb_ = nullptr;
  asio::post(f->fwd_.io(), [self = f->shared_from_this()] { self->done(); });
}

void TcpFlow::WriteToProxy() {
  if (finished_ || !connected_ || writing_) return;
  if (!pending_) {
    if (app_eof_ && !app_eof_sent_) {
      app_eof_sent_ = true;
      std::error_code ec;
      sock_.shutdown(tcp::socket::shutdown_send, ec);
      MaybeFinish();
    }
    return;
  }
  size_t n = 0, total = 0;
  for (pbuf* q = pending_; q && n < wbufs_.size() && total < 4 * kChunk; q = q->next) {
    wbufs_[n++] = asio::const_buffer(q->payload, q->len);
    total += q->len;
  }
  writing_ = true;
  auto self = shared_from_this();
  // The pbufs written stay in `pending_` until the write completes.
  std::span<const asio::const_buffer> seq(wbufs_.data(), n);
  asio::async_write(sock_, seq, [self](std::error_code ec, size_t written) {
    self->writing_ = false;
    if (self->finished_) return;
    if (ec) return self->abort();
    // Drop what was written and open the window by as much.
    size_t left = written;
    while (left > 0) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      self->pending_ = pbuf_free_header(self->pending_, step);
      if (!self->pending_) self->pending_tail_ = nullptr;
      if (self->pcb_) tcp_recved(self->pcb_, step);
      left -= step;
    }
    self->WriteToProxy();
  });
}

void TcpFlow::ReadFromProxy() {
  if (finished_ || !connected_ || reading_ || proxy_eof_ || !pcb_) return;
  if (tcp_sndbuf(pcb_) == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 8) return;  // OnSent resumes
  reading_ = true;
  auto self = shared_from_this();
  sock_.async_wait(tcp::socket::wait_read, [self](std::error_code ec) {
    self->reading_ = false;
    if (self->finished_) return;
    if (ec) return self->abort();
    if (!self->pcb_) return;
    // Read only what lwIP can take now, into the forwarder's one scratch buffer.
    size_t room = std::min<size_t>(tcp_sndbuf(self->pcb_), kChunk);
    ssize_t n = ::recv(self->sock_.native_handle(), self->fwd_.scratch(), room, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return self->ReadFromProxy();
      return self->ProxyEnded(true);
    }
    if (n == 0) return self->ProxyEnded(false);
    self->proxy_data_ = true;
    if (tcp_write(self->pcb_, self->fwd_.scratch(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK)
      return self->abort();
    tcp_output(self->pcb_);
    self->ReadFromProxy();
  });
}

void TcpFlow::ProxyEnded(bool error) {
  if (!proxy_data_ && !app_eof_ && std::chrono::steady_clock::now() - connected_at_ < kUnreachableWindow) {
    fwd_.MarkUnreachable(dest_);
    return abort();
  }
  if (error) return abort();
  proxy_eof_ = true;
  tcp_shutdown(pcb_, 0, 1);
  MaybeFinish();
}

void TcpFlow::MaybeFinish() {
  if (finished_ || !app_eof_sent_ || !proxy_eof_) return;
  // Both sides closed: lwIP delivers what it still holds and ends the connection itself.
  DetachPcb();
  done();
}

void TcpFlow::DetachPcb() {
  if (!pcb_) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
}

void TcpFlow::abort() {
  if (finished_) return;
  if (pcb_) {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
    tcp_abort(pcb_);  // a reset tells the application at once
    pcb_ = nullptr;
  }
  done();
}

void TcpFlow::done() {
  if (finished_) return;
  finished_ = true;
  if (pcb_) DetachPcb();
  if (pending_) {
    pbuf_free(pending_);
    pending_ = nullptr;
    pending_tail_ = nullptr;
  }
  std::error_code ec;
  timer_.cancel();
  sock_.close(ec);
  fwd_.TcpDone(this);  // may free this object: nothing after it
}

// ---- UDP flow --------------------------------------------------------------------------

void UdpFlow::begin() {
  auto self = shared_from_this();
  idle.expires_after(kHandshakeTimeout);
  idle.async_wait([self](std::error_code ec) {
    if (!ec && !self->ready) self->close();
  });
  ctrl.async_connect(fwd.proxy(), [self](std::error_code ec) {
    if (self->closed) return;
    if (ec) return self->close();
    IpPort any;  // the client's address is not known in advance: all zeros
    SocksHandshake(self, self->ctrl, self->hs, kCmdUdpAssociate, any,
                    [self](std::optional<tun2socks::Reply> r) { self->OnAssociated(r); });
  });
}

void UdpFlow::OnAssociated(std::optional<tun2socks::Reply> reply) {
  if (closed) return;
  if (!reply || reply->status != 0) return close();
  // A relay bound to the unspecified address is reached at the proxy's address.
  udp::endpoint relay;
  bool unspecified = true;
  for (size_t i = 0; i < reply->bound.AddrLen(); ++i) unspecified &= reply->bound.addr[i] == 0;
  if (unspecified) {
    relay = udp::endpoint(fwd.proxy().address(), reply->bound.port);
  } else if (reply->bound.v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), reply->bound.addr, 16);
    relay = udp::endpoint(asio::ip::address_v6(b), reply->bound.port);
  } else {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), reply->bound.addr, 4);
    relay = udp::endpoint(asio::ip::address_v4(b), reply->bound.port);
  }
  std::error_code ec;
  sock.open(relay.protocol(), ec);
  if (!ec) sock.connect(relay, ec);
  if (ec) return close();
  ready = true;
  while (!waiting.empty()) {
    auto& [dst, data] = waiting.front();
    send(dst, data.data(), data.size());
    waiting.pop_front();
  }
  ArmIdle();
  receive();
  // The association lives as long as its control connection: its end closes the flow.
  auto self = shared_from_this();
  asio::async_read(ctrl, asio::buffer(&ctrl_byte, 1), [self](std::error_code, size_t) { self->close(); });
}

void UdpFlow::send(const IpPort& dst, const uint8_t* data, size_t len) {
  last_use = std::chrono::steady_clock::now();
  if (!ready) {
    if (waiting.size() < kUdpPendingDatagrams) waiting.emplace_back(dst, std::vector<uint8_t>(data, data + len));
    return;
  }
  uint8_t head[tun2socks::kMaxUdpHeader];
  size_t hl = tun2socks::EncodeUdpHeader(dst, head);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head, hl), asio::buffer(data, len)};
  std::error_code ec;
  // A full socket buffer drops the datagram, as the network would.
  sock.send(bufs, 0, ec);
}

void UdpFlow::receive() {
  auto self = shared_from_this();
  sock.async_wait(udp::socket::wait_read, [self](std::error_code ec) {
    if (self->closed) return;
    if (ec) return self->close();
    uint8_t* buf = self->fwd.scratch();
    ssize_t n = ::recv(self->sock.native_handle(), buf, kScratch, MSG_DONTWAIT);
    if (n > 0) {
      auto h = tun2socks::ParseUdpHeader({buf, static_cast<size_t>(n)});
      if (h && h->from.v6 == self->src.v6) {
        self->last_use = std::chrono::steady_clock::now();
        self->fwd.WriteUdp(h->from, self->src, buf + h->data_offset, static_cast<size_t>(n) - h->data_offset);
      }
    }
    self->receive();
  });
}

void UdpFlow::ArmIdle() {
  auto self = shared_from_this();
  idle.expires_at(last_use + kUdpIdle);
  idle.async_wait([self](std::error_code ec) {
    if (ec || self->closed) return;
    if (std::chrono::steady_clock::now() >= self->last_use + kUdpIdle) return self->close();
    self->ArmIdle();
  });
}

void UdpFlow::close() {
  if (closed) return;
  closed = true;
  // Datagrams the proxy never took: their senders learn it at once.
  for (const auto& [dst, data] : waiting) fwd.RefuseUdp(src, dst, 8 + data.size());
  std::error_code ec;
  ctrl.close(ec);
  sock.close(ec);
  idle.cancel();
  waiting.clear();
  fwd.UdpDone(src, this);
}

// ---- the forwarder ---------------------------------------------------------------------

Error TunForwarder::start() {
  std::lock_guard lock(mu_);
  if (running_) return Error::New("forwarder already running");
  if (g_active) return Error::New("another forwarder runs in this process");
  auto dev = AfterScheme(settings_.device, "tun");
  if (!dev || dev->empty() || dev->size() >= IFNAMSIZ) return Error::New("bad device " + settings_.device);
  auto proxy = AfterScheme(settings_.proxy, "socks5");
  if (!proxy) return Error::New("bad proxy " + settings_.proxy);
  auto colon = proxy->rfind(':');
  std::error_code ec;
  auto addr = asio::ip::make_address(colon == std::string::npos ? "" : proxy->substr(0, colon), ec);
  int port = colon == std::string::npos ? 0 : std::atoi(proxy->c_str() + colon + 1);
  if (ec || port <= 0 || port > 65535) return Error::New("bad proxy " + settings_.proxy);
  if (settings_.mtu < 1280 || settings_.mtu > 65535) return Error::New("bad MTU " + std::to_string(settings_.mtu));

  linux_fd::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return linux_fd::ErrnoError("open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev->c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return linux_fd::ErrnoError("create adapter " + *dev, errno);
  linux_fd::UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq mtu{};
  std::strncpy(mtu.ifr_name, dev->c_str(), IFNAMSIZ - 1);
  mtu.ifr_mtu = settings_.mtu;
  if (!ctl || ::ioctl(ctl.get(), SIOCSIFMTU, &mtu) != 0) return linux_fd::ErrnoError("set MTU of " + *dev, errno);

  proxy_ = tcp::endpoint(addr, static_cast<uint16_t>(port));
  mtu_ = settings_.mtu;
  tun_fd_ = std::move(fd);
  io_ = std::make_unique<asio::io_context>(1);
  g_active = this;
  running_ = true;
  asio::post(*io_, [this] { SetupStack(); });
  thread_ = std::thread([this] {
    auto guard = asio::make_work_guard(*io_);
    io_->run();
  });
  return {};
}

void TunForwarder::stop() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  std::promise<void> torn;
  auto f = torn.get_future();
  asio::post(*io_, [this, &torn] {
    TeardownStack();
    torn.set_value();
  });
  f.wait();
  io_->stop();
  thread_.join();
  io_.reset();
  tun_fd_.reset();  // the adapter goes away with its last descriptor
  g_active = nullptr;
  running_ = false;
}

void TunForwarder::SetupStack() {
  static std::once_flag once;
  std::call_once(once, [] { lwip_init(); });
  packet_.resize(static_cast<size_t>(mtu_) + 64);
  ip4_addr_t a, m, g;
  IP4_ADDR(&a, 198, 18, 0, 1);
  IP4_ADDR(&m, 255, 255, 255, 0);
  IP4_ADDR(&g, 0, 0, 0, 0);
  netif_add(&netif_, &a, &m, &g, this, &TunForwarder::NetifInit, ip_input);
  netif_set_default(&netif_);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);

  tcp_pcb* l = tcp_new_ip_type(IPADDR_TYPE_ANY);
  tcp_bind(l, IP_ANY_TYPE, 1);
  listener_ = tcp_listen(l);
  tcp_arg(listener_, this);
  tcp_accept(listener_, &TunForwarder::OnAccept);

  tun_ = std::make_unique<asio::posix::stream_descriptor>(*io_, tun_fd_.get());
  ticker_ = std::make_unique<asio::steady_timer>(*io_);
  WaitPackets();
  tick();
}

void TunForwarder::TeardownStack() {
  // The descriptor stays ours (closed in stop); the asio object only borrows it. Both asio
  // objects go now, on the thread of the context they belong to.
  ticker_.reset();
  unreachable_.clear();
  tun_->cancel();
  tun_->release();
  tun_.reset();
  std::vector<std::shared_ptr<TcpFlow>> tcp_copy;
  for (auto& [k, v] : tcp_flows_) tcp_copy.push_back(v);
  for (auto& f : tcp_copy) f->abort();
  std::vector<std::shared_ptr<UdpFlow>> udp_copy;
  for (auto& [k, v] : udp_flows_) udp_copy.push_back(v);
  for (auto& f : udp_copy) f->close();
  tcp_close(listener_);
  listener_ = nullptr;
  // Connections closed above may still linger in lwIP's lists (closing, time-wait).
  while (tcp_active_pcbs) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs) tcp_abort(tcp_tw_pcbs);
  netif_remove(&netif_);
}

err_t TunForwarder::NetifInit(netif* n) {
  auto* self = static_cast<TunForwarder*>(n->state);
  n->name[0] = 'v';
  n->name[1] = 'x';
  n->mtu = static_cast<u16_t>(self->mtu_);
  n->output = &TunForwarder::output4;
  n->output_ip6 = &TunForwarder::output6;
  return ERR_OK;
}

err_t TunForwarder::output4(netif* n, pbuf* p, const ip4_addr_t*) {
  return static_cast<TunForwarder*>(n->state)->WritePbuf(p);
}

err_t TunForwarder::output6(netif* n, pbuf* p, const ip6_addr_t*) {
  return static_cast<TunForwarder*>(n->state)->WritePbuf(p);
}

err_t TunForwarder::WritePbuf(pbuf* p) {
  iovec iov[64];
  int n = 0;
  for (pbuf* q = p; q && n < 64; q = q->next) iov[n++] = {q->payload, q->len};
  // A full adapter queue drops the packet; TCP sends it again.
  ssize_t r = ::writev(tun_fd_.get(), iov, n);
  (void)r;
  return ERR_OK;
}

err_t TunForwarder::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<TunForwarder*>(arg);
  if (err != ERR_OK || !pcb) return ERR_VAL;
  if (self->tcp_flows_.size() >= kMaxTcpFlows) return ERR_MEM;  // lwIP resets it
  auto flow = std::make_shared<TcpFlow>(*self, pcb, *self->io_);
  self->tcp_flows_.emplace(flow.get(), flow);
  flow->begin();
  return ERR_OK;
}

void TunForwarder::WaitPackets() {
  tun_->async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
    if (ec) return;
    ReadPackets();
  });
}

void TunForwarder::ReadPackets() {
  for (int i = 0; i < kPacketsPerWake; ++i) {
    ssize_t n = ::read(tun_fd_.get(), packet_.data(), packet_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: wait again; anything else: the adapter is going away
    }
    if (n == 0) break;
    size_t len = static_cast<size_t>(n);
    if (auto syn = tun2socks::ParseTcpSyn({packet_.data(), len})) {
      if (!unreachable_.empty() && Unreachable(syn->dst)) {
        ssize_t w = ::write(tun_fd_.get(), built_.data(), tun2socks::BuildTcpReset(*syn, built_.data()));
        (void)w;
        continue;
      }
      EndTimeWait(*syn);
    }
    if (TakeUdp(packet_.data(), len)) continue;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_RAM);
    if (!p) continue;
    pbuf_take(p, packet_.data(), static_cast<u16_t>(len));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  // Let queued work run before the next batch.
  asio::post(*io_, [this] {
    if (tun_) WaitPackets();
  });
}

void TunForwarder::tick() {
  sys_check_timeouts();
  ticker_->expires_after(std::chrono::milliseconds(100));
  ticker_->async_wait([this](std::error_code ec) {
    if (!ec && ticker_) tick();
  });
}

void TunForwarder::EndTimeWait(const tun2socks::TcpSyn& syn) {
  for (tcp_pcb* p = tcp_tw_pcbs; p; p = p->next) {
    if (p->local_port == syn.dst.port && p->remote_port == syn.src.port && FromLwip(&p->local_ip, p->local_port) == syn.dst &&
        FromLwip(&p->remote_ip, p->remote_port) == syn.src) {
      tcp_abort(p);  // a connection in TIME-WAIT is freed without a reset
      return;
    }
  }
}

bool TunForwarder::TakeUdp(const uint8_t* pkt, size_t len) {
  if (len < 1) return false;
  IpPort src, dst;
  const uint8_t* udp = nullptr;
  size_t udp_len = 0;
  if ((pkt[0] >> 4) == 4) {
    if (len < 20) return false;
    size_t ihl = (pkt[0] & 0x0f) * 4u;
    if (pkt[9] != IPPROTO_UDP || ihl < 20 || len < ihl + 8) return false;
    if ((pkt[6] & 0x3f) != 0 || pkt[7] != 0) return true;  // fragments are dropped
    std::memcpy(src.addr, pkt + 12, 4);
    std::memcpy(dst.addr, pkt + 16, 4);
    if (dst.addr[0] >= 224) return true;  // multicast and broadcast stay here
    udp = pkt + ihl;
    udp_len = len - ihl;
  } else if ((pkt[0] >> 4) == 6) {
    if (len < 48 || pkt[6] != IPPROTO_UDP) return false;
    src.v6 = dst.v6 = true;
    std::memcpy(src.addr, pkt + 8, 16);
    std::memcpy(dst.addr, pkt + 24, 16);
    if (dst.addr[0] == 0xff) return true;
    udp = pkt + 40;
    udp_len = len - 40;
  } else {
    return false;
  }
  size_t declared = static_cast<size_t>(udp[4] << 8 | udp[5]);
  if (declared < 8 || declared > udp_len) return true;
  src.port = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
  dst.port = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
  if (!unreachable_.empty() && Unreachable(dst)) {
    RefuseUdp(src, dst, declared);
    return true;
  }

  auto it = udp_flows_.find(src);
  if (it == udp_flows_.end()) {
    if (udp_flows_.size() >= kMaxUdpFlows) {
      // The flow idle the longest makes room.
      auto oldest = udp_flows_.begin();
      for (auto j = udp_flows_.begin(); j != udp_flows_.end(); ++j)
        if (j->second->last_use < oldest->second->last_use) oldest = j;
      auto victim = oldest->second;
      victim->close();
    }
    auto flow = std::make_shared<UdpFlow>(*this, *io_, src);
    it = udp_flows_.emplace(src, flow).first;
    flow->begin();
  }
  auto flow = it->second;
  flow->send(dst, udp + 8, declared - 8);
  return true;
}

void TunForwarder::WriteUdp(const IpPort& from, const IpPort& to, const uint8_t* data, size_t len) {
  uint8_t head[48];
  size_t hl = tun2socks::BuildUdpHeaders(from, to, {data, len}, head);
  if (hl == 0) return;
  iovec iov[2] = {{head, hl}, {const_cast<uint8_t*>(data), len}};
  ssize_t r = ::writev(tun_fd_.get(), iov, 2);
  (void)r;
}

void TunForwarder::RefuseUdp(const IpPort& src, const IpPort& dst, size_t udp_len) {
  if (!tun_) return;  // stopping: the adapter goes away
  ssize_t r = ::write(tun_fd_.get(), built_.data(), tun2socks::BuildUdpUnreachable(src, dst, udp_len, built_.data()));
  (void)r;
}

void TunForwarder::MarkUnreachable(const IpPort& dst) {
  auto now = std::chrono::steady_clock::now();
  if (unreachable_.size() >= kMaxUnreachable) std::erase_if(unreachable_, [&](const auto& e) { return e.second <= now; });
  if (unreachable_.size() >= kMaxUnreachable) unreachable_.erase(unreachable_.begin());
  unreachable_[dst] = now + kUnreachableFor;
}

bool TunForwarder::Unreachable(const IpPort& dst) {
  auto it = unreachable_.find(dst);
  if (it == unreachable_.end()) return false;
  if (it->second > std::chrono::steady_clock::now()) return true;
  unreachable_.erase(it);
  return false;
}

}  // namespace

std::unique_ptr<Forwarder> MakeForwarder() { return std::make_unique<TunForwarder>(); }

}  // namespace vexlo::platform
