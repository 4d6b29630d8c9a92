/*
 * Builds the text form of each log message kind, escapes control bytes in log text and prints
 * durations with a unit. FormatDuration picks the unit by magnitude and uses PutFixed to print a
 * scaled integer as a decimal without trailing zeros.
 */
#include "common/log/message.h"

#include <cstdint>

namespace vexlo::common::log {

std::string GeneralMessage::String() const {
  std::string out = "[";
  out += SeverityName(severity);
  out += "] ";
  out += content.String();
  return out;
}

// Any status other than Accepted reads as "rejected".
std::string_view AccessStatusText(AccessStatus s) { return s == AccessStatus::Accepted ? "accepted" : "rejected"; }

std::string AccessMessage::String() const {
  std::string out = "from " + from + " " + std::string(AccessStatusText(status)) + " " + to;
  if (!detour.empty()) out += " [" + detour + "]";
  if (!reason.empty()) out += " " + reason;
  if (!email.empty()) out += " email: " + email;
  return out;
}

std::string DNSLog::String() const {
  std::string out = server + " " + status + " " + domain + " -> [";
  for (size_t i = 0; i < result.size(); ++i) {
    if (i) out += ", ";
    out += result[i];
  }
  out += "]";
  if (elapsed.count() > 0) out += " " + FormatDuration(elapsed);
  if (error) out += " <" + error.String() + ">";
  return out;
}

// Tabs are kept, as are all bytes from 0x20 up except DEL, so UTF-8 bytes above 0x7f pass through
// unchanged. Each run of kept bytes is appended in one call when the next escaped byte is reached.
// For example "a", 0x01, "b" becomes a\x01b.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
    out.append(text, start, i - start);
    start = i + 1;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // Appends the run after the last escaped byte, or the whole text when nothing was escaped.
  out.append(text, start);
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
void PutFixed(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits = std::to_string(frac);
  // Left-pads the fraction to prec digits. With v=1050 and prec=3, frac is 50, padded to "050" and
  // trimmed to "05", which gives "1.05".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negates in two steps so that INT64_MIN, whose magnitude does not fit in int64_t, still
  // converts.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    PutFixed(out, u, 3);
    out += "\xC2\xB5s";
  } else if (u < 1000000000) {
    PutFixed(out, u, 6);
    out += "ms";
  } else {
    // From one second up: 123 s leaves 2 minutes and 3e9 ns, giving "2m3s". 3600 s gives "1h0m0s",
    // because minutes print whenever hours do and PutFixed prints a bare 0.
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t minutes = u / 60000000000ULL;
    uint64_t hours = minutes / 60;
    minutes %= 60;
    if (hours) out += std::to_string(hours) + "h";
    if (hours || minutes) out += std::to_string(minutes) + "m";
    PutFixed(out, secs_ns, 9);
    out += "s";
  }
  return out;
}

}  // namespace vexlo::common::log
