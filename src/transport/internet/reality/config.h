#pragma once
// Settings of the REALITY security layer (the "realitySettings" of stream settings). The
// client fields are used by the dialer; the server fields are only checked by the JSON
// builder and carried along.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::transport::internet::reality {

struct LimitFallback {
  uint64_t after_bytes = 0;
  uint64_t bytes_per_sec = 0;
  uint64_t burst_bytes_per_sec = 0;
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.reality.Config";
  bool show = false;
  // Client.
  std::string fingerprint;  // lower case; empty means "chrome"
  std::string server_name;  // empty: the destination address text
  std::vector<uint8_t> public_key;      // 32 bytes, X25519
  std::array<uint8_t, 8> short_id{};
  std::vector<uint8_t> mldsa65_verify;  // empty or 1952 bytes
  std::string spider_x = "/";
  std::array<int64_t, 10> spider_y{};
  std::string master_key_log;
  // Server.
  std::string dest;
  std::string type;
  uint64_t xver = 0;
  std::vector<std::string> server_names;
  std::vector<uint8_t> private_key;
  std::vector<uint8_t> min_client_ver, max_client_ver;
  uint64_t max_time_diff = 0;
  std::vector<std::array<uint8_t, 8>> short_ids;
  std::vector<uint8_t> mldsa65_seed;
  LimitFallback limit_fallback_upload, limit_fallback_download;
};

}  // namespace vexlo::transport::internet::reality
