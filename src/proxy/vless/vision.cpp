/*
 * Implements the Vision flow's framing and TLS inspection. On the write side, PadOutgoing checks
 * IsCompleteRecord, splits large buffers with ReshapeMultiBuffer and wraps each buffer in a
 * MirtPadding block (optional user ID, command, content length, padding length, content, padding).
 * It picks the block commands from the TrafficState that MirtFilterTls fills in by inspecting
 * handshake bytes. On the read side, MirtUnpadding strips the ID and the blocks using the
 * per-direction VisionHalf counters, and UpdateReaderState turns the last command into the
 * reader's padding and direct-copy flags.
 */
#include "proxy/vless/vision.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/crypto/rand.h"

namespace vexlo::proxy::vless {

namespace buf = common::buf;

namespace {

constexpr uint8_t kTls13SupportedVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

// A buffer shorter than the prefix never matches, and an empty prefix matches any buffer.
bool StartsWith(const buf::Buffer& b, std::initializer_list<uint8_t> prefix) {
  if (b.Len() < static_cast<int32_t>(prefix.size())) return false;
  int32_t i = 0;
  for (uint8_t p : prefix)
    if (b.Byte(i++) != p) return false;
  return true;
}

void Trace(const VisionTrace* trace, const std::string& msg) {
  // A null trace makes this a no-op.
  if (trace) (*trace)(msg);
}

}  // namespace

Testseed Testseed::From(const std::vector<uint32_t>& configured) {
  Testseed s;
  // With fewer than four configured values, s.v keeps its defaults; values after the fourth are
  // ignored.
  if (configured.size() >= 4) std::copy_n(configured.begin(), 4, s.v.begin());
  return s;
}

uint32_t SecureRand(uint32_t n) {
  // A bound of zero gives 0 without calling the generator.
  if (n == 0) return 0;
  return static_cast<uint32_t>(common::crypto::RandBetween(0, n));
}

std::string CipherName(uint16_t cipher) {
  switch (cipher) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%x", cipher);
      // An unknown cipher is printed as lowercase hex without leading zeros, so 0xc02f becomes
      // "Old cipher: c02f".
      return std::string("Old cipher: ") + hex;
    }
  }
}

buf::BufferPtr MirtPadding(buf::BufferPtr content, VisionCommand command, std::optional<UserId>& write_once_id,
                           bool long_padding, const Testseed& seed, const VisionTrace* trace, RandFn rand) {
  // Content is capped at kMaxVisionContent; only that many bytes of the buffer are copied.
  int32_t content_len = content ? std::min(content->Len(), kMaxVisionContent) : 0;
  int64_t padding_len;
  // Long padding applies only to short content. With seed v = {900, 500, 900, 256} and 100 content
  // bytes, the target is rand(500) + 800; otherwise it is rand(256).
  if (content_len < static_cast<int64_t>(seed.v[0]) && long_padding)
    padding_len = int64_t{rand(seed.v[1])} + seed.v[2] - content_len;
  else
    padding_len = rand(seed.v[3]);
  // A target below the content gives no padding rather than a negative length.
  padding_len = std::clamp<int64_t>(padding_len, 0, kMaxVisionContent - content_len);

  // After the clamp, content plus padding never exceeds kMaxVisionContent, so both lengths fit
  // their two-byte fields.
  auto out = buf::Buffer::New();
  // The ID is reset once it is written, so only the first block that gets it carries the ID.
  if (write_once_id) {
    out->Write(std::span<const uint8_t>(*write_once_id));
    write_once_id.reset();
  }
  // The block header is five bytes: the command, then the content and padding lengths big-endian;
  // 300 content bytes give 0x01 0x2C.
  const uint8_t head[5] = {static_cast<uint8_t>(command), static_cast<uint8_t>(content_len >> 8),
                           static_cast<uint8_t>(content_len), static_cast<uint8_t>(padding_len >> 8),
                           static_cast<uint8_t>(padding_len)};
  out->Write(std::span<const uint8_t>(head));
  if (content_len > 0) out->Write(content->Bytes().first(static_cast<size_t>(content_len)));
  (void)out->Extend(static_cast<int32_t>(padding_len));
  if (trace)
    Trace(trace, "MirtPadding " + std::to_string(content_len) + " " + std::to_string(padding_len) + " " +
                     std::to_string(static_cast<int>(command)));
  return out;
}

buf::BufferPtr MirtUnpadding(buf::BufferPtr b, const TrafficState& state, VisionHalf& h, const VisionTrace* trace) {
  // All three counters at -1 means either no block has started yet or a nonzero command has ended
  // the padded part.
  if (h.remaining_command == -1 && h.remaining_content == -1 && h.remaining_padding == -1) {
    // A buffer shorter than the 16-byte ID plus a 5-byte block header, or one not starting with
    // the ID, is returned untouched as unpadded data.
    if (b->Len() < 21 || std::memcmp(b->Bytes().data(), state.user_uuid.data(), 16) != 0) return b;
    b->Advance(16);
    h.remaining_command = 5;
  }
  // The output never holds more than the input did.
  auto out = b->Len() > buf::kSize ? buf::Buffer::NewWithSize(static_cast<size_t>(b->Len())) : buf::Buffer::New();
  while (!b->IsEmpty()) {
    // The counters live in VisionHalf, so a block header or body may be split across buffers;
    // remaining_command counts down from 5 through the header bytes.
    if (h.remaining_command > 0) {
      uint8_t byte = b->Bytes()[0];
      b->Advance(1);
      switch (h.remaining_command) {
        case 5: h.current_command = byte; break;
        case 4: h.remaining_content = int32_t{byte} << 8; break;
        case 3: h.remaining_content |= byte; break;
        case 2: h.remaining_padding = int32_t{byte} << 8; break;
        case 1:
          h.remaining_padding |= byte;
          if (trace)
            Trace(trace, "Mirt Unpadding new block, content " + std::to_string(h.remaining_content) + " padding " +
                             std::to_string(h.remaining_padding) + " command " + std::to_string(h.current_command));
          break;
      }
      --h.remaining_command;
    } else if (h.remaining_content > 0) {
      int32_t n = std::min(h.remaining_content, b->Len());
      out->Write(b->Bytes().first(static_cast<size_t>(n)));
      b->Advance(n);
      h.remaining_content -= n;
    } else {
      int32_t n = std::min(h.remaining_padding, b->Len());
      b->Advance(n);
      h.remaining_padding -= n;
    }
    // Once a block is finished, command 0 means another block follows; any other command ends the
    // padding, and the rest of the buffer is passed through as is.
    if (h.remaining_command <= 0 && h.remaining_content <= 0 && h.remaining_padding <= 0) {
      if (h.current_command == 0) {
        h.remaining_command = 5;
      } else {
        h.remaining_command = h.remaining_content = h.remaining_padding = -1;
        out->Write(b->Bytes());
        break;
      }
    }
  }
  return out;
}

void UpdateReaderState(VisionHalf& h, bool direct_allowed, int64_t total_len, const VisionTrace* trace) {
  // Inside a block, or after command 0, the reader is still within padded data.
  if (h.remaining_content > 0 || h.remaining_padding > 0 || h.current_command == 0) {
    h.within_padding_buffers = true;
  } else if (h.current_command == 1) {
    h.within_padding_buffers = false;
  } else if (h.current_command == 2) {
    h.within_padding_buffers = false;
    // Command 2 turns on direct copy only when it is allowed; command 1 just leaves the padding.
    if (direct_allowed) h.reader_direct_copy = true;
  } else if (trace) {
    Trace(trace, "MirtRead unknown command " + std::to_string(h.current_command) + " " + std::to_string(total_len));
  }
}

void MirtFilterTls(const buf::MultiBuffer& mb, TrafficState& s, const VisionTrace* trace) {
  for (buf::Buffer* b : mb) {
    if (!b) continue;
    // Each buffer uses up one of the packets left to filter, whether or not it matches.
    --s.number_of_packet_to_filter;
    int32_t len = b->Len();
    if (len >= 6) {
      if (StartsWith(*b, {0x16, 0x03, 0x03}) && b->Byte(5) == 2) {
        // This is the record length from bytes 3 and 4 plus the 5 header bytes, so a length of
        // 0x007A means 127 bytes are still expected.
        s.remaining_server_hello = (int32_t{b->Byte(3)} << 8 | b->Byte(4)) + 5;
        s.is_tls12_or_above = true;
        s.is_tls = true;
        // The cipher follows the session ID, whose length the peer chooses: read it only
        // when the buffer really holds it.
        int32_t sid = b->Byte(43);
        // For example, a 32-byte session ID puts the cipher at bytes 76 and 77.
        if (len >= 79 && s.remaining_server_hello >= 79 && len >= 46 + sid) {
          s.cipher = static_cast<uint16_t>(b->Byte(44 + sid) << 8 | b->Byte(45 + sid));
        } else if (trace) {
          Trace(trace, "MirtFilterTls short server hello, tls 1.2 or older? " + std::to_string(len) + " " +
                           std::to_string(s.remaining_server_hello));
        }
      } else if (StartsWith(*b, {0x16, 0x03}) && b->Byte(5) == 1) {
        s.is_tls = true;
        if (trace) Trace(trace, "MirtFilterTls found tls client hello! " + std::to_string(mb.Len()));
      }
    }
    // Only the hello's bytes in this buffer are searched. A match ends filtering and enables MIRT
    // for ciphers 0x1301 to 0x1304; a hello seen in full without a match also ends filtering.
    if (s.remaining_server_hello > 0) {
      int32_t end = std::min(s.remaining_server_hello, len);
      // The counter drops by the whole buffer length, so it reaches zero or below once the hello's
      // last byte has passed.
      s.remaining_server_hello -= len;
      auto head = b->Bytes().first(static_cast<size_t>(end));
      bool tls13 = std::search(head.begin(), head.end(), std::begin(kTls13SupportedVersions),
                               std::end(kTls13SupportedVersions)) != head.end();
      if (tls13) {
        if (s.cipher >= 0x1301 && s.cipher <= 0x1304) s.enable_mirt = true;
        if (trace) Trace(trace, "MirtFilterTls found tls 1.3! " + std::to_string(len) + " " + CipherName(s.cipher));
        s.number_of_packet_to_filter = 0;
        return;
      }
      if (s.remaining_server_hello <= 0) {
        if (trace) Trace(trace, "MirtFilterTls found tls 1.2! " + std::to_string(len));
        s.number_of_packet_to_filter = 0;
        return;
      }
      if (trace)
        Trace(trace, "MirtFilterTls inconclusive server hello " + std::to_string(len) + " " +
                         std::to_string(s.remaining_server_hello));
    }
    if (s.number_of_packet_to_filter <= 0 && trace) Trace(trace, "MirtFilterTls stop filtering" + std::to_string(mb.Len()));
  }
}

// True only when the buffers hold a whole number of records, each starting 0x17 0x03 0x03 with a
// nonzero length. Empty input, or only null buffers, also gives true.
bool IsCompleteRecord(const buf::MultiBuffer& mb) {
  // Position inside the current record: 0-4 header bytes seen, then `body` bytes still due.
  int header = 0;
  uint32_t len = 0;
  int64_t body = 0;
  for (buf::Buffer* b : mb) {
    if (!b) continue;
    auto p = b->Bytes();
    size_t i = 0;
    while (i < p.size()) {
      if (body > 0) {
        size_t n = static_cast<size_t>(std::min<int64_t>(body, static_cast<int64_t>(p.size() - i)));
        i += n;
        body -= static_cast<int64_t>(n);
        continue;
      }
      uint8_t c = p[i++];
      switch (header) {
        case 0: if (c != 0x17) return false; break;
        case 1:
        case 2: if (c != 0x03) return false; break;
        case 3: len = uint32_t{c} << 8; break;
        case 4:
          len |= c;
          if (len == 0) return false;
          body = len;
          // Set to -1 so that the increment below returns it to 0 for the next record's header.
          header = -1;
          break;
      }
      ++header;
    }
  }
  // For example, a 5-byte header with length 3 followed by 3 bytes is complete, while the same
  // header followed by 2 bytes is not.
  return header == 0 && body == 0;
}

buf::MultiBuffer ReshapeMultiBuffer(buf::MultiBuffer mb, const VisionTrace* trace) {
  bool large = false;
  // The batch is left untouched unless some buffer reaches kMaxVisionContent.
  for (buf::Buffer* b : mb)
    if (b && b->Len() >= kMaxVisionContent) large = true;
  if (!large) return mb;
  buf::MultiBuffer out;
  out.reserve(mb.size() + 2);
  while (!mb.IsEmpty()) {
    buf::BufferPtr b = mb.pop_front();
    while (b && b->Len() >= kMaxVisionContent) {
      auto p = b->Bytes();
      // The cut falls at 4096 when no usable record start is found.
      int32_t cut = 4096;
      static constexpr uint8_t kApp[] = {0x17, 0x03, 0x03};
      // The last record header in the buffer is the preferred cut, when it lies between 21 and
      // kMaxVisionContent, so that the first part ends on a record boundary.
      auto it = std::find_end(p.begin(), p.end(), std::begin(kApp), std::end(kApp));
      if (it != p.end()) {
        auto at = static_cast<int32_t>(it - p.begin());
        if (at >= 21 && at <= kMaxVisionContent) cut = at;
      }
      size_t rest_len = p.size() - static_cast<size_t>(cut);
      // The remainder gets a large buffer when it is over kSize, and the loop splits it again if
      // it is still too long.
      auto rest = rest_len > static_cast<size_t>(buf::kSize) ? buf::Buffer::NewWithSize(rest_len) : buf::Buffer::New();
      rest->Write(p.subspan(static_cast<size_t>(cut)));
      (void)b->Resize(0, cut);
      out.push_back(std::move(b));
      b = std::move(rest);
    }
    out.push_back(std::move(b));
  }
  if (trace) {
    std::string sizes = "ReshapeMultiBuffer";
    for (buf::Buffer* b : out) sizes += " " + std::to_string(b ? b->Len() : 0);
    Trace(trace, sizes);
  }
  return out;
}

buf::MultiBuffer PadOutgoing(buf::MultiBuffer mb, TrafficState& s, VisionHalf& h, std::optional<UserId>& id,
                             const Testseed& seed, bool direct_allowed, const VisionTrace* trace, RandFn rand) {
  // Completeness is judged before reshaping, on the records as they arrived.
  bool complete = IsCompleteRecord(mb);
  mb = ReshapeMultiBuffer(std::move(mb), trace);
  // Long padding lasts only until the first application-data record has been padded.
  bool long_padding = s.is_tls;
  bool mirt = s.enable_mirt && direct_allowed;
  // The last block of a batch carries kDirect only when MIRT is enabled and direct copy is
  // allowed; otherwise it carries kEnd.
  VisionCommand last_command = mirt ? VisionCommand::kDirect : VisionCommand::kEnd;
  buf::MultiBuffer out;
  out.reserve(mb.size());
  size_t count = mb.size();
  for (size_t i = 0; i < count; ++i) {
    buf::BufferPtr b = mb.pop_front();
    bool last = i + 1 == count;
    // In a complete application-data batch, each such buffer is padded and the last one carries
    // last_command, which ends padding. Writer direct copy is armed when MIRT applies.
    if (s.is_tls && b && b->Len() >= 6 && StartsWith(*b, {0x17, 0x03, 0x03}) && complete) {
      if (mirt) h.writer_direct_copy = true;
      VisionCommand cmd = last ? last_command : VisionCommand::kContinue;
      out.push_back(MirtPadding(std::move(b), cmd, id, true, seed, trace, rand));
      h.is_padding = false;
      long_padding = false;
      continue;
    }
    // When the stream is not TLS 1.2 or above and filtering is almost done, this buffer ends
    // padding with kEnd and the rest of the batch goes out unpadded.
    if (!s.is_tls12_or_above && s.number_of_packet_to_filter <= 1) {
      h.is_padding = false;
      out.push_back(MirtPadding(std::move(b), VisionCommand::kEnd, id, long_padding, seed, trace, rand));
      while (!mb.IsEmpty()) out.push_back(mb.pop_front());
      break;
    }
    // Other buffers continue the padding, and the last one carries last_command only once
    // is_padding is false.
    VisionCommand cmd = last && !h.is_padding ? last_command : VisionCommand::kContinue;
    out.push_back(MirtPadding(std::move(b), cmd, id, long_padding, seed, trace, rand));
  }
  return out;
}

}  // namespace vexlo::proxy::vless
