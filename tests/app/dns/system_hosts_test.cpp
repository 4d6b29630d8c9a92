// The system's hosts file as hosts entries: a fixture file read through the same reader the
// "dns" section uses, and the line rules one case at a time.
#include "app/dns/system_hosts.h"

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace vexlo::app::dns {
namespace {

// "name=ip,ip;name=ip" for easy comparison.
std::string Text(const std::vector<HostConfig>& hosts) {
  std::string out;
  for (const auto& h : hosts) {
    if (!out.empty()) out += ";";
    EXPECT_EQ(h.type, DomainMatchingType::Full);
    EXPECT_TRUE(h.proxied_domain.empty());
    out += h.domain + "=";
    for (size_t i = 0; i < h.ip.size(); ++i) out += (i ? "," : "") + h.ip[i].IPText();
  }
  return out;
}

TEST(SystemHosts, LineRules) {
  struct Case {
    std::string text, want;
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1 localhost\n::1 localhost ip6-localhost\n", "localhost=127.0.0.1,::1;ip6-localhost=::1"},
           // Blanks around and between fields, CRLF, tabs; comments from the first "#".
           {"  192.0.2.1\tA.Test.   b.test # c.test\r\n", "a.test=192.0.2.1;b.test=192.0.2.1"},
           {"# 192.0.2.1 commented.test\n192.0.2.2 x.test#y.test\n", "x.test=192.0.2.2"},
           // Skipped: one field only, a first field that is no address, an empty file.
           {"192.0.2.1\nnot-an-ip a.test\n\n", ""},
           {"", ""},
           // One trailing dot removed; a name of a dot alone gives nothing.
           {"192.0.2.3 dot.test.. . last.test", "dot.test.=192.0.2.3;last.test=192.0.2.3"},
           // A name on several lines gathers every address, in file order.
           {"192.0.2.1 m.test\n2001:db8::1 m.test\n192.0.2.1 m.test\n", "m.test=192.0.2.1,2001:db8::1,192.0.2.1"},
       }) {
    auto got = ParseSystemHosts(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(Text(*got), c.want) << c.text;
  }
  // A line of 64 KiB is read; a longer one fails the file.
  std::string name(kMaxHostsLine - 10, 'n');
  std::string at_limit = "192.0.2.1 " + name;
  ASSERT_EQ(at_limit.size(), kMaxHostsLine);
  auto ok = ParseSystemHosts("# first\n" + at_limit + "\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1u);
  auto too_long = ParseSystemHosts("192.0.2.1 a.test\n" + at_limit + "x\n");
  ASSERT_FALSE(too_long.ok());
}

TEST(SystemHosts, FileAndFailures) {
  test::TempDir dir;
  test::WriteFile(dir / "hosts", "127.0.0.1 localhost\n192.0.2.7 Printer.LAN.\n");
  auto got = ReadSystemHosts(dir / "hosts");
  ASSERT_TRUE(got.ok()) << got.error().String();
  EXPECT_EQ(Text(*got), "localhost=127.0.0.1;printer.lan=192.0.2.7");
  for (const std::string& bad : {dir / "missing", dir.path()}) {
    auto r = ReadSystemHosts(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "failed to read system hosts") << r.error().String();
  }
  test::WriteFile(dir / "long", "192.0.2.1 " + std::string(kMaxHostsLine, 'x') + "\n");
  auto r = ReadSystemHosts(dir / "long");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to read system hosts") << r.error().String();
  EXPECT_NE(r.error().String().find("line too long"), std::string::npos) << r.error().String();
}

}  // namespace
}  // namespace vexlo::app::dns
