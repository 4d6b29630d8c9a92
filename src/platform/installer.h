#pragma once
// Installers for the `update` command.
//
// The file is first opened without following a link and without side effects on whatever
// the path names (a device, a FIFO): only a regular file is taken, and its name, size and
// first bytes can be checked on that opening before anything is copied. Then it is taken
// once, as a private snapshot that nobody can change afterwards; the signature check reads
// that snapshot and the installer is started from it, so what runs is what was checked.
//
// Linux: the snapshot is a sealed in-memory file. The installer must carry a detached Ed25519
// signature in the file beside it named PATH + ".sig" (the raw 64-byte signature of the whole
// file, as `openssl pkeyutl -sign -rawin` writes it), made with the key configured by the
// setting VEXLO_UPDATE_PUBKEY or, when that is unset, the file "vexlo-update.pub" beside the
// executable. A key is written as 64 hex digits, as base64 of its 32 bytes, or as a PEM
// "PUBLIC KEY" block. With no key configured every installer is refused.
// A Windows installer is no native Linux program: when VEXLO_INSTALLER_RUNNER names a program
// by absolute path (for example /usr/bin/wine), that program is started with the installer as
// its first argument ("/proc/self/fd/3", the snapshot) followed by the installer's arguments;
// otherwise the snapshot is executed itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vexlo::platform {

class InstallerFile {
 public:
  InstallerFile(InstallerFile&&) noexcept;
  InstallerFile& operator=(InstallerFile&&) noexcept;
  ~InstallerFile();

  // Opens the regular file at `path` (a link as the last component is refused).
  static Result<InstallerFile> open(const std::string& path);
  // Replaces the opening with a sealed in-memory copy of at most `max_size` bytes.
  Status snapshot(uint64_t max_size);

  const std::string& path() const;
  // The size of the opened file, or of the snapshot once taken.
  uint64_t size() const;
  // Up to `n` bytes from `offset` (fewer at the end of the file).
  Result<std::string> ReadAt(uint64_t offset, size_t n) const;

  // Checks the snapshot's signature with the configured key.
  Status verify() const;
  // Starts the snapshot with `args`, detached: it is not waited for and outlives the service.
  Status start(const std::vector<std::string>& args) const;

  struct Impl;

 private:
  explicit InstallerFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The 32-byte Ed25519 public key in one of the accepted text forms, or an error.
Result<std::string> ParseUpdateKey(std::string_view text);

}  // namespace vexlo::platform
