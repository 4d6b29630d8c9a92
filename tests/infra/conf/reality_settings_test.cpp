// "realitySettings": the client object's rules and messages, the crawl parameters taken out
// of "spiderX", and the checks of a server object.
#include <gtest/gtest.h>

#include "common/json/json.h"
#include "infra/conf/reality.h"
#include "transport/internet/reality/config.h"

using namespace vexlo;
using namespace vexlo::infra::conf;
namespace reality = vexlo::transport::internet::reality;

namespace {

// 32 bytes of 0x01, URL-safe base64 without padding; and with "+" "/" "=" forms.
constexpr const char* kKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

// Parses the text, builds it as a REALITY object and unwraps the typed message into a plain
// reality::Config, so each test can read fields or the error message directly.
Result<reality::Config> Build(const std::string& text) {
  // The text sits in a shared buffer, and that same buffer is parsed and then handed to RawJSON
  // together with the parsed value.
  auto doc = std::make_shared<const std::string>(text);
  auto parsed = common::json::parse(*doc);
  EXPECT_TRUE(parsed.value) << text;
  auto m = BuildREALITYConfig(RawJSON{*parsed.value, doc});
  if (!m) return m.error();
  // Both the type name and the stored typeid must match before the static_cast below, so a record
  // of any other kind comes back as an error instead of as a wrong cast.
  if (m->type != reality::Config::kTypeName || m->value_id != typeid(reality::Config)) return Error::New("not a REALITY record");
  return *static_cast<const reality::Config*>(m->value.get());
}

// Makes a minimal client object holding only the key as "password". The extra text is pasted just
// before the closing brace, so it must start with a comma; Client("") gives {"password":
// "<kKey>"}.
std::string Client(const std::string& extra) { return std::string(R"({"password": ")") + kKey + "\"" + extra + "}"; }

}  // namespace

TEST(REALITYSettings, ClientErrors) {
  std::string mldsa_short(2602, 'A');  // 1951 bytes
  // Each case pairs a document with the exact top-level message it must fail with. The fingerprint
  // cases show the name is echoed lowercased: "HelloZorvik" is reported as hellozorvik.
  struct Case {
    std::string json, error;
  } cases[] = {
      {Client(R"(, "fingerprint": "Unsafe")"), "invalid \"fingerprint\": unsafe"},
      {Client(R"(, "fingerprint": "HelloZorvik")"), "invalid \"fingerprint\": hellozorvik"},
      {Client(R"(, "fingerprint": "netscape")"), "unknown \"fingerprint\": netscape"},
      {Client(R"(, "serverNames": ["a.example"])"), "non-empty \"serverNames\", please use \"serverName\" instead"},
      {R"({"shortId": "01"})", "empty \"password\""},
      {R"({"publicKey": "AQEB"})", "invalid \"password\": AQEB"},
      {std::string(R"({"publicKey": ")") + kKey + "=\"}", std::string("invalid \"password\": ") + kKey + "="},
      {R"({"publicKey": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ+"})", "invalid \"password\": AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ+"},
      {Client(R"(, "shortIds": ["01"])"), "non-empty \"shortIds\", please use \"shortId\" instead"},
      {Client(R"(, "shortId": "0123456789abcdef0")"), "too long \"shortId\": 0123456789abcdef0"},
      {Client(R"(, "shortId": "012")"), "invalid \"shortId\": 012"},
      {Client(R"(, "shortId": "zz")"), "invalid \"shortId\": zz"},
      {Client(R"(, "mldsa65Verify": ")" + mldsa_short + "\""), "invalid \"mldsa65Verify\": " + mldsa_short},
      {Client(R"(, "spiderX": "start")"), "invalid \"spiderX\": start"},
      // Server objects.
      {R"({"target": ""})", "please fill in a valid value for \"target\""},
      {R"({"dest": 443, "xver": 3})", "invalid PROXY protocol version, \"xver\" only accepts 0, 1, 2"},
      {R"({"target": "127.0.0.1:443"})", "empty \"serverNames\""},
      {R"({"target": "127.0.0.1:443", "serverNames": ["a"]})", "empty \"privateKey\""},
      {R"({"target": "127.0.0.1:443", "serverNames": ["a"], "privateKey": "x"})", "invalid \"privateKey\": x"},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"(", "minClientVer": "1.2"})",
       "invalid \"minClientVer\": 1.2"},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"(", "maxClientVer": "1.2.256"})",
       "invalid \"maxClientVer\": 1.2.256"},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"(", "shortIds": ["", "0123456789abcdef01"]})",
       "too long \"shortIds[1]\": 0123456789abcdef01"},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"(", "shortIds": ["0g"]})",
       "invalid \"shortIds[0]\": 0g"},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"("})", "empty \"shortIds\""},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"(", "shortIds": [""], "mldsa65Seed": "AQ"})",
       "invalid \"mldsa65Seed\": AQ"},
      {std::string(R"({"target": "a:443", "serverNames": ["a"], "privateKey": ")") + kKey + R"(", "shortIds": [""], "mldsa65Seed": ")" + kKey + "\"}",
       std::string("\"mldsa65Seed\" and \"privateKey\" can not be the same value: ") + kKey},
  };
  for (const auto& c : cases) {
    auto r = Build(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Message() is compared whole, so any change of wording in the builder breaks a case; the
    // document is printed to tell the cases apart.
    EXPECT_EQ(r.error().Message(), c.error) << c.json;
  }
}

TEST(REALITYSettings, ClientRecord) {
  // "password" wins over "publicKey"; the short id is zero-filled; the crawl keys leave the
  // query, the rest is re-encoded with sorted keys.
  auto r = Build(std::string(R"({"password": ")") + kKey +
                 R"(", "publicKey": "bad", "shortId": "0123", "fingerprint": "FireFox", "serverName": "a.example",
                     "spiderX": "/?p=10-20&zeta=1&c=2&alpha=x+y&t=x-3", "show": true, "masterKeyLog": "none"})");
  ASSERT_TRUE(r.ok()) << r.error().String();
  // "publicKey" holds "bad", so getting the 32 bytes of 0x01 shows that "password" was the key
  // decoded.
  EXPECT_EQ(r->public_key, std::vector<uint8_t>(32, 1));
  // The four hex digits "0123" fill the first two bytes, 0x01 and 0x23, and the other six bytes
  // stay zero.
  EXPECT_EQ(r->short_id, (std::array<uint8_t, 8>{0x01, 0x23, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r->fingerprint, "firefox");
  EXPECT_EQ(r->server_name, "a.example");
  // p, c and t are taken out of the query; alpha and zeta stay and come back sorted by key.
  EXPECT_EQ(r->spider_x, "/?alpha=x+y&zeta=1");
  // The crawl numbers land in pairs: p=10-20 gives 10 and 20, c=2 gives 2 twice, t=x-3 gives 0 and
  // 3, and the last four slots stay zero.
  EXPECT_EQ(r->spider_y, (std::array<int64_t, 10>{10, 20, 2, 2, 0, 3, 0, 0, 0, 0}));
  EXPECT_TRUE(r->show);

  // A client object that sets nothing but the key shows the defaults.
  auto d = Build(Client(""));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->fingerprint, "chrome");
  EXPECT_EQ(d->spider_x, "/");
  EXPECT_EQ(d->short_id, (std::array<uint8_t, 8>{}));
  EXPECT_EQ(d->spider_y, (std::array<int64_t, 10>{}));
  EXPECT_TRUE(d->server_name.empty());
}
