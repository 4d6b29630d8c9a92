/*
 * Computes the JA4 fingerprint of a ClientHello message. The result is a readable head (TLS
 * version, SNI presence, cipher and extension counts, first and last ALPN characters) followed by
 * two hashes. The first hash covers the sorted cipher list; the second covers the sorted extension
 * list plus the signature algorithms. GREASE values are dropped before any counting, sorting or
 * hashing.
 */
#include "transport/internet/tls/ja4.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/crypto/hash.h"
#include "transport/internet/tls/profile.h"
#include "transport/internet/tls/wire.h"

namespace vexlo::transport::internet::tls {

namespace {

// Four lowercase hex digits: 0x1301 -> "1301".
std::string hex4(uint16_t v) {
  char b[5];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

// The first 6 bytes of SHA-256 as 12 hex characters; an empty input gives twelve zeros instead of
// a hash.
std::string hash12(const std::string& s) {
  if (s.empty()) return "000000000000";
  auto d = common::crypto::HashOf(common::crypto::HashKind::Sha256, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  std::string out;
  for (size_t i = 0; i < 6; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", d.bytes[i]);
    out += b;
  }
  return out;
}

std::string join(const std::vector<uint16_t>& v) {
  std::string s;
  // Comma-separated hex: {0x1301, 0x1302} -> "1301,1302".
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + hex4(v[i]);
  return s;
}

}  // namespace

Result<std::string> Ja4(std::span<const uint8_t> msg) {
  // A message under 4 bytes gives an empty reader, which the final check rejects.
  WireReader r(msg.size() >= 4 ? msg.subspan(4) : msg.subspan(0, 0));
  uint16_t legacy = r.u16();
  r.bytes(32);
  r.vec8();
  WireReader cs(r.vec16());
  std::vector<uint16_t> ciphers, exts, sigs;
  while (cs.ok() && !cs.empty())
    if (uint16_t c = cs.u16(); !IsGrease(c)) ciphers.push_back(c);
  r.vec8();
  WireReader e(r.vec16());
  uint16_t version = legacy;
  bool sni = false;
  std::string alpn;
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    WireReader b(e.vec16());
    // GREASE extensions are neither counted nor inspected.
    if (IsGrease(type)) continue;
    exts.push_back(type);
    if (type == ext::kServerName) sni = true;
    if (type == ext::kAlpn) {
      WireReader l(b.vec16());
      auto first = l.vec8();
      // Only the first offered protocol is used.
      alpn.assign(first.begin(), first.end());
    }
    if (type == ext::kSupportedVersions) {
      WireReader l(b.vec8());
      uint16_t best = 0;
      while (l.ok() && !l.empty())
        if (uint16_t v = l.u16(); !IsGrease(v)) best = std::max(best, v);
      // The highest non-GREASE supported version replaces legacy_version: {0x0304, 0x0303} ->
      // 0x0304 -> "13".
      if (best) version = best;
    }
    if (type == ext::kSignatureAlgorithms) {
      WireReader l(b.vec16());
      while (l.ok() && !l.empty())
        if (uint16_t v = l.u16(); !IsGrease(v)) sigs.push_back(v);
    }
  }
  // Type 1 is ClientHello; trailing bytes or a broken extension list fail.
  if (!r.done() || !e.ok() || msg.empty() || msg[0] != 1) return Error::New("transport/internet/tls", "malformed ClientHello");
  const char* ver = version == 0x0304 ? "13" : version == 0x0303 ? "12" : version == 0x0302 ? "11" : version == 0x0301 ? "10" : "00";
  // First and last characters of the protocol: "h2" -> "h2", "http/1.1" -> "h1", none -> "00".
  std::string a = alpn.empty() ? "00" : std::string{alpn.front(), alpn.back()};
  char head[32];
  // Counts are capped at 99; TLS 1.3 with SNI, 15 ciphers, 16 extensions and h2 gives
  // "t13d1516h2". The extension count includes SNI and ALPN.
  snprintf(head, sizeof head, "t%s%c%02zu%02zu%s", ver, sni ? 'd' : 'i', std::min<size_t>(ciphers.size(), 99),
           std::min<size_t>(exts.size(), 99), a.c_str());
  std::sort(ciphers.begin(), ciphers.end());
  std::vector<uint16_t> sorted;
  for (uint16_t x : exts)
    if (x != ext::kServerName && x != ext::kAlpn) sorted.push_back(x);
  std::sort(sorted.begin(), sorted.end());
  std::string ext_text = join(sorted);
  // Signature algorithms keep their offered order and are appended after "_" only when present.
  if (!sigs.empty()) ext_text += "_" + join(sigs);
  return std::string(head) + "_" + hash12(join(ciphers)) + "_" + hash12(ext_text);
}

}  // namespace vexlo::transport::internet::tls
