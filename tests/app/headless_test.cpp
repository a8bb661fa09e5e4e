// The built program, end to end: `lumora --headless` in a temporary program
// directory, its automatic comments from the test lists, and a consumer
// written with Node's `ws` package (tests/node/ws_peer.js) receiving them;
// with standard output held unread, the live path fed by the fake platform
// (tests/node/fake_live_platform.js).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/headless.h"
#include "db/db_connection.h"
#include "json/json_document.h"
#include "live/fake_platform.h"
#include "support/node_peer.h"
#include "support/program_runner.h"
#include "text/gbk.h"
#include "text/literal.h"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;
using namespace lumora::text::literals;

const std::string kProgram = LUMORA_BINARY_DIR "/src/app/lumora";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using test::free_port;

// The built program with its standard output collected line by line.
class Program : public test::ProgramRunner {
 public:
  explicit Program(std::vector<std::string> args, Output output = Output::read)
      : ProgramRunner(kProgram, std::move(args), output) {}
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
    char pattern[] = "/tmp/lumora_home_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // One viewer and one comment, so every automatic comment is the same.
  void write_test_lists(const std::string& comment) {
    spit(home_ + "/uid.txt", "123-甲\r\n"_gbk);
    spit(home_ + "/content.txt", text::utf8_to_gbk(comment) + "\r\n");
  }

  // Starts the program, a consumer, and returns the consumer's messages once
  // it has at least `count` of them.
  std::vector<std::string> consume(Program& program, int ws_port, std::size_t count) {
    EXPECT_TRUE(program.wait_for_line("标签_WSS: WS正常启动 " + std::to_string(ws_port)));
    test::NodePeer consumer(LUMORA_NODE_DIR "/ws_peer.js",
                            {"consume", "ws://127.0.0.1:" + std::to_string(ws_port) + "/"});
    EXPECT_TRUE(consumer.ok()) << consumer.error();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (consumer.lines().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return consumer.lines();
  }

  std::string home_;
};

TEST_F(HeadlessTest, AutomaticCommentsReachAWebSocketConsumerAndSigtermEndsCleanly) {
  write_test_lists("a-b-c");
  const int ws_port = free_port();
  Program program({"--headless", "--home", home_, "--ws-port", std::to_string(ws_port),
                   "--http-port", "8081", "--simulate", "2000"});
  ASSERT_TRUE(program.started());
  std::vector<std::string> messages = consume(program, ws_port, 2);
  ASSERT_GE(messages.size(), 2u);
  // The consumer prints each text as a JSON string literal.
  const std::string expected =
      R"("{\"uid\":123,\"name\":\"甲\",\"type\":1,\"instruct\":\"a\",\"parameter1\":\"b\",)"
      R"(\"parameter2\":\"c\",\"data\":\"a-b-c\",\"head\":\"http://127.0.0.1:8081/head?uid=123\"}")";
  for (const auto& message : messages) EXPECT_EQ(message, expected);
  EXPECT_TRUE(program.wait_for_line("甲(123)说：a-b-c"));

  EXPECT_EQ(program.stop_with(SIGTERM), 0);
  // The lists were saved at the stop, the settings folder exists, no
  // data.json (file interaction was off).
  EXPECT_EQ(slurp(home_ + "/uid.txt"), "123-甲\r\n"_gbk);
  EXPECT_EQ(slurp(home_ + "/content.txt"), "a-b-c\r\n");
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/网站/数据"));
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/头像"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/data.json"));
}

TEST_F(HeadlessTest, SplitChoiceIsStoredAndRestoredAtTheNextStart) {
  write_test_lists("1 2 3");
  const int ws_port = free_port();
  {
    Program program({"--headless", "--home", home_, "--ws-port", std::to_string(ws_port),
                     "--split-bytes", "1", "--simulate", "2000"});
    std::vector<std::string> messages = consume(program, ws_port, 1);
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(
        messages[0],
        R"("{\"uid\":123,\"name\":\"甲\",\"type\":1,\"instruct\":\"1\",\"parameter1\":\"23\",)"
        R"(\"parameter2\":\"\",\"data\":\"1 2 3\",\"head\":\"http://127.0.0.1/head?uid=123\"}")");
    EXPECT_EQ(program.stop_with(SIGINT), 0);
  }
  const std::string config = slurp(home_ + "/网站/数据/Config.ini");
  EXPECT_NE(config.find("[Wirlex设置]\r\n"_gbk), std::string::npos);
  EXPECT_NE(config.find("分割类型=1\r\n"_gbk), std::string::npos);
  EXPECT_NE(config.find("截取字符=1\r\n"_gbk), std::string::npos);

  // No split option this time: first-bytes mode comes back from Config.ini.
  Program again(
      {"--headless", "--home", home_, "--ws-port", std::to_string(ws_port), "--simulate", "2000"});
  std::vector<std::string> messages = consume(again, ws_port, 1);
  ASSERT_GE(messages.size(), 1u);
  EXPECT_NE(messages[0].find(R"(\"instruct\":\"1\",\"parameter1\":\"23\")"), std::string::npos)
      << messages[0];
  EXPECT_EQ(again.stop_with(SIGTERM), 0);
}

TEST_F(HeadlessTest, ATakenPortShowsStartFailureAndTheProgramKeepsRunning) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  Program program({"--headless", "--home", home_, "--ws-port", std::to_string(port)});
  EXPECT_TRUE(program.wait_for_line("标签_WSS: 启动失败"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(program.wait_exit(0ms), -1) << "the program ended by itself";
  EXPECT_EQ(program.stop_with(SIGTERM), 0);
  ::close(blocker);
}

TEST(CommandLineTest, OptionsAndTheirErrors) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(parse_command_line({"--headless", "--home", "/x", "--ws-port", "9000", "--http-port",
                                  "8081", "--bind", "127.0.0.1", "--no-ws", "--http", "--file",
                                  "--gbk", "--split-bytes", "2", "--simulate", "1000"},
                                 line, error))
      << error;
  EXPECT_TRUE(line.headless);
  EXPECT_EQ(line.home, "/x");
  EXPECT_EQ(line.ws_port, 9000);
  EXPECT_EQ(line.http_port, 8081);
  EXPECT_EQ(line.bind_address, "127.0.0.1");
  EXPECT_TRUE(line.no_ws && line.http && line.file && line.gbk);
  EXPECT_EQ(line.split_bytes, 2);
  EXPECT_EQ(line.simulate, 1000);

  // The later split choice wins, as clicking the other radio would.
  CommandLine both;
  ASSERT_TRUE(parse_command_line({"--split-bytes", "3", "--split-separator", "、"}, both, error));
  EXPECT_FALSE(both.split_bytes);
  EXPECT_EQ(both.split_separator, "、");

  // Every platform address has its option, so no test reaches the real one.
  CommandLine addresses;
  ASSERT_TRUE(parse_command_line({"--live-api", "http://a", "--main-api", "http://m", "--main-site",
                                  "http://s/", "--danmaku-url", "ws://d/sub"},
                                 addresses, error));
  EXPECT_EQ(addresses.live_api, "http://a");
  EXPECT_EQ(addresses.main_api, "http://m");
  EXPECT_EQ(addresses.main_site, "http://s/");
  EXPECT_EQ(addresses.danmaku_url, "ws://d/sub");

  const std::vector<std::vector<std::string>> bad = {
      {"--ws-port"},          {"--ws-port", "70000"}, {"--ws-port", "80x"},
      {"--simulate", "2001"}, {"--simulate", "-1"},   {"--http-port", "0"},
      {"--unknown"},          {"--main-api"},         {"--main-site"},
  };
  for (const auto& args : bad) {
    CommandLine l;
    std::string e;
    EXPECT_FALSE(parse_command_line(args, l, e)) << args[0];
    EXPECT_FALSE(e.empty());
  }
}

TEST_F(HeadlessTest, FirstStartCreatesTheDataStoreAndLaterStartsKeepIt) {
  const int ws_port = free_port();
  {
    Program program({"--headless", "--home", home_, "--ws-port", std::to_string(ws_port)});
    ASSERT_TRUE(program.wait_for_line("标签_WSS: WS正常启动"));
    EXPECT_EQ(program.stop_with(SIGTERM), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(home_ + "/data.db"));
  {
    db::DbConnection connection;
    ASSERT_TRUE(connection.open_sqlite(home_ + "/data.db"));
    json::JsonDocument record;
    record.SetInt("uid", 7);
    record.SetText("group_", "g");
    record.SetText("key_", "k");
    record.SetText("data", "kept");
    EXPECT_EQ(connection.save_record("user", record), 4) << "the first stored record gets id 4";
    connection.close_connection();
  }
  {
    Program program({"--headless", "--home", home_, "--ws-port", std::to_string(ws_port)});
    ASSERT_TRUE(program.wait_for_line("标签_WSS: WS正常启动"));
    EXPECT_EQ(program.stop_with(SIGTERM), 0);
  }
  db::DbConnection connection;
  ASSERT_TRUE(connection.open_sqlite(home_ + "/data.db"));
  json::JsonDocument row;
  ASSERT_TRUE(connection.query_first("select * from user where id=4", row));
  EXPECT_EQ(row.GetText("data"), "kept");
}

// Standard output that nobody reads: the fake platform floods room 1017 with
// long comments, far more log text than the pipe and the printer's queue
// hold, while a consumer takes the events.
class UnreadOutputTest : public HeadlessTest {
 protected:
  static constexpr int kBatches = 6;
  static constexpr int kCommentsPerBatch = 100;
  static constexpr int kComments = kBatches * kCommentsPerBatch;

  void SetUp() override {
    HeadlessTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(platform_.ok()) << platform_.error();
  }

  // Comment n: "運誠錦#n#" and about 1.5 KB more, so each log line is long.
  static std::string comment(int n) {
    return "運誠錦#" + std::to_string(n) + "#" + std::string(1500, 'x');
  }
  static std::string batch(int first, int count) {
    std::string messages = "[";
    for (int n = first; n < first + count; ++n) {
      if (n > first) messages += ",";
      messages += R"({"cmd":"DANMU_MSG","info":[[0,1,25],")" + comment(n) + R"(",[11,"甲"]]})";
    }
    return messages + "]";
  }

  // Waits for the live connection, takes a consumer in, floods the room and
  // checks that every comment reached the consumer, in order.
  void flood_and_consume(int ws_port) {
    ASSERT_TRUE(live::test::wait_until([&] { return platform_.state().SizeAt("auths") >= 1; }))
        << "the program did not connect";
    test::NodePeer consumer(LUMORA_NODE_DIR "/ws_peer.js",
                            {"consume", "ws://127.0.0.1:" + std::to_string(ws_port) + "/"});
    ASSERT_TRUE(consumer.ok()) << consumer.error();
    // The consumer counts as the newest client once the server has taken it
    // in; a probe that arrives tells so.
    ASSERT_TRUE(live::test::wait_until([&] {
      platform_.send_batch(
          R"([{"cmd":"INTERACT_WORD","data":{"uid":1,"uname":"p","msg_type":1}}])");
      return live::test::wait_until([&] { return !consumer.lines().empty(); }, 300ms);
    }));
    for (int b = 0; b < kBatches; ++b) {
      platform_.send_batch(batch(b * kCommentsPerBatch, kCommentsPerBatch));
    }
    auto comments = [&] {
      std::vector<std::string> out;
      for (const auto& line : consumer.lines()) {
        if (line.find("#") != std::string::npos) out.push_back(line);
      }
      return out;
    };
    ASSERT_TRUE(
        live::test::wait_until([&] { return comments().size() >= std::size_t{kComments}; }, 30s))
        << comments().size() << " of " << kComments << " comments reached the consumer";
    std::vector<std::string> received = comments();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kComments));
    for (int n = 0; n < kComments; ++n) {
      EXPECT_NE(received[n].find("#" + std::to_string(n) + "#"), std::string::npos) << n;
    }
  }

  live::test::FakePlatform platform_{{"--origin", "http://origin.test", "--real-room", "5050"}};
};

TEST_F(UnreadOutputTest, DeliveryGoesOnAndSigtermEndsTheProgramWhileOutputIsBlocked) {
  const int ws_port = free_port();
  Program program(platform_.program_args(home_, ws_port), Program::Output::held);
  ASSERT_TRUE(program.started());
  flood_and_consume(ws_port);
  EXPECT_EQ(program.wait_exit(0ms), -1) << "the program ended by itself";
  EXPECT_EQ(program.stop_with(SIGTERM), 0);
}

TEST_F(UnreadOutputTest, ResumedOutputTellsHowManyLinesWereDroppedWhereTheyWere) {
  const int ws_port = free_port();
  Program program(platform_.program_args(home_, ws_port), Program::Output::held);
  ASSERT_TRUE(program.started());
  flood_and_consume(ws_port);

  // Once the output is read again, comments are printed again; until the
  // printer has caught up with its queue they may still be dropped.
  program.read_output();
  int sent = kComments;
  ASSERT_TRUE(live::test::wait_until(
      [&] {
        platform_.send_batch(batch(sent, 1));
        // Logged out: the platform masks the viewer.
        return program.wait_for_line("甲***(0)说：" + comment(sent++), 500ms);
      },
      20s));
  EXPECT_EQ(program.stop_with(SIGTERM), 0);

  // What was printed: log lines of comments in order, with one notice
  // standing for each run of comments that was dropped.
  int next = 0;
  int printed = 0;
  std::uint64_t told = 0;
  for (const std::string& line : program.lines()) {
    std::uint64_t count = 0;
    if (std::sscanf(line.c_str(), "(standard output was blocked; lines dropped: %" SCNu64 ")",
                    &count) == 1) {
      told += count;
      next += static_cast<int>(count);
      continue;
    }
    if (line.rfind("甲***(0)说：", 0) != 0) continue;
    EXPECT_EQ(line, "甲***(0)说：" + comment(next)) << "after " << printed << " comment lines";
    ++next;
    ++printed;
  }
  EXPECT_EQ(next, sent);
  EXPECT_GT(told, 0u) << "nothing was dropped: the flood was too small to block the output";
  EXPECT_GT(printed, 0);
}

// The platform's settings have a section of their own in Config.ini: a
// User-Agent stored there goes out with every request and the danmaku
// handshake instead of the built-in one.
TEST_F(HeadlessTest, UserAgentFromThePlatformSection) {
  live::test::FakePlatform platform({"--real-room", "5050"});
  ASSERT_TRUE(platform.ok()) << platform.error();
  platform.control("/control/set?min_chrome=300");  // newer than the built-in browser
  const std::string agent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/301.0.0.0 Safari/537.36";
  std::filesystem::create_directories(home_ + "/网站/数据");
  spit(home_ + "/网站/数据/Config.ini",
       "[Wirlex设置]\r\n分割字符=運\r\n[直播平台]\r\nUser-Agent="_gbk + agent + "\r\n");
  const int ws_port = free_port();
  Program program({"--headless", "--home", home_, "--ws-port", std::to_string(ws_port), "--connect",
                   "--room", "1017", "--main-api", platform.base(), "--main-site",
                   platform.base() + "/", "--live-api", platform.base(), "--danmaku-url",
                   "ws://127.0.0.1:" + std::to_string(platform.port()) + "/sub"});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(live::test::wait_until([&] { return platform.state().SizeAt("auths") == 1; }));
  auto state = platform.state();
  EXPECT_TRUE(state.GetBool("auths/0/ok")) << state.JsonAt("auths");
  EXPECT_EQ(state.SizeAt("header_checks/0"), 0u) << state.JsonAt("header_checks");
  ASSERT_GE(state.SizeAt("api_requests"), 3u);
  for (std::size_t i = 0; i < state.SizeAt("api_requests"); ++i) {
    const std::string at = "api_requests/" + std::to_string(i);
    EXPECT_EQ(state.GetText(at + "/user_agent"), agent) << at;
  }
  EXPECT_EQ(program.stop_with(SIGTERM), 0);
}

}  // namespace
}  // namespace lumora::app
