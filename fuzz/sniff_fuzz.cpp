// libFuzzer target for the payload sniffers. The first input byte picks how the rest is
// used:
//   0: raw bytes to every sniffer (HTTP, TLS, BitTorrent, uTP, QUIC);
//   1: frames of QUIC Initial packets: the rest is cut in two at a position given by the
//      next byte, each half sealed as a version 1 Initial packet, and both sniffed as
//      datagrams laid end to end (so the frame parser and the CRYPTO reassembly see
//      arbitrary frames, which random ciphertext would never reach);
//   2: a TLS handshake message to ReadClientHello and, inside a record, to SniffTLS;
//   3: text to SniffHTTP (with attribute recording) and ParseHost.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/protocol/bittorrent/sniff.h"
#include "common/protocol/http/sniff.h"
#include "common/protocol/quic/initial_protection.h"
#include "common/protocol/quic/sniff.h"
#include "common/protocol/tls/sniff.h"

namespace proto = vexlo::common::protocol;
using Bytes = std::vector<uint8_t>;

namespace {

const uint8_t kDcid[8] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

const proto::quic::InitialKeys& keys() {
  static const proto::quic::InitialKeys k = *proto::quic::ClientInitialKeys(proto::quic::kVersion1, kDcid);
  return k;
}

// A version 1 client Initial packet carrying `frames`, packet number `pn` (4 bytes).
void seal(std::span<const uint8_t> frames, uint32_t pn, Bytes& out) {
  const auto& k = keys();
  const size_t length = 4 + frames.size() + 16;
  if (length >= 16384) return;
  Bytes header = {0xc3, 0, 0, 0, 1, 8};
  header.insert(header.end(), kDcid, kDcid + 8);
  header.insert(header.end(), {0x00, 0x00, static_cast<uint8_t>(0x40 | (length >> 8)),
                               static_cast<uint8_t>(length), static_cast<uint8_t>(pn >> 24),
                               static_cast<uint8_t>(pn >> 16), static_cast<uint8_t>(pn >> 8),
                               static_cast<uint8_t>(pn)});
  uint8_t nonce[12];
  for (size_t i = 0; i < 12; ++i) nonce[i] = k.iv[i];
  for (size_t i = 0; i < 4; ++i) nonce[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));

  Bytes sealed(frames.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce);
  EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size()));
  if (!frames.empty()) EVP_EncryptUpdate(ctx, sealed.data(), &len, frames.data(), static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(ctx, sealed.data() + frames.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + frames.size());
  EVP_CIPHER_CTX_free(ctx);

  std::array<uint8_t, 16> mask;
  if (proto::quic::HeaderProtectionMask(k, std::span<const uint8_t, 16>(sealed.data(), 16), mask)) return;
  const size_t pn_offset = header.size() - 4;
  header[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < 4; ++i) header[pn_offset + i] ^= mask[1 + i];
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  // An exact-size copy, so a read past the end is caught.
  Bytes rest(data + 1, data + size);
  std::span<const uint8_t> in(rest);

  switch (mode) {
    case 0: {
      proto::http::Attributes attrs;
      (void)proto::http::SniffHTTP(in, &attrs);
      (void)proto::tls::SniffTLS(in);
      (void)proto::bittorrent::SniffBittorrent(in);
      (void)proto::bittorrent::SniffUTPAt(in, 0x0123456789abcdefull);
      (void)proto::quic::SniffQUIC(in);
      break;
    }
    case 1: {
      if (in.empty()) break;
      size_t cut = in[0] % (in.size());
      auto frames = in.subspan(1);
      cut = std::min(cut, frames.size());
      Bytes datagrams;
      seal(frames.first(cut), 0, datagrams);
      seal(frames.subspan(cut), 1, datagrams);
      Bytes exact(datagrams);
      (void)proto::quic::SniffQUIC(exact);
      break;
    }
    case 2: {
      (void)proto::tls::ReadClientHello(in);
      if (in.size() < 0xffff) {
        Bytes record = {0x16, 0x03, 0x01, static_cast<uint8_t>(in.size() >> 8), static_cast<uint8_t>(in.size())};
        record.insert(record.end(), in.begin(), in.end());
        (void)proto::tls::SniffTLS(record);
      }
      break;
    }
    case 3: {
      proto::http::Attributes attrs;
      (void)proto::http::SniffHTTP(in, &attrs);
      (void)proto::http::ParseHost(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()), 80);
      break;
    }
  }
  return 0;
}
