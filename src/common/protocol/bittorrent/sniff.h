#pragma once
// BitTorrent sniffing: the peer-wire handshake over TCP and uTP packets over UDP.
#include <cstdint>
#include <span>

#include "common/errors/error.h"
#include "common/protocol/sniff_result.h"
#include "common/result.h"

namespace vexlo::common::protocol::bittorrent {

// "not bittorrent header".
const Error& NotBittorrentHeader();

// The peer-wire handshake: byte 19 followed by "BitTorrent protocol". Result protocol
// "bittorrent" without a domain.
Result<SniffResult> SniffBittorrent(std::span<const uint8_t> payload);

// A uTP packet header (type, version 1, extension chain, connection ID, timestamp).
// The timestamp holds the low 32 bits of the sender's microsecond clock; it is compared
// with the current clock modulo 2^32 (see UTPTimestampPlausible).
Result<SniffResult> SniffUTP(std::span<const uint8_t> payload);
// The same with the current time given, in microseconds since the Unix epoch.
Result<SniffResult> SniffUTPAt(std::span<const uint8_t> payload, uint64_t now_micros);

// 24 hours. The 32-bit clock wraps every 2^32 us (about 71.6 minutes), so no two
// timestamps are further apart than that: with this window every timestamp passes and
// uTP is recognised by the shape of its header alone.
inline constexpr uint64_t kUTPTimestampWindowMicros = 24ull * 3600 * 1000 * 1000;

// Whether a uTP timestamp lies within `window` microseconds of `now_micros`, both taken
// modulo 2^32 (the shorter way round the 32-bit circle).
bool UTPTimestampPlausible(uint32_t timestamp, uint64_t now_micros,
                           uint64_t window = kUTPTimestampWindowMicros);

}  // namespace vexlo::common::protocol::bittorrent
