/*
 * Recognises BitTorrent traffic from the first bytes of a TCP stream or of a UDP packet. Both
 * sniffers return NotEnoughInformation while the payload is too short to decide,
 * NotBittorrentHeader on a mismatch, and protocol "bittorrent" on a match. SniffUTP only supplies
 * the wall clock to SniffUTPAt.
 */
#include "common/protocol/bittorrent/sniff.h"

#include <chrono>
#include <cstring>

#include "common/errors/sentinels.h"

namespace vexlo::common::protocol::bittorrent {

const Error& NotBittorrentHeader() {
  // The Error is allocated once and never deleted, so the returned reference stays valid even
  // during static destruction.
  static const Error& e = *new Error(Error::New("common/protocol/bittorrent", "not bittorrent header"));
  return e;
}

Result<SniffResult> SniffBittorrent(std::span<const uint8_t> payload) {
  static constexpr char kProtocol[] = "BitTorrent protocol";
  // 20 bytes are the length byte plus the 19 characters.
  if (payload.size() < 20) return errors::NotEnoughInformation();
  if (payload[0] != 19 || std::memcmp(payload.data() + 1, kProtocol, 19) != 0) return NotBittorrentHeader();
  return SniffResult{"bittorrent", {}};
}

bool UTPTimestampPlausible(uint32_t timestamp, uint64_t now_micros, uint64_t window) {
  uint32_t diff = timestamp - static_cast<uint32_t>(now_micros);
  // The subtraction wraps, then the shorter way round is taken: a timestamp of 5 against a clock
  // whose low bits are 10 gives diff 0xFFFFFFFB, so the distance is 5.
  uint32_t distance = diff > 0x80000000u ? 0u - diff : diff;
  return distance <= window;
}

Result<SniffResult> SniffUTPAt(std::span<const uint8_t> payload, uint64_t now_micros) {
  if (payload.size() < 20) return errors::NotEnoughInformation();
  const uint8_t type = payload[0] >> 4, version = payload[0] & 0x0f;
  // The high nibble is the packet type (0 to 4) and the low nibble is the version.
  if (type > 4 || version != 1) return NotBittorrentHeader();
  uint8_t extension = payload[1];
  if (extension > 1) return NotBittorrentHeader();

  // Fixed header: type/version, extension, connection ID (2), timestamp (4), timestamp
  // difference (4), window (4), sequence and acknowledgement numbers (2 + 2). Extensions
  // (next type, length, body) follow it.
  uint32_t timestamp = (uint32_t{payload[4]} << 24) | (uint32_t{payload[5]} << 16) |
                       (uint32_t{payload[6]} << 8) | payload[7];
  size_t pos = 20;
  // Each extension header is two bytes, the next extension type and then the body length. A next
  // type of 0 ends the chain, and the whole chain must fit in the payload.
  while (extension == 1) {
    if (payload.size() - pos < 2) return errors::NotEnoughInformation();
    extension = payload[pos];
    size_t len = payload[pos + 1];
    pos += 2;
    if (extension > 1) return NotBittorrentHeader();
    if (payload.size() - pos < len) return errors::NotEnoughInformation();
    pos += len;
  }
  if (!UTPTimestampPlausible(timestamp, now_micros)) return NotBittorrentHeader();
  return SniffResult{"bittorrent", {}};
}

Result<SniffResult> SniffUTP(std::span<const uint8_t> payload) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return SniffUTPAt(payload, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
}

}  // namespace vexlo::common::protocol::bittorrent
