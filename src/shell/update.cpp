#include "shell/update.h"

#include <iterator>
#include <mutex>

#include "platform/installer.h"
#include "shell/constants.h"
#include "shell/process_log.h"

namespace vexlo::shell {

namespace {

bool EndsWithExe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return tail == ".exe";
}

// One update at a time: each holds a copy of its installer in memory.
std::mutex& UpdateMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool IsPe(const platform::InstallerFile& file) {
  if (file.size() < kInstallerMinSize) return false;
  auto head = file.ReadAt(0, 2);
  return head && *head == "MZ";
}

Response update(const std::string& path, uint32_t uid) {
  LogLine("update от uid " + std::to_string(uid) + ": " + path);
  Response r;
  std::unique_lock one(UpdateMutex(), std::try_to_lock);
  if (!one) {
    r.error = "busy";
    return r;
  }
  r.error = "файл не похож на установщик Windows";
  if (!EndsWithExe(path)) return r;
  // The cheap tests run on the file as opened, before anything is copied; the copy is then
  // tested again, and it is the copy that is verified and started: what runs is what was tested.
  auto file = platform::InstallerFile::open(path);
  if (!file || !IsPe(*file)) return r;
  // (A file over the size limit is refused here before a byte of it is copied.)
  if (file->snapshot(kInstallerMaxSize) || !IsPe(*file) || file->verify()) return r;
  if (Error err = file->start({std::begin(kInstallerArgs), std::end(kInstallerArgs)})) {
    r.error = err.String();
    return r;
  }
  LogLine("запущено обновление: " + path);
  r.ok = true;
  r.error.clear();
  return r;
}

}  // namespace vexlo::shell
