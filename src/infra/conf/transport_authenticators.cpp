/*
 * Builds the raw/TCP transport config and its optional header camouflage from JSON.
 * BuildTCPSettings reads "header" and "acceptProxyProtocol" and hands the header to
 * BuildTCPHeader. BuildTCPHeader chooses by "type": "none" gives a no-op record, while "http"
 * decodes request and response objects, fills defaults through BuildRequest and BuildResponse, and
 * test-constructs an Authenticator before wrapping. Header maps are decoded into name-sorted
 * lists, and null values are kept until BuildHeaders rejects them.
 */
#include "infra/conf/transport_authenticators.h"

#include <algorithm>
#include <map>

#include "common/utils/browser.h"
#include "transport/internet/headers/http/http.h"
#include "transport/internet/headers/noop/noop.h"
#include "transport/internet/tcp/config.h"

namespace vexlo::infra::conf {

namespace {

namespace http = transport::internet::headers::http;

// A text or a list of texts.
struct StringOrList {
  std::vector<std::string> items;
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, StringOrList& out) {
  // A lone string becomes a one-item list; any other value must decode as a list of strings.
  if (v.IsString()) {
    out.items = {v.text()};
    return {};
  }
  return conf::DecodeValue(d, v, out.items);
}

// "headers": name -> text or list; a null value is an error, reported by Build.
struct HeaderList {
  std::vector<std::pair<std::string, std::optional<StringOrList>>> entries;  // ascending by name
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, HeaderList& out) {
  if (!v.IsObject()) return d.Mismatch(v, "an object");
  // The map sorts names and keeps the last value for a repeated key, so entries come out ascending
  // and unique.
  std::map<std::string, std::optional<StringOrList>> m;
  for (const auto& member : v.members()) {
    std::optional<StringOrList> value;
    if (!member.value.IsNull()) {
      StringOrList l;
      if (auto err = DecodeValue(d, member.value, l)) return err;
      value = std::move(l);
    }
    m.insert_or_assign(member.key, std::move(value));
  }
  out.entries.assign(m.begin(), m.end());
  return {};
}

Result<std::vector<http::Header>> BuildHeaders(const HeaderList& list) {
  std::vector<http::Header> out;
  for (const auto& [name, value] : list.entries) {
    // A null header value fails the whole list, and the error names the header.
    if (!value) return Error::New(kPackage, "empty HTTP header value: " + name).AtError();
    out.push_back({name, value->items});
  }
  return out;
}

struct AuthenticatorRequest {
  std::string version;
  std::string method;
  std::optional<StringOrList> path;
  std::optional<HeaderList> headers;
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, AuthenticatorRequest& out) {
  return ObjectReader(d, v)("version", out.version)("method", out.method)("path", out.path)("headers", out.headers).Done();
}

struct AuthenticatorResponse {
  std::string version;
  std::optional<std::string> status;
  std::optional<std::string> reason;
  std::optional<HeaderList> headers;
};

Status DecodeValue(Decoder& d, const vexlo::common::json::Value& v, AuthenticatorResponse& out) {
  return ObjectReader(d, v)("version", out.version)("status", out.status)("reason", out.reason)("headers", out.headers).Done();
}

Result<http::RequestConfig> BuildRequest(const AuthenticatorRequest& r) {
  const auto& id = common::utils::CurrentIdentity();
  http::RequestConfig c;
  c.version = http::Version{"1.1"};
  c.method = http::Method{"GET"};
  c.uri = {"/"};
  // These defaults apply when the JSON gives no headers. A non-empty "headers" replaces the whole
  // list rather than merging with it.
  c.header = {
      {"Host", kDefaultCamouflageHosts},
      {"User-Agent", {id.chrome}},
      {"Sec-CH-UA", {id.chrome_brands}},
      {"Sec-CH-UA-Mobile", {"?0"}},
      {"Sec-CH-UA-Platform", {"Windows"}},
      {"Sec-Fetch-Mode", {"no-cors", "cors", "same-origin"}},
      {"Sec-Fetch-Dest", {"empty"}},
      {"Sec-Fetch-Site", {"none"}},
      {"Sec-Fetch-User", {"?1"}},
      {"Accept-Encoding", {"gzip, deflate"}},
      {"Connection", {"keep-alive"}},
      {"Pragma", {"no-cache"}},
  };
  // Empty strings keep the defaults, so "version": "" still sends 1.1.
  if (!r.version.empty()) c.version->value = r.version;
  if (!r.method.empty()) c.method->value = r.method;
  // An empty path list keeps "/".
  if (r.path && !r.path->items.empty()) c.uri = r.path->items;
  if (r.headers && !r.headers->entries.empty()) {
    auto h = BuildHeaders(*r.headers);
    if (!h) return h.error();
    c.header = std::move(*h);
  }
  return c;
}

Result<http::ResponseConfig> BuildResponse(const AuthenticatorResponse& r) {
  http::ResponseConfig c;
  c.version = http::Version{"1.1"};
  c.header = {
      {"Content-Type", {"application/octet-stream", "video/mpeg"}},
      {"Transfer-Encoding", {"chunked"}},
      {"Connection", {"keep-alive"}},
      {"Pragma", {"no-cache"}},
      {"Cache-Control", {"private", "no-cache"}},
  };
  if (!r.version.empty()) c.version->value = r.version;
  // The status line is set only when "status" or "reason" appears, and the missing part defaults.
  // For example, only "reason": "Fine" gives 200 Fine.
  if (r.status || r.reason) {
    c.status = http::Status{"200", "OK"};
    if (r.status && !r.status->empty()) c.status->code = *r.status;
    if (r.reason && !r.reason->empty()) c.status->reason = *r.reason;
  }
  if (r.headers && !r.headers->entries.empty()) {
    auto h = BuildHeaders(*r.headers);
    if (!h) return h.error();
    c.header = std::move(*h);
  }
  return c;
}

Result<common::serial::TypedMessage> BuildHeader(const RawJSON& header) {
  Decoder d(header.doc);
  if (!header.value.IsObject()) return d.Mismatch(header.value, "an object");
  // FindCi looks up "type" without regard to case, and a null type counts as missing.
  const auto* type = header.value.FindCi("type");
  if (!type || type->IsNull()) return Error::New(kPackage, "type not found in JSON context");
  std::string name;
  if (auto err = conf::DecodeValue(d, *type, name)) return err;
  std::string id = ToLower(name);
  // Type names compare without regard to case. "none" ignores any request or response objects.
  if (id == "none") return common::serial::ToTypedMessage(transport::internet::headers::noop::ConnectionConfig{});
  if (id != "http") return Error::New(kPackage, "unknown config id: " + id);

  AuthenticatorRequest req;
  AuthenticatorResponse resp;
  if (auto err = ObjectReader(d, header.value)("request", req)("response", resp).Done()) return err;
  http::Config c;
  auto request = BuildRequest(req);
  if (!request) return request.error();
  auto response = BuildResponse(resp);
  if (!response) return response.error();
  c.request = std::move(*request);
  c.response = std::move(*response);
  // A header that cannot fit is refused here rather than cut when sent.
  auto check = http::Authenticator::New(c);
  if (!check) return check.error();
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace

Result<common::serial::TypedMessage> BuildTCPHeader(const RawJSON& header) {
  auto h = BuildHeader(header);
  // Every failure is wrapped, so the caller sees one "invalid TCP header config" error with the
  // cause beneath it.
  if (!h) return Error::New(kPackage, "invalid TCP header config").Base(h.error()).AtError();
  return h;
}

Result<common::serial::TypedMessage> BuildTCPSettings(const RawJSON& settings) {
  Decoder d(settings.doc);
  std::optional<RawJSON> header;
  bool accept_proxy = false;
  if (auto err = ObjectReader(d, settings.value)("header", header)("acceptProxyProtocol", accept_proxy).Done()) return err;
  transport::internet::tcp::Config c;
  c.accept_proxy_protocol = accept_proxy;
  // Without a "header" key, header_settings stays unset.
  if (header) {
    auto h = BuildTCPHeader(*header);
    if (!h) return h.error();
    c.header_settings = std::move(*h);
  }
  return common::serial::ToTypedMessage(std::move(c));
}

}  // namespace vexlo::infra::conf
