#pragma once
// QUIC sniffing: the server name from the ClientHello carried in a client's Initial
// packets (QUIC version 1 and draft 29).
#include <cstdint>
#include <span>

#include "common/errors/error.h"
#include "common/protocol/sniff_result.h"
#include "common/result.h"

namespace vexlo::common::protocol::quic {

// "not quic": not a QUIC long-header packet of a supported version, or a malformed one.
const Error& NotQuic();
// "not initial packet": a short-header packet, or a frame an Initial packet cannot carry.
const Error& NotInitialPacket();

// Sniffs one datagram or several datagrams laid end to end (each holding one or more
// coalesced long-header packets). Initial packets are decrypted and their CRYPTO frames
// reassembled (at most 32 KiB of stream); once the ClientHello is complete its server name
// is the result, protocol "quic".
//
// Errors: NotEnoughInformation() for an empty payload or a packet cut short;
// NeedMoreData() when every packet was read but the ClientHello is not complete yet (the
// caller retries with the next datagram appended); NotQuic(), NotInitialPacket(), a
// failed decryption, "short buffer" (CRYPTO data beyond 32 KiB) and "unexpected end of
// stream" (a truncated frame) are definite.
//
// Reassembly state lives in per-thread storage and is reset on every call, so a call
// never sees bytes of an earlier one.
Result<SniffResult> SniffQUIC(std::span<const uint8_t> payload);

}  // namespace vexlo::common::protocol::quic
