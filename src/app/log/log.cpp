/*
 * Builds the log feature: it registers a forwarding handler with the process-wide handler table,
 * opens the configured writers and routes each message to the error or access writer by its kind.
 * Messages arrive through Forwarder, which reaches the Instance only while it is alive. Handle
 * reads the writers under a shared lock, while OpenWriters and Close replace them under an
 * exclusive one. active_ gates delivery: it turns true only once the writers are open, and false
 * at the start of Close.
 */
#include "app/log/log.h"

#include "common/errors/logging.h"
#include "common/log/access.h"

namespace vexlo::app::log {

namespace {

constexpr std::string_view kPackage = "app/log";

// The process-wide handler entry of a log feature; it does not keep the feature alive.
class Forwarder final : public vexlo::common::log::Handler {
 public:
  Forwarder(std::weak_ptr<Instance> target, vexlo::common::log::Severity most_verbose)
      : target_(std::move(target)), most_verbose_(most_verbose) {}
  void Handle(const vexlo::common::log::Message& msg) override {
    // While the Instance is being destroyed the lock fails and the message is dropped.
    if (auto t = target_.lock()) t->Handle(msg);
  }
  vexlo::common::log::Severity MostVerbose() const override { return most_verbose_; }

 private:
  std::weak_ptr<Instance> target_;
  vexlo::common::log::Severity most_verbose_;
};

Result<std::shared_ptr<vexlo::common::log::GeneralWriter>> MakeWriter(LogType type, const std::string& path) {
  switch (type) {
    case LogType::None:
      // A null writer makes Handle drop the messages meant for this log.
      return std::shared_ptr<vexlo::common::log::GeneralWriter>();
    case LogType::Console:
      return std::make_shared<vexlo::common::log::GeneralWriter>(vexlo::common::log::ConsoleTarget());
    case LogType::File: {
      auto open = vexlo::common::log::FileTarget(path);
      auto probe = open();  // fail now rather than on the first message
      if (!probe) return probe.error();
      return std::make_shared<vexlo::common::log::GeneralWriter>(std::move(open));
    }
    default:
      return Error::New(kPackage, "unable to create log handler for " + std::string(LogTypeName(type)));
  }
}

}  // namespace

std::string_view LogTypeName(LogType t) {
  switch (t) {
    case LogType::None: return "None";
    case LogType::Console: return "Console";
    case LogType::File: return "File";
    case LogType::Event: return "Event";
  }
  return "Unknown";
}

Result<std::shared_ptr<Instance>> Instance::New(const common::ValueContext& ctx, const Config& config) {
  std::shared_ptr<Instance> g(new Instance(ctx, config));
  if (!config.mask_address.empty()) {
    auto mask = ParseAddressMask(config.mask_address);
    if (!mask) return mask.error();
    g->mask_ = *mask;
  }
  // Messages sent between Install and the opening of the writers reach Handle but are dropped,
  // since active_ is still false.
  g->Install();
  if (auto err = g->OpenWriters()) return err;  // the destructor removes the handler again
  {
    std::unique_lock lock(g->mu_);
    g->active_ = true;
  }
  common::errors::LogDebug(ctx, kPackage, "Logger started");
  return g;
}

Instance::~Instance() {
  Uninstall();
  if (error_writer_) error_writer_->Close();
  if (access_writer_) access_writer_->Close();
}

Status Instance::OpenWriters() {
  auto access = MakeWriter(config_.access_log_type, config_.access_log_path);
  // The access writer is made first; if the error writer then fails, the new access writer is
  // discarded and the current writers stay.
  if (!access) return Error::New(kPackage, "failed to initialize access logger").Base(access.error()).AtWarning();
  auto error = MakeWriter(config_.error_log_type, config_.error_log_path);
  if (!error) return Error::New(kPackage, "failed to initialize error logger").Base(error.error()).AtWarning();
  std::unique_lock lock(mu_);
  access_writer_ = std::move(*access);
  error_writer_ = std::move(*error);
  return {};
}

void Instance::Install() {
  std::lock_guard lock(install_mu_);
  // Repeated calls keep a single installation; a token_ of zero means none.
  if (token_) return;
  // General messages are written only to an error log, and only up to its level; access
  // messages only to an access log.
  auto most_verbose =
      config_.error_log_type == LogType::None ? vexlo::common::log::Severity::Unknown : config_.error_log_level;
  token_ = vexlo::common::log::InstallHandler(std::make_shared<Forwarder>(weak_from_this(), most_verbose),
                                              config_.access_log_type != LogType::None);
}

void Instance::Uninstall() {
  std::lock_guard lock(install_mu_);
  if (!token_) return;
  vexlo::common::log::UninstallHandler(token_);
  token_ = 0;
}

Status Instance::Start() {
  {
    std::shared_lock lock(mu_);
    if (active_) return {};
  }
  // Close moved the writers out, so a restart opens fresh ones before the handler goes back in.
  if (auto err = OpenWriters()) return err;
  Install();
  std::unique_lock lock(mu_);
  active_ = true;
  return {};
}

Status Instance::Close() {
  common::errors::LogDebug(ctx_, kPackage, "Logger closing");
  std::shared_ptr<vexlo::common::log::GeneralWriter> access, error;
  {
    std::unique_lock lock(mu_);
    // Turning off and taking the writers under the exclusive lock means no Handle call can still
    // be writing when they are closed below, outside the lock.
    active_ = false;
    access = std::move(access_writer_);
    error = std::move(error_writer_);
  }
  Uninstall();
  if (access) access->Close();
  if (error) error->Close();
  return {};
}

void Instance::Handle(const vexlo::common::log::Message& msg) {
  std::shared_lock lock(mu_);
  if (!active_) return;
  vexlo::common::log::GeneralWriter* writer = nullptr;
  if (auto* g = dynamic_cast<const vexlo::common::log::GeneralMessage*>(&msg)) {
    // A general message is written when the configured level compares greater than or equal to its
    // severity; a null error writer (type None) drops it.
    if (config_.error_log_level >= g->severity) writer = error_writer_.get();
  } else if (dynamic_cast<const vexlo::common::log::AccessMessage*>(&msg)) {
    writer = access_writer_.get();
  } else if (dynamic_cast<const vexlo::common::log::DNSLog*>(&msg)) {
    if (config_.enable_dns_log) writer = access_writer_.get();
  }
  if (!writer) return;
  writer->Write(mask_ ? MaskAddresses(msg.String(), *mask_) : msg.String());
}

}  // namespace vexlo::app::log
