#include "live/room_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fake_platform.h"
#include "text/literal.h"

namespace lumora::live {
namespace {

using namespace text::literals;
using test::FakePlatform;

std::filesystem::path api_dir() {
  return std::filesystem::path(LUMORA_TESTDATA_DIR) / "bilibili" / "api";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RoomLookup, RequestAddressesCarryTheTypedText) {
  LiveEndpoints endpoints;
  EXPECT_EQ(room_info_url(endpoints, "1017"),
            "https://api.live.bilibili.com/xlive/web-room/v1/index/getInfoByRoom?room_id=1017");
  EXPECT_EQ(danmaku_info_url(endpoints, " 07"),
            "https://api.live.bilibili.com/xlive/web-room/v1/index/getDanmuInfo?id= 07&type=0");
}

TEST(RoomLookup, AnswersOfTheRealPlatform) {
  if (!std::filesystem::is_directory(api_dir())) GTEST_SKIP() << "no test data";
  RoomInfo info;
  read_room_info_answer(read_file(api_dir() / "getInfoByRoom.web.SJFBot-2021-04.json"), info);
  EXPECT_EQ(info.room_id, 2409909);
  EXPECT_FALSE(info.title.empty());
  EXPECT_FALSE(info.uname.empty());
  read_danmaku_info_answer(read_file(api_dir() / "getDanmuInfo.bac-doc-2025-05.json"), info);
  EXPECT_GT(info.token.size(), 20u);
  EXPECT_EQ(info.room_id, 2409909);  // the second answer touches only the token

  // The app variant has the same shape.
  RoomInfo app;
  read_room_info_answer(read_file(api_dir() / "getInfoByRoom.app.status102-2020-03.wire.json"),
                        app);
  EXPECT_NE(app.room_id, 0);
  EXPECT_FALSE(app.uname.empty());
}

TEST(RoomLookup, BadAnswersReadAsEmpty) {
  for (std::string_view body :
       {std::string_view(""), std::string_view("<html>"), std::string_view("[]"),
        std::string_view("{\"data\":[1]}"),
        std::string_view("{\"data\":{\"room_info\":{\"room_id\":\"x\"}}}")}) {
    RoomInfo info;
    read_room_info_answer(body, info);
    read_danmaku_info_answer(body, info);
    EXPECT_EQ(info.room_id, 0) << body;
    EXPECT_EQ(info.title, "") << body;
    EXPECT_EQ(info.uname, "") << body;
    EXPECT_EQ(info.token, "") << body;
  }
  // Reading stops at a zero byte, as the platform's answers are read.
  RoomInfo info;
  read_danmaku_info_answer(std::string("{\"data\":{\"token\":\"t\"}}\0garbage", 31), info);
  EXPECT_EQ(info.token, "t");
}

// A room-info answer whose texts hold characters with a backslash as GBK
// trail byte (運 誠 錦), an escaped backslash and bytes that are no UTF-8; the
// title's contents are given.
std::string room_info_answer(std::string_view title) {
  std::string body = R"({"code":0,"data":{"room_info":{"room_id":5050,"title":")";
  body += title;
  body += R"(","tags":"運,誠\\,錦"},"anchor_info":{"base_info":{"uname":"錦)";
  body += "\x81";
  body += R"(誠"}},"ad_banner_info":{"data":[{"title":"運誠\\"},{"title":"錦\u8aa0)";
  body += "\xff";
  body += R"("}]}}})";
  return body;
}

TEST(RoomLookup, TextsWithBackslashTrailBytesAndBadBytes) {
  RoomInfo info;
  read_room_info_answer(room_info_answer("運誠錦\xff\\\\"), info);
  EXPECT_EQ(info.room_id, 5050);
  EXPECT_EQ(info.title, "運誠錦?\\"_gbk);
  EXPECT_EQ(info.uname, "錦?誠"_gbk);
  read_danmaku_info_answer("{\"data\":{\"token\":\"t運\xfe\"}}", info);
  EXPECT_EQ(info.token, "t運?"_gbk);
  EXPECT_EQ(room_log_line(info), "正在进入 錦?誠 的直播间 <運誠錦?\\>"_gbk);
}

// Whatever bytes a title holds, the answer still gives its room id: random
// non-ASCII bytes in the title, and random bodies that must not crash.
TEST(RoomLookup, RandomBytesNeverLoseTheRoomId) {
  std::mt19937 rng(20240923);
  std::uniform_int_distribution<int> high(0x80, 0xff);
  std::uniform_int_distribution<int> any(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string title(static_cast<std::size_t>(round % 40), '\0');
    for (char& c : title) c = static_cast<char>(round % 3 == 0 ? 'a' + round % 26 : high(rng));
    RoomInfo info;
    read_room_info_answer(room_info_answer(title), info);
    ASSERT_EQ(info.room_id, 5050) << round;
    ASSERT_EQ(info.uname, "錦?誠"_gbk) << round;

    std::string body = room_info_answer(title);
    for (int flips = 1 + round % 4; flips > 0; --flips)
      body[static_cast<std::size_t>(rng()) % body.size()] = static_cast<char>(any(rng));
    RoomInfo damaged;
    read_room_info_answer(body, damaged);
    read_danmaku_info_answer(body, damaged);
  }
}

class RoomLookupPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform_ = new FakePlatform({"--real-room", "5050"}); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(platform_->ok()) << platform_->error();
    platform_->control("/control/set?api=ok&real_room=5050&token=tok-1&title=" +
                       std::string("%E6%B5%8B%E8%AF%95") +  // 测试
                       "&uname=" + "A%F0%9F%98%80B");       // A, U+1F600, B
    platform_->control("/control/reset");
  }
  static FakePlatform* platform_;
  panel::PanelModel panel_;
};
FakePlatform* RoomLookupPeer::platform_ = nullptr;

TEST_F(RoomLookupPeer, TwoRequestsInOrderAndTheLogLine) {
  RoomInfo info = lookup_room("1017", platform_->endpoints(), panel_);
  EXPECT_EQ(info.room_id, 5050);  // the real id, while both requests carry the typed number
  EXPECT_EQ(info.title, "测试"_gbk);
  EXPECT_EQ(info.uname, "A?B");
  EXPECT_EQ(info.token, "tok-1");
  auto state = platform_->state();
  ASSERT_EQ(state.SizeAt("api_requests"), 2u);
  EXPECT_EQ(state.GetText("api_requests/0/kind"), "info");
  EXPECT_EQ(state.GetText("api_requests/0/query"), "?room_id=1017");
  EXPECT_EQ(state.GetText("api_requests/1/kind"), "danmu");
  EXPECT_EQ(state.GetText("api_requests/1/query"), "?id=1017&type=0");
  auto log = panel_.recent_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "正在进入 A?B 的直播间 <测试>"_gbk);
}

TEST_F(RoomLookupPeer, FailedAnswersGiveEmptyFieldsAndStillTheLine) {
  for (const char* mode : {"empty", "garbage", "status500"}) {
    platform_->control(std::string("/control/set?api=") + mode);
    panel::PanelModel panel;
    RoomInfo info = lookup_room("1017", platform_->endpoints(), panel);
    EXPECT_EQ(info.room_id, 0) << mode;
    EXPECT_EQ(info.title, "") << mode;
    EXPECT_EQ(info.uname, "") << mode;
    EXPECT_EQ(info.token, "") << mode;
    EXPECT_EQ(panel.recent_log(), std::vector<std::string>{"正在进入  的直播间 <>"_gbk}) << mode;
  }
}

TEST_F(RoomLookupPeer, RealAnswersServedByThePeer) {
  if (!std::filesystem::is_directory(api_dir())) GTEST_SKIP() << "no test data";
  platform_->control("/control/set?api=file&info_file=" +
                     (api_dir() / "getInfoByRoom.web.SJFBot-2021-04.json").string() +
                     "&danmu_file=" + (api_dir() / "getDanmuInfo.bac-doc-2025-05.json").string());
  RoomInfo info = lookup_room("2409909", platform_->endpoints(), panel_);
  RoomInfo direct;
  read_room_info_answer(read_file(api_dir() / "getInfoByRoom.web.SJFBot-2021-04.json"), direct);
  read_danmaku_info_answer(read_file(api_dir() / "getDanmuInfo.bac-doc-2025-05.json"), direct);
  EXPECT_EQ(info.room_id, 2409909);
  EXPECT_EQ(info.title, direct.title);
  EXPECT_EQ(info.uname, direct.uname);
  EXPECT_EQ(info.token, direct.token);
  EXPECT_EQ(panel_.recent_log().back(), room_log_line(direct));
}

TEST(RoomLookupNoPeer, UnreachablePlatform) {
  LiveEndpoints endpoints;
  endpoints.api_base_url = "http://127.0.0.1:1";  // nothing listens there
  panel::PanelModel panel;
  RoomInfo info = lookup_room("1017", endpoints, panel);
  EXPECT_EQ(info.room_id, 0);
  EXPECT_EQ(info.token, "");
  EXPECT_EQ(panel.recent_log(), std::vector<std::string>{"正在进入  的直播间 <>"_gbk});
}

TEST(RoomSlots, ThreeSlotsOnlyTheFirstConnects) {
  const auto& slots = room_slots();
  EXPECT_EQ(slots[0].room_box, panel::Control::编辑框_w1);
  EXPECT_EQ(slots[1].room_box, panel::Control::编辑框_w2);
  EXPECT_EQ(slots[2].room_box, panel::Control::编辑框_w3);
  EXPECT_EQ(slots[0].setting_key, "直播间1");
  EXPECT_EQ(slots[2].initial_caption, "连接直播间③");
  EXPECT_TRUE(slots[0].connects);
  EXPECT_FALSE(slots[1].connects);
  EXPECT_FALSE(slots[2].connects);
}

}  // namespace
}  // namespace lumora::live
