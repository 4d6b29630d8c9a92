// Our browser profiles against ClientHellos captured from the real browsers (fixtures/, written
// by fixtures/capture_hello.py from Debian's chromium and firefox-esr). Field by field: every
// difference is printed; only those listed below, each with its reason, are allowed, and a
// listed difference that no longer occurs fails too (the list stays true). JA4 of both printed.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "common/net/socket_conn.h"
#include "support/hex_fixture.h"
#include "transport/internet/tls/conn.h"
#include "transport/internet/tls/ja4.h"
#include "support/paths.h"

using namespace vexlo;
using namespace vexlo::transport::internet::tls;

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct Fixture {
  std::string version;  // the comment line
  Bytes hello;
};

// Reads a fixture file. Lines beginning with "# " set the version, and a later such line replaces
// an earlier one. All other lines, blank ones included, are joined into one hex string. A missing
// file reads as nothing, so hello comes back empty and the test reports the missing fixture.
Fixture ReadFixture(const std::string& name) {
  Fixture f;
  std::ifstream in(::vexlo::test::SourceDir() + "/tests/transport/internet/tls/fixtures/" + name);
  std::string line, hex;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0)
      f.version = line.substr(2);
    else
      hex += line;
  }
  f.hello = vexlo::testing::FromHex(hex);
  return f;
}

// GREASE values are picked anew for each connection, so they all print as the one word "GREASE"
// and still compare equal across hellos. Any other value prints as four hex digits, for example
// 0x1301 gives "1301".
std::string Hex4(uint16_t v) {
  if (IsGrease(v)) return "GREASE";
  char b[8];
  snprintf(b, sizeof b, "%04x", v);
  return b;
}

// Joins 16-bit values with commas, for example the bytes 13 01 13 02 give "1301,1302". It stops at
// the end of the data or at the first failed read.
std::string List16(std::span<const uint8_t> data) {
  WireReader r(data);
  std::string out;
  while (r.ok() && !r.empty()) out += (out.empty() ? "" : ",") + Hex4(r.u16());
  return out;
}

// Each protocol name is a vector with a one-byte length. The names are joined with commas, giving
// a string such as "h2,http/1.1".
std::string Protocols(std::span<const uint8_t> data) {
  WireReader r(data);
  std::string out;
  while (r.ok() && !r.empty()) {
    auto p = r.vec8();
    out += (out.empty() ? "" : ",") + std::string(p.begin(), p.end());
  }
  return out;
}

// The fields of a ClientHello that a fingerprint is made of.
struct Described {
  // Maps a field name to its printed value. The test compares two hellos only through these
  // strings.
  std::map<std::string, std::string> fields;
  std::vector<uint16_t> order;   // extension code points as sent
  // Kept out of fields because the payload length varies per connection. The test checks it
  // against the profile's list of sizes instead.
  size_t ech_payload = 0;        // the ECH GREASE payload length (0: none)
};

Described Describe(std::span<const uint8_t> hello) {
  Described d;
  auto& f = d.fields;
  // Skips the four-byte handshake header. The reads below follow the ClientHello layout, so their
  // order must stay as it is.
  WireReader r(hello.subspan(4));
  f["legacy version"] = Hex4(r.u16());
  // The 32-byte random is different in every hello and is not compared.
  r.bytes(32);
  // Only the lengths of the session id and the compression methods are compared, since the session
  // id bytes are random.
  f["session id length"] = std::to_string(r.vec8().size());
  f["cipher suites"] = List16(r.vec16());
  f["compression methods"] = std::to_string(r.vec8().size());
  WireReader e(r.vec16());
  // The extensions block must end the hello body.
  EXPECT_TRUE(r.done());
  std::vector<std::string> set;
  std::vector<std::string> grease_at;
  std::optional<size_t> last_grease;  // the GREASE extension sent last, if the last one is GREASE
  while (e.ok() && !e.empty()) {
    uint16_t type = e.u16();
    auto body = e.vec16();
    WireReader b(body);
    // Records each GREASE extension's position in the order and whether its body is empty.
    if (IsGrease(type)) grease_at.push_back(std::to_string(d.order.size()) + (body.empty() ? "(empty)" : "(1 byte)"));
    d.order.push_back(type);
    // This is reset on every non-GREASE extension. After the loop it is set only if the final
    // extension was GREASE, and then it holds that entry's index in grease_at.
    last_grease = IsGrease(type) ? std::optional<size_t>(grease_at.size() - 1) : std::nullopt;
    set.push_back(Hex4(type));
    switch (type) {
      case ext::kSupportedGroups: f["groups"] = List16(b.vec16()); break;
      case ext::kKeyShare: {
        WireReader l(b.vec16());
        std::string s;
        while (l.ok() && !l.empty()) {
          uint16_t g = l.u16();
          // Each share prints as group and key length, so the random key bytes are not compared.
          // For example, a 32-byte share for 001d prints "001d:32".
          s += (s.empty() ? "" : ",") + Hex4(g) + ":" + std::to_string(l.vec16().size());
        }
        f["key shares"] = s;
        break;
      }
      case ext::kSignatureAlgorithms: f["signature algorithms"] = List16(b.vec16()); break;
      case ext::kAlpn: f["ALPN"] = Protocols(b.vec16()); break;
      case ext::kAlpsNew:
      // Both code points fill one field, prefixed with the code point. A hello that uses the other
      // code point therefore shows a difference.
      case ext::kAlpsOld: f["ALPS"] = Hex4(type) + ":" + Protocols(b.vec16()); break;
      case ext::kSupportedVersions: {
        WireReader l(b.vec8());
        std::string s;
        while (l.ok() && !l.empty()) s += (s.empty() ? "" : ",") + Hex4(l.u16());
        f["supported versions"] = s;
        break;
      }
      case ext::kCompressCertificate: {
        WireReader l(b.vec8());
        std::string s;
        while (l.ok() && !l.empty()) s += (s.empty() ? "" : ",") + std::to_string(l.u16());
        f["certificate compression"] = s;
        break;
      }
      case ext::kRecordSizeLimit: f["record size limit"] = std::to_string(b.u16()); break;
      case ext::kDelegatedCredentials: f["delegated credentials"] = List16(b.vec16()); break;
      case ext::kPskKeyExchangeModes: f["psk modes"] = std::to_string(b.vec8().size()); break;
      case ext::kEcPointFormats: f["ec point formats"] = std::to_string(b.vec8().size()); break;
      // Only the body length of status_request is compared.
      case ext::kStatusRequest: f["status request"] = std::to_string(body.size()) + " bytes"; break;
      case ext::kEchOuter: {
        uint8_t kind = b.u8();
        uint16_t kdf = b.u16(), aead = b.u16();
        // The config id is read past and left out of the field, so only the type, KDF, AEAD and
        // enc length are compared.
        b.u8();  // config id
        size_t enc = b.vec16().size();
        d.ech_payload = b.vec16().size();
        f["ECH GREASE"] = "type " + std::to_string(kind) + " kdf " + Hex4(kdf) + " aead " + Hex4(aead) + " enc " + std::to_string(enc);
        break;
      }
      // Only the presence of padding is recorded, not its length.
      case ext::kPadding: f["padding"] = "present"; break;
      default: break;
    }
  }
  std::string joined;
  // The order keeps extensions as sent. Sorting the same list afterwards gives the set, so two
  // hellos that differ only by shuffling still have equal sets.
  for (const auto& s : set) joined += (joined.empty() ? "" : ",") + s;
  f["extension order"] = joined;
  std::sort(set.begin(), set.end());
  joined.clear();
  for (const auto& s : set) joined += (joined.empty() ? "" : ",") + s;
  f["extension set"] = joined;
  // Positions of GREASE extensions; the last one is named "last" (the count of extensions
  // before it is compared in the extension set).
  if (last_grease) grease_at[*last_grease] = "last" + grease_at[*last_grease].substr(grease_at[*last_grease].find('('));
  joined.clear();
  for (const auto& s : grease_at) joined += (joined.empty() ? "" : ",") + s;
  f["GREASE extensions at"] = joined;
  return d;
}

// The hello our client sends with `profile` (built, sent, then the handshake fails).
Bytes OurHello(const HelloProfile* profile) {
  asio::io_context io;
  int fds[2];
  // The peer end fds[1] is closed before the run. The handshake therefore fails after the hello is
  // written, and run() returns once the coroutine has ended.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto a = std::make_shared<common::net::SocketConn>(io.get_executor(), fds[0], false);
  auto client = Conn::Client(a, {.server_name = "test.example", .profile = profile});
  ::close(fds[1]);
  // The handshake's error is discarded here; only the hello it recorded is used.
  asio::co_spawn(io, [](std::shared_ptr<Conn> c) -> asio::awaitable<void> { (void)co_await c->Handshake(); }(client), asio::detached);
  io.run();
  return client->ClientHello().raw;
}

// The field name must match a key of Described::fields exactly.
struct Allowed {
  std::string field;
  std::string reason;
};

struct Comparison {
  std::string fixture;
  std::string fingerprint;
  std::vector<Allowed> allowed;
};

}  // namespace

TEST(TlsFingerprint, ProfilesMatchCapturedBrowsers) {
  const Comparison comparisons[] = {
      {"chromium_hello.txt",
       "chrome",
       {
           {"signature algorithms",
            "Chrome 133, the \"chrome\" profile, predates the GREASE signature algorithm and the ML-DSA schemes "
            "(0904, 0905, 0906) that Chromium 156 offers first"},
           {"extension set", "Chromium 156 adds the Trust Anchor IDs extension (ca34), which Chrome 133 did not send"},
           {"extension order", "Chromium shuffles its extensions on every connection"},
       }},
      {"firefox_hello.txt", "firefox", {}},
  };
  for (const auto& c : comparisons) {
    SCOPED_TRACE(c.fixture);
    Fixture fx = ReadFixture(c.fixture);
    ASSERT_FALSE(fx.hello.empty()) << "missing fixture " << c.fixture;
    // The profile is looked up by fingerprint name. The test stops here if the lookup fails,
    // before anything is printed.
    auto profile = LookupFingerprint(c.fingerprint);
    ASSERT_TRUE(profile.ok());
    Bytes ours = OurHello(*profile);
    // Both hellos go through the same Describe, so they are compared on equal terms.
    Described theirs_d = Describe(fx.hello), ours_d = Describe(ours);
    std::cout << c.fixture << " (" << fx.version << ") against \"" << c.fingerprint << "\" (" << (*profile)->name << ")\n"
              << "  JA4 browser " << *Ja4(fx.hello) << "\n  JA4 ours    " << *Ja4(ours) << "\n";
    std::set<std::string> differing;
    std::set<std::string> names;
    // The union of field names from both hellos, so a field that only one side sends is still
    // compared.
    for (const auto& [k, v] : theirs_d.fields) names.insert(k);
    for (const auto& [k, v] : ours_d.fields) names.insert(k);
    for (const auto& k : names) {
      // count is checked before operator[], so a missing key reads "(absent)" rather than being
      // inserted as an empty string.
      std::string a = theirs_d.fields.count(k) ? theirs_d.fields[k] : "(absent)";
      std::string b = ours_d.fields.count(k) ? ours_d.fields[k] : "(absent)";
      if (a == b) continue;
      differing.insert(k);
      auto it = std::find_if(c.allowed.begin(), c.allowed.end(), [&](const Allowed& x) { return x.field == k; });
      std::cout << "  differs: " << k << "\n    browser " << a << "\n    ours    " << b << "\n"
                << (it != c.allowed.end() ? "    allowed: " + it->reason + "\n" : "");
      // Every difference is printed, but only those not in the allowed list fail the test.
      if (it == c.allowed.end()) ADD_FAILURE() << "unexplained difference in " << k << ": browser " << a << ", ours " << b;
    }
    for (const auto& a : c.allowed) {
      // An allowed entry whose field now matches also fails, which keeps the list from going
      // stale.
      if (!differing.count(a.field)) ADD_FAILURE() << "listed difference no longer occurs: " << a.field;
    }
    // The ECH GREASE payload size varies per connection; the browser's must be one we send.
    const auto& sizes = (*profile)->ech_grease_payload_sizes;
    // Zero means the browser sent no ECH GREASE, and then no size is checked.
    if (theirs_d.ech_payload) {
      EXPECT_NE(std::find(sizes.begin(), sizes.end(), theirs_d.ech_payload), sizes.end())
          << "ECH GREASE payload of " << theirs_d.ech_payload << " bytes is not one of the profile's sizes";
    }
  }
}
