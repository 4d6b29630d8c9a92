/*
 * Loads an installer from disk, copies it into a sealed in-memory file, checks a detached Ed25519
 * signature against an update key and executes that copy. InstallerFile::open confirms the path is
 * a regular file before opening it for reading. snapshot must run next, since verify and start
 * refuse to work without the sealed copy. The key comes from VEXLO_UPDATE_PUBKEY or from a key
 * file beside the executable, and may be hex, base64 or PEM. The signature is read from the
 * installer path with ".sig" appended.
 */
#include "platform/installer.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/platform/env_settings.h"
#include "platform/linux/fd.h"
#include "platform/linux/spawn.h"
#include "platform/paths.h"

namespace vexlo::platform {

using linux_fd::ErrnoError;
using linux_fd::UniqueFd;

namespace {

constexpr const char* kKeyFileName = "vexlo-update.pub";

// Strips spaces, tabs, CR and LF from both ends; all-blank text gives an empty string.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Reads a small regular file: at most `limit` bytes (one more tells that it is larger).
Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // O_NONBLOCK keeps a FIFO at this path from hanging the open; the stat check below then refuses
  // it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file");
  // The buffer holds limit + 1 bytes. With a 64-byte limit, a 65-byte file comes back with size
  // 65, so the caller can tell an oversized file from an exact fit.
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Parses a PEM public key with OpenSSL and accepts it only when it is Ed25519 with a 32-byte raw
// key. The BIO and key are freed on every path.
Result<std::string> PemKey(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return Error::New("out of memory");
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) return Error::New("update key: unreadable PEM public key");
  std::string raw(32, '\0');
  size_t len = raw.size();
  bool ok = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &len) == 1 &&
            len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return Error::New("update key: not an Ed25519 public key");
  return raw;
}

// The environment setting takes priority. Only when it is empty is the key file beside the
// executable read, up to 4096 bytes. Either text then goes through ParseUpdateKey.
Result<std::string> ConfiguredKey() {
  std::string text = common::platform::EnvSettingOr("VEXLO_UPDATE_PUBKEY", "");
  if (text.empty()) {
    std::string dir = ExecutableDir();
    if (dir.empty()) return Error::New("no update key configured");
    auto file = ReadSmallFile(dir + "/" + kKeyFileName, 4096);
    if (!file) return Error::New("no update key configured").Base(file.error());
    text = std::move(*file);
  }
  return ParseUpdateKey(text);
}

}  // namespace

// size holds the measured file size until snapshot, then the number of bytes copied. sealed marks
// that fd now refers to the read-only opening of the memory copy.
struct InstallerFile::Impl {
  std::string path;
  UniqueFd fd;  // the file as opened, then the sealed snapshot; read-only
  uint64_t size = 0;
  bool sealed = false;
};

InstallerFile::InstallerFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstallerFile::InstallerFile(InstallerFile&&) noexcept = default;
InstallerFile& InstallerFile::operator=(InstallerFile&&) noexcept = default;
InstallerFile::~InstallerFile() = default;

const std::string& InstallerFile::path() const { return impl_->path; }
uint64_t InstallerFile::size() const { return impl_->size; }

Result<InstallerFile> InstallerFile::open(const std::string& path) {
  // O_PATH opens nothing for reading: no device is opened, no FIFO waited on.
  UniqueFd where(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!where) return ErrnoError("open " + path, errno);
  struct stat st {};
  if (::fstat(where.get(), &st) != 0) return ErrnoError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file");
  // Now that it is known to be a regular file, that very file is opened for reading.
  std::string self = "/proc/self/fd/" + std::to_string(where.get());
  // Reopening through the O_PATH descriptor's /proc entry reads the inode that was just checked,
  // not whatever the path names now. The device and inode comparison below confirms this.
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return ErrnoError("open " + path, errno);
  struct stat again {};
  if (::fstat(fd.get(), &again) != 0) return ErrnoError("stat " + path, errno);
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Error::New(path + ": changed while opened");

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = std::move(fd);
  impl->size = static_cast<uint64_t>(again.st_size);
  return InstallerFile(std::move(impl));
}

// Copies the file into a memfd in 1 MiB reads, counting bytes so that a file which grew past
// max_size is refused partway. A second call after success returns at once.
Status InstallerFile::snapshot(uint64_t max_size) {
  if (impl_->sealed) return {};
  if (impl_->size > max_size) return Error::New(impl_->path + ": too large");
  UniqueFd mem(::memfd_create("vexlo-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!mem) return ErrnoError("memfd_create", errno);
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(impl_->fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("read " + impl_->path, errno);
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The file may have grown since it was measured.
    if (total > max_size) return Error::New(impl_->path + ": too large");
    if (auto err = linux_fd::WriteAll(mem.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
  }
  // Sealing against shrink, grow and write fixes the content, and F_SEAL_SEAL prevents any further
  // change to the seals.
  if (::fcntl(mem.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return ErrnoError("seal", errno);
  // Executing a file that is open for writing fails (ETXTBSY): keep a read-only opening only.
  std::string self = "/proc/self/fd/" + std::to_string(mem.get());
  UniqueFd ro(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!ro) return ErrnoError("reopen snapshot", errno);
  // Replacing fd closes the original file's descriptor, and mem closes at scope end, leaving only
  // the read-only opening of the copy.
  impl_->fd = std::move(ro);
  impl_->size = total;
  impl_->sealed = true;
  return {};
}

// Uses pread, so the descriptor's file position is untouched. End-of-file shortens the result:
// asking for 10 bytes at 4 bytes before the end returns 4.
Result<std::string> InstallerFile::ReadAt(uint64_t offset, size_t n) const {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(impl_->fd.get(), out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoError("read", errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Status InstallerFile::verify() const {
  // Requiring the snapshot means the bytes checked are the sealed copy that start will execute.
  if (!impl_->sealed) return Error::New("no snapshot taken");
  auto key = ConfiguredKey();
  if (!key) return key.error();
  auto sig = ReadSmallFile(impl_->path + ".sig", crypto_sign_BYTES);
  if (!sig) return sig.error();
  // ReadSmallFile read at most 65 bytes here, so any signature file shorter or longer than 64
  // bytes fails this check.
  if (sig->size() != crypto_sign_BYTES) return Error::New("signature file is not a 64-byte Ed25519 signature");
  if (sodium_init() < 0) return Error::New("libsodium could not start");

  // mmap refuses a zero length, so an empty installer is verified over an empty buffer instead.
  const unsigned char* data = reinterpret_cast<const unsigned char*>("");
  void* map = MAP_FAILED;
  if (impl_->size > 0) {
    map = ::mmap(nullptr, impl_->size, PROT_READ, MAP_SHARED, impl_->fd.get(), 0);
    if (map == MAP_FAILED) return ErrnoError("map installer", errno);
    data = static_cast<const unsigned char*>(map);
  }
  int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()), data, impl_->size,
                                       reinterpret_cast<const unsigned char*>(key->data()));
  // The mapping is released whether or not the signature matched.
  if (map != MAP_FAILED) ::munmap(map, impl_->size);
  if (rc != 0) return Error::New("signature does not match the update key");
  return {};
}

// With VEXLO_INSTALLER_RUNNER set, the runner is executed with the snapshot path as its first
// argument; otherwise the snapshot path itself is executed. spawn receives the snapshot descriptor
// as pass_fd, along with the new_session and chdir_root options.
Status InstallerFile::start(const std::vector<std::string>& args) const {
  static const std::string kSnapshot = "/proc/self/fd/3";  // where the child finds the snapshot
  if (!impl_->sealed) return Error::New("no snapshot taken");
  std::string runner = common::platform::EnvSettingOr("VEXLO_INSTALLER_RUNNER", "");
  if (!runner.empty() && runner[0] != '/') return Error::New("VEXLO_INSTALLER_RUNNER is not an absolute path");

  std::vector<std::string> argv;
  if (!runner.empty()) argv.push_back(runner);
  argv.push_back(kSnapshot);
  argv.insert(argv.end(), args.begin(), args.end());
  linux_spawn::SpawnOptions opt;
  opt.pass_fd = impl_->fd.get();
  opt.new_session = true;
  opt.chdir_root = true;
  auto pid = linux_spawn::spawn(runner.empty() ? kSnapshot : runner, argv, opt);
  if (!pid) return pid.error();
  // Nobody looks at the installer again; this only collects its exit so it leaves no zombie.
  // Without a thread for it the installer still runs; it is only left unreaped.
  try {
    // The thread captures only a copy of the pid, so it does not depend on this object. It retries
    // waitpid on EINTR and stops on any other result.
    std::thread([p = *pid] {
      int status;
      while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

// Tries formats in order. Text starting with -----BEGIN is parsed as PEM. Exactly 64 characters
// that decode as hex to 32 bytes give the key. Anything else must be padded base64 of 32 bytes,
// such as a 44-character string.
Result<std::string> ParseUpdateKey(std::string_view text_in) {
  std::string text = trim(text_in);
  if (text.rfind("-----BEGIN", 0) == 0) return PemKey(text);
  unsigned char raw[crypto_sign_PUBLICKEYBYTES];
  size_t len = 0;
  if (text.size() == 2 * sizeof raw &&
      sodium_hex2bin(raw, sizeof raw, text.data(), text.size(), nullptr, &len, nullptr) == 0 && len == sizeof raw)
    return std::string(reinterpret_cast<char*>(raw), len);
  if (sodium_base642bin(raw, sizeof raw, text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) == 0 &&
      len == sizeof raw)
    return std::string(reinterpret_cast<char*>(raw), len);
  return Error::New("update key: expected 64 hex digits, base64 of 32 bytes, or a PEM public key");
}

}  // namespace vexlo::platform
