// The DNS message codec against an independent one (dnspython, run as a child): messages it
// builds (with its own compression) read the same with ours; messages we build read the same
// with it; malformed messages are refused by both.
#include "common/protocol/dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex_fixture.h"
#include "support/subprocess.h"
#include "support/paths.h"

namespace vexlo::common::protocol::dns {
namespace {

using testing::Bytes;
using testing::FromHex;

std::string ToHex(const std::vector<uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// Runs the oracle once over a batch of commands; one answer per command.
std::vector<std::string> Oracle(const std::vector<std::string>& commands) {
  EXPECT_TRUE(test::exists("/usr/bin/python3")) << "python3 with python3-dnspython is needed";
  test::TempDir dir;
  std::string in;
  for (const auto& c : commands) in += c + "\n";
  test::WriteFile(dir / "in", in);
  auto r = test::run({"sh", "-c",
                      "/usr/bin/python3 " + ::vexlo::test::SourceDir() +
                          "/tests/common/protocol/dns/oracle.py < " + dir / "in"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> answers;
  size_t pos = 0;
  while (true) {
    size_t end = r.out.find("--\n", pos);
    if (end == std::string::npos) break;
    answers.push_back(r.out.substr(pos, end - pos));
    pos = end + 3;
  }
  EXPECT_EQ(answers.size(), commands.size()) << r.out;
  answers.resize(commands.size());
  return answers;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(DnsMessage, ReadsWhatAnIndependentWriterBuildsAndWritesWhatItReads) {
  const std::vector<std::string> names = {"query_ecs_padding", "cname_chain", "nxdomain_soa", "forty_a",
                                          "aaaa_mixed",        "other_types", "odd_labels",   "badvers"};
  std::vector<std::string> make;
  for (const auto& n : names) make.push_back("make " + n);
  auto wires = Oracle(make);
  std::vector<std::string> describe;
  std::vector<std::string> ours;
  std::vector<std::string> repacked;
  for (size_t i = 0; i < names.size(); ++i) {
    Bytes wire = FromHex(Trimmed(wires[i]));
    ASSERT_FALSE(wire.empty()) << names[i];
    auto m = Parse(wire);
    ASSERT_TRUE(m.ok()) << names[i] << ": " << m.error().String();
    ours.push_back(Trimmed(Describe(*m)));
    std::vector<uint8_t> again;
    ASSERT_FALSE(Pack(*m, again)) << names[i];
    // Our compression is at least as tight as the writer's.
    EXPECT_LE(again.size(), wire.size()) << names[i];
    describe.push_back("describe " + ToHex(wire));
    repacked.push_back("describe " + ToHex(again));
  }
  auto theirs = Oracle(describe);
  auto theirs_again = Oracle(repacked);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(ours[i], Trimmed(theirs[i])) << names[i];
    EXPECT_EQ(ours[i], Trimmed(theirs_again[i])) << names[i] << " after our packing";
  }
  // A few facts seen from our side as well.
  auto forty = Parse(FromHex(Trimmed(wires[3])));
  ASSERT_TRUE(forty.ok());
  EXPECT_EQ(forty->answers.size(), 40u);
  EXPECT_EQ(forty->answers[39].ip.IPText(), "10.0.0.40");
  auto badvers = Parse(FromHex(Trimmed(wires[7])));
  ASSERT_TRUE(badvers.ok());
  EXPECT_EQ(badvers->RCode(), 16);
}

Record Rec(std::string name, uint16_t t, uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = t;
  r.ttl = ttl;
  return r;
}

Message Query(std::string name, uint16_t t) {
  Message m;
  m.header.id = 0xBEEF;
  m.header.recursion_desired = true;
  m.questions.push_back({std::move(name), t, kClassIN});
  return m;
}

TEST(DnsMessage, WhatWeWriteReadsTheSameWithAnIndependentReader) {
  std::vector<std::pair<std::string, Message>> cases;
  {
    // The query our name servers send: DO set, extended response code 0, client subnet, padding.
    Message m = Query("example.com.", type::A);
    m.edns = Edns{};
    m.edns->udp_size = 1350;
    m.edns->dnssec_ok = true;
    m.edns->options.push_back(ClientSubnetOption(net::ParseAddress("203.0.113.77"), 24));
    m.edns->options.push_back(PaddingOption(137));
    cases.emplace_back("ipv4 query with options", std::move(m));
  }
  {
    Message m = Query("example.com", type::AAAA);  // no final dot: absolute all the same
    m.edns = Edns{};
    m.edns->udp_size = 1350;
    m.edns->options.push_back(ClientSubnetOption(net::ParseAddress("2001:db8:1234:5678:9abc::1"), 96));
    cases.emplace_back("ipv6 query with subnet", std::move(m));
  }
  {
    Message m = Query("Mixed.Case.test.", type::A);
    m.header.response = true;
    m.header.recursion_available = true;
    m.header.authoritative = true;
    Record cname = Rec("Mixed.Case.test.", type::CNAME, 5); cname.target = "other.Case.test.";
    m.answers.push_back(cname);
    for (int i = 1; i <= 3; ++i) {
      Record a = Rec("other.Case.test.", type::A, uint32_t(i));
      a.ip = net::IPv4Address(192, 0, 2, uint8_t(i));
      m.answers.push_back(a);
    }
    Record soa = Rec("Case.test.", type::SOA, 60);
    soa.soa = SOAData{"ns.Case.test.", "root.Case.test.", 1, 2, 3, 4, 30};
    m.authorities.push_back(soa);
    Record v6 = Rec("other.Case.test.", type::AAAA, 0);
    v6.ip = net::ParseAddress("2001:db8::53");
    m.additionals.push_back(v6);
    cases.emplace_back("compressed answer", std::move(m));
  }
  {
    Message m = Query("x.test.", type::HTTPS);
    m.header.response = true;
    m.header.rcode = rcode::NXDomain;
    m.header.opcode = 0;
    Record raw = Rec("x.test.", 4242, 1);
    raw.rdata = {1, 2, 3, 0};
    m.answers.push_back(raw);
    cases.emplace_back("unknown type and rcode", std::move(m));
  }
  std::vector<std::string> commands;
  std::vector<std::vector<uint8_t>> wires;
  for (auto& [what, m] : cases) {
    std::vector<uint8_t> w;
    ASSERT_FALSE(Pack(m, w)) << what;
    commands.push_back("describe " + ToHex(w));
    wires.push_back(w);
  }
  auto theirs = Oracle(commands);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& [what, m] = cases[i];
    auto back = Parse(wires[i]);
    ASSERT_TRUE(back.ok()) << what;
    std::string ours = Trimmed(Describe(*back));
    EXPECT_EQ(ours, Trimmed(theirs[i])) << what;
    ASSERT_EQ(back->questions.size(), m.questions.size()) << what;
    EXPECT_TRUE(SameName(back->questions[0].name, m.questions[0].name)) << what;
  }
  // The OPT record's TTL field: extended response code 0, version 0, DO.
  const auto& w = wires[0];
  std::vector<uint8_t> opt_head = {0x00, 0x00, 0x29, 0x05, 0x46, 0x00, 0x00, 0x80, 0x00};
  EXPECT_NE(std::search(w.begin(), w.end(), opt_head.begin(), opt_head.end()), w.end());
  // The client subnet is cut to its prefix: 3 bytes for IPv4, 12 for IPv6.
  EXPECT_NE(Trimmed(theirs[0]).find("opt 8 00011800cb0071"), std::string::npos) << theirs[0];
  EXPECT_NE(Trimmed(theirs[1]).find("opt 8 0002600020010db8123456789abc0000"), std::string::npos) << theirs[1];
}

// A header for a response with the given counts.
std::string Head(int qd, int an, int ns = 0, int ar = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "12348180%04x%04x%04x%04x", qd, an, ns, ar);
  return buf;
}

TEST(DnsMessage, MalformedMessagesAreRefusedByBoth) {
  struct Case {
    std::string what, hex, error;
  };
  std::vector<Case> cases = {
      {"short header", "1234818000010000000000", "truncated header"},
      {"question cut short", Head(1, 0) + "076578616d706c", "truncated name"},
      {"question without type", Head(1, 0) + "0161000001", "truncated question"},
      {"self pointer", Head(1, 0) + "c00c00010001", "compression pointer loop"},
      {"forward pointer", Head(1, 0) + "c00e0001000100", "compression pointer loop"},
      {"two-pointer loop", Head(2, 0) + "0161c01200010001c00c00010001", "compression pointer loop"},
      {"label type 01", Head(1, 0) + "4161000001 0001", "bad label type"},
      {"name over 255 bytes", Head(1, 0) + [] {
         std::string s;
         for (int i = 0; i < 5; ++i) s += "3f" + std::string(126, '6') ;
         return s + "0000010001";
       }(), "name too long"},
      {"record data past the end", Head(1, 1) + "016100 00010001 c00c 00010001 0000003c 0008 c0000201", "truncated record data"},
      {"A with 3 bytes", Head(1, 1) + "016100 00010001 c00c 00010001 0000003c 0003 c00002", "bad A record length"},
      {"AAAA with 4 bytes", Head(1, 1) + "016100 001c0001 c00c 001c0001 0000003c 0004 c0000201", "bad AAAA record length"},
      {"CNAME target runs past its data", Head(1, 1) + "016100 00010001 c00c 00050001 0000003c 0002 0162 00", "truncated name"},
      {"missing answer", Head(1, 2) + "016100 00010001 c00c 00010001 0000003c 0004 c0000201", "truncated name"},
      {"two OPT records", Head(0, 0, 0, 2) + "00002904d000000000000000002904d0000000000000", "more than one OPT record"},
      {"OPT option past its data", Head(0, 0, 0, 1) + "00002904d00000000000050008000901", "truncated EDNS0 option"},
  };
  std::vector<std::string> commands;
  for (const auto& c : cases) {
    std::string hex;
    for (char ch : c.hex)
      if (ch != ' ') hex.push_back(ch);
    commands.push_back("describe " + hex);
    auto m = Parse(FromHex(hex));
    ASSERT_FALSE(m.ok()) << c.what << "\n" << (m.ok() ? Describe(*m) : "");
    EXPECT_NE(m.error().String().find(c.error), std::string::npos) << c.what << ": " << m.error().String();
  }
  auto theirs = Oracle(commands);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Trimmed(theirs[i]).rfind("error ", 0), 0u) << cases[i].what << ": " << theirs[i];

  // Pointer chains: 127 hops are read, 128 are not, so each name costs bounded work. A chain
  // of n pointers is the data of an unknown-type answer; a second answer's owner points at
  // its last pointer (n + 1 hops in all).
  for (int n : {126, 127}) {
    Bytes msg = FromHex(Head(1, 2) + "01610000010001");  // "a." at offset 12
    Bytes first = {0xC0, 0x0C, 0xFF, 0x00, 0x00, 0x01, 0, 0, 0, 0, uint8_t(2 * n >> 8), uint8_t(2 * n)};
    msg.insert(msg.end(), first.begin(), first.end());
    size_t chain_at = msg.size();
    for (int i = 0; i < n; ++i) {
      size_t target = i == 0 ? 12 : chain_at + 2 * size_t(i - 1);
      msg.push_back(uint8_t(0xC0 | target >> 8));
      msg.push_back(uint8_t(target));
    }
    size_t last = chain_at + 2 * size_t(n - 1);
    Bytes second = {uint8_t(0xC0 | last >> 8), uint8_t(last), 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 192, 0, 2, 1};
    msg.insert(msg.end(), second.begin(), second.end());
    auto m = Parse(msg);
    if (n == 126) {
      ASSERT_TRUE(m.ok()) << m.error().String();
      EXPECT_EQ(m->answers[1].name, "a.");
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().String().find("too many compression pointers"), std::string::npos);
    }
  }
}

TEST(DnsMessage, TypeNames) {
  struct Case {
    uint16_t t;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{1, "A"}, {28, "AAAA"}, {5, "CNAME"}, {6, "SOA"}, {41, "OPT"},
                                         {65, "HTTPS"}, {15, "MX"}, {4242, "TYPE4242"}}) {
    EXPECT_EQ(TypeName(c.t), c.name);
    EXPECT_EQ(TypeFromName(c.name), c.t) << c.name;
  }
  EXPECT_EQ(TypeFromName("aaaa"), type::AAAA);
  EXPECT_EQ(TypeFromName("type65536"), std::nullopt);
  EXPECT_EQ(TypeFromName("bogus"), std::nullopt);
  EXPECT_TRUE(SameName("Example.COM.", "example.com"));
  EXPECT_FALSE(SameName("example.co", "example.com"));
}

TEST(DnsMessage, NamesThatCannotBeWritten) {
  for (std::string bad : {std::string(""), std::string("a..b."), std::string(64, 'x') + ".test.", std::string("a\\2"),
                          std::string("a\\300.")}) {
    std::vector<uint8_t> out = {9};
    EXPECT_TRUE(ToWireName(bad, out)) << bad;
    EXPECT_EQ(out.size(), 1u) << bad;
  }
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'y') + ".";
  std::vector<uint8_t> out;
  EXPECT_TRUE(ToWireName(long_name, out));  // 4 * 64 + 1 = 257 bytes
  EXPECT_FALSE(ToWireName(long_name.substr(2), out));
}

}  // namespace
}  // namespace vexlo::common::protocol::dns
