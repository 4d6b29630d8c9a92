/*
 * Reads and writes DNS messages in wire format and renders them as text. Reader walks a message in
 * order, keeping its position: first the header, then questions, then records, which Parse
 * collects into a Message while lifting the OPT record into Edns. Pack writes a Message back
 * through Packer, which compresses repeated name suffixes into pointers. Names are kept in
 * presentation form, with a trailing dot and backslash escapes, and TypeName, TypeFromName and
 * Describe convert between numbers and text.
 */
#include "common/protocol/dns/message.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace vexlo::common::protocol::dns {
namespace {

constexpr std::string_view kCaller = "common/protocol/dns";
// The wire length of a name, counting its terminating zero byte.
constexpr size_t kMaxNameWire = 255;
// A cap on pointer hops, on top of the rule that pointers must go backwards.
constexpr int kMaxPointers = 127;

struct TypeEntry {
  uint16_t value;
  std::string_view name;
};
// Searched linearly in both directions by TypeName and TypeFromName.
constexpr std::array<TypeEntry, 22> kTypes{{{1, "A"},      {2, "NS"},      {5, "CNAME"},   {6, "SOA"},
                                            {12, "PTR"},   {13, "HINFO"},  {15, "MX"},     {16, "TXT"},
                                            {28, "AAAA"},  {33, "SRV"},    {35, "NAPTR"},  {39, "DNAME"},
                                            {41, "OPT"},   {43, "DS"},     {46, "RRSIG"},  {47, "NSEC"},
                                            {48, "DNSKEY"}, {52, "TLSA"},  {64, "SVCB"},   {65, "HTTPS"},
                                            {255, "ANY"},  {257, "CAA"}}};

// The detail becomes the base of a generic parse error, so every parse failure starts with the
// same message.
Error Fail(std::string what) {
  return Error::New(kCaller, "failed to parse DNS message").Base(Error::New(kCaller, std::move(what)));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Both readers are big-endian and need 2 or 4 readable bytes at p; the Put functions write in the
// same order.
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, uint16_t(v >> 16));
  Put16(out, uint16_t(v));
}

// Special characters get a backslash, other printable non-space bytes are copied as they are, and
// all remaining bytes become a three-digit decimal escape: a space becomes "\032". snprintf needs
// 5 bytes for the terminator, but only the 4 visible characters are appended.
void AppendEscapedLabel(std::string& out, const uint8_t* p, size_t n) {
  static constexpr std::string_view kSpecial = "\"().;\\@$";
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (kSpecial.find(char(c)) != std::string_view::npos) {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c > 0x20 && c < 0x7f) {
      out.push_back(char(c));
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
      out.append(buf, 4);
    }
  }
}

// Reads the name at `off`; `next` becomes the offset after it at its own place.
Status ReadName(std::span<const uint8_t> w, size_t off, std::string& out, size_t& next) {
  out.clear();
  // segment is the start of the run currently being read, which bounds where its pointer may go;
  // wire_len counts label bytes for the 255-byte limit.
  size_t pos = off, segment = off, wire_len = 0;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (pos >= w.size()) return Fail("truncated name");
    uint8_t len = w[pos];
    if (len == 0) {
      // After a jump, next has already been set at the first pointer, which is where the name ends
      // in its own place.
      if (!jumped) next = pos + 1;
      break;
    }
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= w.size()) return Fail("truncated name");
      // The pointer offset is the low 14 bits of two bytes: 0xC0 0x0C points to offset 12.
      size_t target = size_t(len & 0x3F) << 8 | w[pos + 1];
      if (!jumped) next = pos + 2;
      // Pointers go strictly backwards from the part that holds them, so every chain ends.
      if (target >= segment) return Fail("compression pointer loop");
      if (++jumps > kMaxPointers) return Fail("too many compression pointers");
      jumped = true;
      pos = segment = target;
      continue;
    }
    // Label types 0x40 and 0x80 are rejected.
    if (len & 0xC0) return Fail("bad label type");
    if (pos + 1 + len > w.size()) return Fail("truncated name");
    wire_len += 1 + len;
    // The +1 leaves room for the terminating zero byte.
    if (wire_len + 1 > kMaxNameWire) return Fail("name too long");
    AppendEscapedLabel(out, &w[pos + 1], len);
    out.push_back('.');
    pos += 1 + len;
  }
  if (out.empty()) out = ".";
  return {};
}

// Reads a name that must fill the rest of the record data exactly.
Status ReadDataName(std::span<const uint8_t> w, size_t& pos, size_t end, std::string& out) {
  size_t next = 0;
  // The span is cut at the end of the record data, so a name cannot run past it, though a pointer
  // may still reach back into earlier parts of the message.
  if (auto st = ReadName(w.first(end), pos, out, next); st) return st;
  pos = next;
  return {};
}

}  // namespace

std::string TypeName(uint16_t t) {
  for (const auto& e : kTypes)
    if (e.value == t) return std::string(e.name);
  // Unknown numbers use the generic form, e.g. "TYPE99".
  return "TYPE" + std::to_string(t);
}

std::optional<uint16_t> TypeFromName(std::string_view name) {
  for (const auto& e : kTypes) {
    if (e.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = LowerAscii(name[i]) == LowerAscii(e.name[i]);
    if (same) return e.value;
  }
  // The generic form is matched without regard to case and allows 1 to 5 digits, so v cannot
  // overflow: "type65" gives 65, while "TYPE70000" is above 0xFFFF and gives nullopt.
  if (name.size() > 4 && name.size() <= 9 && LowerAscii(name[0]) == 't' && LowerAscii(name[1]) == 'y' &&
      LowerAscii(name[2]) == 'p' && LowerAscii(name[3]) == 'e') {
    uint32_t v = 0;
    for (char c : name.substr(4)) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + uint32_t(c - '0');
    }
    if (v <= 0xFFFF) return uint16_t(v);
  }
  return std::nullopt;
}

// Splits the flags word: QR is the top bit, the opcode the next 4 bits, then AA, TC, RD, RA, Z, AD
// and CD one bit each, and the rcode the low 4 bits. This does not move any Reader position.
Result<Header> ParseHeader(std::span<const uint8_t> w) {
  if (w.size() < kHeaderSize) return Fail("truncated header");
  Header h;
  h.id = Get16(&w[0]);
  uint16_t f = Get16(&w[2]);
  h.response = f & 0x8000;
  h.opcode = uint8_t(f >> 11 & 0xF);
  h.authoritative = f & 0x0400;
  h.truncated = f & 0x0200;
  h.recursion_desired = f & 0x0100;
  h.recursion_available = f & 0x0080;
  h.zero = f & 0x0040;
  h.authentic_data = f & 0x0020;
  h.checking_disabled = f & 0x0010;
  h.rcode = uint8_t(f & 0xF);
  h.qdcount = Get16(&w[4]);
  h.ancount = Get16(&w[6]);
  h.nscount = Get16(&w[8]);
  h.arcount = Get16(&w[10]);
  return h;
}

Reader::Reader(std::span<const uint8_t> wire) : w_(wire) {}

// Must come first: it places the reader right after the header and records the counts that
// SkipQuestions uses.
Result<Header> Reader::ReadHeader() {
  auto h = ParseHeader(w_);
  if (!h) return h.error();
  header_ = *h;
  pos_ = kHeaderSize;
  return h;
}

Result<Question> Reader::NextQuestion() {
  Question q;
  size_t next = 0;
  if (auto st = ReadName(w_, pos_, q.name, next); st) return st;
  // A question is a name followed by 2 bytes of type and 2 of class; pos_ moves only on success.
  if (next + 4 > w_.size()) return Fail("truncated question");
  q.type = Get16(&w_[next]);
  q.klass = Get16(&w_[next + 2]);
  pos_ = next + 4;
  return q;
}

Status Reader::SkipQuestions() {
  for (uint16_t i = 0; i < header_.qdcount; ++i) {
    auto q = NextQuestion();
    if (!q) return q.error();
  }
  return {};
}

Result<Record> Reader::NextRecord() {
  Record r;
  size_t next = 0;
  if (auto st = ReadName(w_, pos_, r.name, next); st) return st;
  // After the name come 10 fixed bytes: type, class, TTL and the data length.
  if (next + 10 > w_.size()) return Fail("truncated record");
  r.type = Get16(&w_[next]);
  r.klass = Get16(&w_[next + 2]);
  r.ttl = Get32(&w_[next + 4]);
  if ((r.ttl & 0x80000000u) && r.type != type::OPT) r.ttl = 0;  // a TTL with the top bit set counts as 0
  size_t rdlen = Get16(&w_[next + 8]);
  size_t pos = next + 10, end = pos + rdlen;
  if (end > w_.size()) return Fail("truncated record data");
  // pos_ moves past the record data before its contents are decoded, so a record whose data fails
  // to decode still leaves the reader at the next record.
  pos_ = end;
  switch (r.type) {
    case type::A:
    case type::AAAA: {
      size_t want = r.type == type::A ? 4 : 16;
      if (rdlen != want) return Fail("bad " + TypeName(r.type) + " record length");
      r.rdata.assign(&w_[pos], &w_[pos] + rdlen);
      r.ip = *net::IPAddress(r.rdata);
      return r;
    }
    case type::CNAME:
    case type::NS:
    case type::PTR:
    case type::DNAME:
    case type::MX: {
      if (r.type == type::MX) {
        // At least the 2-byte preference and a 1-byte root name.
        if (rdlen < 3) return Fail("bad MX record");
        r.preference = Get16(&w_[pos]);
        pos += 2;
      }
      if (auto st = ReadDataName(w_, pos, end, r.target); st) return st;
      if (pos != end) return Fail("bad " + TypeName(r.type) + " record length");
      return r;
    }
    case type::SOA: {
      SOAData s;
      if (auto st = ReadDataName(w_, pos, end, s.mname); st) return st;
      if (auto st = ReadDataName(w_, pos, end, s.rname); st) return st;
      // The five 32-bit counters take exactly 20 bytes after the two names.
      if (end - pos != 20) return Fail("bad SOA record length");
      s.serial = Get32(&w_[pos]);
      s.refresh = Get32(&w_[pos + 4]);
      s.retry = Get32(&w_[pos + 8]);
      s.expire = Get32(&w_[pos + 12]);
      s.minimum = Get32(&w_[pos + 16]);
      r.soa = std::move(s);
      return r;
    }
    default:
      // Other types keep their raw bytes, with no name decompression.
      r.rdata.assign(w_.begin() + ptrdiff_t(pos), w_.begin() + ptrdiff_t(end));
      return r;
  }
}

// The OPT class holds the UDP payload size; its TTL holds the extended rcode (8 bits), the version
// (8), the DO bit and 15 more bits. Each option is a 2-byte code, a 2-byte length and the data.
Result<Edns> Reader::ToEdns(const Record& opt) {
  if (opt.name != ".") return Fail("OPT record not at the root");
  Edns e;
  e.udp_size = opt.klass;
  e.extended_rcode = uint8_t(opt.ttl >> 24);
  e.version = uint8_t(opt.ttl >> 16);
  e.dnssec_ok = opt.ttl & 0x8000;
  e.z = uint16_t(opt.ttl & 0x7FFF);
  const auto& d = opt.rdata;
  for (size_t p = 0; p < d.size();) {
    if (p + 4 > d.size()) return Fail("truncated EDNS0 option");
    EdnsOption o;
    o.code = Get16(&d[p]);
    size_t len = Get16(&d[p + 2]);
    if (p + 4 + len > d.size()) return Fail("truncated EDNS0 option");
    o.data.assign(d.begin() + ptrdiff_t(p + 4), d.begin() + ptrdiff_t(p + 4 + len));
    e.options.push_back(std::move(o));
    p += 4 + len;
  }
  return e;
}

Result<Message> Parse(std::span<const uint8_t> wire, ParseDepth depth) {
  Reader rd(wire);
  Message m;
  auto h = rd.ReadHeader();
  if (!h) return h.error();
  m.header = *h;
  // Each question takes at least 5 bytes (a root name plus type and class), so a large qdcount in
  // a short message cannot force a large reservation.
  m.questions.reserve(std::min<size_t>(h->qdcount, wire.size() / 5));
  for (uint16_t i = 0; i < h->qdcount; ++i) {
    auto q = rd.NextQuestion();
    if (!q) return q.error();
    m.questions.push_back(std::move(*q));
  }
  // kQuestions stops here and leaves the record sections empty.
  if (depth == ParseDepth::kQuestions) return m;
  const std::pair<uint16_t, std::vector<Record>*> sections[] = {
      {h->ancount, &m.answers}, {h->nscount, &m.authorities}, {h->arcount, &m.additionals}};
  for (size_t s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < sections[s].first; ++i) {
      auto r = rd.NextRecord();
      if (!r) return r.error();
      // An OPT record is moved into m.edns and not kept among the additionals. It is allowed only
      // once, and only in the additional section.
      if (r->type == type::OPT) {
        if (s != 2) return Fail("OPT record outside the additional section");
        if (m.edns) return Fail("more than one OPT record");
        auto e = Reader::ToEdns(*r);
        if (!e) return e.error();
        m.edns = std::move(*e);
        continue;
      }
      sections[s].second->push_back(std::move(*r));
    }
  }
  return m;
}

Status ToWireName(std::string_view name, std::vector<uint8_t>& out) {
  auto bad = [&](std::string why) { return Error::New(kCaller, "bad name " + std::string(name) + ": " + why); };
  if (name.empty()) return bad("empty");
  if (name == ".") {
    out.push_back(0);
    return {};
  }
  // Appends to out and, on any error, shrinks out back to start. Each label gets a placeholder
  // length byte at label_at, which close_label fills before pushing the next placeholder, so the
  // last placeholder becomes the terminating zero: "a.b" and "a.b." both give 01 'a' 01 'b' 00.
  size_t start = out.size(), total = 0;
  size_t label_at = out.size();
  out.push_back(0);
  size_t label_len = 0;
  auto close_label = [&]() -> bool {
    if (label_len == 0 || label_len > 63) return false;
    out[label_at] = uint8_t(label_len);
    total += 1 + label_len;
    label_at = out.size();
    out.push_back(0);
    label_len = 0;
    return true;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // An empty label, as in "a..b" or ".a", or one longer than 63 bytes fails.
      if (!close_label()) {
        out.resize(start);
        return bad("empty or long label");
      }
      continue;
    }
    uint8_t byte = uint8_t(c);
    if (c == '\\') {
      if (i + 1 >= name.size()) {
        out.resize(start);
        return bad("bad escape");
      }
      // "\046" becomes byte 46, while a backslash before a non-digit takes the next character
      // literally, so "\." is a dot inside a label.
      if (name[i + 1] >= '0' && name[i + 1] <= '9') {
        if (i + 3 >= name.size() + 0 || !(name[i + 2] >= '0' && name[i + 2] <= '9') ||
            !(name[i + 3] >= '0' && name[i + 3] <= '9')) {
          out.resize(start);
          return bad("bad escape");
        }
        unsigned v = unsigned(name[i + 1] - '0') * 100 + unsigned(name[i + 2] - '0') * 10 + unsigned(name[i + 3] - '0');
        if (v > 255) {
          out.resize(start);
          return bad("bad escape");
        }
        byte = uint8_t(v);
        i += 3;
      } else {
        byte = uint8_t(name[++i]);
      }
    }
    out.push_back(byte);
    ++label_len;
  }
  if (label_len > 0 && !close_label()) {
    out.resize(start);
    return bad("label too long");
  }
  // `label_at` holds the final zero byte.
  if (total + 1 > kMaxNameWire) {
    out.resize(start);
    return bad("name too long");
  }
  return {};
}

// Compares ASCII without regard to case, ignoring one trailing dot except on the root name:
// "Example.COM." equals "example.com".
bool SameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.' && a.size() > 1) a.remove_suffix(1);
  if (!b.empty() && b.back() == '.' && b.size() > 1) b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

namespace {

// Remembers, for each name suffix it writes, the offset from the message start (base_), and
// replaces a later identical suffix with a 2-byte pointer.
class Packer {
 public:
  Packer(std::vector<uint8_t>& out, size_t base) : out_(out), base_(base) {}

  Status Name(std::string_view name) {
    scratch_.clear();
    if (auto st = ToWireName(name, scratch_); st) return st;
    // Each suffix of the name, longest first: a suffix written before becomes a pointer.
    size_t p = 0;
    while (scratch_[p] != 0) {
      // The key is the wire bytes from this label to the end, including the zero byte, so the
      // match is exact: "Example" and "example" are not shared.
      std::string key(reinterpret_cast<const char*>(&scratch_[p]), scratch_.size() - p);
      auto it = seen_.find(key);
      if (it != seen_.end()) {
        Put16(out_, uint16_t(0xC000 | it->second));
        return {};
      }
      size_t offset = out_.size() - base_;
      // A pointer holds only 14 bits, so suffixes at offset 0x4000 or beyond are not remembered.
      if (offset < 0x4000) seen_.emplace(std::move(key), uint16_t(offset));
      size_t len = scratch_[p];
      out_.insert(out_.end(), scratch_.begin() + ptrdiff_t(p), scratch_.begin() + ptrdiff_t(p + 1 + len));
      p += 1 + len;
    }
    out_.push_back(0);
    return {};
  }

  Status Record(const dns::Record& r) {
    if (auto st = Name(r.name); st) return st;
    Put16(out_, r.type);
    Put16(out_, r.klass);
    Put32(out_, r.ttl);
    size_t len_at = out_.size();
    // A placeholder for the data length, filled in after the data is written.
    Put16(out_, 0);
    switch (r.type) {
      case type::A:
      case type::AAAA: {
        size_t want = r.type == type::A ? 4 : 16;
        // The raw bytes of the right size are used first; otherwise an ip of the matching family.
        // An IPv4 ip in an AAAA record is written as ::ffff: followed by its 4 bytes, and an IPv6
        // ip in an A record is an error.
        if (r.rdata.size() == want) {
          out_.insert(out_.end(), r.rdata.begin(), r.rdata.end());
        } else if (r.ip.IsIPv4() && want == 4) {
          auto b = r.ip.IP();
          out_.insert(out_.end(), b.begin(), b.end());
        } else if (r.ip.IsIPv6() && want == 16) {
          auto b = r.ip.IP();
          out_.insert(out_.end(), b.begin(), b.end());
        } else if (r.ip.IsIPv4()) {
          static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
          out_.insert(out_.end(), kMapped, kMapped + 12);
          auto b = r.ip.IP();
          out_.insert(out_.end(), b.begin(), b.end());
        } else {
          return Error::New(kCaller, "no address for " + TypeName(r.type) + " record " + r.name);
        }
        break;
      }
      case type::MX:
        Put16(out_, r.preference);
        [[fallthrough]];
      case type::CNAME:
      case type::NS:
      case type::PTR:
      case type::DNAME:
        // Target names in the data are compressed as well.
        if (auto st = Name(r.target); st) return st;
        break;
      case type::SOA: {
        if (!r.soa) return Error::New(kCaller, "SOA record without data: " + r.name);
        if (auto st = Name(r.soa->mname); st) return st;
        if (auto st = Name(r.soa->rname); st) return st;
        for (uint32_t v : {r.soa->serial, r.soa->refresh, r.soa->retry, r.soa->expire, r.soa->minimum}) Put32(out_, v);
        break;
      }
      default:
        out_.insert(out_.end(), r.rdata.begin(), r.rdata.end());
    }
    // The data length is what follows the 2-byte placeholder: 4 for an A record.
    size_t len = out_.size() - len_at - 2;
    if (len > 0xFFFF) return Error::New(kCaller, "record data too long");
    out_[len_at] = uint8_t(len >> 8);
    out_[len_at + 1] = uint8_t(len);
    return {};
  }

 private:
  std::vector<uint8_t>& out_;
  size_t base_;
  std::vector<uint8_t> scratch_;
  std::unordered_map<std::string, uint16_t> seen_;
};

}  // namespace

// Appends to out; any failure truncates out back to base, so bytes that were already there are
// kept.
Status Pack(const Message& m, std::vector<uint8_t>& out) {
  size_t base = out.size();
  auto fail = [&](Error e) {
    out.resize(base);
    return Error::New(kCaller, "failed to pack DNS message").Base(std::move(e));
  };
  // The additional count includes the OPT record written from m.edns.
  size_t arcount = m.additionals.size() + (m.edns ? 1 : 0);
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF || arcount > 0xFFFF)
    return fail(Error::New(kCaller, "too many records"));
  const Header& h = m.header;
  Put16(out, h.id);
  uint16_t f = uint16_t((h.response ? 0x8000 : 0) | (h.opcode & 0xF) << 11 | (h.authoritative ? 0x0400 : 0) |
                        (h.truncated ? 0x0200 : 0) | (h.recursion_desired ? 0x0100 : 0) |
                        (h.recursion_available ? 0x0080 : 0) | (h.zero ? 0x0040 : 0) | (h.authentic_data ? 0x0020 : 0) |
                        (h.checking_disabled ? 0x0010 : 0) | (h.rcode & 0xF));
  Put16(out, f);
  Put16(out, uint16_t(m.questions.size()));
  Put16(out, uint16_t(m.answers.size()));
  Put16(out, uint16_t(m.authorities.size()));
  Put16(out, uint16_t(arcount));
  // The Packer shares base, so compression offsets count from this message's first byte even when
  // out already held data.
  Packer p(out, base);
  for (const auto& q : m.questions) {
    if (auto st = p.Name(q.name); st) return fail(st);
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto st = p.Record(r); st) return fail(st);
  if (m.edns) {
    const Edns& e = *m.edns;
    // The OPT record goes last, with an uncompressed root name, and its TTL packs the fields that
    // ToEdns unpacks.
    out.push_back(0);  // root
    Put16(out, type::OPT);
    Put16(out, e.udp_size);
    Put32(out, uint32_t(e.extended_rcode) << 24 | uint32_t(e.version) << 16 | (e.dnssec_ok ? 0x8000u : 0u) |
                   (e.z & 0x7FFFu));
    size_t len = 0;
    for (const auto& o : e.options) len += 4 + o.data.size();
    // The total length is checked before anything is written, and then each option's length on its
    // own.
    if (len > 0xFFFF) return fail(Error::New(kCaller, "EDNS0 options too long"));
    Put16(out, uint16_t(len));
    for (const auto& o : e.options) {
      if (o.data.size() > 0xFFFF) return fail(Error::New(kCaller, "EDNS0 option too long"));
      Put16(out, o.code);
      Put16(out, uint16_t(o.data.size()));
      out.insert(out.end(), o.data.begin(), o.data.end());
    }
  }
  // The whole message must fit in 65535 bytes.
  if (out.size() - base > 0xFFFF) return fail(Error::New(kCaller, "message longer than 65535 bytes"));
  return {};
}

EdnsOption ClientSubnetOption(const net::Address& ip, uint8_t source_prefix) {
  EdnsOption o;
  o.code = kOptionClientSubnet;
  auto bytes = ip.IP();
  bool v4 = ip.IsIPv4();
  uint8_t max_prefix = v4 ? 32 : 128;
  if (source_prefix > max_prefix) source_prefix = max_prefix;
  // The option data is the family (1 for IPv4, 2 for IPv6), the source prefix, a scope of 0, and
  // then only the whole or partial bytes that the prefix covers. A prefix above the family's width
  // is cut to 32 or 128.
  Put16(o.data, v4 ? 1 : 2);
  o.data.push_back(source_prefix);
  o.data.push_back(0);
  size_t whole = (source_prefix + 7) / 8;
  for (size_t i = 0; i < whole && i < bytes.size(); ++i) {
    uint8_t b = bytes[i];
    size_t bits_left = source_prefix - i * 8;
    if (bits_left < 8) b &= uint8_t(0xFF << (8 - bits_left));
    o.data.push_back(b);
  }
  return o;
}

EdnsOption PaddingOption(size_t n) {
  EdnsOption o;
  o.code = kOptionPadding;
  // n zero bytes, which may be 0.
  o.data.assign(n, 0);
  return o;
}

namespace {

std::string Hex(const std::vector<uint8_t>& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(d.size() * 2);
  for (uint8_t b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  }
  return s;
}

std::string ClassName(uint16_t c) { return c == kClassIN ? "IN" : "CLASS" + std::to_string(c); }

// Renders the data part of a record's text line.
std::string RecordData(const Record& r) {
  switch (r.type) {
    case type::A:
    case type::AAAA:
      // Raw bytes of a valid length are shown first; otherwise the ip field is used.
      if (r.rdata.size() == 4 || r.rdata.size() == 16) {
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(r.rdata.size() == 4 ? AF_INET : AF_INET6, r.rdata.data(), buf, sizeof buf);
        return buf;
      }
      return r.ip.IPText();
    case type::CNAME:
    case type::NS:
    case type::PTR:
    case type::DNAME:
      return r.target;
    case type::MX:
      return std::to_string(r.preference) + " " + r.target;
    case type::SOA:
      if (!r.soa) return "";
      return r.soa->mname + " " + r.soa->rname + " " + std::to_string(r.soa->serial) + " " +
             std::to_string(r.soa->refresh) + " " + std::to_string(r.soa->retry) + " " + std::to_string(r.soa->expire) +
             " " + std::to_string(r.soa->minimum);
    default:
      // Other types use the generic "\#" form: the data length, then the data in hex, e.g. "\# 2
      // abcd", or just "\# 0".
      return "\\# " + std::to_string(r.rdata.size()) + (r.rdata.empty() ? "" : " " + Hex(r.rdata));
  }
}

}  // namespace

std::string Describe(const Message& m) {
  const Header& h = m.header;
  std::string s = "header id=" + std::to_string(h.id) + " opcode=" + std::to_string(h.opcode) +
                  " rcode=" + std::to_string(h.rcode) + " flags=";
  // Set flags are joined by commas in this fixed order, e.g. "flags=qr,rd,ra"; with no flags set,
  // nothing follows "flags=".
  const std::pair<bool, const char*> flags[] = {{h.response, "qr"},          {h.authoritative, "aa"},
                                                {h.truncated, "tc"},         {h.recursion_desired, "rd"},
                                                {h.recursion_available, "ra"}, {h.zero, "z"},
                                                {h.authentic_data, "ad"},    {h.checking_disabled, "cd"}};
  bool first = true;
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    if (!first) s += ",";
    s += name;
    first = false;
  }
  s += "\n";
  for (const auto& q : m.questions) s += "q " + q.name + " " + ClassName(q.klass) + " " + TypeName(q.type) + "\n";
  const std::pair<const char*, const std::vector<Record>*> sections[] = {
      {"an", &m.answers}, {"ns", &m.authorities}, {"ar", &m.additionals}};
  // Each record takes one line: section tag, name, TTL, class, type, data.
  for (const auto& [tag, list] : sections)
    for (const auto& r : *list)
      s += std::string(tag) + " " + r.name + " " + std::to_string(r.ttl) + " " + ClassName(r.klass) + " " +
           TypeName(r.type) + " " + RecordData(r) + "\n";
  if (m.edns) {
    const Edns& e = *m.edns;
    s += "edns udp=" + std::to_string(e.udp_size) + " ext=" + std::to_string(e.extended_rcode) +
         " version=" + std::to_string(e.version) + " do=" + (e.dnssec_ok ? "1" : "0") + " z=" + std::to_string(e.z) +
         "\n";
    // The EDNS options follow on their own lines, each with its code and its data in hex.
    for (const auto& o : e.options) s += "opt " + std::to_string(o.code) + " " + Hex(o.data) + "\n";
  }
  return s;
}

}  // namespace vexlo::common::protocol::dns
