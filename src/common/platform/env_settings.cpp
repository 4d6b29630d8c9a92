/*
 * Keeps a process-wide copy of the environment, built from environ on the first call to any of the
 * three functions, and answers every lookup from that copy under its mutex. Reads try the name as
 * given, then a normalised form; writes change only the copy, never the real environment.
 */
#include "common/platform/env_settings.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

extern char** environ;

namespace vexlo::common::platform {

namespace {

struct Store {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> vars;
  Store() {
    // environ is a null-terminated array of "NAME=value" strings; entries with no '=' are skipped,
    // and when a name repeats, emplace keeps the first value.
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
};

Store& store() {
  // A function-local static is built once, on first use, and C++ makes that first initialisation
  // thread-safe.
  static Store s;
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> EnvSetting(std::string_view dotted_name) {
  auto& s = store();
  // The normalised form is trimmed, upper-cased, with dots turned into underscores: "
  // fenk.location.asset" becomes "FENK_LOCATION_ASSET".
  std::string upper = trim(dotted_name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) {
    return c == '.' ? '_' : static_cast<char>(std::toupper(c));
  });
  std::lock_guard lock(s.mu);
  // This first lookup uses the name untrimmed; only the second one uses the normalised form.
  if (auto it = s.vars.find(dotted_name); it != s.vars.end()) return it->second;
  if (auto it = s.vars.find(upper); it != s.vars.end()) return it->second;
  return std::nullopt;
}

std::string EnvSettingOr(std::string_view dotted_name, std::string_view fallback) {
  auto v = EnvSetting(dotted_name);
  return v ? *v : std::string(fallback);
}

void SetEnvSetting(std::string_view raw_name, std::optional<std::string> value) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  // The name is not normalised here, so a value set under a dotted name is found by EnvSetting's
  // first, exact lookup.
  if (value)
    s.vars.insert_or_assign(std::string(raw_name), std::move(*value));
  else if (auto it = s.vars.find(raw_name); it != s.vars.end())
    s.vars.erase(it);
}

}  // namespace vexlo::common::platform
