#pragma once
// The engine log's message kinds. Each has a text form; the writers add time and line end.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/log/severity.h"

namespace vexlo::common::log {

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string String() const = 0;
};

// "[Severity] text of the content".
struct GeneralMessage final : Message {
  Severity severity = Severity::Unknown;
  Error content;
  GeneralMessage(Severity s, Error c) : severity(s), content(std::move(c)) {}
  std::string String() const override;
};

enum class AccessStatus { Accepted, Rejected };
std::string_view AccessStatusText(AccessStatus s);  // "accepted", "rejected"

// "from From Status To [Detour] Reason email: Email"; the last three parts only when not empty.
struct AccessMessage final : Message {
  std::string from;
  std::string to;
  AccessStatus status = AccessStatus::Accepted;
  std::string reason;
  std::string email;
  std::string detour;
  std::string String() const override;
};

// "Server Status Domain -> [ip, ip] elapsed <error>"; elapsed only when above zero, the error
// only when there is one.
struct DNSLog final : Message {
  std::string server;
  std::string domain;
  std::string status;
  std::vector<std::string> result;  // addresses in text form
  std::chrono::nanoseconds elapsed{0};
  Error error;
  std::string String() const override;
};

// Appends `text` with control characters escaped ("\n" as \n, "\r" as \r, others and DEL
// as \xHH; tabs stay), so that text from a peer (a domain, a user name) can neither end a
// log line nor forge the next one. Every log line is written through this.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// A duration in its short form with unit: "850µs", "12.3ms", "1.5s", "2m3s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vexlo::common::log
