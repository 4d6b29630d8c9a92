// The systemd service: install and uninstall against a fake systemctl that records its
// calls, and the service mode's readiness and stopping reports.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

#include "support/harness.h"
#include "support/paths.h"

namespace vexlo::test {
namespace {

// Each test gets a fresh temp dir with its own systemctl script and an empty `units` directory.
// The script appends its arguments as one line to `calls`. While a file named `fail` exists, an
// `enable` call prints "no bus" and exits 1.
class Service : public testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir / "bin").c_str(), 0755);
    WriteFile(dir / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + dir / "calls" + "\n[ -e " + dir / "fail" +
                                          " ] && [ \"$1\" = enable ] && { echo no bus; exit 1; }\nexit 0\n",
               0755);
    ::mkdir((dir / "units").c_str(), 0755);
  }
  // Runs the built vexlo-core with one mode argument from `dir`. `dir/bin` comes first on PATH, so
  // the script is found before any real systemctl, and VEXLO_SYSTEMD_UNIT_DIR sends the unit file
  // into `dir/units`.
  Exit VexloCore(const std::string& mode) {
    return run(built("vexlo-core"), {mode},
               ShellEnv(dir, {"PATH=" + dir / "bin" + ":/usr/sbin:/usr/bin:/sbin:/bin",
                               "VEXLO_SYSTEMD_UNIT_DIR=" + dir / "units"}),
               dir);
  }
  // `calls` only appears after the script's first run, so an empty string means systemctl was
  // never called.
  std::string calls() { return exists(dir / "calls") ? ReadFile(dir / "calls") : ""; }
  TempDir dir;
};

TEST_F(Service, InstallAndUninstallWithAFakeSystemctl) {
  const std::string unit = dir / "units/VexloVPN.service";
  std::string golden = ReadFile(::vexlo::test::SourceDir() + "/tests/shell/golden/VexloVPN.service");
  // The golden unit holds the five-character marker @EXE@ for the executable path. If the marker
  // is missing, find returns npos and replace throws std::out_of_range.
  golden.replace(golden.find("@EXE@"), 5, built("vexlo-core"));

  Exit e = VexloCore("install");
  EXPECT_EQ(e.code, 0) << e.out;
  EXPECT_EQ(e.out, "служба установлена\n");
  // The expected order is daemon-reload first, then enable with --now, so the unit is both enabled
  // and started.
  EXPECT_EQ(calls(), "daemon-reload\nenable --now VexloVPN.service\n");
  EXPECT_EQ(ReadFile(unit), golden);
  // systemd itself accepts the unit (it does not run here; its checker does).
  ASSERT_TRUE(HaveProgram("systemd-analyze"));
  // SYSTEMD_LOG_LEVEL=warning keeps info output out of `out`, so a failure message shows only the
  // checker's complaints.
  auto verify = vexlo::test::run({"systemd-analyze", "verify", unit}, {"SYSTEMD_LOG_LEVEL=warning"});
  EXPECT_EQ(verify.exit_code, 0) << verify.out;

  // Installed already: success, nothing changed or called.
  WriteFile(unit, "changed by hand\n");
  e = VexloCore("install");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(ReadFile(unit), "changed by hand\n");
  // `calls` is unchanged from the first install, which shows that the second install made no
  // systemctl call at all.
  EXPECT_EQ(calls(), "daemon-reload\nenable --now VexloVPN.service\n");

  e = VexloCore("uninstall");
  EXPECT_EQ(e.code, 0) << e.out;
  EXPECT_EQ(e.out, "служба удалена\n");
  // Uninstall appends stop, disable and a second daemon-reload after the install's two lines, in
  // that order.
  EXPECT_EQ(calls(), "daemon-reload\nenable --now VexloVPN.service\nstop VexloVPN.service\ndisable VexloVPN.service\n"
                     "daemon-reload\n");
  EXPECT_FALSE(exists(unit));
  e = VexloCore("uninstall");  // nothing to remove
  EXPECT_EQ(e.code, 0);

  // A failing start is reported; the unit stays.
  WriteFile(dir / "fail", "");
  e = VexloCore("install");
  EXPECT_EQ(e.code, 1);
  // The error text carries the script's own output ("no bus") after its exit status.
  EXPECT_EQ(e.out, "ошибка: systemctl enable: exit status 1: no bus\n");
  EXPECT_TRUE(exists(unit));
}

TEST_F(Service, ServiceModeReportsReadyAndStoppingAndStopsOnSigterm) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = dir / "notify";
  // `sa` is zeroed and at most size-1 bytes are copied, so sun_path stays nul-terminated even for
  // a long temp path.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // Waits up to 60 s for one datagram. On timeout it returns "(nothing)"; on a failed or empty
  // recv it returns "(error)"; a message over 256 bytes is cut.
  auto next = [&]() -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return "(nothing)";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(error)";
  };
  auto env = ShellEnv(dir, {"INVOCATION_ID=0123456789abcdef", "NOTIFY_SOCKET=" + path});
  Child service({built("vexlo-core"), "run"}, SpawnOptions{env, true, dir / "out", ""});
  // READY=1 must be the first datagram the service sends on NOTIFY_SOCKET.
  EXPECT_EQ(next(), "READY=1");
  // The control channel is served.
  EXPECT_TRUE(WaitUntil([&] { return run(built("vexloctl"), {"status"}, ShellEnv(dir), dir).code == 0; }, kPatience));
  ::kill(service.pid(), SIGTERM);
  // After SIGTERM the next datagram must be STOPPING=1, and the process must then exit with status
  // 0.
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(service.wait(std::chrono::seconds(60)), 0);
  ::close(fd);
  EXPECT_NE(ReadFile(LogPath(dir)).find(" отключено\n"), std::string::npos);
}

}  // namespace
}  // namespace vexlo::test
