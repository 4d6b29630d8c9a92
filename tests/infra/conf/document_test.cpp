/*
 * Checks how serial::LoadJSONConfig turns JSON text into a core::Config. It covers the full text
 * of layered error chains, comment stripping, key matching, the fixed app list and its defaults,
 * inbound and outbound records, and the policy and version sections. The Document fixture
 * registers TestProxy and TestSettings under the protocol names "testin" and "testout", so the
 * inbound and outbound paths run without a real protocol. Load, ErrorOf and Record turn failures
 * into test failures or comparable strings instead of aborting. The ValueForms tests skip the
 * document and run DecodeValue on one parsed value through ReadForm.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "app/log/config.h"
#include "app/policy/config.h"
#include "app/proxyman/config.h"
#include "app/version/version.h"
#include "common/platform/env_settings.h"
#include "core/instance.h"
#include "cmd/register_all.h"
#include "infra/conf/json/reader.h"
#include "infra/conf/loader.h"
#include "infra/conf/serial/loader.h"

using namespace vexlo;
using namespace vexlo::infra::conf;
using common::serial::TypedMessage;

namespace {

// A protocol record for the tests, read from "settings".
struct TestProxy {
  // Name the record is filed under once RegisterRecord has run; ToTypedMessage in
  // TestSettings::Build produces a message that Record<TestProxy> reads back.
  static constexpr std::string_view kTypeName = "fenk.test.conf.TestProxy";
  std::string url;
  int32_t level = 0;
};

// Settings type registered for both "testin" and "testout", so one decoder serves both directions.
// Setting "fail" makes Build return an error, which is how ErrorTexts gets the "test: settings
// refused" link at the end of the handler-build chain.
struct TestSettings {
  std::string url;
  int32_t level = 0;
  bool fail = false;
  Result<TypedMessage> Build() const {
    if (fail) return Error::New("test", "settings refused");
    return common::serial::ToTypedMessage(TestProxy{url, level});
  }
};

// Reads the three optional keys in one chain and reports the first decode error from Done. A wrong
// type, such as "level": "x", produces "cannot unmarshal string into an integer of int32". Key
// matching ignores case, and the last duplicate wins, as KeysMatchWithoutCase shows.
Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, TestSettings& out) {
  return ObjectReader(d, v)("url", out.url)("level", out.level)("fail", out.fail).Done();
}

class Document : public ::testing::Test {
 protected:
  // Runs before the first Document test. The once_flag keeps the three registrations to one per
  // process even if this hook runs again, for example under repeated test runs. Each ASSERT_FALSE
  // expects an empty (success) status from a registration.
  static void SetUpTestSuite() {
    cmd::RegisterAll();
    static std::once_flag once;
    std::call_once(once, [] {
      ASSERT_FALSE(common::serial::RegisterRecord<TestProxy>());
      ASSERT_FALSE(RegisterInboundSettings<TestSettings>("testin"));
      ASSERT_FALSE(RegisterOutboundSettings<TestSettings>("testout"));
    });
  }
};

// Returns "(no error)" on success so a table can pair a document that must load with a fixed
// string, as the empty streamSettings case does.
std::string ErrorOf(std::string_view doc) {
  auto c = serial::LoadJSONConfig(doc);
  return c ? std::string("(no error)") : c.error().String();
}

// Marks the test failed and prints the document when loading fails, but returns an empty Config,
// so later checks run against empty vectors instead of crashing on a missing value.
core::Config Load(std::string_view doc) {
  auto c = serial::LoadJSONConfig(doc);
  EXPECT_TRUE(c) << c.error().String() << "\n" << doc;
  return c ? std::move(*c) : core::Config{};
}

// Decodes a TypedMessage back into T. On failure it reports the error and returns a default T, so
// field checks fail visibly instead of reading an invalid result.
template <class T>
T Record(const TypedMessage& m) {
  auto r = common::serial::GetRecord<T>(m);
  EXPECT_TRUE(r) << r.error().String();
  return r ? std::move(*r) : T{};
}

// Collects only the type names of c.app, keeping their order, because the tests compare the order
// apps are added in.
std::vector<std::string> AppTypes(const core::Config& c) {
  std::vector<std::string> out;
  for (const auto& a : c.app) out.push_back(a.type);
  return out;
}

TEST_F(Document, ErrorTexts) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      // The whole chain of an unknown protocol.
      {R"({"outbounds": [{"protocol": "foo", "tag": "proxy"}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag proxy > "
       "infra/conf: failed to load outbound detour config for protocol foo > infra/conf: unknown config id: foo"},
      {R"({"inbounds": [{"protocol": "SOCKS5x", "port": 1}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag  > "
       "infra/conf: failed to load inbound detour config for protocol SOCKS5x > infra/conf: unknown config id: socks5x"},
      {"", "infra/conf/serial: failed to read config file > unexpected end of JSON input"},
      {"{\"log\": {", "infra/conf/serial: failed to read config file > unexpected end of JSON input"},
      {"{\n\"log\": {\"loglevel\": 5}}",
       "infra/conf/serial: failed to read config file at line 2 char 21 > cannot unmarshal number into a string"},
      {"[1]", "infra/conf/serial: failed to read config file at line 1 char 1 > cannot unmarshal array into an object"},
      // Listening.
      {R"({"inbounds": [{"protocol": "testin", "tag": "in"}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag in > "
       "infra/conf: Listen on AnyIP but no Port(s) set in InboundDetour."},
      {R"({"inbounds": [{"protocol": "testin", "listen": "0.0.0.0"}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag  > "
       "infra/conf: Listen on specific ip without port in InboundDetour."},
      {R"({"inbounds": [{"protocol": "testin", "listen": "localhost"}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag  > "
       "infra/conf: Listen on specific ip without port in InboundDetour."},
      {R"({"inbounds": [{"protocol": "testin", "listen": "example.invalid", "port": 1}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag  > "
       "infra/conf: unable to listen on domain address: example.invalid"},
      {R"({"inbounds": [{"protocol": "testin", "port": 1, "settings": {"fail": true}}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag  > "
       "infra/conf: failed to build inbound handler for protocol testin > test: settings refused"},
      {R"({"inbounds": [{"protocol": "testin", "port": 1, "settings": {"level": "x"}}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build inbound config with tag  > "
       "infra/conf: failed to load inbound detour config for protocol testin > cannot unmarshal string into an integer "
       "of int32"},
      // Sending.
      {R"({"outbounds": [{"protocol": "testout", "targetStrategy": "ipv4"}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag  > "
       "infra/conf: unsupported target domain strategy: ipv4"},
      {R"({"outbounds": [{"protocol": "testout", "sendThrough": "example.com"}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag  > "
       "infra/conf: unable to send through: example.com"},
      {R"({"outbounds": [{"protocol": "testout", "proxySettings": {"tag": ""}}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag  > "
       "infra/conf: invalid outbound detour proxy settings > infra/conf: Proxy tag is not set."},
      {R"({"outbounds": [{"protocol": "testout", "proxySettings": {"tag": "a"},
           "streamSettings": {"SOCKOPT": {"dialerProxy": "b"}}}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag  > "
       "infra/conf: proxySettings.tag is conflicted with sockopt.dialerProxy"},
      {R"({"outbounds": [{"protocol": "testout", "streamSettings": {}}]})", "(no error)"},
      {R"({"outbounds": [{"protocol": "testout", "streamSettings": {"network": "pigeon"}}]})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build outbound config with tag  > "
       "infra/conf: failed to build stream settings for outbound detour > infra/conf: Config: unknown transport "
       "protocol: pigeon"},
      // Sections.
      {R"({"transport": {"tcpSettings": {}}})",
       "infra/conf/serial: failed to parse json config > common/errors: The feature Global transport config has been "
       "removed and migrated to streamSettings in inbounds and outbounds. Please update your config(s) according to "
       "release note and documentation."},
      {R"({"routing": {"domainStrategy": "Fast"}})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build routing configuration > "
       "infra/conf: unknown domainStrategy: Fast"},
      {R"({"stats": 1})",
       "infra/conf/serial: failed to read config file at line 1 char 11 > cannot unmarshal number into an object"},
      {R"({"policy": {"levels": {"0": {"bufferSize": 2097152}}}})",
       "infra/conf/serial: failed to parse json config > infra/conf: failed to build policy configuration > "
       "infra/conf: bufferSize 2097152 KiB is too large (at most 2097151)"},
      {R"({"policy": {"levels": {"x": {}}}})",
       "infra/conf/serial: failed to read config file at line 1 char 29 > cannot unmarshal object into user level x (a "
       "level is an unsigned 32-bit number)"},
  };
  // Compares exact strings, so any change to a message or to the chain's nesting fails here. The
  // document is printed for context.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.doc), c.error) << c.doc;
}

TEST_F(Document, SyntaxErrorsNameLineAndCharacter) {
  const char* doc =
      "// engine document\n"
      "{\n"
      "  \"log\": {\n"
      "    /* a block comment\n"
      "       over two lines */ \"loglevel\": \"info\"\n"
      "  },\n"
      "  \"inbounds\": [ , ]\n"
      "}\n";
  EXPECT_EQ(ErrorOf(doc),
            "infra/conf/serial: failed to read config file at line 7 char 17 > invalid character ',' looking for "
            "beginning of value");
}

// Comment markers inside a quoted value must survive, and every line feed must stay so error
// positions keep matching the source.
TEST_F(Document, CommentsAreRemovedOutsideStrings) {
  const char* with =
      "# leading\n"
      "{ // line comment\n"
      "  \"inbounds\": [{\"protocol\": \"testin\", \"port\": 1, /* inline */\n"
      "    \"settings\": {\"url\": \"http://example.com//a#b/*c*/\"} } ] /* spans\n"
      "    lines */ }\n";
  std::string filtered = infra::conf::json::FilterComments(with);
  // The input has five line feeds, and all five must remain after filtering, including the one
  // inside the block comment that spans two lines.
  EXPECT_EQ(std::count(filtered.begin(), filtered.end(), '\n'), 5);  // line feeds survive
  auto c = Load(with);
  ASSERT_EQ(c.inbound.size(), 1u);
  EXPECT_EQ(Record<TestProxy>(*c.inbound[0].proxy_settings).url, "http://example.com//a#b/*c*/");

  // Single-quoted spans are also protected, and an escaped quote does not end a string. Only the
  // trailing "// z" goes, and the space before it stays.
  EXPECT_EQ(infra::conf::json::FilterComments(R"({"a": 'x//y', "b": "q\"//"} // z)"), R"({"a": 'x//y', "b": "q\"//"} )");
  EXPECT_EQ(infra::conf::json::FilterComments("a/b/**/c/*x*y**/d\\/e"), "a/bcd\\/e");
  // Single quotes still are not JSON.
  EXPECT_NE(ErrorOf(R"({'log': {}})").find("failed to read config file at line 1 char 2"), std::string::npos);
}

// "outbounds": null is overridden by the later "OUTBOUNDS" because keys compare without case. In
// the same way "tag" beats "Tag" and "url" beats "URL", and "TestOut" still finds the "testout"
// registration.
TEST_F(Document, KeysMatchWithoutCaseAndTheLastDuplicateWins) {
  auto c = Load(R"({"outbounds": null, "OUTBOUNDS": [{"PROTOCOL": "TestOut", "Tag": "first", "tag": "second",
                    "Settings": {"URL": "a", "url": "b"}}]})");
  ASSERT_EQ(c.outbound.size(), 1u);
  EXPECT_EQ(c.outbound[0].tag, "second");
  EXPECT_EQ(Record<TestProxy>(*c.outbound[0].proxy_settings).url, "b");
}

// The handshake value is read as an unsigned 32-bit integer from the literal text. 4294967295 is
// the largest accepted value, one more overflows, and a negative value, fraction, exponent,
// "10.0", a quoted number or a boolean are all rejected.
TEST_F(Document, IntegerFieldsTakeOnlyIntegerLiterals) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"10", true}, {"0", true}, {"4294967295", true}, {"4294967296", false}, {"-1", false},
               {"1.5", false}, {"1e3", false}, {"10.0", false}, {"\"10\"", false}, {"true", false}};
  for (const auto& c : cases) {
    // The prefix is 42 characters long, so the value always starts at char 43, the position each
    // rejection must name.
    std::string doc = std::string(R"({"policy": {"levels": {"0": {"handshake": )") + c.value + "}}}}";
    auto r = serial::LoadJSONConfig(doc);
    EXPECT_EQ(r.ok(), c.ok) << c.value << " " << (r ? "" : r.error().String());
    if (!c.ok && !r) {
      EXPECT_NE(r.error().String().find("at line 1 char 43"), std::string::npos) << r.error().String();
    }
  }
}

TEST_F(Document, AppOrderAndDefaults) {
  // Reading stops after the first complete value, so the trailing words are ignored. An empty
  // document still gets the log, dispatcher, inbound and outbound apps, in that order.
  auto plain = Load("{} trailing text is not read");
  EXPECT_EQ(AppTypes(plain), (std::vector<std::string>{"fenk.app.log.Config", "fenk.app.dispatcher.Config",
                                                        "fenk.app.proxyman.InboundConfig",
                                                        "fenk.app.proxyman.OutboundConfig"}));
  // Defaults from an empty document: errors go to the console at Warning, and access logging is
  // off.
  auto log = Record<app::log::Config>(plain.app[0]);
  EXPECT_EQ(log.error_log_type, app::log::LogType::Console);
  EXPECT_EQ(log.error_log_level, vexlo::common::log::Severity::Warning);
  EXPECT_EQ(log.access_log_type, app::log::LogType::None);

  // The stats, policy and version apps are appended after the four fixed ones in that order, even
  // though the document lists "version" first. An empty "transport" object and "inbounds": null
  // load without error.
  auto full = Load(R"({"version": {"min": "1.0"}, "stats": {}, "policy": {}, "log": {"loglevel": "debug"},
                       "transport": {}, "inbounds": null})");
  EXPECT_EQ(AppTypes(full),
            (std::vector<std::string>{"fenk.app.log.Config", "fenk.app.dispatcher.Config",
                                      "fenk.app.proxyman.InboundConfig", "fenk.app.proxyman.OutboundConfig",
                                      "fenk.app.stats.Config", "fenk.app.policy.Config", "fenk.app.version.Config"}));
  auto v = Record<app::version::Config>(full.app.back());
  // The core version in the record is the engine's own version, not one taken from the document.
  // Only min_version comes from "min".
  EXPECT_EQ(v.core_version, "26.3.27");
  EXPECT_EQ(v.min_version, "1.0");
}

// Level names match without case. An unknown level such as "verbose" falls back to Warning. "none"
// turns off error logging (type None, severity Unknown) and also sets access to None, even though
// an error path is given. A path for "error" or "access" switches that log to File.
TEST_F(Document, LogSection) {
  struct Case {
    const char* log;
    app::log::LogType error_type;
    vexlo::common::log::Severity level;
    app::log::LogType access_type;
  } cases[] = {
      {R"({"loglevel": "Info"})", app::log::LogType::Console, vexlo::common::log::Severity::Info, app::log::LogType::Console},
      {R"({"loglevel": "verbose"})", app::log::LogType::Console, vexlo::common::log::Severity::Warning,
       app::log::LogType::Console},
      {R"({"loglevel": "ERROR", "access": "none"})", app::log::LogType::Console, vexlo::common::log::Severity::Error,
       app::log::LogType::None},
      {R"({"loglevel": "none", "error": "/tmp/e.log"})", app::log::LogType::None, vexlo::common::log::Severity::Unknown,
       app::log::LogType::None},
      {R"({"error": "/tmp/e.log", "access": "/tmp/a.log"})", app::log::LogType::File, vexlo::common::log::Severity::Warning,
       app::log::LogType::File},
  };
  for (const auto& c : cases) {
    auto conf = Load(std::string(R"({"log": )") + c.log + "}");
    auto l = Record<app::log::Config>(conf.app[0]);
    EXPECT_EQ(l.error_log_type, c.error_type) << c.log;
    EXPECT_EQ(l.error_log_level, c.level) << c.log;
    EXPECT_EQ(l.access_log_type, c.access_type) << c.log;
  }
  // These fields are copied as written: the access path, the DNS log flag and the maskAddress
  // text.
  auto conf = Load(R"({"log": {"access": "/tmp/a.log", "dnsLog": true, "maskAddress": "half"}})");
  auto l = Record<app::log::Config>(conf.app[0]);
  EXPECT_EQ(l.access_log_path, "/tmp/a.log");
  EXPECT_TRUE(l.enable_dns_log);
  EXPECT_EQ(l.mask_address, "half");
}

// The port string "1000-1002, 2000" becomes two ranges, and a single port becomes a range from
// itself to itself. A listen value starting with "/" or "@" is kept as a domain (a socket name)
// and needs no port. With such a listen value the port is dropped even when one is given, as r2
// shows.
TEST_F(Document, InboundRecords) {
  auto c = Load(R"({"inbounds": [
      {"protocol": "testin", "port": "1000-1002, 2000", "listen": "127.0.0.1", "tag": "a"},
      {"protocol": "testin", "port": 70000},
      {"protocol": "testin", "listen": "/run/engine.sock", "port": 5},
      {"protocol": "testin", "listen": "@engine"}
  ]})");
  ASSERT_EQ(c.inbound.size(), 4u);
  auto r0 = Record<app::proxyman::ReceiverConfig>(*c.inbound[0].receiver_settings);
  EXPECT_EQ(c.inbound[0].tag, "a");
  ASSERT_TRUE(r0.port_list);
  EXPECT_EQ(r0.port_list->range, (std::vector<common::net::PortRange>{{1000, 1002}, {2000, 2000}}));
  EXPECT_EQ(r0.listen->AsAddress()->String(), "127.0.0.1");
  // Kept as written; opening the listener is where it fails.
  auto r1 = Record<app::proxyman::ReceiverConfig>(*c.inbound[1].receiver_settings);
  EXPECT_EQ(r1.port_list->range, (std::vector<common::net::PortRange>{{70000, 70000}}));
  auto memory = common::net::PortListFromProto(*r1.port_list);
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().Message(), "invalid port range: 70000");
  auto r2 = Record<app::proxyman::ReceiverConfig>(*c.inbound[2].receiver_settings);
  EXPECT_FALSE(r2.port_list);
  EXPECT_EQ(r2.listen->domain, "/run/engine.sock");
  auto r3 = Record<app::proxyman::ReceiverConfig>(*c.inbound[3].receiver_settings);
  EXPECT_EQ(r3.listen->domain, "@engine");
}

// "Direct" matches the freedom protocol. "origin" is kept as a domain value for via. A CIDR after
// sendThrough is split off: "2001:db8::/64" gives the address "[2001:db8::]" and via_cidr "64". A
// plain IPv4 address leaves via_cidr empty.
TEST_F(Document, OutboundRecords) {
  auto c = Load(R"({"outbounds": [
      {"protocol": "Direct", "tag": "d", "targetStrategy": "UseIPv4", "sendThrough": "origin"},
      {"protocol": "testout", "sendThrough": "2001:db8::/64", "proxySettings": {"tag": "d"}},
      {"protocol": "testout", "targetStrategy": "ForceIPv6v4", "sendThrough": "192.0.2.1"}
  ]})");
  ASSERT_EQ(c.outbound.size(), 3u);
  auto s0 = Record<app::proxyman::SenderConfig>(*c.outbound[0].sender_settings);
  EXPECT_EQ(c.outbound[0].proxy_settings->type, "fenk.proxy.freedom.Config");  // names match without case
  EXPECT_EQ(s0.target_strategy, transport::internet::DomainStrategy::USE_IP4);
  EXPECT_EQ(s0.via->domain, "origin");
  auto s1 = Record<app::proxyman::SenderConfig>(*c.outbound[1].sender_settings);
  EXPECT_EQ(s1.via->AsAddress()->String(), "[2001:db8::]");
  EXPECT_EQ(s1.via_cidr, "64");
  ASSERT_TRUE(s1.proxy_settings);
  EXPECT_EQ(s1.proxy_settings->tag, "d");
  // A proxySettings object without transportLayerProxy leaves the flag false.
  EXPECT_FALSE(s1.proxy_settings->transportLayerProxy);
  auto s2 = Record<app::proxyman::SenderConfig>(*c.outbound[2].sender_settings);
  EXPECT_EQ(s2.target_strategy, transport::internet::DomainStrategy::FORCE_IP64);
  EXPECT_EQ(s2.via_cidr, "");
}

// bufferSize is in KiB and stored in bytes: 4 becomes 4096 and 0 stays 0. A negative value such as
// -5 is stored as -1. A null level is skipped, so three of the four levels remain. A handshake
// that is not given stays unset, while an explicit 0 is kept as a set zero.
TEST_F(Document, PolicySection) {
  auto c = Load(R"({"policy": {
      "levels": {"0": {"connIdle": 30, "bufferSize": 0}, "1": {"handshake": 0, "bufferSize": -5,
                  "statsUserUplink": true}, "2": null, "3": {"bufferSize": 4}},
      "system": {"statsInboundUplink": true, "statsOutboundDownlink": true}}})");
  auto p = Record<app::policy::Config>(c.app.back());
  ASSERT_EQ(p.level.size(), 3u);  // the null level is skipped
  const auto& l0 = p.level.at(0);
  ASSERT_TRUE(l0.timeout);
  EXPECT_FALSE(l0.timeout->handshake);
  EXPECT_EQ(l0.timeout->connection_idle->value, 30u);
  EXPECT_EQ(l0.buffer->connection, 0);
  EXPECT_EQ(p.level.at(1).timeout->handshake->value, 0u);
  EXPECT_EQ(p.level.at(1).buffer->connection, -1);
  EXPECT_TRUE(p.level.at(1).stats->user_uplink);
  EXPECT_EQ(p.level.at(3).buffer->connection, 4096);
  ASSERT_TRUE(p.system && p.system->stats);
  EXPECT_TRUE(p.system->stats->inbound_uplink);
  // System stats flags that are not named stay false; only inbound uplink and outbound downlink
  // were set.
  EXPECT_FALSE(p.system->stats->inbound_downlink);
  EXPECT_TRUE(p.system->stats->outbound_downlink);
}

TEST_F(Document, VersionCheckRunsWhenTheEngineIsBuilt) {
  struct Case {
    const char* version;
    const char* error;  // null: builds
  } cases[] = {
      {R"({"min": "26.3.27", "max": "26.3.27"})", nullptr},
      {R"({"min": "26.3", "max": "27"})", nullptr},
      {R"({"min": "26.3.28"})", "app/version: this config must be run on version 26.3.28 or higher"},
      {R"({"max": "26.2.99"})", "app/version: this config should be run on version 26.2.99 or lower"},
      {R"({"min": "26.x"})", "app/version: invalid version component x in 26.x"},
      {R"({"min": ""})", nullptr},
  };
  for (const auto& c : cases) {
    // Log level "none" keeps the built instance from writing to the console during the test.
    auto conf = Load(std::string(R"({"log": {"loglevel": "none"}, "version": )") + c.version + "}");
    auto inst = core::New(conf);
    if (c.error) {
      ASSERT_FALSE(inst) << c.version;
      EXPECT_EQ(inst.error().String(), c.error);
    } else {
      EXPECT_TRUE(inst) << c.version << " " << inst.error().String();
    }
  }
}

// The shared value forms, read on their own.
template <class T>
Result<T> ReadForm(std::string_view json_text) {
  // The text is put in a shared string because the Decoder keeps a reference to it, and error
  // messages quote the original value, as in "invalid port: [80]".
  auto doc = std::make_shared<const std::string>(json_text);
  auto parsed = vexlo::common::json::parse(*doc);
  EXPECT_TRUE(parsed.value) << json_text;
  Decoder d(doc);
  T out{};
  // A non-empty status is an error and is returned as the Result's error. Otherwise the decoded
  // value is returned.
  if (auto err = DecodeValue(d, *parsed.value, out)) return err;
  return out;
}

// The number 0 and the empty string both give no ranges, and a bare number such as 70000 is
// accepted without a range check. The same value as a string is rejected. Empty pieces between
// commas are skipped and spaces trimmed. An "env:" piece is replaced by the named setting, so
// "env:VEXLO_TEST_PORTS,9" becomes 7000-7002 plus 9.
TEST(ValueForms, PortList) {
  common::platform::SetEnvSetting("VEXLO_TEST_PORTS", "7000-7002");
  struct Good {
    const char* json;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  } good[] = {
      {"80", {{80, 80}}},
      {"0", {}},
      {"70000", {{70000, 70000}}},
      {R"("1000-1002, 2000")", {{1000, 1002}, {2000, 2000}}},
      {R"(" 443 ,, 8443-8444 ,")", {{443, 443}, {8443, 8444}}},
      {R"("env:VEXLO_TEST_PORTS,9")", {{7000, 7002}, {9, 9}}},
      {R"("")", {}},
  };
  for (const auto& g : good) {
    auto r = ReadForm<PortList>(g.json);
    ASSERT_TRUE(r) << g.json << " " << r.error().String();
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& x : r->range) got.emplace_back(x.from, x.to);
    EXPECT_EQ(got, g.ranges) << g.json;
  }
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"("70000")", "infra/conf: invalid port: 70000 > common/net: invalid port range: 70000"},
      {R"("2000-1000")", "infra/conf: invalid port range: 2000-1000 > infra/conf: invalid port range 2000 -> 1000"},
      {R"("1-x")", "infra/conf: invalid port range: 1-x > common/net: invalid port range: x"},
      {R"("abc")", "infra/conf: invalid port: abc > common/net: invalid port range: abc"},
      {"true", "infra/conf: invalid port: true > cannot unmarshal bool into a port list"},
      {"-5", "infra/conf: invalid port: -5 > cannot unmarshal number into a port number"},
      {"[80]", "infra/conf: invalid port: [80] > cannot unmarshal array into a port list"},
  };
  for (const auto& b : bad) {
    auto r = ReadForm<PortList>(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().String(), b.error);
  }
}

// Unlike PortList, the number 65536 is rejected here, and a reversed range "9-3" is an error
// rather than being reordered. The error quotes the raw text, including the quotes around "x".
TEST(ValueForms, PortRange) {
  common::platform::SetEnvSetting("VEXLO_TEST_RANGE", "10-20");
  struct Case {
    const char* json;
    uint32_t from, to;
    const char* error;
  } cases[] = {
      {"443", 443, 443, nullptr},
      {R"("5-6")", 5, 6, nullptr},
      {R"("env:VEXLO_TEST_RANGE")", 10, 20, nullptr},
      {"65536", 0, 0, "infra/conf: invalid port range: 65536"},
      {R"("x")", 0, 0, "infra/conf: invalid port range: \"x\""},
      {"{}", 0, 0, "infra/conf: invalid port range: {}"},
      {R"("9-3")", 0, 0, "infra/conf: invalid port range 9 -> 3"},
  };
  for (const auto& c : cases) {
    auto r = ReadForm<PortRange>(c.json);
    if (c.error) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().String(), c.error);
    } else {
      ASSERT_TRUE(r) << c.json << " " << r.error().String();
      EXPECT_EQ(r->from, c.from);
      EXPECT_EQ(r->to, c.to);
    }
  }
}

// A literal IPv4 or bracketed IPv6 is parsed as an IP, and other text becomes a domain. An "env:"
// value is replaced by the setting's value. An unset setting gives an empty domain, not an error.
TEST(ValueForms, Address) {
  common::platform::SetEnvSetting("VEXLO_TEST_HOST", "192.0.2.9");
  EXPECT_EQ(ReadForm<Address>(R"("10.0.0.1")")->address.String(), "10.0.0.1");
  EXPECT_EQ(ReadForm<Address>(R"("[::1]")")->address.String(), "[::1]");
  EXPECT_TRUE(ReadForm<Address>(R"("example.com")")->address.IsDomain());
  EXPECT_EQ(ReadForm<Address>(R"("env:VEXLO_TEST_HOST")")->address.String(), "192.0.2.9");
  EXPECT_EQ(ReadForm<Address>(R"("env:VEXLO_TEST_UNSET_HOST")")->address.Domain(), "");
  auto bad = ReadForm<Address>("[1, 2]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "infra/conf: invalid address: [1, 2] > cannot unmarshal array into a string");
}

// The comma form is split without trimming and keeps empty pieces, so "a, b," gives "a", " b" and
// "". An array with a non-string member is rejected as a whole.
TEST(ValueForms, StringAndNetworkLists) {
  EXPECT_EQ(ReadForm<StringList>(R"(["a", "b c"])")->items, (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(ReadForm<StringList>(R"("a, b,")")->items, (std::vector<std::string>{"a", " b", ""}));
  EXPECT_EQ(ReadForm<StringList>("1").error().String(), "infra/conf: unknown format of a string list: 1");
  EXPECT_EQ(ReadForm<StringList>(R"(["a", 1])").error().String(),
            "infra/conf: unknown format of a string list: [\"a\", 1]");

  // Network names match without case. An unknown name like "sctp" becomes Network::Unknown instead
  // of failing, and a missing list defaults to TCP alone.
  EXPECT_EQ(ReadForm<NetworkList>(R"(["TCP", "udp", "Unix", "sctp"])")->items,
            (std::vector<common::net::Network>{common::net::Network::TCP, common::net::Network::UDP, common::net::Network::UNIX, common::net::Network::Unknown}));
  EXPECT_EQ(ReadForm<NetworkList>(R"("tcp,udp")")->items, (std::vector<common::net::Network>{common::net::Network::TCP, common::net::Network::UDP}));
  EXPECT_EQ(BuildNetworkList(std::nullopt).network, std::vector<common::net::Network>{common::net::Network::TCP});
  EXPECT_EQ(ReadForm<NetworkList>("{}").error().String(), "infra/conf: unknown format of a string list: {}");
}

// left and right keep the written order, while from and to are sorted: "9-3" gives left 9, right
// 3, from 3, to 9. A leading minus is a sign, so "-5-10" is -5 to 10. A single number fills all
// four fields, and the empty string gives zeros.
TEST(ValueForms, Int32Range) {
  struct Case {
    const char* json;
    int32_t left, right, from, to;
  } good[] = {
      {"5", 5, 5, 5, 5},         {R"("1-2")", 1, 2, 1, 2},   {R"("9-3")", 9, 3, 3, 9},
      {R"("-5-10")", -5, 10, -5, 10}, {R"("7")", 7, 7, 7, 7}, {R"("")", 0, 0, 0, 0},
      {R"("-3")", -3, -3, -3, -3},
  };
  for (const auto& c : good) {
    auto r = ReadForm<Int32Range>(c.json);
    ASSERT_TRUE(r) << c.json << " " << r.error().String();
    EXPECT_EQ(r->left, c.left) << c.json;
    EXPECT_EQ(r->right, c.right) << c.json;
    EXPECT_EQ(r->from, c.from) << c.json;
    EXPECT_EQ(r->to, c.to) << c.json;
  }
  const std::string outer =
      "infra/conf: Invalid integer range, expected either string of form \"1-2\" or plain integer.";
  EXPECT_EQ(ReadForm<Int32Range>(R"("1-x")").error().String(), outer + " > infra/conf: invalid range string: 1-x");
  EXPECT_EQ(ReadForm<Int32Range>(R"("x")").error().String(), outer + " > infra/conf: invalid range string: x");
  // A fraction fails with only the outer message; the string and boolean cases add an inner cause.
  EXPECT_EQ(ReadForm<Int32Range>("1.5").error().String(), outer);
  EXPECT_EQ(ReadForm<Int32Range>("true").error().String(), outer + " > cannot unmarshal bool into an integer range");
}

}  // namespace
