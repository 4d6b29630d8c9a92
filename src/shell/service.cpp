/*
 * Registers and runs vexlo-core as a systemd service. Install writes the unit file, then has
 * systemctl reload, enable and start it. Uninstall reverses those steps. RunService is the process
 * body under systemd: it blocks the stop signals, serves the control channel on a second thread
 * and reports readiness and stopping through SdNotify. On a stop signal it tears the tunnel down
 * and ends the process itself.
 */
#include "shell/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/command.h"
#include "shell/constants.h"
#include "shell/control_server.h"
#include "shell/process_log.h"
#include "shell/stop_signal.h"
#include "shell/tunnel.h"

namespace vexlo::shell {

namespace {

// systemctl, looked up on PATH once (the administrator runs install and uninstall).
std::string FindSystemctl() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // Using <= lets the text after the last colon form an entry. Empty and relative entries are
  // skipped, so for "/usr/bin::bin" only "/usr/bin" is tried.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string cand = dir + "/systemctl";
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    start = end + 1;
  }
  return "/usr/bin/systemctl";
}

Error systemctl(const std::vector<std::string>& args) {
  auto r = platform::RunCommand(FindSystemctl(), args);
  if (!r.error) return {};
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // The message names the verb (the first argument) and adds systemctl's output with trailing
  // spaces and line feeds removed, when any remains.
  return Error::New("systemctl " + args.front() + ": " + r.error.String() + (out.empty() ? "" : ": " + out));
}

// Quoted the way systemd reads ExecStart: backslash and double quote escaped.
std::string quoted(const std::string& s) {
  // For example, /opt/a"b becomes "/opt/a\"b", and a path with spaces stays one argument.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const std::string kUnitName = std::string(kServiceName) + ".service";

}  // namespace

std::string UnitFileText(const std::string& exe) {
  return "[Unit]\n"
         "Description=" + std::string(kServiceDescription) + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "StartLimitIntervalSec=60\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + quoted(exe) + " run\n"
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "ProtectHome=yes\n"
         "PrivateTmp=yes\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_NET_BIND_SERVICE\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::string UnitFilePath() {
  const char* dir = std::getenv("VEXLO_SYSTEMD_UNIT_DIR");
  std::string d = dir && *dir ? dir : "/etc/systemd/system";
  return d + "/" + kUnitName;
}

Error InstallService(const std::string& exe) {
  const std::string path = UnitFilePath();
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  // With O_EXCL the open fails if anything, a link included, appeared at the path after the lstat
  // check, rather than writing through it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::New(path + ": " + std::strerror(errno));
  std::string text = UnitFileText(exe);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return Error::New(path + ": write failed");
  }
  // The reload must come first, or systemd would not yet know the new unit when asked to enable
  // it.
  if (Error err = systemctl({"daemon-reload"})) return err;
  return systemctl({"enable", "--now", kUnitName});
}

Error UninstallService() {
  const std::string path = UnitFilePath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  (void)systemctl({"stop", kUnitName});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (Error err = systemctl({"disable", kUnitName})) return err;
  if (::unlink(path.c_str()) != 0) return Error::New(path + ": " + std::strerror(errno));
  (void)systemctl({"daemon-reload"});
  return {};
}

void SdNotify(const std::string& state) {
  const char* sock = std::getenv("NOTIFY_SOCKET");
  if (!sock || !*sock) return;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t len = std::strlen(sock);
  if (len >= sizeof sa.sun_path) return;
  std::memcpy(sa.sun_path, sock, len);
  // A leading '@' marks an abstract socket name, whose first byte must be NUL. The address length
  // covers only the name's bytes, so no padding zeros become part of it.
  if (sa.sun_path[0] == '@') sa.sun_path[0] = '\0';  // an abstract socket
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

int RunService(std::shared_ptr<Tunnel> tunnel) {
  // The stop signals are taken by this thread only.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  // The mask is set before the pipe thread is created, so that thread inherits it. SIGTERM and
  // SIGINT then stay pending for sigwait here instead of being handled on the pipe thread by their
  // default action.
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  tunnel->recover();
  auto stop = std::make_shared<StopSignal>();
  std::thread pipe([tunnel, stop] {
    if (Error err = ServePipe(tunnel, *stop)) LogLine("pipe: " + err.String());
  });
  SdNotify("READY=1");
  int sig = 0;
  sigwait(&stop_set, &sig);
  SdNotify("STOPPING=1");
  tunnel->disconnect();
  stop->raise();
  // The 200 ms lets the pipe task see the raised stop before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  pipe.detach();  // clients still connected keep their task; the process ends now
  std::fflush(nullptr);
  // _Exit runs no destructors or exit handlers and does not flush stdio, hence the fflush just
  // before it.
  std::_Exit(0);
}

}  // namespace vexlo::shell
