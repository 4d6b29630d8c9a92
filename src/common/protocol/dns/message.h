#pragma once
// DNS messages in the standard wire format: header, questions, resource records with name
// compression, and the EDNS0 pseudo-record with its client-subnet and padding options.
//
// Names are kept in presentation form: absolute, ending in "." ("example.com.", "." for the
// root), with the bytes of a label that are not plain printable characters written as
// "\DDD" and the special characters ". ; ( ) " \ @ $" as "\" + the character. Reading is linear
// in the message size: compression pointers must point before the name that uses them, a
// name may not follow more than 127 of them, and a name is at most 255 bytes on the wire.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/address.h"
#include "common/result.h"

namespace vexlo::common::protocol::dns {

namespace type {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t NS = 2;
inline constexpr uint16_t CNAME = 5;
inline constexpr uint16_t SOA = 6;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t MX = 15;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t DNAME = 39;
inline constexpr uint16_t OPT = 41;
inline constexpr uint16_t SVCB = 64;
inline constexpr uint16_t HTTPS = 65;
inline constexpr uint16_t ANY = 255;
}  // namespace type

inline constexpr uint16_t kClassIN = 1;

namespace rcode {
inline constexpr uint8_t NoError = 0;
inline constexpr uint8_t FormErr = 1;
inline constexpr uint8_t ServFail = 2;
inline constexpr uint8_t NXDomain = 3;
inline constexpr uint8_t NotImp = 4;
inline constexpr uint8_t Refused = 5;
}  // namespace rcode

// EDNS0 option codes.
inline constexpr uint16_t kOptionClientSubnet = 8;
inline constexpr uint16_t kOptionPadding = 12;

// The mnemonic of a record type ("A", "AAAA", ...), or "TYPE" + number for others.
std::string TypeName(uint16_t t);
// The type of a mnemonic or "TYPEnnn" (case does not matter); nothing for an unknown text.
std::optional<uint16_t> TypeFromName(std::string_view name);

struct Header {
  uint16_t id = 0;
  bool response = false;  // QR
  uint8_t opcode = 0;     // 4 bits
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;  // Z
  bool authentic_data = false;
  bool checking_disabled = false;
  uint8_t rcode = 0;  // the header's 4 bits
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;  // as read; ignored when packing
  friend bool operator==(const Header&, const Header&) = default;
};
inline constexpr size_t kHeaderSize = 12;

struct Question {
  std::string name;
  uint16_t type = type::A;
  uint16_t klass = kClassIN;
  friend bool operator==(const Question&, const Question&) = default;
};

struct SOAData {
  std::string mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  friend bool operator==(const SOAData&, const SOAData&) = default;
};

// A resource record. The parsed forms are filled for the types that have one; `rdata` holds
// the data of every other type as it is on the wire.
struct Record {
  std::string name;
  uint16_t type = type::A;
  uint16_t klass = kClassIN;
  uint32_t ttl = 0;
  net::Address ip;                 // A, AAAA
  std::string target;              // CNAME, NS, PTR, DNAME, MX (the exchange)
  uint16_t preference = 0;         // MX
  std::optional<SOAData> soa;      // SOA
  std::vector<uint8_t> rdata;      // other types
  friend bool operator==(const Record&, const Record&) = default;
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The OPT pseudo-record. Its TTL field is extended_rcode << 24 | version << 16 | DO << 15.
struct Edns {
  uint16_t udp_size = 1232;
  uint8_t extended_rcode = 0;
  uint8_t version = 0;
  bool dnssec_ok = false;
  uint16_t z = 0;  // the other 15 flag bits, as read
  std::vector<EdnsOption> options;
  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;  // the OPT record is in `edns`
  std::optional<Edns> edns;
  // The full response code: the header's 4 bits with the EDNS0 extension above them.
  uint16_t RCode() const { return uint16_t(header.rcode | (edns ? edns->extended_rcode << 4 : 0)); }
};

// How far to read: everything, or the header and questions only.
enum class ParseDepth { kFull, kQuestions };

// Reads a message part by part, for callers that keep what came before a broken record.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> wire);
  Result<Header> ReadHeader();
  Result<Question> NextQuestion();
  // Skips the header's count of questions.
  Status SkipQuestions();
  // The next resource record (an OPT record comes back as it is; see ToEdns).
  Result<Record> NextRecord();
  static Result<Edns> ToEdns(const Record& opt);

 private:
  std::span<const uint8_t> w_;
  size_t pos_ = 0;
  Header header_;
};

// "failed to parse DNS message" wrapping what was wrong ("truncated message", "bad label",
// "compression pointer loop", ...).
Result<Message> Parse(std::span<const uint8_t> wire, ParseDepth depth = ParseDepth::kFull);
// Reads only the 12-byte header.
Result<Header> ParseHeader(std::span<const uint8_t> wire);

// Appends the wire form of `m` to `out`, compressing repeated names in owner names and in the
// names inside CNAME, NS, PTR, MX and SOA data. Counts come from the sections; the OPT record
// goes last. Fails on a malformed name or a message over 65535 bytes.
Status Pack(const Message& m, std::vector<uint8_t>& out);

// Name text <-> wire labels (uncompressed). `ToWireName` fails on empty labels, labels over
// 63 bytes, names over 255 bytes and bad escapes; a name without the final "." is taken as
// absolute.
Status ToWireName(std::string_view name, std::vector<uint8_t>& out);
// Lower-case ASCII comparison of two names in presentation form (the trailing "." optional).
bool SameName(std::string_view a, std::string_view b);

// The client-subnet option for `ip` with `source_prefix` bits: family 1 for IPv4 (or an
// IPv4-mapped address), 2 for IPv6, scope 0, the address cut to whole bytes of the prefix with
// the bits beyond it cleared.
EdnsOption ClientSubnetOption(const net::Address& ip, uint8_t source_prefix);
// Padding of `n` zero bytes.
EdnsOption PaddingOption(size_t n);

// One line per part, for logs and tests: header, questions, records ("name ttl class type data"),
// the EDNS0 record and its options.
std::string Describe(const Message& m);

}  // namespace vexlo::common::protocol::dns
