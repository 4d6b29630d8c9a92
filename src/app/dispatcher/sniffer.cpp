/*
 * Drives protocol detection for one connection. Sniff tries the remaining candidate sniffers for
 * the given network in a fixed order: HTTP, TLS, then BitTorrent for TCP, and QUIC, then uTP for
 * UDP. It returns the first success and otherwise narrows the list according to each sniffer's
 * error. Callers repeat Sniff as more payload arrives, until they get a result or unknown content.
 */
#include "app/dispatcher/sniffer.h"

#include "common/errors/sentinels.h"
#include "common/protocol/bittorrent/sniff.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/tls/sniff.h"

namespace vexlo::app::dispatcher {

namespace {

using common::protocol::http::Attributes;

// Thin adapters that give every sniffer the same signature; only HTTP uses the attributes pointer.
Result<SniffResult> http(std::span<const uint8_t> p, Attributes* a) { return common::protocol::http::SniffHTTP(p, a); }
Result<SniffResult> tls(std::span<const uint8_t> p, Attributes*) { return common::protocol::tls::SniffTLS(p); }
Result<SniffResult> bt(std::span<const uint8_t> p, Attributes*) {
  return common::protocol::bittorrent::SniffBittorrent(p);
}
Result<SniffResult> quic(std::span<const uint8_t> p, Attributes*) { return common::protocol::quic::SniffQUIC(p); }
Result<SniffResult> utp(std::span<const uint8_t> p, Attributes*) { return common::protocol::bittorrent::SniffUTP(p); }

}  // namespace

const Error& UnknownContent() {
  // Built once and never destroyed, so the returned reference stays valid and Error::Is can
  // compare against it.
  static const Error& e = *new Error(Error::New("app/dispatcher", "unknown content"));
  return e;
}

const Error& TimeoutOnSniffing() {
  static const Error& e = *new Error(Error::New("app/dispatcher", "timeout on sniffing"));
  return e;
}

Sniffer::Sniffer(Attributes* attributes)
    : list_{{http, common::net::Network::TCP},
            {tls, common::net::Network::TCP},
            {bt, common::net::Network::TCP},
            {quic, common::net::Network::UDP},
            {utp, common::net::Network::UDP}},
      attributes_(attributes) {}

Result<SniffResult> Sniffer::SniffMetadata() {
  if (list_.empty()) return UnknownContent();
  return common::errors::NotEnoughInformation();
}

// Example on TCP: HTTP reports not enough information, TLS rules itself out, and BitTorrent
// reports not enough information. The list becomes HTTP and BitTorrent, and the no-clue error is
// returned. Entries for the other network are not kept, and a success returns before the list
// changes.
Result<SniffResult> Sniffer::Sniff(std::span<const uint8_t> payload, common::net::Network network) {
  std::vector<Entry> pending;
  for (const auto& e : list_) {
    if (e.network != network) continue;
    auto r = e.sniff(payload, attributes_);
    if (r.ok()) return r;
    if (r.error().Is(common::errors::NotEnoughInformation())) {
      pending.push_back(e);
      continue;
    }
    if (r.error().Is(common::errors::NeedMoreData())) {
      // A sniffer that recognised its protocol but needs more bytes becomes the only candidate;
      // sniffers after it are not tried.
      list_ = {e};
      return r;
    }
  }
  list_ = std::move(pending);
  if (list_.empty()) return UnknownContent();
  return common::errors::NotEnoughInformation();
}

}  // namespace vexlo::app::dispatcher
