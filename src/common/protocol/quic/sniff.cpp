/*
 * Extracts the server name from a client's QUIC Initial packets. SniffQUIC walks the long-header
 * packets laid end to end in the payload and steps over the ones that are not Initial using their
 * Length field. For each Initial it gets keys for the destination connection ID through KeysFor,
 * removes header protection, decrypts the payload and feeds its CRYPTO frames into the reassembly
 * buffer through ReadFrames. After each Initial, CompleteHello checks whether the stream holds a
 * whole handshake message, and if it does, tls::ReadClientHello reads the host name. All buffers
 * live in one thread-local Workspace that is reset at the start of each call.
 */
#include "common/protocol/quic/sniff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "common/errors/sentinels.h"
#include "common/protocol/quic/crypto_reassembly.h"
#include "common/protocol/quic/initial_protection.h"
#include "common/protocol/quic/varint.h"
#include "common/protocol/tls/sniff.h"

namespace vexlo::common::protocol::quic {

namespace {

constexpr std::string_view kPackage = "common/protocol/quic";

const Error& ShortBuffer() {
  // The Error is allocated once and never freed, so the returned reference stays valid even while
  // static objects are being destroyed.
  static const Error& e = *new Error(Error::New(kPackage, "short buffer"));
  return e;
}

const Error& UnexpectedEnd() {
  static const Error& e = *new Error(Error::New(kPackage, "unexpected end of stream"));
  return e;
}

// Per-thread working memory: the CRYPTO stream, a copy of the header being unprotected,
// the decrypted payload and the keys of the last connection ID seen.
struct Workspace {
  CryptoReassembly crypto;
  std::vector<uint8_t> header;
  std::vector<uint8_t> plain;
  bool keys_valid = false;
  uint32_t keys_version = 0;
  // The connection ID length comes from one byte, so 255 bytes always holds the copy made in
  // KeysFor.
  std::array<uint8_t, 255> keys_dcid{};
  size_t keys_dcid_len = 0;
  InitialKeys keys;
};

Workspace& workspace() {
  // There is one Workspace per thread, so concurrent calls on different threads never share
  // buffers or cached keys.
  thread_local std::unique_ptr<Workspace> w = std::make_unique<Workspace>();
  return *w;
}

// Derives keys again only when the version or connection ID differs from the cached pair. The
// returned pointer refers to the Workspace and is overwritten by the next derivation on this
// thread.
Result<const InitialKeys*> KeysFor(Workspace& w, uint32_t version, std::span<const uint8_t> dcid) {
  if (!w.keys_valid || w.keys_version != version || w.keys_dcid_len != dcid.size() ||
      !std::equal(dcid.begin(), dcid.end(), w.keys_dcid.begin())) {
    // This is cleared before deriving, so a failed ClientInitialKeys leaves no keys marked valid.
    w.keys_valid = false;
    auto k = ClientInitialKeys(version, dcid);
    if (!k) return k.error();
    w.keys = *k;
    w.keys_version = version;
    std::copy(dcid.begin(), dcid.end(), w.keys_dcid.begin());
    w.keys_dcid_len = dcid.size();
    w.keys_valid = true;
  }
  return &w.keys;
}

// Walks the frames of a decrypted Initial payload, storing CRYPTO data.
Status ReadFrames(std::span<const uint8_t> p, CryptoReassembly& crypto) {
  size_t pos = 0;
  auto skip_varints = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (!ReadVarint(p, pos)) return false;
    return true;
  };
  while (pos < p.size()) {
    uint8_t type = p[pos++];
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {  // ACK with ECN counts
        // These are the largest acknowledged number and the ACK delay. Then comes the range count,
        // then the first range, then a gap and a length per range. Type 0x03 adds three ECN
        // counts.
        if (!skip_varints(2)) return UnexpectedEnd();
        auto ranges = ReadVarint(p, pos);
        if (!ranges || !skip_varints(1)) return UnexpectedEnd();
        // Every range takes at least two bytes, so a huge count ends at the data's end.
        for (uint64_t i = 0; i < *ranges; ++i)
          if (!skip_varints(2)) return UnexpectedEnd();
        if (type == 0x03 && !skip_varints(3)) return UnexpectedEnd();
        break;
      }
      case 0x06: {  // CRYPTO
        auto offset = ReadVarint(p, pos);
        auto length = offset ? ReadVarint(p, pos) : std::nullopt;
        // Comparing against the bytes left, rather than adding to pos, keeps a huge length from
        // overflowing.
        if (!length || *length > p.size() - pos) return UnexpectedEnd();
        // write fails when the data lies beyond the reassembly capacity.
        if (!crypto.write(*offset, p.subspan(pos, static_cast<size_t>(*length)))) return ShortBuffer();
        pos += static_cast<size_t>(*length);
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        // These are the error code and the frame type, followed by the length of the reason
        // phrase.
        if (!skip_varints(2)) return UnexpectedEnd();
        auto reason = ReadVarint(p, pos);
        if (!reason || *reason > p.size() - pos) return UnexpectedEnd();
        pos += static_cast<size_t>(*reason);
        break;
      }
      default:
        // Only the frame types above are accepted; any other type rejects the whole datagram.
        return NotInitialPacket();
    }
  }
  return {};
}

// The ClientHello once the CRYPTO stream holds the whole handshake message from offset 0.
std::span<const uint8_t> CompleteHello(const CryptoReassembly& crypto) {
  auto s = crypto.contiguous();
  if (s.size() < 4) return {};
  // A handshake header is one type byte followed by a 24-bit length: 01 00 01 fc gives 4 + 508 =
  // 512 bytes.
  size_t len = 4 + ((size_t{s[1]} << 16) | (size_t{s[2]} << 8) | s[3]);
  if (s.size() < len) return {};
  return s.first(len);
}

}  // namespace

const Error& NotQuic() {
  static const Error& e = *new Error(Error::New(kPackage, "not quic"));
  return e;
}

const Error& NotInitialPacket() {
  static const Error& e = *new Error(Error::New(kPackage, "not initial packet"));
  return e;
}

Result<SniffResult> SniffQUIC(std::span<const uint8_t> payload) {
  if (payload.empty()) return errors::NotEnoughInformation();
  Workspace& w = workspace();
  // The stream is reset so that no CRYPTO bytes of an earlier call on this thread remain.
  w.crypto.reset();

  size_t pos = 0;
  while (pos < payload.size()) {
    const size_t start = pos;
    const uint8_t first = payload[pos++];
    // Both the long-header bit and the fixed bit must be set, so a short-header packet stops the
    // walk.
    if ((first & 0xc0) != 0xc0) return NotInitialPacket();
    // At least the 4 version bytes and the connection ID length byte must follow.
    if (payload.size() - pos < 5) return NotQuic();
    uint32_t version = (uint32_t{payload[pos]} << 24) | (uint32_t{payload[pos + 1]} << 16) |
                       (uint32_t{payload[pos + 2]} << 8) | payload[pos + 3];
    pos += 4;
    if (version != kVersion1 && version != kVersionDraft29) return NotQuic();

    size_t dcid_len = payload[pos++];
    if (payload.size() - pos < dcid_len + 1) return NotQuic();
    auto dcid = payload.subspan(pos, dcid_len);
    pos += dcid_len;
    size_t scid_len = payload[pos++];
    if (payload.size() - pos < scid_len) return NotQuic();
    pos += scid_len;

    // The type is held in bits 4 and 5, where 0 means Initial.
    const bool initial = ((first >> 4) & 0x3) == 0;
    if (initial) {
      auto token_len = ReadVarint(payload, pos);
      if (!token_len || *token_len > payload.size() - pos) return NotQuic();
      pos += static_cast<size_t>(*token_len);
    }
    auto length = ReadVarint(payload, pos);
    if (!length || *length < 4) return NotQuic();
    const size_t pn_offset = pos;
    // A packet that runs past the data asks the caller to wait for more instead of rejecting.
    if (payload.size() - pn_offset < *length) return errors::NotEnoughInformation();
    const size_t end = pn_offset + static_cast<size_t>(*length);
    pos = end;
    if (!initial) continue;

    // The header-protection sample starts 4 bytes after the packet number field and the
    // payload must still hold the 16-byte tag: an Initial shorter than that is malformed.
    if (*length < 4 + 16) return NotQuic();
    auto keys = KeysFor(w, version, dcid);
    if (!keys) return keys.error();
    std::array<uint8_t, 16> mask;
    // The sample starts 4 bytes past the packet number field whatever its real length. The check
    // above guarantees those 16 bytes lie inside the packet.
    if (auto st = HeaderProtectionMask(**keys, payload.subspan(pn_offset + 4).first<16>(), mask); st) return st;

    // In a long header only the low 4 bits of the first byte are masked.
    const uint8_t unmasked = first ^ (mask[0] & 0x0f);
    // Low bits 0b01 give a 2-byte packet number.
    const size_t pn_len = (unmasked & 0x3) + 1;
    // The header is copied because the payload is read-only, and decryption needs the unprotected
    // header as associated data.
    w.header.assign(payload.begin() + static_cast<std::ptrdiff_t>(start),
                    payload.begin() + static_cast<std::ptrdiff_t>(pn_offset + pn_len));
    w.header[0] = unmasked;
    uint64_t packet_number = 0;
    for (size_t i = 0; i < pn_len; ++i) {
      uint8_t& b = w.header[pn_offset - start + i];
      b ^= mask[1 + i];
      // The number is read big-endian, so unmasked bytes 00 2a give 42.
      packet_number = (packet_number << 8) | b;
    }

    auto sealed = payload.subspan(pn_offset + pn_len, end - pn_offset - pn_len);
    // Because length is at least 20 and pn_len at most 4, sealed holds at least 16 bytes and this
    // size cannot underflow.
    w.plain.resize(sealed.size() - 16);
    if (auto st = OpenPayload(**keys, packet_number, w.header, sealed, w.plain); st) return st;
    if (auto st = ReadFrames(w.plain, w.crypto); st) return st;

    // The check runs after every Initial, so a ClientHello spread over several packets is found as
    // soon as its last piece arrives. A failed read just moves on to the next packet.
    if (auto hello = CompleteHello(w.crypto); !hello.empty()) {
      auto domain = tls::ReadClientHello(hello);
      if (domain) return SniffResult{"quic", std::move(*domain)};
    }
  }
  // Every packet was read without a complete ClientHello.
  return errors::NeedMoreData();
}

}  // namespace vexlo::common::protocol::quic
