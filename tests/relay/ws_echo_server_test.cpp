// The echo program (tests/tools/ws_echo_server.cpp) as a child process,
// driven by Node's ws clients (tests/node/ws_peer.js): what a client of
// another library sends comes back whole through the event server's own
// session, frame reader and writer.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/ws_test_support.h"
#include "support/program_runner.h"

namespace lumora::relay {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const std::string kEchoProgram = LUMORA_BINARY_DIR "/tests/ws_echo_server";

// The echo program on a free port, with the options given.
class EchoProgram {
 public:
  explicit EchoProgram(std::vector<std::string> options = {})
      : runner_(kEchoProgram, with_free_port(std::move(options))) {
    if (runner_.started() && wait_until([&] { return !runner_.lines().empty(); }, 10000ms)) {
      port_ = std::atoi(runner_.lines().front().c_str());
    }
  }
  int port() const { return port_; }
  int stop() { return runner_.stop_with(SIGTERM); }

 private:
  static std::vector<std::string> with_free_port(std::vector<std::string> options) {
    options.insert(options.begin(), "0");
    return options;
  }
  test::ProgramRunner runner_;
  int port_ = 0;
};

std::string url(int port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/";
}

TEST(WsEchoServer, MessagesComeBackWholeHoweverTheyAreSent) {
  EchoProgram echo;
  ASSERT_GT(echo.port(), 0);
  WsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_EQ(peer.command("open A " + url(echo.port())), "opened A");
  // Seeded random messages: texts of characters of every UTF-8 width (運 誠
  // 錦 among them), binaries of any bytes; cut into fragments anywhere, even
  // inside a character, with pings between the fragments.
  struct Case {
    const char* kind;
    int size;
    int fragments;
    bool pings;
  } cases[] = {
      {"text", 0, 1, false},      {"text", 1, 1, false},   {"text", 125, 1, false},
      {"text", 126, 3, false},    {"text", 5000, 7, true}, {"text", 65535, 2, false},
      {"binary", 0, 1, false},    {"binary", 1, 1, false}, {"binary", 300, 300, true},
      {"binary", 65536, 5, true},  // the default size limit
  };
  int seed = 1;
  for (const Case& c : cases) {
    const std::string what = std::string(c.kind) + " " + std::to_string(c.size) + " " +
                             std::to_string(seed++) + " " + std::to_string(c.fragments);
    SCOPED_TRACE(what);
    const int pongs = c.pings ? c.fragments - 1 : 0;
    EXPECT_EQ(peer.command("echo A " + what + (c.pings ? " ping" : "")),
              "echoed A same " + std::to_string(pongs));
  }
  // Pings of their own get their payload back.
  EXPECT_EQ(peer.command("ping A 運誠錦"), "pong A 運誠錦");
  EXPECT_EQ(peer.command("ping A " + std::string(125, 'p')), "pong A " + std::string(125, 'p'));
  EXPECT_EQ(peer.command("ping A "), "pong A ");
  EXPECT_EQ(peer.command("state A"), "state A open 0");
}

TEST(WsEchoServer, CloseCodesComeBackAndFaultsGetTheirs) {
  EchoProgram echo;
  ASSERT_GT(echo.port(), 0);
  WsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The client's close is answered with its code (the reason is not sent
  // back); a close without a body gets one without a body, which ws reads
  // as 1005.
  const struct {
    std::string close;
    std::string answer;
  } closes[] = {
      {"1000 bye", "1000 "},          {"1001", "1001 "},
      {"3000 運誠錦", "3000 "},       {"4999 x", "4999 "},
      {"1011 server error", "1011 "}, {"", "1005 "},
  };
  int n = 0;
  for (const auto& c : closes) {
    SCOPED_TRACE(c.close);
    const std::string name = "C" + std::to_string(n++);
    ASSERT_EQ(peer.command("open " + name + " " + url(echo.port())), "opened " + name);
    EXPECT_EQ(peer.command("echo " + name + " text 10 7 1"), "echoed " + name + " same 0");
    const std::string close = c.close.empty() ? "" : " " + c.close;
    EXPECT_EQ(peer.command("closewith " + name + close), "closed " + name + " " + c.answer);
  }
  // What a client must not send closes it with the fault's code.
  const struct {
    const char* what;
    std::string command;
    int code;
  } faults[] = {
      // 運 in UTF-8, then the bytes 81 5C FF, which are no UTF-8.
      {"text that is not UTF-8", "sendbytes F text e9818b815cff", 1007},
      {"an unmasked frame", "sendunmasked F hello", 1002},
      {"a message above the limit", "sendbin F 65537", 1009},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    ASSERT_EQ(peer.command("open F " + url(echo.port())), "opened F");
    EXPECT_EQ(peer.command(f.command), "sent F");
    EXPECT_EQ(peer.command("wait F 1 5000"), "count F 0");
    EXPECT_EQ(peer.command("state F"), "state F closed " + std::to_string(f.code));
  }
}

TEST(WsEchoServer, TheSizeLimitCanBeRaisedTo16MiB) {
  EchoProgram echo({"--max-message-bytes", "16777216"});
  ASSERT_GT(echo.port(), 0);
  WsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_EQ(peer.command("open A " + url(echo.port())), "opened A");
  EXPECT_EQ(peer.command("echo A text 16777216 11 4 ping", 60000ms), "echoed A same 3");
  EXPECT_EQ(peer.command("echo A binary 16777216 12 1", 60000ms), "echoed A same 0");
  EXPECT_EQ(peer.command("echo A binary 16777217 13 2", 60000ms), "closed A 1009");
}

TEST(WsEchoServer, EndsOnSigtermClosingItsClientsAndRefusesBadArguments) {
  EchoProgram echo;
  ASSERT_GT(echo.port(), 0);
  WsPeer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  ASSERT_EQ(peer.command("open A " + url(echo.port())), "opened A");
  EXPECT_EQ(echo.stop(), 0);
  EXPECT_EQ(peer.command("wait A 1 3000"), "count A 0");
  EXPECT_EQ(peer.command("state A"), "state A closed 1001");

  const std::vector<std::string> bad[] = {
      {},
      {"65536"},
      {"port"},
      {"0", "--max-message-bytes"},
      {"0", "--max-message-bytes", "0"},
      {"0", "--max-message-bytes", "16777217"},
      {"0", "--unknown"},
  };
  for (const auto& args : bad) {
    test::ProgramRunner run(kEchoProgram, args);
    EXPECT_EQ(run.wait_exit(), 2) << (args.empty() ? "no arguments" : args.back());
  }
}

}  // namespace
}  // namespace lumora::relay
