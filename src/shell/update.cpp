#include "shell/update.h"

#include <iterator>

#include "platform/installer.h"
#include "shell/constants.h"
#include "shell/process_log.h"

namespace vexlo::shell {

namespace {

bool ends_with_exe(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return tail == ".exe";
}

}  // namespace

bool is_pe(const platform::InstallerFile& file) {
  if (file.size() < kInstallerMinSize) return false;
  auto head = file.read_at(0, 2);
  return head && *head == "MZ";
}

Response update(const std::string& path) {
  Response r;
  r.error = "файл не похож на установщик Windows";
  if (!ends_with_exe(path)) return r;
  // One snapshot of the file serves the tests and the start: what runs is what was tested.
  auto file = platform::InstallerFile::open(path);
  if (!file || !is_pe(*file) || file->verify()) return r;
  if (Error err = file->start({std::begin(kInstallerArgs), std::end(kInstallerArgs)})) {
    r.error = err.String();
    return r;
  }
  log_line("запущено обновление: " + path);
  r.ok = true;
  r.error.clear();
  return r;
}

}  // namespace vexlo::shell
