// Compares our "nav" header set and client-hint brand list with what headless chromium
// itself sends, at chromium's own major version. scripts/setup.sh installs chromium; without
// it the test fails.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <set>
#include <string>

#include "common/json/json.h"
#include "common/utils/browser.h"
#include "support/paths.h"

namespace vexlo::common::utils {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(ChromiumCrossCheck, NavigationHeadersAndBrands) {
  ASSERT_EQ(system("command -v chromium >/dev/null 2>&1"), 0) << "chromium is not installed: run scripts/setup.sh";
  std::string cmd = "python3 " + ::vexlo::test::SourceDir() + "/tests/common/utils/chromium/record_headers.py";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "chromium did not load the page: " << out;

  auto doc = json::parse(out);
  ASSERT_TRUE(doc.value) << doc.error.message;
  const json::Value* list = doc.value->find("headers");
  ASSERT_TRUE(list && list->IsArray());
  std::vector<std::pair<std::string, std::string>> theirs;
  for (const auto& item : list->items()) theirs.emplace_back(item.items().at(0).text(), item.items().at(1).text());

  auto their = [&](std::string_view name) -> std::string {
    for (auto& [k, v] : theirs)
      if (lower(k) == name) return v;
    return {};
  };
  const std::string ua = their("user-agent");
  size_t at = ua.find("Chrome/");
  ASSERT_NE(at, std::string::npos) << ua;
  const int major = std::stoi(ua.substr(at + 7));
  std::cout << "chromium " << major << " sent:\n";
  for (auto& [k, v] : theirs) std::cout << "  " << k << ": " << v << "\n";

  // Chromium (no vendor brand) uses the same GREASE brand and order rules.
  EXPECT_EQ(their("sec-ch-ua"), BrandList(major, "chromium"));

  HeaderMap ours;
  TryDefaultHeadersWith(ours, "nav", BrowserIdentity::ForVersion(major));
  std::cout << "ours for chrome " << major << ":\n";
  for (auto& [k, v] : ours) std::cout << "  " << k << ": " << v << "\n";

  // Every header of chromium's navigation that is not about the connection is one we send,
  // with the same value where it does not name the platform or the browser.
  const std::set<std::string> transport = {"host", "connection", "accept-encoding"};
  const std::set<std::string> identity = {"user-agent", "sec-ch-ua", "sec-ch-ua-platform"};
  std::set<std::string> shared;
  for (auto& [k, v] : theirs) {
    std::string name = lower(k);
    if (transport.count(name)) continue;
    auto mine = ours.get(name);
    EXPECT_TRUE(mine) << "we do not send " << k;
    if (mine && !identity.count(name)) {
      EXPECT_EQ(*mine, v) << k;
    }
    shared.insert(name);
  }
  for (auto& [k, v] : ours)
    if (!shared.count(lower(k))) std::cout << "only ours: " << k << ": " << v << "\n";
}

}  // namespace
}  // namespace vexlo::common::utils
