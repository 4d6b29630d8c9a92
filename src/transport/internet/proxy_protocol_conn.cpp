/*
 * Wraps an accepted connection once a PROXY protocol header has been read from it.
 * AcceptProxyProtocol reads into a fixed buffer until ParseProxyHeader accepts or rejects the
 * bytes. It then builds a PrefixedConn that holds the bytes read past the header and, when
 * present, the header's source address. PrefixedConn::Read serves those leftover bytes first and
 * then passes reads to the inner connection.
 */
#include "transport/internet/proxy_protocol_conn.h"

#include <algorithm>
#include <cstring>

#include "transport/internet/proxy_protocol.h"

namespace vexlo::transport::internet {

namespace {
constexpr std::string_view kPkg = "transport/internet";
}  // namespace

// A read that overlaps the prefix returns only prefix bytes, never prefix and inner bytes
// together. For example, with a 10-byte prefix and a 4-byte span, reads return 4, 4 and 2 bytes,
// then go to the inner connection. An empty span skips straight to the inner read.
asio::awaitable<common::buf::IoResult> PrefixedConn::Read(std::span<uint8_t> p) {
  if (offset_ < prefix_.size() && !p.empty()) {
    size_t n = std::min(p.size(), prefix_.size() - offset_);
    std::memcpy(p.data(), prefix_.data() + offset_, n);
    offset_ += n;
    if (offset_ == prefix_.size()) {
      // Swapping with an empty vector frees the storage. Resetting offset_ keeps offset_ ==
      // prefix_.size(), so AsSysConn and ReadableNow see the prefix as drained.
      std::vector<uint8_t>().swap(prefix_);
      offset_ = 0;
    }
    co_return common::buf::IoResult{n, {}};
  }
  co_return co_await inner_->Read(p);
}

asio::awaitable<Result<std::shared_ptr<common::net::Conn>>> AcceptProxyProtocol(std::shared_ptr<common::net::Conn> conn,
                                                                        std::chrono::milliseconds timeout) {
  // The header must fit in kMaxProxyHeader bytes; the buffer never grows.
  std::vector<uint8_t> data(kMaxProxyHeader);
  size_t have = 0;
  conn->SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  for (;;) {
    auto r = co_await conn->Read(std::span(data).subspan(have));
    if (r.err) co_return Error::New(kPkg, "invalid PROXY protocol header").Base(r.err);
    have += r.n;
    // The whole buffer is parsed again after each read, not only the new bytes.
    auto parsed = ParseProxyHeader(std::span<const uint8_t>(data.data(), have));
    if (parsed.status == ProxyParseResult::kInvalid)
      co_return Error::New(kPkg, "invalid PROXY protocol header").Base(Error::New(parsed.error));
    if (parsed.status == ProxyParseResult::kNeedMore) {
      // The parser still wants more, but the buffer is full, so the header is too long.
      if (have == data.size()) co_return Error::New(kPkg, "invalid PROXY protocol header").Base(Error::New("too long"));
      continue;
    }
    // Later reads on the wrapped connection are no longer bounded by the header timeout.
    conn->SetReadDeadline(std::nullopt);
    std::vector<uint8_t> rest(data.begin() + static_cast<ptrdiff_t>(parsed.consumed), data.begin() + static_cast<ptrdiff_t>(have));
    std::optional<common::net::Destination> remote;
    if (parsed.header.has_addresses) remote = parsed.header.source;
    co_return std::shared_ptr<common::net::Conn>(std::make_shared<PrefixedConn>(std::move(conn), std::move(rest), remote));
  }
}

}  // namespace vexlo::transport::internet
