// The built program against the fake live platform: `lumora --headless
// --connect` authenticates, heartbeats and hands every viewer event of the
// platform's batches to a consumer on the event port (a Node `ws` client),
// then reconnects when the platform closes the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "fake_platform.h"
#include "live/credentials.h"
#include "support/program_runner.h"
#include "text/literal.h"

namespace lumora::live {
namespace {

using namespace std::chrono_literals;
using namespace text::literals;
using lumora::test::free_port;
using lumora::test::ProgramRunner;
using test::FakePlatform;
using test::wait_until;

const std::string kProgram = LUMORA_BINARY_DIR "/src/app/lumora";

// The consumer prints each text message as a JSON string literal.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class LiveEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
    ASSERT_TRUE(platform_.ok()) << platform_.error();
    char pattern[] = "/tmp/lumora_live_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  FakePlatform platform_{{"--origin", "http://origin.test", "--real-room", "5050"}};
  std::string home_;
};

const char* const kBatch = R"([
  {"cmd":"DANMU_MSG","info":[[0,1,25],"a-b-c",[11,"甲"]]},
  {"cmd":"SEND_GIFT","data":{"uid":12,"uname":"乙","giftId":1,"giftName":"辣条","num":2,"price":100}},
  {"cmd":"COMBO_SEND","data":{"uid":12}},
  {"cmd":"INTERACT_WORD","data":{"uid":13,"uname":"丙","msg_type":2}},
  {"cmd":"INTERACT_WORD","data":{"uid":14,"uname":"丁","msg_type":1}},
  {"cmd":"GUARD_BUY","data":{"uid":15,"username":"戊","gift_name":"舰长","start_time":1,"end_time":2}},
  {"cmd":"DANMU_MSG:4:0:2:2:2:0","info":[[0],"x",[16,"己"]]}
])";

// The program holds no login here: the platform masks the viewers of
// comments, follows and entries.
const std::vector<std::string> kExpected = {
    quoted(
        R"({"uid":0,"name":"甲***","type":1,"instruct":"a","parameter1":"b","parameter2":"c","data":"a-b-c","head":"http://127.0.0.1/head?uid=0"})"),
    quoted(
        R"({"uid":12,"name":"乙","type":2,"gif_id":1,"gif_name":"辣条","gif_num":2,"gif_price":100,"head":"http://127.0.0.1/head?uid=12"})"),
    quoted(R"({"uid":0,"name":"丙***","type":3,"head":"http://127.0.0.1/head?uid=0"})"),
    quoted(R"({"uid":0,"name":"丁***","type":4,"head":"http://127.0.0.1/head?uid=0"})"),
    quoted(
        R"({"uid":15,"name":"戊","type":5,"gifname":"舰长","timenew":1,"timeold":2,"head":"http://127.0.0.1/head?uid=15"})"),
    quoted(
        R"({"uid":0,"name":"己***","type":1,"instruct":"x","parameter1":"","parameter2":"","data":"x","head":"http://127.0.0.1/head?uid=0"})"),
};

TEST_F(LiveEndToEnd, EventsReachTheConsumerInOrderAndFlowAgainAfterAReconnect) {
  const int ws_port = free_port();
  ProgramRunner program(kProgram, platform_.program_args(home_, ws_port));
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 连接成功", 1));
  ASSERT_TRUE(program.wait_for_lines("标签_WSS: WS正常启动", 1));
  EXPECT_TRUE(program.wait_for_lines("正在进入 主播 的直播间 <测试房间>", 1));
  ASSERT_TRUE(wait_until([&] { return platform_.state().SizeAt("heartbeats") >= 1; }));
  auto state = platform_.state();
  EXPECT_EQ(state.SizeAt("header_checks/0"), 0u) << state.JsonAt("header_checks");
  EXPECT_TRUE(state.GetBool("auths/0/ok")) << state.JsonAt("auths");
  EXPECT_EQ(state.GetText("api_requests/0/query"), "?room_id=1017");
  EXPECT_EQ(state.GetText("api_requests/0/kind"), "room");

  lumora::test::NodePeer consumer(LUMORA_NODE_DIR "/ws_peer.js",
                                  {"consume", "ws://127.0.0.1:" + std::to_string(ws_port) + "/"});
  ASSERT_TRUE(consumer.ok()) << consumer.error();
  // The consumer counts as the newest client once the server has taken it in;
  // a probe batch that arrives tells so.
  ASSERT_TRUE(wait_until([&] {
    platform_.send_batch(R"([{"cmd":"INTERACT_WORD","data":{"uid":1,"uname":"p","msg_type":1}}])");
    return wait_until([&] { return !consumer.lines().empty(); }, 300ms);
  }));
  std::size_t probes = consumer.lines().size();

  platform_.send_batch(kBatch, "zlib");
  ASSERT_TRUE(wait_until([&] { return consumer.lines().size() >= probes + kExpected.size(); }));
  std::vector<std::string> lines = consumer.lines();
  // Late probes may still arrive before the batch.
  std::size_t first = lines.size() - kExpected.size();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(first), lines.end()),
            kExpected);
  EXPECT_TRUE(program.wait_for_lines("甲***(0)说：a-b-c", 1));

  // The platform drops the connection: the program reconnects on its own.
  platform_.control("/control/close");
  ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 已断开", 1));
  ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 连接成功", 2, 15s));
  ASSERT_TRUE(wait_until([&] { return platform_.state().SizeAt("auths") == 2; }));
  EXPECT_TRUE(platform_.state().GetBool("auths/1/ok"));
  std::size_t before = consumer.lines().size();
  platform_.send_batch(kBatch, "brotli");
  ASSERT_TRUE(wait_until([&] { return consumer.lines().size() >= before + kExpected.size(); }));
  lines = consumer.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            kExpected);

  EXPECT_EQ(program.stop_with(SIGTERM), 0);
  // --room typed the number into the room box, which stores it.
  std::ifstream config(home_ + "/网站/数据/Config.ini", std::ios::binary);
  std::string ini((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
  EXPECT_NE(ini.find("直播间1=1017\r\n"_gbk), std::string::npos);
}

// --live-silence-ms reaches the room connection: a platform that takes the
// connection and then says nothing is left and connected again.
TEST_F(LiveEndToEnd, SilentPlatformIsConnectedAgain) {
  platform_.control("/control/set?silent=1");
  std::vector<std::string> args = platform_.program_args(home_, free_port());
  args.insert(args.end(), {"--live-silence-ms", "700"});
  ProgramRunner program(kProgram, args);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 连接成功", 1));
  ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 已断开", 1, 10s));
  ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 连接成功", 2, 10s));
  auto state = platform_.state();
  EXPECT_TRUE(state.GetBool("auths/0/ok")) << state.JsonAt("auths");
  EXPECT_GE(state.GetNumber("closes_ms/0") - state.GetNumber("auths/0/t_ms"), 0.9 * 700);
  EXPECT_EQ(program.stop_with(SIGTERM), 0);
}

// Today's messages: a comment, one gift sent both as SEND_GIFT and inside a
// SEND_GIFT_V2 (the same tid) beside a second gift, and a protobuf follow and
// entry. A platform notice about masked viewers comes along as well.
const char* const kTodayBatch = R"([
  {"cmd":"DANMU_MSG","info":[[0,1,25],"運誠錦",[11,"甲"]]},
  {"cmd":"SEND_GIFT","data":{"uid":12,"uname":"乙","giftId":1,"giftName":"辣条","num":2,"price":100,"tid":"9001"}},
  {"v2":"SEND_GIFT_V2","uid":12,"uname":"乙","gifts":[
    {"gift_id":1,"gift_name":"辣条","num":2,"price":100,"tid":"9001"},
    {"gift_id":31164,"gift_name":"粉丝团灯牌","num":1,"price":100,"tid":"9002"}]},
  {"v2":"INTERACT_WORD_V2","uid":13,"uname":"錦","msg_type":2},
  {"v2":"INTERACT_WORD_V2","uid":14,"uname":"丁","msg_type":1}
])";

std::vector<std::string> today_records(bool logged_in) {
  auto head = [](const char* uid) {
    return std::string(",\"head\":\"http://127.0.0.1/head?uid=") + uid + "\"}";
  };
  const char* comment_uid = logged_in ? "11" : "0";
  const char* follow_uid = logged_in ? "13" : "0";
  const char* entry_uid = logged_in ? "14" : "0";
  return {
      quoted(std::string("{\"uid\":") + comment_uid + ",\"name\":\"" +
             (logged_in ? "甲" : "甲***") +
             R"(","type":1,"instruct":"運誠錦","parameter1":"","parameter2":"","data":"運誠錦")" +
             head(comment_uid)),
      quoted(
          R"({"uid":12,"name":"乙","type":2,"gif_id":1,"gif_name":"辣条","gif_num":2,"gif_price":100)" +
          head("12")),
      quoted(
          R"({"uid":12,"name":"乙","type":2,"gif_id":31164,"gif_name":"粉丝团灯牌","gif_num":1,"gif_price":100)" +
          head("12")),
      quoted(std::string("{\"uid\":") + follow_uid + ",\"name\":\"" + (logged_in ? "錦" : "錦***") +
             "\",\"type\":3" + head(follow_uid)),
      quoted(std::string("{\"uid\":") + entry_uid + ",\"name\":\"" + (logged_in ? "丁" : "丁***") +
             "\",\"type\":4" + head(entry_uid)),
  };
}

// The program as a streamer runs it today, once with the fake's account
// stored and once without: logged in, every viewer arrives with the real
// name and uid; logged out, the platform masks them and the program says so
// once. Either way the gift sent in both forms arrives once.
TEST_F(LiveEndToEnd, TodaysPlatformLoggedInAndOut) {
  for (bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in ? "logged in" : "logged out");
    platform_.control("/control/reset");
    std::filesystem::remove(credential_file_path(home_));
    if (logged_in) {
      std::string error;
      ASSERT_TRUE(save_credentials(credential_file_path(home_),
                                   "SESSDATA=fake-sessdata; bili_jct=j; DedeUserID=4242", error))
          << error;
    }
    const int ws_port = free_port();
    ProgramRunner program(kProgram, platform_.program_args(home_, ws_port));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for_lines("标签_客户端_状态: 连接成功", 1));
    ASSERT_TRUE(wait_until([&] { return platform_.state().SizeAt("auths") == 1; }));
    EXPECT_EQ(platform_.state().GetInt("auths/0/uid"), logged_in ? 4242 : 0);

    lumora::test::NodePeer consumer(LUMORA_NODE_DIR "/ws_peer.js",
                                    {"consume", "ws://127.0.0.1:" + std::to_string(ws_port) + "/"});
    ASSERT_TRUE(consumer.ok()) << consumer.error();
    ASSERT_TRUE(wait_until([&] {
      platform_.send_batch(
          R"([{"cmd":"INTERACT_WORD","data":{"uid":1,"uname":"p","msg_type":1}}])");
      return wait_until([&] { return !consumer.lines().empty(); }, 300ms);
    }));
    const std::size_t probes = consumer.lines().size();
    const std::vector<std::string> expected = today_records(logged_in);
    platform_.send_batch(kTodayBatch, "brotli");
    // The platform repeats its notice to a connection that is not logged in.
    if (!logged_in) {
      platform_.send_batch(
          R"([{"cmd":"LOG_IN_NOTICE","data":{"notice_msg":"为保护用户隐私，未登录无法查看他人昵称"}}])",
          "brotli");
    }
    ASSERT_TRUE(wait_until([&] { return consumer.lines().size() >= probes + expected.size(); }));
    std::this_thread::sleep_for(200ms);  // room for a duplicate gift to show
    std::vector<std::string> lines = consumer.lines();
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
        expected);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected[1]), 1) << "the gift sent twice";

    EXPECT_EQ(program.stop_with(SIGTERM), 0);
    EXPECT_EQ(program.count_lines("为保护用户隐私"), logged_in ? 0u : 1u);
    EXPECT_EQ(program.count_lines("观众已打码"), logged_in ? 0u : 1u);
    EXPECT_EQ(
        program.count_lines(logged_in ? "已登录：運誠錦" : "未登录，观众的昵称与 uid 将被隐藏"),
        1u);
    EXPECT_EQ(program.count_lines("fake-sessdata"), 0u);
  }
}

TEST_F(LiveEndToEnd, UnreachablePlatformEndsTheProgram) {
  std::vector<std::string> args = platform_.program_args(home_, free_port());
  args[args.size() - 3] = "ws://127.0.0.1:1/sub";
  ProgramRunner program(kProgram, args);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait_exit(15s), 0);
  EXPECT_EQ(program.count_lines("连接直播间失败！"), 1u);
  EXPECT_EQ(platform_.state().SizeAt("auths"), 0u);
}

}  // namespace
}  // namespace lumora::live
