/*
 * Turns a REALITY settings object into a REALITY configuration message. It builds a server
 * configuration when "target" or "dest" is present and a client configuration otherwise. Both
 * roles are decoded into one REALITYJSON record. Each builder then checks its own members and
 * converts keys, short IDs, client versions and the spiderX URL into binary or parsed form. The
 * client builder also rejects the server's list members. Every check returns its own message
 * through Fail, and the first failure ends the build.
 */
#include "infra/conf/reality.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/encoding/base64.h"
#include "common/encoding/hex.h"
#include "infra/conf/common.h"
#include "transport/internet/reality/config.h"
#include "transport/internet/tls/profile.h"

namespace vexlo::infra::conf {

namespace {

namespace reality = transport::internet::reality;

// Every member of both roles is decoded; which ones matter depends on whether target or dest is
// set.
struct REALITYJSON {
  bool show = false;
  std::string master_key_log, fingerprint, server_name, password, public_key, short_id, mldsa65_verify, spider_x;
  std::vector<std::string> server_names, short_ids;
  // Server.
  std::optional<RawJSON> target, dest;
  std::string type, private_key, min_client_ver, max_client_ver, mldsa65_seed;
  uint64_t xver = 0, max_time_diff = 0;
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, REALITYJSON& out) {
  return ObjectReader(d, v)("show", out.show)("masterKeyLog", out.master_key_log)("fingerprint", out.fingerprint)(
             "serverName", out.server_name)("serverNames", out.server_names)("password", out.password)(
             "publicKey", out.public_key)("shortId", out.short_id)("shortIds", out.short_ids)(
             "mldsa65Verify", out.mldsa65_verify)("spiderX", out.spider_x)("target", out.target)("dest", out.dest)(
             "type", out.type)("xver", out.xver)("privateKey", out.private_key)("minClientVer", out.min_client_ver)(
             "maxClientVer", out.max_client_ver)("maxTimeDiff", out.max_time_diff)("mldsa65Seed", out.mldsa65_seed)
      .Done();
}

Error Fail(std::string msg) { return Error::New(kPackage, std::move(msg)); }

// Unpadded URL-safe base64 of exactly `size` bytes.
std::optional<std::vector<uint8_t>> DecodeKey(const std::string& text, size_t size) {
  // '+', '/' and '=' are refused up front, because the decoder is called with kAny and would
  // otherwise accept the standard or padded forms.
  if (text.find_first_of("+/=") != std::string::npos) return std::nullopt;
  auto b = common::encoding::Base64Decode(text, common::encoding::Base64Form::kAny);
  if (!b || b->size() != size) return std::nullopt;
  return std::vector<uint8_t>(b->begin(), b->end());
}

// At most 16 hex digits into 8 bytes, zero-filled; `what` names the value in messages.
Result<std::array<uint8_t, 8>> ParseShortId(const std::string& text, const std::string& what) {
  std::array<uint8_t, 8> out{};
  if (text.size() > 16) return Fail("too long " + what + ": " + text);
  auto b = common::encoding::HexDecode(text);
  if (!b) return Fail("invalid " + what + ": " + text);
  // Decoded bytes fill the array from the front, so "abcd" gives ab cd followed by six zero bytes.
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

int64_t ParseNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text that is not entirely a base-10 integer, including an empty part, yields 0.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two more characters after it. A truncated or non-hex escape makes the whole
      // part invalid.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = Unhex(s[i + 1]), l = Unhex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Unreserved characters are kept, a space becomes '+', and every other byte becomes %XX in
    // upper-case hex. These are the forms QueryUnescape reverses.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The crawl parameters in the query of "spiderX" go to `y`; the rest of the URL is returned.
Result<std::string> ParseSpiderX(const std::string& text, std::array<int64_t, 10>& y) {
  std::string_view rest = text;
  std::string fragment;
  // The fragment is split off first and reattached unchanged, so a '?' inside it is not read as a
  // query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = std::string(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  std::string path(rest.substr(0, rest.find('?')));
  std::map<std::string, std::vector<std::string>> query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view qs = rest.substr(q + 1);
    while (!qs.empty()) {
      size_t amp = qs.find('&');
      std::string_view part = qs.substr(0, amp);
      qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      auto k = QueryUnescape(part.substr(0, eq));
      auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      // Parts whose key or value fails to unescape are dropped.
      if (!k || !v) continue;
      query[*k].push_back(*v);
    }
  }
  // Each crawl key fills two slots of `y`: p fills 0-1, c 2-3, t 4-5, i 6-7 and r 8-9.
  static constexpr std::pair<const char*, size_t> kKeys[] = {{"p", 0}, {"c", 2}, {"t", 4}, {"i", 6}, {"r", 8}};
  for (auto [key, index] : kKeys) {
    auto it = query.find(key);
    // Only the first value of a key is read, and then all of that key's values are removed. A key
    // whose first value is empty stays in the query.
    if (it == query.end() || it->second.front().empty()) continue;
    std::string_view v = it->second.front();
    size_t dash = v.find('-');
    y[index] = ParseNumber(v.substr(0, dash));
    // A value "a-b" sets the pair to a and b, a single number sets both slots to it, and "5-7-9"
    // reads only 5 and 7.
    y[index + 1] = dash == std::string_view::npos ? y[index] : ParseNumber(v.substr(dash + 1, v.find('-', dash + 1) - dash - 1));
    query.erase(it);
  }
  std::string encoded;
  // The rest of the query is re-encoded in sorted key order. For "/s?p=10-20&q=a+b#f", y[0] is 10,
  // y[1] is 20, and the result is "/s?q=a+b#f".
  for (const auto& [k, values] : query)
    for (const auto& v : values) encoded += (encoded.empty() ? "" : "&") + QueryEscape(k) + "=" + QueryEscape(v);
  return path + (encoded.empty() ? "" : "?" + encoded) + fragment;
}

Result<std::vector<uint8_t>> ParseClientVer(const std::string& text, const std::string& key) {
  if (text.empty()) return std::vector<uint8_t>{};
  std::vector<uint8_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    std::string_view part(text.data() + start, dot - start);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v > 255) break;
    out.push_back(static_cast<uint8_t>(v));
    start = dot + 1;
    if (dot == text.size()) {
      if (out.size() == 3) return out;
      break;
    }
  }
  return Fail("invalid \"" + key + "\": " + text);
}

Result<common::serial::TypedMessage> BuildServer(const REALITYJSON& j) {
  reality::Config c;
  // This is reached only with target or dest set; target wins when both are set.
  const RawJSON* target = j.target ? &*j.target : &*j.dest;
  const auto& tv = target->value;
  // The target must be a non-empty string or a number from 1 to 65535.
  if (!(tv.IsString() && !tv.text().empty()) && !(tv.IsNumber() && tv.AsUint64() && *tv.AsUint64() > 0 && *tv.AsUint64() < 65536))
    return Fail("please fill in a valid value for \"target\"");
  c.dest = tv.text();
  c.type = j.type.empty() ? "tcp" : j.type;
  if (j.xver > 2) return Fail("invalid PROXY protocol version, \"xver\" only accepts 0, 1, 2");
  c.xver = j.xver;
  if (j.server_names.empty()) return Fail("empty \"serverNames\"");
  c.server_names = j.server_names;
  if (j.private_key.empty()) return Fail("empty \"privateKey\"");
  auto priv = DecodeKey(j.private_key, 32);
  if (!priv) return Fail("invalid \"privateKey\": " + j.private_key);
  c.private_key = *priv;
  auto min = ParseClientVer(j.min_client_ver, "minClientVer");
  if (!min) return min.error();
  c.min_client_ver = *min;
  auto max = ParseClientVer(j.max_client_ver, "maxClientVer");
  if (!max) return max.error();
  c.max_client_ver = *max;
  c.max_time_diff = j.max_time_diff;
  for (size_t i = 0; i < j.short_ids.size(); ++i) {
    auto id = ParseShortId(j.short_ids[i], "\"shortIds[" + std::to_string(i) + "]\"");
    if (!id) return id.error();
    c.short_ids.push_back(*id);
  }
  // At least one short ID is required; this is checked after every listed ID has parsed.
  if (c.short_ids.empty()) return Fail("empty \"shortIds\"");
  if (!j.mldsa65_seed.empty()) {
    // The seed is compared as text with the private key before either is decoded to bytes.
    if (j.mldsa65_seed == j.private_key) return Fail("\"mldsa65Seed\" and \"privateKey\" can not be the same value: " + j.mldsa65_seed);
    auto seed = DecodeKey(j.mldsa65_seed, 32);
    if (!seed) return Fail("invalid \"mldsa65Seed\": " + j.mldsa65_seed);
    c.mldsa65_seed = *seed;
  }
  c.show = j.show;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace

Result<common::serial::TypedMessage> BuildREALITYConfig(const RawJSON& settings) {
  Decoder d(settings.doc);
  REALITYJSON j;
  if (auto err = Decode(d, settings.value, j)) return err;
  if (j.target || j.dest) return BuildServer(j);

  reality::Config c;
  c.show = j.show;
  c.master_key_log = j.master_key_log;
  c.fingerprint = ToLower(j.fingerprint);
  // Two fingerprint names are refused outright before the lookup. An empty name is replaced with
  // "chrome" only after LookupFingerprint has been asked about it.
  if (c.fingerprint == "unsafe" || c.fingerprint == "hellozorvik") return Fail("invalid \"fingerprint\": " + c.fingerprint);
  if (auto p = transport::internet::tls::LookupFingerprint(c.fingerprint); !p) return Fail("unknown \"fingerprint\": " + c.fingerprint);
  if (c.fingerprint.empty()) c.fingerprint = "chrome";
  if (!j.server_names.empty()) return Fail("non-empty \"serverNames\", please use \"serverName\" instead");
  // "password" is used when set, and "publicKey" only when "password" is empty. Either way the key
  // must decode to 32 bytes.
  const std::string& key = j.password.empty() ? j.public_key : j.password;
  if (key.empty()) return Fail("empty \"password\"");
  auto pub = DecodeKey(key, 32);
  if (!pub) return Fail("invalid \"password\": " + key);
  c.public_key = *pub;
  if (!j.short_ids.empty()) return Fail("non-empty \"shortIds\", please use \"shortId\" instead");
  auto sid = ParseShortId(j.short_id, "\"shortId\"");
  if (!sid) return sid.error();
  c.short_id = *sid;
  if (!j.mldsa65_verify.empty()) {
    auto mv = DecodeKey(j.mldsa65_verify, 1952);
    if (!mv) return Fail("invalid \"mldsa65Verify\": " + j.mldsa65_verify);
    c.mldsa65_verify = *mv;
  }
  // An unset spiderX means "/". Any other value must begin with a slash before ParseSpiderX fills
  // spider_y and returns the cleaned URL.
  std::string spider = j.spider_x.empty() ? "/" : j.spider_x;
  if (spider[0] != '/') return Fail("invalid \"spiderX\": " + spider);
  auto sx = ParseSpiderX(spider, c.spider_y);
  if (!sx) return sx.error();
  c.spider_x = *sx;
  c.server_name = j.server_name;
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
