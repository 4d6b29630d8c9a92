/*
 * Plain configuration for the HTTP header camouflage: a request head that the dialling side writes
 * and the accepting side checks, and a response head sent back, each falling back to version 1.1,
 * GET and 200 OK when a part is absent or empty.
 */
#pragma once
// Records of the HTTP header camouflage.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::transport::internet::headers::http {

struct Header {
  std::string name;
  // Several values are allowed; one of them is chosen at random each time the header is written.
  std::vector<std::string> value;
};

struct Version {
  std::string value;
};
struct Method {
  std::string value;
};
struct Status {
  std::string code;
  std::string reason;
};

struct RequestConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.headers.http.RequestConfig";
  std::optional<Version> version;  // absent: "1.1"
  std::optional<Method> method;    // absent: "GET"
  // The client sends one of these at random; the server accepts a request only when its
  // percent-decoded path, without the query, equals one of them exactly.
  std::vector<std::string> uri;
  std::vector<Header> header;

  // An empty value counts as absent, so a version given as "" still yields "1.1".
  std::string VersionText() const { return version && !version->value.empty() ? version->value : "1.1"; }
  std::string MethodText() const { return method && !method->value.empty() ? method->value : "GET"; }
};

struct ResponseConfig {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.headers.http.ResponseConfig";
  std::optional<Version> version;  // absent: "1.1"
  std::optional<Status> status;    // absent: 200 OK
  std::vector<Header> header;

  std::string VersionText() const { return version && !version->value.empty() ? version->value : "1.1"; }
  std::string StatusCode() const { return status && !status->code.empty() ? status->code : "200"; }
  std::string StatusReason() const { return status && !status->reason.empty() ? status->reason : "OK"; }
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.headers.http.Config";
  std::optional<RequestConfig> request;
  std::optional<ResponseConfig> response;
};

}  // namespace vexlo::transport::internet::headers::http
