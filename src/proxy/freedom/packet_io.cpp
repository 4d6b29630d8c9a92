/*
 * Sends and receives UDP datagrams for the direct outbound. The writer takes each buffer's own UDP
 * destination, applies the redirect, resolves a domain through a per-domain cache guarded by a
 * mutex, and sends with SendTo. Buffers without a destination are written on the connection as it
 * is. The reader returns one received datagram per call and labels it with its sender.
 */
#include "proxy/freedom/packet_io.h"

#include <vector>

#include "common/buf/reader.h"
#include "common/crypto/rand.h"
#include "common/net/system_resolver.h"
#include "transport/internet/dialer.h"

namespace vexlo::proxy::freedom {

namespace buf = common::buf;

asio::awaitable<std::optional<common::net::Address>> PacketWriter::resolve(const std::string& domain) {
  {
    std::lock_guard lock(mu_);
    auto it = resolved_.find(domain);
    // A cached domain is answered without any lookup, including the target domain seeded through
    // the constructor.
    if (it != resolved_.end()) co_return it->second;
  }
  std::optional<common::net::Address> found;
  // With a domain strategy, the lookup is made for the socket's local address and one answer is
  // picked at random. If the strategy forces an IP and nothing is found, the domain is given up;
  // otherwise the system resolver is the fallback.
  if (transport::internet::HasStrategy(strategy_)) {
    auto local = conn_->LocalAddr().address;
    auto ips = co_await transport::internet::LookupForIP(domain, strategy_, local);
    if (ips && !ips->empty()) {
      found = (*ips)[static_cast<size_t>(common::crypto::RandBetween(0, static_cast<int64_t>(ips->size())))];
    } else if (transport::internet::ForceIP(strategy_)) {
      co_return std::nullopt;
    }
  }
  if (!found) {
    auto ips = co_await common::net::SystemLookupIp(domain, true, true);
    // No address means the caller drops the datagram instead of failing the whole write.
    if (!ips || ips->empty()) co_return std::nullopt;
    found = ips->front();
  }
  // The lock is not held across the awaited lookups, so two writers may resolve the same domain at
  // once; emplace keeps whichever stored first.
  std::lock_guard lock(mu_);
  // The first address stored for a domain stays.
  co_return resolved_.emplace(domain, *found).first->second;
}

asio::awaitable<Status> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  while (mb.size() > 0) {
    auto b = mb.pop_front();
    // A buffer with no UDP destination goes to the connection's own peer.
    if (!b->UDP) {
      auto r = co_await conn_->Write(b->Bytes());
      if (r.err) co_return r.err;
      continue;
    }
    common::net::Destination dest = *b->UDP;
    if (override_.network != common::net::Network::Unknown) {
      if (!(override_.address == common::net::AnyIP())) dest.address = override_.address;
      if (override_.port != 0) dest.port = override_.port;
    }
    if (dest.address.IsDomain()) {
      auto ip = co_await resolve(dest.address.Domain());
      if (!ip) continue;  // dropped: the destination cannot be resolved
      dest.address = *ip;
    }
    // A destination that cannot become a raw socket address is skipped silently, like an
    // unresolvable domain.
    if (!common::net::RawNetAddr(dest)) continue;
    auto r = co_await transport::internet::SendTo(conn_->Socket(), b->Bytes(), dest);
    if (r.err) co_return r.err;
  }
  co_return Status{};
}

asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  auto r = co_await transport::internet::ReceivePacket(conn_->Socket());
  buf::ReadResult out;
  if (!r) {
    out.err = r.error();
    co_return out;
  }
  auto b = std::move(r->payload);
  // Example: the socket was opened to the address resolved for "example.com:443". A reply from
  // that address is labelled "example.com:443", while replies from other senders keep their real
  // address. With a redirect, the buffer keeps no sender label at all.
  if (!overridden_) b->UDP = r->source == changed_ ? unchanged_ : r->source;
  out.mb.push_back(std::move(b));
  co_return out;
}

}  // namespace vexlo::proxy::freedom
