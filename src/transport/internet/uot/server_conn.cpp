/*
 * ServerConn presents a UDP socket as a UDP-over-TCP byte stream. Read turns each received
 * datagram into one frame (address type, IP and port unless a connect target is set, then a 2-byte
 * length and the payload) and hands it out across as many reads as needed. Write collects stream
 * bytes, cuts out every complete frame and sends its payload to its destination. Version 2 first
 * expects one request header (a connect flag, a SOCKS-style address and a port); a nonzero flag
 * fixes one destination for all later frames. Domain destinations are resolved through the system
 * resolver, and the last result is cached.
 */
#include "transport/internet/uot/server_conn.h"

#include <cstring>

#include "common/buf/io_errors.h"
#include "common/net/system_resolver.h"
#include "transport/internet/packet_conn.h"

namespace vexlo::transport::internet::uot {

namespace {

constexpr std::string_view kPkg = "common/uot";

enum class Parse { kOk, kNeedMore, kInvalid };

// Reads a type byte and an address; `socks` selects the request's type bytes (1, 3, 4)
// instead of the packet's (0, 2, 1).
Parse ParseAddress(std::span<const uint8_t> in, bool socks, common::net::Address* out, size_t* used) {
  // An empty input means the type byte has not arrived yet.
  if (in.empty()) return Parse::kNeedMore;
  const uint8_t t = in[0];
  const uint8_t v4 = socks ? 1 : 0, v6 = socks ? 4 : 1, domain = socks ? 3 : 2;
  size_t len;
  if (t == v4) {
    len = 4;
  } else if (t == v6) {
    len = 16;
  } else if (t == domain) {
    if (in.size() < 2) return Parse::kNeedMore;
    // The domain length is one byte, so names run up to 255 bytes. A type byte, a length of 11 and
    // an 11-byte name give used = 13.
    len = in[1];
    if (in.size() < 2 + len) return Parse::kNeedMore;
    *out = common::net::DomainAddress(std::string(reinterpret_cast<const char*>(in.data() + 2), len));
    *used = 2 + len;
    return Parse::kOk;
  } else {
    return Parse::kInvalid;
  }
  // An IPv4 address needs its type byte plus 4 bytes, so used = 5; IPv6 gives used = 17.
  if (in.size() < 1 + len) return Parse::kNeedMore;
  *out = *common::net::IPAddress(in.subspan(1, len));
  *used = 1 + len;
  return Parse::kOk;
}

Parse ParsePort(std::span<const uint8_t> in, common::net::Port* port) {
  if (in.size() < 2) return Parse::kNeedMore;
  *port = static_cast<common::net::Port>(in[0] << 8 | in[1]);
  return Parse::kOk;
}

// Writes type 0 for IPv4 or 1 for IPv6, the packet type bytes ParseAddress reads, followed by the
// raw IP bytes.
void PutAddress(std::vector<uint8_t>& out, const common::net::Address& a) {
  auto ip = a.IP();
  out.push_back(a.IsIPv4() ? 0 : 1);
  out.insert(out.end(), ip.begin(), ip.end());
}

// Only the low 16 bits of v are written, high byte first.
void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Any other name gives 0.
int MagicVersion(std::string_view domain) {
  if (domain == kMagicAddress) return 1;
  if (domain == kMagicAddressV2) return 2;
  return 0;
}

ServerConn::ServerConn(asio::any_io_executor ex, int fd, int version)
    : sock_(std::make_unique<common::net::SocketConn>(std::move(ex), fd, true)), version_(version) {}

// The peer is reported as the magic domain of this connection's version, with port 0.
common::net::Destination ServerConn::RemoteAddr() const {
  return common::net::TCPDestination(common::net::DomainAddress(std::string(version_ == 2 ? kMagicAddressV2 : kMagicAddress)), 0);
}

asio::awaitable<common::buf::IoResult> ServerConn::Read(std::span<uint8_t> p) {
  // A new datagram is received only after the previous frame has been fully handed out, so a small
  // p takes a frame in pieces.
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
    // A 65535-byte buffer holds any UDP datagram.
    std::vector<uint8_t> datagram(65535);
    auto r = co_await transport::internet::ReceiveFrom(*sock_, datagram);
    if (!r) co_return common::buf::IoResult{0, r.error()};
    if (!connect_to_) {
      PutAddress(out_, r->source.address);
      PutU16(out_, r->source.port);
    }
    PutU16(out_, r->n);
    out_.insert(out_.end(), datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(r->n));
  }
  // An empty p returns 0 and consumes nothing.
  size_t n = std::min(p.size(), out_.size() - out_pos_);
  std::memcpy(p.data(), out_.data() + out_pos_, n);
  out_pos_ += n;
  co_return common::buf::IoResult{n, {}};
}

asio::awaitable<Status> ServerConn::send(const common::net::Destination& dest, std::span<const uint8_t> payload) {
  common::net::Destination to = dest;
  if (to.address.IsDomain()) {
    const std::string& name = to.address.Domain();
    // A one-entry cache keyed by name: a different name replaces it, and the first address the
    // lookup returns is used. A failed lookup returns its error and sends nothing.
    if (!resolved_ || resolved_->first != name) {
      auto ips = co_await common::net::SystemLookupIp(name, true, true);
      if (!ips) co_return ips.error();
      resolved_.emplace(name, ips->front());
    }
    to.address = resolved_->second;
  }
  auto r = co_await transport::internet::SendTo(*sock_, payload, to);
  co_return r.err;
}

asio::awaitable<common::buf::IoResult> ServerConn::Write(std::span<const uint8_t> p) {
  // Bytes of an incomplete frame stay in in_ until a later Write completes it.
  in_.insert(in_.end(), p.begin(), p.end());
  size_t pos = 0;
  auto invalid = [] { return common::buf::IoResult{0, Error::New(kPkg, "invalid UDP-over-TCP frame")}; };
  for (;;) {
    std::span<const uint8_t> rest(in_.data() + pos, in_.size() - pos);
    // The version 2 request header is parsed once, before any frame.
    if (version_ == 2 && !have_request_) {
      if (rest.empty()) break;
      bool connect = rest[0] != 0;
      common::net::Address a;
      size_t used = 0;
      common::net::Port port = 0;
      auto st = ParseAddress(rest.subspan(1), true, &a, &used);
      if (st == Parse::kInvalid) co_return invalid();
      // A header still missing its address or port waits for more bytes.
      if (st == Parse::kNeedMore || ParsePort(rest.subspan(1 + used), &port) == Parse::kNeedMore) break;
      have_request_ = true;
      if (connect) connect_to_ = common::net::UDPDestination(a, port);
      // A connect flag, an IPv4 address of 5 bytes and a 2-byte port advance pos by 8.
      pos += 1 + used + 2;
      continue;
    }
    common::net::Destination dest;
    size_t head = 0;
    // With a connect target, frames carry only a length and a payload, so head stays 0.
    if (connect_to_) {
      dest = *connect_to_;
    } else {
      common::net::Address a;
      size_t used = 0;
      auto st = ParseAddress(rest, false, &a, &used);
      if (st == Parse::kInvalid) co_return invalid();
      common::net::Port port = 0;
      if (st == Parse::kNeedMore || ParsePort(rest.subspan(used), &port) == Parse::kNeedMore) break;
      dest = common::net::UDPDestination(a, port);
      head = used + 2;
    }
    common::net::Port length = 0;
    if (ParsePort(rest.subspan(head), &length) == Parse::kNeedMore) break;
    // A frame whose payload has not fully arrived waits for the next Write.
    if (rest.size() < head + 2 + length) break;
    if (auto err = co_await send(dest, rest.subspan(head + 2, length))) co_return common::buf::IoResult{0, err};
    pos += head + 2 + length;
  }
  // Only whole frames and a parsed header are dropped from in_.
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(pos));
  // The whole of p is reported as written, including bytes that are only buffered.
  co_return common::buf::IoResult{p.size(), {}};
}

}  // namespace vexlo::transport::internet::uot
