/*
 * Holds the TLS settings as plain data: a list of certificate entries, each with PEM text or file
 * paths plus a usage, and connection-wide options such as the server name, protocol lists, version
 * bounds, cipher and curve choices, ECH material and pinned peer certificate hashes.
 */
#pragma once
// Settings of the TLS security layer (the "tlsSettings" of stream settings).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "transport/internet/socket_config.h"

namespace vexlo::transport::internet::tls {

struct Certificate {
  // The enumerators carry explicit values, so their numbers stay fixed even if the list is
  // reordered.
  enum class Usage { Encipherment = 0, AuthorityVerify = 1, AuthorityIssue = 2 };
  // PEM text given inline; certificate_path and key_path name files instead.
  std::string certificate;  // PEM
  std::string key;          // PEM
  Usage usage = Usage::Encipherment;
  uint64_t ocsp_stapling = 0;
  std::string certificate_path, key_path;
  bool one_time_loading = false;
  bool build_chain = false;
};

struct Config {
  static constexpr std::string_view kTypeName = "fenk.transport.internet.tls.Config";
  bool allow_insecure = false;
  std::vector<Certificate> certificate;
  std::string server_name;
  std::vector<std::string> next_protocol;
  bool enable_session_resumption = false;
  bool disable_system_root = false;
  std::string min_version, max_version;
  std::string cipher_suites;
  std::string fingerprint;
  bool reject_unknown_sni = false;
  std::string master_key_log;
  std::vector<std::string> curve_preferences;
  std::vector<std::string> verify_peer_cert_by_name;
  std::string ech_server_keys;
  std::string ech_config_list;
  std::string ech_force_query;
  std::shared_ptr<const SocketConfig> ech_socket_settings;  // the ECH DNS query's dials; null: none
  // Each entry is a 32-byte SHA-256 digest of a peer certificate.
  std::vector<std::array<uint8_t, 32>> pinned_peer_cert_sha256;
};

}  // namespace vexlo::transport::internet::tls
