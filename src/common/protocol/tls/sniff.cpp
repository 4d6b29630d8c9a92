/*
 * Reads the host name from the server_name extension of a TLS ClientHello. SniffTLS checks the
 * 5-byte record header, waits until the whole first record is present, and passes the record body
 * to ReadClientHello. The QUIC sniffer also calls ReadClientHello, with a reassembled CRYPTO
 * stream. ReadClientHello moves through the fixed fields, session ID, cipher suites, compression
 * methods and extensions with a bounds check before each read, and returns the first host_name
 * entry.
 */
#include "common/protocol/tls/sniff.h"

#include "common/errors/sentinels.h"

namespace vexlo::common::protocol::tls {

namespace {

constexpr std::string_view kPackage = "common/protocol/tls";

// Reads a big-endian 16-bit value; the caller must ensure that two bytes are present.
size_t be16(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

}  // namespace

const Error& NotTlsHeader() {
  static const Error& e = *new Error(Error::New(kPackage, "not TLS header"));
  return e;
}

const Error& NotClientHello() {
  static const Error& e = *new Error(Error::New(kPackage, "not client hello"));
  return e;
}

Result<std::string> ReadClientHello(std::span<const uint8_t> data) {
  // type(1) length(3) version(2) random(32) session_id_length(1) ...
  if (data.size() < 42) return errors::NotEnoughInformation();
  size_t session_id_len = data[38];
  if (session_id_len > 32) return errors::NotEnoughInformation();
  // 39 = 4 header bytes + 2 version bytes + 32 random bytes + 1 session ID length byte.
  size_t skip = 39 + session_id_len;
  if (data.size() < skip + 2) return NotClientHello();
  data = data.subspan(skip);

  size_t suites_len = be16(data.data());
  data = data.subspan(2);
  // Each cipher suite takes 2 bytes, so an odd length is malformed.
  if (suites_len % 2 == 1 || suites_len > data.size()) return NotClientHello();
  data = data.subspan(suites_len);

  if (data.empty()) return errors::NotEnoughInformation();
  size_t compression_len = data[0];
  data = data.subspan(1);
  if (compression_len > data.size()) return errors::NotEnoughInformation();
  data = data.subspan(compression_len);

  if (data.size() < 2) return NotClientHello();
  size_t extensions_len = be16(data.data());
  data = data.subspan(2);
  // The extensions must end exactly where the data ends; any trailing or missing bytes reject the
  // message.
  if (extensions_len != data.size()) return NotClientHello();

  while (!data.empty()) {
    if (data.size() < 4) return NotClientHello();
    size_t type = be16(data.data());
    size_t len = be16(data.data() + 2);
    data = data.subspan(4);
    if (len > data.size()) return NotClientHello();
    auto body = data.first(len);
    data = data.subspan(len);
    // Extensions other than server_name are skipped using their length.
    if (type != 0) continue;  // server_name

    if (body.size() < 2) return NotClientHello();
    size_t list_len = be16(body.data());
    // The name list must fill the rest of the extension body exactly.
    if (list_len < 2 || list_len != body.size() - 2) return NotClientHello();
    auto list = body.subspan(2);
    while (!list.empty()) {
      if (list.size() < 3) return NotClientHello();
      uint8_t name_type = list[0];
      size_t name_len = be16(list.data() + 1);
      list = list.subspan(3);
      if (name_len > list.size()) return NotClientHello();
      auto name = list.first(name_len);
      list = list.subspan(name_len);
      if (name_type != 0) continue;  // host_name
      // An empty host name is not allowed in the extension.
      if (name.empty()) return NotClientHello();
      for (uint8_t c : name)
        if (c <= 0x20) return errors::NeedMoreData();
      // A host name ending in a dot is rejected rather than trimmed.
      if (name.back() == '.') return NotClientHello();
      return std::string(reinterpret_cast<const char*>(name.data()), name.size());
    }
  }
  // Every extension was read without finding a host name.
  return NotTlsHeader();
}

Result<SniffResult> SniffTLS(std::span<const uint8_t> payload) {
  if (payload.size() < 5) return errors::NotEnoughInformation();
  // 0x16 is the handshake content type and 0x03 is the major version byte.
  if (payload[0] != 0x16 || payload[1] != 0x03) return NotTlsHeader();
  size_t record_len = be16(payload.data() + 3);
  // For example, a record_len of 0x0200 = 512 needs 517 bytes in all.
  if (payload.size() < 5 + record_len) return errors::NotEnoughInformation();
  auto domain = ReadClientHello(payload.subspan(5, record_len));
  if (!domain) {
    // The record is complete: a control or zero byte in the host name will not get better
    // with more data.
    if (domain.error().Is(errors::NeedMoreData())) return NotClientHello();
    return domain.error();
  }
  return SniffResult{"tls", std::move(*domain)};
}

}  // namespace vexlo::common::protocol::tls
