/*
 * Computes per-flow global IDs and frames UDP datagrams as mux frames in both directions. BaseKey
 * loads one key per process, and GetGlobalID hashes the inbound's source text with it.
 * PacketWriter turns each datagram into metadata plus a two-byte length, followed by the datagram;
 * only the first frame of a writer is marked New and carries the target and ID. PacketReader
 * parses frames back into one datagram per read, taking its source from Keep frames that name an
 * endpoint.
 */
#include "common/xudp/xudp.h"

#include <mutex>
#include <optional>

#include "common/buf/io_errors.h"
#include "common/crypto/blake3.h"
#include "common/crypto/rand.h"
#include "common/encoding/base64.h"
#include "common/errors/logging.h"
#include "common/platform/env_settings.h"
#include "common/session/session.h"

namespace vexlo::common::xudp {

namespace {

constexpr std::string_view kPackage = "common/xudp";
using mux::SessionStatus;

Result<std::array<uint8_t, 32>> LoadKey() {
  std::array<uint8_t, 32> key{};
  if (auto v = platform::EnvSetting("fenk.xudp.basekey")) {
    auto bytes = encoding::Base64Decode(*v, encoding::Base64Form::kAny);
    size_t n = bytes ? bytes->size() : 0;
    // A failed decode counts as length 0, so the error reads "len 0" and the empty result is never
    // dereferenced.
    if (n != key.size())
      return Error::New(kPackage, "fenk.xudp.basekey: invalid value (BaseKey must be 32 bytes): " + *v + " len " +
                                      std::to_string(n));
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
  }
  // Without the setting the key is random, so the same source gets a different ID after every
  // restart.
  crypto::RandBytes(key);
  return key;
}

bool KeepsSources(std::string_view inbound) {
  for (std::string_view k : {"dokodemo-door", "socks", "shadowsocks", "tun", "wireguard"})
    if (inbound == k) return true;
  return false;
}

bool ShowIds() {
  static const bool show = [] {
    std::string v = platform::EnvSettingOr("fenk.xudp.show", "");
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "true";
  }();
  return show;
}

}  // namespace

Result<std::array<uint8_t, 32>> BaseKey() {
  // The first outcome is cached, error included; later calls return it without rereading the
  // setting.
  static const Result<std::array<uint8_t, 32>> key = LoadKey();
  return key;
}

mux::GlobalID GetGlobalID(bool cone, const session::Inbound* inbound) {
  mux::GlobalID id{};
  if (!cone || !inbound || inbound->Source.network != net::Network::UDP || !KeepsSources(inbound->Name)) return id;
  auto key = BaseKey();
  // A bad key setting yields the default ID instead of failing the flow.
  if (!key) return id;
  std::string text = inbound->Source.String();
  // The keyed BLAKE3 hash of the source text, 8 bytes long.
  crypto::Blake3::KeyedHash(*key, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, id);
  if (ShowIds()) {
    std::string hex;
    for (uint8_t b : id) {
      // Formats the bytes in decimal, e.g. "[12 200 7 ...]".
      hex.append(hex.empty() ? "[" : " ");
      hex.append(std::to_string(b));
    }
    errors::LogInfo({}, kPackage, "XUDP inbound.Source.String(): ", text, "\tglobalID: ", hex, "]\n");
  }
  return id;
}

asio::awaitable<Status> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  while (mb.size() > 0) {
    auto b = mb.pop_front();
    // Dropped datagrams produce neither a frame nor an error; when every datagram is dropped,
    // nothing is written.
    if (b->IsEmpty() || b->Len() > kMaxPayload) continue;
    mux::FrameMetadata meta;
    meta.option = mux::kOptionData;
    if (dest_.network == net::Network::UDP) {
      meta.status = SessionStatus::New;
      meta.target = dest_;
      meta.global_id = id_;
      // dest_ is a member, so clearing its network makes every later frame, in this call and later
      // calls, a Keep frame.
      dest_.network = net::Network::Unknown;
    } else {
      meta.status = SessionStatus::Keep;
    }
    auto head = buf::Buffer::New();
    // Metadata may encode the datagram's own address from b->UDP. On error, the frames already
    // built in this batch are not sent.
    if (auto st = meta.WriteTo(*head, b->UDP)) co_return st;
    int32_t n = b->Len();
    // Big-endian length, e.g. 1000 bytes gives 0x03 0xE8; kMaxPayload keeps n within 16 bits.
    uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    head->Write(len);
    // Cleared after WriteTo so the address does not travel on with the payload buffer.
    b->UDP.reset();
    out.push_back(std::move(head));
    out.push_back(std::move(b));
  }
  if (out.size() == 0) co_return Status{};
  co_return co_await w_->WriteMultiBuffer(std::move(out));
}

asio::awaitable<buf::ReadResult> PacketReader::ReadMultiBuffer() {
  buf::ReadResult out;
  auto meta = buf::Buffer::New();
  for (;;) {
    auto len = co_await mux::ReadMetadata(r_, *meta);
    if (!len) {
      out.err = len.error();
      co_return out;
    }
    // Fewer than 4 bytes leaves no room for the status and option read at offsets 2 and 3.
    if (*len < 4) {
      out.err = buf::eof();
      co_return out;
    }
    auto status = static_cast<SessionStatus>(meta->Byte(2));
    uint8_t option = meta->Byte(3);
    std::optional<net::Destination> from;
    if (status == SessionStatus::Keep) {
      // Only a Keep frame with more than 4 metadata bytes and byte 4 equal to 0x02 carries an
      // endpoint, parsed from offset 4; otherwise the datagram has no source.
      if (*len > 4 && meta->Byte(4) == 0x02) {
        size_t used = 0;
        auto d = mux::ParseEndpoint(meta->BytesFrom(4), &used);
        if (!d) {
          out.err = d.error();
          co_return out;
        }
        from = *d;
      }
    } else if (status != SessionStatus::KeepAlive) {
      out.err = buf::eof();
      co_return out;
    }
    // Frames without data go straight to the next metadata, reusing the same buffer.
    if (!(option & mux::kOptionData)) continue;
    auto data = co_await mux::ReadData(r_, 65535);
    if (!data) {
      out.err = data.error();
      co_return out;
    }
    // Empty and keep-alive payloads are still read, which keeps the stream aligned on frame
    // boundaries, and then discarded.
    if ((*data)->IsEmpty() || status == SessionStatus::KeepAlive) continue;
    (*data)->UDP = from;
    out.mb.push_back(std::move(*data));
    co_return out;
  }
}

}  // namespace vexlo::common::xudp
