#pragma once
// MemoryStreamConfig: the form in which handlers keep their stream settings after start-up,
// with the effective transport and security records picked out once.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/destination.h"
#include "common/result.h"
#include "common/serial/typed_message.h"
#include "transport/internet/config.h"

namespace vexlo::transport::internet {

class MaskManager;

struct MemoryStreamConfig {
  std::optional<common::net::Destination> destination;  // only when the record had an address
  std::string protocol_name;                    // effective transport name
  std::optional<common::serial::AnyRecord> protocol_settings;
  std::string security_type;  // empty: no security
  std::optional<common::serial::AnyRecord> security_settings;
  std::shared_ptr<MaskManager> tcpmask_manager;  // null: no stream masks
  std::shared_ptr<MaskManager> udpmask_manager;  // null: no datagram masks
  std::optional<QuicParams> quic_params;
  std::shared_ptr<const SocketConfig> socket_settings;  // null: none

  // The separate download path of XHTTP, set once by that transport.
  std::shared_ptr<MemoryStreamConfig> DownloadSettings() const {
    std::lock_guard lock(download_mu_);
    return download_settings_;
  }
  void SetDownloadSettings(std::shared_ptr<MemoryStreamConfig> s) {
    std::lock_guard lock(download_mu_);
    download_settings_ = std::move(s);
  }

  // The transport record as T, or null when it is of another type.
  template <common::serial::Record T>
  const T* ProtocolSettingsAs() const {
    return protocol_settings ? protocol_settings->As<T>() : nullptr;
  }
  template <common::serial::Record T>
  const T* SecuritySettingsAs() const {
    return security_settings ? security_settings->As<T>() : nullptr;
  }

  MemoryStreamConfig() = default;
  MemoryStreamConfig(const MemoryStreamConfig& o)
      : destination(o.destination),
        protocol_name(o.protocol_name),
        protocol_settings(o.protocol_settings),
        security_type(o.security_type),
        security_settings(o.security_settings),
        tcpmask_manager(o.tcpmask_manager),
        udpmask_manager(o.udpmask_manager),
        quic_params(o.quic_params),
        socket_settings(o.socket_settings),
        download_settings_(o.DownloadSettings()) {}

 private:
  mutable std::mutex download_mu_;
  std::shared_ptr<MemoryStreamConfig> download_settings_;
};

// The in-memory form; an absent record gives a plain "tcp" stream with raw TCP defaults and
// nothing else.
Result<std::shared_ptr<MemoryStreamConfig>> ToMemoryStreamConfig(const StreamConfig* config);

}  // namespace vexlo::transport::internet
