/*
 * Turns a TLS settings record into the client options of one dial and registers the client
 * handshake as a security layer. BuildClientOptions resolves the server name, trust pool,
 * fingerprint profile, ALPN, suites, groups, key log and session cache. It also installs a verify
 * callback that the handshake calls with its state. The registered client coroutine builds those
 * options for each dial, applies ECH configs when they are set, runs the handshake and returns the
 * TLS connection in place of the raw one.
 */
#include "transport/internet/tls/tls.h"

#include "common/errors/logging.h"
#include "common/serial/typed_message.h"
#include "common/session/log_context.h"
#include "transport/internet/security.h"
#include "transport/internet/tls/ech_query.h"
#include "transport/internet/tls/keylog.h"
#include "transport/internet/tls/session_cache.h"

namespace vexlo::transport::internet::tls {

namespace {

constexpr std::string_view kPkg = "transport/internet/tls";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

uint16_t SuiteId(std::string_view name) {
  // Only the three TLS 1.3 suite ids are searched, so any other name yields 0, and the caller
  // skips it.
  for (uint16_t id : {0x1301, 0x1302, 0x1303})
    if (FindTls13Suite(id)->name == name) return id;
  return 0;
}

asio::awaitable<ConnResult> client(SessionContext ctx, std::shared_ptr<stat::Connection> conn, common::net::Destination dest,
                                   std::shared_ptr<const MemoryStreamConfig> stream) {
  const Config* config = stream->SecuritySettingsAs<Config>();
  if (!config) co_return Error::New(kPkg, "missing TLS settings");
  auto options = BuildClientOptions(*config, dest);
  if (!options) co_return options.error();
  // The ECH list is filled in before Conn::Client takes the options by move.
  if (!config->ech_config_list.empty()) options->ech_config_list = co_await ApplyEch(*config, options->server_name);
  auto tls = Conn::Client(conn, std::move(*options));
  // A failed handshake is logged at info level with the destination and becomes the dial's error.
  if (auto err = co_await tls->Handshake()) {
    common::errors::LogInfo(common::session::LogContext(ctx.get()), kPkg, "TLS handshake with ", dest.String(), " failed: ", err.String());
    co_return err;
  }
  // Records that arrive together are read together (a flow that needs the bytes behind a
  // record raw turns this off before its first read).
  tls->set_read_ahead(true);
  co_return std::shared_ptr<stat::Connection>(tls);
}

}  // namespace

uint16_t ParseCurveName(std::string_view name) {
  static const std::pair<std::string_view, uint16_t> kNames[] = {
      {"curvep256", 23}, {"curvep384", 24},         {"curvep521", 25},          {"x25519", 29},
      {"x25519mlkem768", 4588}, {"secp256r1mlkem768", 4587}, {"secp384r1mlkem1024", 4589}};
  std::string l = lower(name);
  // Matching is done on the lowercased name, so "X25519" and "x25519" both give the same id.
  for (const auto& [n, id] : kNames)
    if (n == l) return id;
  return 0;
}

Result<ClientOptions> BuildClientOptions(const Config& config, const common::net::Destination& dest, const Clock& clock) {
  ClientOptions o;
  VerifySettings v;
  v.clock = clock;
  if (config.disable_system_root) {
    std::vector<std::string> pems;
    for (const auto& c : config.certificate) pems.push_back(c.certificate);
    auto pool = TrustPool::FromPem(pems);
    if (!pool) return Error::New(kPkg, "failed to load the configured certificates as the only trust anchors (disableSystemRoot)").Base(pool.error());
    v.pool = *pool;
  }
  v.allow_insecure = config.allow_insecure;
  v.verify_names = config.verify_peer_cert_by_name;
  v.pinned_sha256 = config.pinned_peer_cert_sha256;
  // "fromMitm" in any case counts as no name, so the destination's domain is used instead, or its
  // address text for an IP.
  std::string name = lower(config.server_name) == "frommitm" ? "" : config.server_name;
  if (name.empty()) name = dest.address.IsDomain() ? dest.address.Domain() : dest.address.String();
  v.server_name = name;
  o.server_name = name;

  auto profile = LookupFingerprint(lower(config.fingerprint));
  if (!profile) return profile.error();
  // Without configured protocols, the default offer is h2 followed by http/1.1.
  std::vector<std::string> alpn = config.next_protocol.empty() ? std::vector<std::string>{"h2", "http/1.1"} : config.next_protocol;
  if (*profile) {
    o.profile = *profile;
    // A profile sends its own protocols, except that "http/1.1" alone is honoured, and that
    // with ECH the configured ones are sent.
    if ((alpn.size() == 1 && alpn[0] == "http/1.1") || !config.ech_config_list.empty()) o.alpn = alpn;
  } else {
    o.profile = &StandardProfile();
    o.alpn = alpn;
    size_t start = 0;
    const std::string& cs = config.cipher_suites;
    // Splits on ':', and empty or unknown segments give 0 and are dropped, so "a::b" yields at
    // most two suites. After the last segment, start passes the end and the loop stops.
    while (start < cs.size()) {
      size_t end = cs.find(':', start);
      if (end == std::string::npos) end = cs.size();
      if (uint16_t id = SuiteId(std::string_view(cs).substr(start, end - start))) o.cipher_suites.push_back(id);
      start = end + 1;
    }
    for (const auto& c : config.curve_preferences) {
      // Unknown names are logged as warnings. Known ids that have no key-share factory are dropped
      // without a message.
      uint16_t id = ParseCurveName(c);
      if (id == 0)
        common::errors::LogWarning(common::ValueContext(), kPkg, "unsupported curve name: ", c);
      else if (FindKeyShareFactory(id))
        o.groups.push_back(id);
    }
  }
  // "none" turns the key log off just as an empty path does.
  if (!config.master_key_log.empty() && config.master_key_log != "none") {
    auto log = KeyLog::Open(config.master_key_log);
    if (log)
      o.key_log = *log;
    else
      common::errors::LogError(common::ValueContext(), kPkg, log.error().Message());
  }
  if (config.enable_session_resumption) o.session_cache = SessionCache::Process();
  // The lambda holds its own copy of v, so it stays usable after this call returns.
  o.verify = [v](HandshakeState& st) {
    if (!st.ech_rejected) return VerifyServer(st.peer_certificates, v, &st.verified_name);
    // A server that rejected ECH proves only that it holds the public name.
    VerifySettings outer = v;
    outer.server_name = st.server_name;
    // Names and pins meant for the inner server would not match the public name's certificate, so
    // only the chain and the public name are checked.
    outer.verify_names.clear();
    outer.pinned_sha256.clear();
    return VerifyServer(st.peer_certificates, outer, &st.verified_name);
  };
  return o;
}

Status Register() {
  // The settings record is registered first; if that fails, the layer is never registered.
  if (auto err = common::serial::RegisterRecord<Config>()) return err;
  SecurityLayer layer;
  layer.client = client;
  return RegisterSecurityLayer(std::string(Config::kTypeName), std::move(layer));
}

}  // namespace vexlo::transport::internet::tls
