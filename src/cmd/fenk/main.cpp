// fenk: the engine's own command-line tools.
//
//   fenk run -c FILE     load the document, build the engine, start it, run until SIGINT or
//                        SIGTERM, then close it
//   fenk test -c FILE    load the document and build the engine only
//   fenk version         print the engine version
//   fenk uuid [-i TEXT]  print a new random UUID, or the UUID that TEXT stands for (a UUID in
//                        any accepted form, or a name of 1 to 30 characters)
//   fenk x25519 [-i KEY] print a new X25519 key pair, or the pair of private KEY (URL-safe
//                        base64 without padding, as "realitySettings" writes keys)
//   fenk tls ping HOST[:PORT] [--sni NAME] [--fingerprint NAME] [--alpn LIST] [--ca FILE]
//                        one TLS handshake with the engine's client; prints what it settled
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/instance.h"
#include "cmd/fenk/tls_ping.h"
#include "cmd/register_all.h"
#include "core/version.h"
#include "common/crypto/keys.h"
#include "common/encoding/base64.h"
#include "common/uuid/uuid.h"
#include "infra/conf/serial/loader.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: fenk <command> [arguments]\n"
               "  run -c FILE    run the engine with the configuration FILE\n"
               "  test -c FILE   check the configuration FILE\n"
               "  version        print the version\n"
               "  uuid [-i TEXT] print a new UUID, or the one TEXT maps to\n"
               "  x25519 [-i KEY] print a new X25519 key pair, or the public key of KEY\n"
               "  tls ping HOST[:PORT] [--sni NAME] [--fingerprint NAME] [--alpn LIST] [--ca FILE]\n"
               "                 one TLS handshake; prints version, suite, group, ALPN, certificate checks, JA4\n");
}

// The value of "-c FILE" / "-config FILE" / "--config=FILE" in `args`, or empty.
std::string ConfigArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-c" || a == "-config" || a == "--config") && i + 1 < args.size()) return args[i + 1];
    for (const char* prefix : {"-c=", "-config=", "--config="})
      if (a.rfind(prefix, 0) == 0) return a.substr(std::string(prefix).size());
  }
  return {};
}

vexlo::Result<std::shared_ptr<vexlo::core::Instance>> Build(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return vexlo::Error::New("main", "failed to open config file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  auto config = vexlo::infra::conf::serial::LoadJSONConfig(text.str());
  if (!config) return config.error();
  return vexlo::core::New(*config);
}

int Run(const std::string& path) {
  // Block the stop signals in every thread; this one waits for them below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto instance = Build(path);
  if (!instance) {
    std::fprintf(stderr, "Failed to start: %s\n", instance.error().String().c_str());
    return 23;
  }
  if (auto err = (*instance)->Start()) {
    std::fprintf(stderr, "Failed to start: %s\n", err.String().c_str());
    (*instance)->Close();
    return 23;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  int status = 0;
  if (auto err = (*instance)->Close()) {
    std::fprintf(stderr, "Failed to close: %s\n", err.String().c_str());
    status = 1;
  }
  // The io threads live as long as the process and may still be finishing connections:
  // leave without tearing down static objects under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

int Uuid(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::printf("%s\n", vexlo::common::uuid::New().String().c_str());
    return 0;
  }
  if (args.size() != 2 || (args[0] != "-i" && args[0] != "--input")) {
    Usage();
    return 2;
  }
  auto id = vexlo::common::uuid::ParseString(args[1]);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().String().c_str());
    return 1;
  }
  std::printf("%s\n", id->String().c_str());
  return 0;
}

// URL-safe base64 without padding.
std::string KeyText(std::span<const uint8_t> key) {
  std::string s = vexlo::common::encoding::Base64Encode({reinterpret_cast<const char*>(key.data()), key.size()});
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

int X25519(const std::vector<std::string>& args) {
  vexlo::common::crypto::X25519KeyPair pair;
  if (args.empty()) {
    pair = vexlo::common::crypto::X25519KeyPair::Generate();
  } else if (args.size() == 2 && (args[0] == "-i" || args[0] == "--input")) {
    const std::string& text = args[1];
    auto raw = text.find_first_of("+/=") == std::string::npos
                   ? vexlo::common::encoding::Base64Decode(text, vexlo::common::encoding::Base64Form::kAny)
                   : std::nullopt;
    if (!raw || raw->size() != 32) {
      std::fprintf(stderr, "invalid private key: %s\n", text.c_str());
      return 1;
    }
    vexlo::common::crypto::Bytes32 priv;
    std::copy(raw->begin(), raw->end(), priv.begin());
    pair = vexlo::common::crypto::X25519KeyPair::FromPrivate(priv);
  } else {
    Usage();
    return 2;
  }
  std::printf("PrivateKey: %s\nPublicKey: %s\n", KeyText(pair.private_key).c_str(), KeyText(pair.public_key).c_str());
  return 0;
}

int Test(const std::string& path) {
  auto instance = Build(path);
  if (!instance) {
    std::fprintf(stderr, "Failed to load: %s\n", instance.error().String().c_str());
    return 23;
  }
  std::printf("Configuration OK.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    Usage();
    return 2;
  }
  vexlo::cmd::RegisterAll();
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "version") {
    std::printf("Fenk %s\n", vexlo::core::Version().c_str());
    return 0;
  }
  if (cmd == "uuid") return Uuid(args);
  if (cmd == "x25519") return X25519(args);
  if (cmd == "tls" && !args.empty() && args[0] == "ping") return vexlo::cmd::fenk::TlsPing({args.begin() + 1, args.end()});
  if (cmd == "run" || cmd == "test") {
    std::string path = ConfigArg(args);
    if (path.empty()) {
      Usage();
      return 2;
    }
    return cmd == "run" ? Run(path) : Test(path);
  }
  Usage();
  return 2;
}
