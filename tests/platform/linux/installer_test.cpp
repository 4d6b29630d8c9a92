// Installer snapshots, update keys, and the start of the snapshot itself.
#include <gtest/gtest.h>

#include "common/platform/env_settings.h"
#include "platform/installer.h"
#include "support/harness.h"

namespace vexlo::platform {
namespace {

using test::TempDir;

TEST(UpdateKey, TextForms) {
  TempDir dir;
  ASSERT_EQ(test::run("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", dir / "k.pem"}, {}, dir).code, 0);
  test::Exit pem = test::run("/usr/bin/openssl", {"pkey", "-in", dir / "k.pem", "-pubout"}, {}, dir);
  ASSERT_EQ(pem.code, 0);
  test::Exit der = test::run("/usr/bin/openssl", {"pkey", "-in", dir / "k.pem", "-pubout", "-outform", "DER"}, {}, dir);
  std::string raw = der.out.substr(12);
  ASSERT_EQ(raw.size(), 32u);

  auto from_pem = ParseUpdateKey(pem.out);
  ASSERT_TRUE(from_pem) << from_pem.error().String();
  EXPECT_EQ(*from_pem, raw);
  // The base64 line of the PEM block is not the bare key; the key's own base64 is.
  std::string b64 = pem.out.substr(pem.out.find('\n') + 1);
  b64 = b64.substr(0, b64.find('\n'));
  EXPECT_FALSE(ParseUpdateKey(b64));

  std::string hex;
  for (unsigned char c : raw) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(*ParseUpdateKey(hex + "\n"), raw);
  EXPECT_FALSE(ParseUpdateKey(hex.substr(2)));
  EXPECT_FALSE(ParseUpdateKey(""));
  EXPECT_FALSE(ParseUpdateKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));

  // An RSA key in PEM form is refused.
  ASSERT_EQ(test::run("/usr/bin/openssl", {"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                                           dir / "rsa.pem"},
                      {}, dir)
                .code,
            0);
  test::Exit rsa = test::run("/usr/bin/openssl", {"pkey", "-in", dir / "rsa.pem", "-pubout"}, {}, dir);
  auto r = ParseUpdateKey(rsa.out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "update key: not an Ed25519 public key");
}

TEST(InstallerFile, SnapshotReadsAndStartsDetached) {
  TempDir dir;
  std::string script = dir / "installer.sh";
  // The snapshot is executed itself here (no runner): a script shows what it was given.
  test::WriteFile(script,
                   "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > " + dir / "args.part" +
                       "\necho $$ $(cut -d' ' -f6 /proc/$$/stat) > " + dir / "session" + "\nmv " + dir / "args.part" +
                       " " + dir / "args" + "\n",
                   0755);
  common::platform::SetEnvSetting("VEXLO_INSTALLER_RUNNER", std::nullopt);
  auto f = InstallerFile::open(script);
  ASSERT_TRUE(f) << f.error().String();
  EXPECT_EQ(f->size(), test::ReadFile(script).size());
  EXPECT_EQ(*f->ReadAt(0, 2), "#!");
  EXPECT_EQ(f->ReadAt(f->size() - 1, 10)->size(), 1u);
  // Nothing starts before the snapshot is taken.
  EXPECT_TRUE(f->start({}));
  EXPECT_TRUE(f->snapshot(f->size() - 1));  // too large
  ASSERT_FALSE(f->snapshot(f->size()));
  EXPECT_EQ(f->size(), test::ReadFile(script).size());
  // The original may change or go; the snapshot stays.
  ::unlink(script.c_str());
  ASSERT_FALSE(f->start({"/A", "b c"}));
  ASSERT_TRUE(test::WaitUntil([&] { return test::exists(dir / "args"); }));
  EXPECT_EQ(test::ReadFile(dir / "args"), "/proc/self/fd/3\n/A\nb c\n");
  // Detached: the installer leads a session of its own.
  std::string session = test::ReadFile(dir / "session");
  auto blank = session.find(' ');
  EXPECT_EQ(session.substr(0, blank) + "\n", session.substr(blank + 1)) << session;
}

TEST(InstallerFile, OnlyRegularFiles) {
  EXPECT_FALSE(InstallerFile::open("/dev/zero"));
  EXPECT_FALSE(InstallerFile::open("/tmp"));
  EXPECT_FALSE(InstallerFile::open("/nonexistent"));
}

}  // namespace
}  // namespace vexlo::platform
