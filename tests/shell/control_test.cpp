// The control channel of a running `vexlo-core console`, spoken to over its Unix socket.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "support/harness.h"

namespace vexlo::test {
namespace {

// Reply to status or version from a console that has never connected, compared byte for byte.
const std::string kFresh = R"({"ok":true,"status":{"state":"off","since":"0001-01-01T00:00:00Z","version":"1.0.2"}})";
const std::string kUnknown = R"({"ok":false,"error":"unknown cmd"})";
const std::string kBadJson = R"({"ok":false,"error":"bad json"})";
// Reply to a connect that lacks a usable config or server.
const std::string kNeedBoth = R"({"ok":false,"error":"нужны config и server"})";

// dir is declared before console, so the folder exists before the console starts in it and
// outlives the console's teardown.
class Control : public testing::Test {
 protected:
  TempDir dir;
  Console console{dir};
};

TEST_F(Control, FreshStatusByteForByte) {
  Client c(console.socket());
  EXPECT_EQ(c.ask(R"({"cmd":"status"})"), kFresh);
  // version gets the same full status reply as status.
  EXPECT_EQ(c.ask(R"({"cmd":"version"})"), kFresh);
}

TEST_F(Control, SocketIsOpenToEveryLocalUser) {
  struct stat st {};
  ASSERT_EQ(::stat(console.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0666 lets any local user connect.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Keys match whatever their case, unknown keys are ignored, and surrounding spaces and a trailing
// CR are allowed. Values are case-sensitive, so "Status" is unknown. A wrong type, trailing text,
// a truncated object or a raw control character is bad json.
TEST_F(Control, RequestDecoding) {
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"CMD":"status"})", kFresh},
      {R"({"Cmd":"status","unknown":[1,{"a":null}]})", kFresh},
      {" {\"cmd\":\"status\"} \r", kFresh},
      {R"({"cmd":"log","CMD":"status"})", kFresh},  // a later key for the same field wins
      {R"({"cmd":"status","cmd":null})", kFresh},   // null leaves the field as it was
      {R"({"cmd":"Status"})", kUnknown},
      {R"({"cmd":""})", kUnknown},
      {R"({})", kUnknown},
      {"null", kUnknown},
      {R"({"cmd":null})", kUnknown},
      {"", kBadJson},
      {"[1]", kBadJson},
      {R"({"cmd":5})", kBadJson},
      {R"({"cmd":"status","server":true})", kBadJson},
      {R"({"cmd":"status","CMD":["x"]})", kBadJson},
      {R"("status")", kBadJson},
      {R"({"cmd":"status"} x)", kBadJson},
      {R"({"cmd":"status"}{})", kBadJson},
      {R"({"cmd":"status")", kBadJson},
      {"{\"cmd\":\"status\u0001\"}", kBadJson},
  };
  Client c(console.socket());
  // Every case runs on one connection, so a refused line leaves the connection open for the next.
  for (const auto& cs : cases) EXPECT_EQ(c.ask(cs.line), cs.reply) << cs.line;
}

TEST_F(Control, TwoRequestsInOneWriteGetTwoRepliesInOrder) {
  Client c(console.socket());
  // One write carries two lines, and the replies come back in the order of the lines.
  c.send("{\"cmd\":\"status\"}\n{\"cmd\":\"nope\"}\n");
  EXPECT_EQ(c.ReadLine(), kFresh);
  EXPECT_EQ(c.ReadLine(), kUnknown);
}

TEST_F(Control, LastLineWithoutLineFeedGetsNoReply) {
  Client c(console.socket());
  // The second request has no line feed, and after the write side shuts down it gets no reply
  // before the connection closes.
  c.send("{\"cmd\":\"status\"}\n{\"cmd\":\"status\"}");
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadLine(), kFresh);
  EXPECT_TRUE(c.ClosedWithoutMore());
}

TEST_F(Control, SeveralClientsAtOnce) {
  // A client in the middle of a line does not hold up the others.
  Client slow(console.socket());
  // slow stays in the middle of a line while eight others are served. It is answered once it
  // finishes its line.
  slow.send("{\"cmd\":");
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 8; ++i) others.push_back(std::make_unique<Client>(console.socket()));
  for (auto& o : others) o->send("{\"cmd\":\"status\"}\n");
  for (auto& o : others) EXPECT_EQ(o->ReadLine(), kFresh);
  slow.send("\"status\"}\n");
  EXPECT_EQ(slow.ReadLine(), kFresh);
}

TEST_F(Control, ConnectNeedsConfigAndServer) {
  // A missing field, an empty string, or a config of only whitespace counts as absent. That
  // includes the non-breaking space U+00A0 and the ideographic space U+3000.
  const char* lines[] = {
      R"({"cmd":"connect","server":"203.0.113.7"})",
      R"({"cmd":"connect","config":"","server":"203.0.113.7"})",
      R"({"cmd":"connect","config":" \t\r\n","server":"203.0.113.7"})",
      R"({"cmd":"connect","config":"\u00a0\u3000","server":"203.0.113.7"})",
      R"({"cmd":"connect","config":"{}","server":""})",
      R"({"cmd":"connect","config":"{}"})",
  };
  Client c(console.socket());
  for (const char* line : lines) {
    EXPECT_EQ(c.ask(line), kNeedBoth) << line;
    // After each refusal, status still shows the fresh state.
    EXPECT_EQ(c.ask(R"({"cmd":"status"})"), kFresh) << line;
  }
}

TEST_F(Control, ConnectFailureIsReportedAndDisconnectReturnsToOff) {
  Client c(console.socket());
  // A document the tunnel cannot read fails before anything on the machine changes.
  const std::string err = "конфиг сервера не читается: invalid character '/' after top-level value";
  EXPECT_EQ(c.ask(R"({"cmd":"connect","config":"{} // x","server":"203.0.113.7","name":"Тест <1>"})"),
            R"({"ok":false,"error":")" + err +
                R"(","status":{"state":"error","since":"0001-01-01T00:00:00Z","server":"Тест \u003c1\u003e","error":")" +
                err + R"(","version":"1.0.2"}})");
  EXPECT_EQ(c.ask(R"({"cmd":"status"})"),
            R"({"ok":true,"status":{"state":"error","since":"0001-01-01T00:00:00Z","server":"Тест \u003c1\u003e","error":")" +
                err + R"(","version":"1.0.2"}})");
  // Off again; the server's name stays.
  std::string off =
      R"({"ok":true,"status":{"state":"off","since":"0001-01-01T00:00:00Z","server":"Тест \u003c1\u003e","version":"1.0.2"}})";
  // disconnect returns to off and drops the error, but the server name stays.
  EXPECT_EQ(c.ask(R"({"cmd":"disconnect"})"), off);
  EXPECT_EQ(c.ask(R"({"cmd":"status"})"), off);
}

TEST_F(Control, RepliesAreValidUtf8WhateverTheyCarry) {
  Client c(console.socket());
  // A server name that is no valid UTF-8 comes back with U+FFFD in place of each bad byte.
  std::string reply = c.ask("{\"cmd\":\"connect\",\"config\":\"{} //\",\"server\":\"a\",\"name\":\"\xc3\"}");
  EXPECT_NE(reply.find("\"server\":\"\xEF\xBF\xBD\""), std::string::npos) << reply;
}

TEST_F(Control, LineOf4MiBIsServedAndALongerOneRefusedWhileOthersCarryOn) {
  // 4 << 20 = 4194304 bytes.
  const size_t cap = 4u << 20;
  Client other(console.socket());
  {
    // Exactly 4 MiB before the line feed: still a request.
    std::string head = R"({"cmd":"status","pad":")";
    // head is 23 bytes, so 23 + (4194304 - 25) + 2 = 4194304, exactly the cap without the line
    // feed.
    std::string line = head + std::string(cap - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(line.size(), cap);
    Client c(console.socket());
    c.send(line + "\n");
    EXPECT_EQ(c.ReadLine(), kFresh);
  }
  {
    Client c(console.socket());
    // cap + 1 spaces with no line feed. The send runs on its own thread because it may block once
    // the console stops reading. Meanwhile other must still be answered, and c gets bad json and
    // then a closed connection.
    std::thread writer([&] { c.send(std::string(cap + 1, ' ')); });
    EXPECT_EQ(other.ask(R"({"cmd":"status"})"), kFresh);
    EXPECT_EQ(c.ReadLine(), kBadJson);
    writer.join();
    EXPECT_TRUE(c.ClosedWithoutMore());
  }
  EXPECT_EQ(other.ask(R"({"cmd":"status"})"), kFresh);
}

// Fills every slot with clients that each asked once and then fell silent, in order.
std::vector<std::unique_ptr<Client>> FillTable(const std::string& socket, const std::vector<uid_t>& users) {
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < users.size(); ++i) {
    clients.push_back(users[i] == 0 ? std::make_unique<Client>(socket) : std::make_unique<Client>(socket, users[i]));
    // Answered: it holds its slot now.
    EXPECT_EQ(clients.back()->ask(R"({"cmd":"status"})"), kFresh) << i;
  }
  return clients;
}

TEST_F(Control, AFullTableGivesTheSlotOfTheLongestSilentClientToANewcomer) {
  // 32 clients fill the table. The newcomer first takes the slot of clients[0], the client silent
  // longest.
  auto clients = FillTable(console.socket(), std::vector<uid_t>(32, 0));
  Client first(console.socket());
  EXPECT_EQ(first.ask(R"({"cmd":"status"})"), kFresh);
  EXPECT_TRUE(clients[0]->ClosedWithoutMore());
  // Silent longest now is the third: the second has just asked again.
  EXPECT_EQ(clients[1]->ask(R"({"cmd":"status"})"), kFresh);
  Client second(console.socket());
  EXPECT_EQ(second.ask(R"({"cmd":"status"})"), kFresh);
  EXPECT_TRUE(clients[2]->ClosedWithoutMore());
  // The clients that were not displaced, and first, are still served.
  for (size_t i : {size_t{1}, size_t{3}, size_t{31}}) EXPECT_EQ(clients[i]->ask(R"({"cmd":"status"})"), kFresh) << i;
  EXPECT_EQ(first.ask(R"({"cmd":"status"})"), kFresh);
}

TEST_F(Control, AUserFloodingTheTableLosesItsOwnSlotsNotAnotherUsersConnection) {
  // The other user must be able to reach the socket inside the test's folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  constexpr uid_t kNobody = 65534;
  // The desktop application's one connection, silent longest of all.
  Client app(console.socket());
  ASSERT_EQ(app.ask(R"({"cmd":"status"})"), kFresh);
  // app plus 31 clients of uid 65534 fill the 32 slots, and app stays the client silent longest.
  auto flood = FillTable(console.socket(), std::vector<uid_t>(31, kNobody));
  Client more(console.socket(), kNobody);
  EXPECT_EQ(more.ask(R"({"cmd":"status"})"), kFresh);
  EXPECT_TRUE(flood[0]->ClosedWithoutMore());
  // A newcomer from another user also displaces a client of the flooding user, not app.
  Client root(console.socket());
  EXPECT_EQ(root.ask(R"({"cmd":"status"})"), kFresh);
  EXPECT_TRUE(flood[1]->ClosedWithoutMore());
  EXPECT_EQ(app.ask(R"({"cmd":"status"})"), kFresh);
  EXPECT_EQ(flood[2]->ask(R"({"cmd":"status"})"), kFresh);
}

TEST_F(Control, ConnectFieldsAreBounded) {
  struct Case {
    std::string server, name, error;
  } cases[] = {
      {std::string(254, 'a'), "", "server длиннее 253 байт"},
      {"evil\\n2026/01/01 00:00:00 x", "", "server содержит управляющие символы"},
      {"a\\u0000b", "", "server содержит управляющие символы"},
      {"203.0.113.7", std::string(257, 'n'), "name длиннее 256 байт"},
  };
  Client c(console.socket());
  for (const auto& cs : cases) {
    // The server text is pasted into the JSON unescaped, so "\\n" in the source becomes a JSON \n
    // escape, which decodes to a real newline.
    std::string line = R"({"cmd":"connect","config":"{}","server":")" + cs.server + R"(","name":")" + cs.name + "\"}";
    EXPECT_EQ(c.ask(line), R"({"ok":false,"error":")" + cs.error + "\"}") << cs.error;
  }
  // After the refusals the state is still fresh.
  EXPECT_EQ(c.ask(R"({"cmd":"status"})"), kFresh);
  // At the bounds the connect goes ahead, and the log names the caller.
  std::string server(253, 'a');
  // A server of exactly 253 bytes and a name of exactly 256 bytes pass the bounds. The config "{}
  // //" then fails, so the state becomes error.
  std::string reply = c.ask(R"({"cmd":"connect","config":"{} //","server":")" + server + R"(","name":")" +
                            std::string(256, 'n') + "\"}");
  EXPECT_NE(reply.find(R"("state":"error")"), std::string::npos) << reply;
  EXPECT_NE(ReadFile(LogPath(dir)).find(" connect от uid 0, сервер " + server + "\n"), std::string::npos);
}

TEST_F(Control, LogReturnsTheRecentEntries) {
  Client c(console.socket());
  std::string reply = c.ask(R"({"cmd":"log"})");
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"lines":[")")) << reply;
  // The reply includes the console's start entry.
  EXPECT_NE(reply.find(" vexlo-core 1.0.2: консольный режим, канал "), std::string::npos);
}

TEST_F(Control, UpdateRefusesWhatIsNoInstaller) {
  Client c(console.socket());
  const std::string refused = R"({"ok":false,"error":"файл не похож на установщик Windows"})";
  // A missing path, a file that does not exist, and /dev/zero under an .exe name all get the same
  // refusal.
  EXPECT_EQ(c.ask(R"({"cmd":"update"})"), refused);
  EXPECT_EQ(c.ask(R"({"cmd":"update","path":"/nonexistent/setup.exe"})"), refused);
  EXPECT_EQ(c.ask(R"({"cmd":"update","path":"/dev/zero.exe"})"), refused);
}

TEST(ControlLimits, OutOfDescriptorsTheServerWaitsAndRecovers) {
  TempDir dir;
  // prlimit caps the child's open files at 24, fewer than the 31 clients below.
  Console console(dir, {}, {"/usr/bin/prlimit", "--nofile=24"});
  // More clients than descriptors (yet fewer than the clients served at once): the last ones
  // wait in the listen queue.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 30; ++i) crowd.push_back(std::make_unique<Client>(console.socket()));
  Client last(console.socket());
  ASSERT_TRUE(last.connected());
  last.send("{\"cmd\":\"status\"}\n");
  // Before the crowd is released, the log must show the failed accept, so the recovery that
  // follows happens after a real descriptor shortage.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(LogPath(dir)).find(" pipe accept: Too many open files\n") != std::string::npos; }));
  crowd.clear();
  EXPECT_EQ(last.ReadLine(), kFresh);
  // The console survived the shortage.
  EXPECT_TRUE(console.child().running());
}

}  // namespace
}  // namespace vexlo::test
