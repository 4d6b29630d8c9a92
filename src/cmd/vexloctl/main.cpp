// vexloctl: a small client of vexlo-core's control channel. It sends one request, prints the
// reply (readable, or the reply line itself with --json) and exits with 0 when the reply
// says ok, 1 when it does not, 2 on a usage error and 3 when the channel fails.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/json/json.h"
#include "platform/paths.h"

namespace {

namespace json = vexlo::common::json;

// The lines are joined at compile time into one text, which usage prints to stderr.
constexpr const char* kUsage =
    "usage: vexloctl [--json] [--socket PATH] COMMAND\n"
    "commands:\n"
    "  status                                        the tunnel's state\n"
    "  version                                       the same, with the service's version\n"
    "  log                                           the service's recent log lines\n"
    "  connect --config FILE --server HOST [--name NAME]\n"
    "  disconnect\n"
    "  update PATH                                   start a signed installer\n";

// 64 MiB: once a reply grows past this without a line feed, reading stops and it counts as no
// reply.
constexpr size_t kMaxReply = 64 << 20;

int usage(const std::string& problem) {
  // An empty problem (from --help) prints only the usage text; either way the exit code is 2.
  if (!problem.empty()) std::fprintf(stderr, "vexloctl: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int ChannelFailure(const std::string& what) {
  std::fprintf(stderr, "vexloctl: %s\n", what.c_str());
  return 3;
}

// Sends `request` (one line) and returns the reply line without its line feed.
std::optional<std::string> exchange(const std::string& socket_path, const std::string& request, std::string& problem) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test uses >= so that the zeroed sun_path always keeps a terminating zero byte after the
  // copied path.
  if (socket_path.size() >= sizeof addr.sun_path) {
    problem = "socket path too long: " + socket_path;
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // One check covers both a failed socket and a failed connect; the descriptor is closed only if
  // it was created.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    problem = "cannot reach " + socket_path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::string_view out = request;
  while (!out.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed come back as an error from send instead of a
    // SIGPIPE that ends the process.
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::string("send: ") + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    // A partial send drops the part already sent and loops for the rest.
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::string reply;
  char buf[65536];
  for (;;) {
    // The buffer is searched before every read, so the reply ends at the first line feed and any
    // bytes after it are discarded.
    auto lf = reply.find('\n');
    if (lf != std::string::npos) {
      reply.resize(lf);
      ::close(fd);
      return reply;
    }
    if (reply.size() > kMaxReply) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of stream (n == 0) before any line feed ends up as the "no reply" failure.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  problem = "no reply from " + socket_path;
  return std::nullopt;
}

const std::string* TextMember(const json::Value& obj, const char* key) {
  const json::Value* v = obj.IsObject() ? obj.find(key) : nullptr;
  // Returns null unless obj is an object whose key holds a string.
  return v && v->IsString() ? &v->text() : nullptr;
}

void PrintStatus(const json::Value& status) {
  // Keys print in this fixed order; missing keys and non-string values are skipped.
  for (const char* key : {"state", "since", "server", "error", "version"})
    if (const std::string* v = TextMember(status, key)) std::printf("%s: %s\n", key, v->c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool raw = false;
  std::string socket_path = vexlo::platform::ControlChannelPath();
  size_t i = 0;
  // Options are only read before the command: the first argument that does not start with "--" is
  // the command.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--json") {
      raw = true;
    } else if (args[i] == "--socket" && i + 1 < args.size()) {
      socket_path = args[++i];
    } else if (args[i] == "--help") {
      return usage("");
    } else {
      return usage("unknown option " + args[i]);
    }
  }
  if (i >= args.size()) return usage("no command");
  std::string cmd = args[i++];
  std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  auto req = json::Value::object();
  req.set("cmd", json::Value::string(cmd));
  if (cmd == "status" || cmd == "version" || cmd == "log" || cmd == "disconnect") {
    if (!rest.empty()) return usage(cmd + " takes no arguments");
  } else if (cmd == "connect") {
    std::string config_file, server, name;
    for (size_t k = 0; k < rest.size(); ++k) {
      // Each connect option takes a value, so a lone trailing "--config" gives "missing value
      // after --config".
      if (k + 1 >= rest.size()) return usage("missing value after " + rest[k]);
      if (rest[k] == "--config") config_file = rest[++k];
      else if (rest[k] == "--server") server = rest[++k];
      else if (rest[k] == "--name") name = rest[++k];
      else return usage("unknown connect option " + rest[k]);
    }
    if (config_file.empty() || server.empty()) return usage("connect needs --config FILE and --server HOST");
    std::ifstream in(config_file, std::ios::binary);
    if (!in) return usage("cannot read " + config_file);
    // The whole file is read in binary form and sent inline as one JSON string.
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    req.set("config", json::Value::string(std::move(config)));
    req.set("server", json::Value::string(server));
    if (!name.empty()) req.set("name", json::Value::string(name));
  } else if (cmd == "update") {
    if (rest.size() != 1) return usage("update takes the installer's path");
    std::error_code ec;
    // The path is made absolute against this process's working directory; if that fails, it is
    // sent as given.
    auto full = std::filesystem::absolute(rest[0], ec);
    req.set("path", json::Value::string(ec ? rest[0] : full.string()));
  } else {
    return usage("unknown command " + cmd);
  }

  std::string problem;
  // The request is one JSON line ended by a line feed, matching the line-based reply that exchange
  // reads.
  auto reply = exchange(socket_path, json::to_string(req) + "\n", problem);
  if (!reply) return ChannelFailure(problem);
  auto parsed = json::parse(*reply);
  // A reply that is not a JSON object is a channel failure (exit 3), not a failed command.
  if (!parsed.value || !parsed.value->IsObject()) return ChannelFailure("unreadable reply: " + *reply);
  const json::Value& v = *parsed.value;
  const json::Value* okv = v.find("ok");
  // Only a boolean true counts as ok; a missing or non-boolean "ok" exits 1.
  bool ok = okv && okv->IsBool() && okv->AsBool();

  if (raw) {
    // With --json the raw reply line is printed even on failure, and the exit code still follows
    // ok.
    std::printf("%s\n", reply->c_str());
    return ok ? 0 : 1;
  }
  if (const json::Value* status = v.find("status")) PrintStatus(*status);
  // Non-string entries in lines are skipped.
  if (const json::Value* lines = v.find("lines"); lines && lines->IsArray())
    for (const auto& l : lines->items())
      if (l.IsString()) std::printf("%s\n", l.text().c_str());
  if (ok && cmd == "update") std::printf("обновление запущено\n");
  if (!ok) {
    const std::string* err = TextMember(v, "error");
    // On failure the reply's error text goes to stderr, or a fixed placeholder when it has none.
    std::fprintf(stderr, "ошибка: %s\n", err ? err->c_str() : "(no error text)");
  }
  return ok ? 0 : 1;
}
