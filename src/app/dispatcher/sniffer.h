#pragma once
// The per-connection list of payload sniffers, narrowed as sniffing goes on: sniffers that
// ruled themselves out are not asked again, and one that recognised its protocol but wants
// more bytes becomes the only candidate.
#include <span>
#include <vector>

#include "common/net/network.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/sniff_result.h"
#include "common/result.h"

namespace vexlo::app::dispatcher {

using common::protocol::SniffResult;

// "unknown content": no sniffer is left.
const Error& UnknownContent();
// "timeout on sniffing".
const Error& TimeoutOnSniffing();

class Sniffer {
 public:
  // `attributes` (may be null) receives the HTTP request's attributes when it is empty.
  explicit Sniffer(common::protocol::http::Attributes* attributes);

  // Runs the metadata sniffers. There are none without a fake DNS engine: the payload
  // sniffers stay candidates and the result is the no-clue error.
  Result<SniffResult> SniffMetadata();
  // Runs the candidates for `network` on the payload seen so far.
  Result<SniffResult> Sniff(std::span<const uint8_t> payload, common::net::Network network);

 private:
  using Fn = Result<SniffResult> (*)(std::span<const uint8_t>, common::protocol::http::Attributes*);
  struct Entry {
    Fn sniff;
    common::net::Network network;
  };
  std::vector<Entry> list_;
  common::protocol::http::Attributes* attributes_;
};

}  // namespace vexlo::app::dispatcher
