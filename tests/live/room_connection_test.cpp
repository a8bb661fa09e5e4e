/*
 * Tests RoomConnection end to end against FakePlatform, which answers the room lookups and the
 * danmaku socket. The fake keeps a JSON record of what it saw (auths, heartbeats, opens and closes
 * with their times), which tests read through state() with SizeAt, GetNumber and the other
 * getters. Tests push batches with send_batch and steer the fake with control paths, then poll
 * with wait_until until the connection has acted. RecordingSink flattens each delivered event into
 * one "|"-separated line, and PanelLog collects status and message-box changes from the panel
 * model. Timing checks use shortened heartbeat and back-off options with tolerance factors.
 */
#include "live/room_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fake_platform.h"
#include "live/packet_codec.h"
#include "recording_sink.h"
#include "text/gbk.h"
#include "text/literal.h"

namespace lumora::live {
namespace {

using namespace std::chrono_literals;
using namespace text::literals;
using test::FakePlatform;
using test::RecordingSink;
using test::wait_until;

// What the panel was told, in order.
class PanelLog {
 public:
  // panel_ is a reference held until the destructor removes the observer, so the panel must
  // outlive the log.
  explicit PanelLog(panel::PanelModel& panel) : panel_(panel) {
    id_ = panel.add_observer([this](const panel::PanelChange& change) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeps only status-label changes and message boxes, converted from GBK to UTF-8 so
      // expectations can be written as plain literals.
      if (change.kind == panel::PanelChange::Kind::state &&
          change.control == panel::Control::标签_客户端_状态)
        statuses_.push_back(text::gbk_to_utf8(change.text));
      if (change.kind == panel::PanelChange::Kind::message_box)
        messages_.push_back(text::gbk_to_utf8(change.text));
    });
  }
  ~PanelLog() { panel_.remove_observer(id_); }
  std::vector<std::string> statuses() const {
    // Returns a copy taken under the same mutex the observer appends under, so a test can read
    // while the connection runs.
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }

 private:
  panel::PanelModel& panel_;
  panel::PanelModel::ObserverId id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> statuses_;
  std::vector<std::string> messages_;
};

// The fake platform's one account.
constexpr const char* kLoggedIn = "SESSDATA=fake-sessdata; bili_jct=x; DedeUserID=4242";

class RoomConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.ok()) << platform_.error(); }

  // Short heartbeat and back-off times keep the timing tests fast. A base of 50 ms and a cap of
  // 400 ms give the waits checked in WaitsLongerEachTimeARoomKeepsClosing.
  RoomConnectionOptions options() const {
    RoomConnectionOptions o;
    o.endpoints = platform_.endpoints();
    // Logged in: the viewers come with their names.
    o.cookie_header = kLoggedIn;
    o.heartbeat_period_ms = 150ms;
    o.reconnect_base_ms = 50ms;
    o.reconnect_max_ms = 400ms;
    o.connect_timeout_ms = 3000ms;
    return o;
  }
  // Length of the named array in the fake's recorded state.
  std::size_t count(const char* member) { return platform_.state().SizeAt(member); }

  FakePlatform platform_;
  panel::PanelModel panel_;
  RecordingSink sink_;
};

// info[2] gives the sender's uid and name and info[1] the text; the sink records them as
// danmaku|11|name|text.
constexpr const char* kDanmaku = R"({"cmd":"DANMU_MSG","info":[[0],"你好",[11,"甲"]]})";
// The sink records a gift as uid, name, gift id, gift name, num and price, in that order.
constexpr const char* kGift =
    R"({"cmd":"SEND_GIFT","data":{"uid":12,"uname":"乙","giftId":1,"giftName":"辣条","num":2,"price":100}})";
constexpr const char* kFollow =
    R"({"cmd":"INTERACT_WORD","data":{"uid":13,"uname":"丙","msg_type":2}})";
constexpr const char* kEnter =
    R"({"cmd":"INTERACT_WORD","data":{"uid":14,"uname":"丁","msg_type":1}})";
// GUARD_BUY names its buyer in username, not uname.
constexpr const char* kGuard =
    R"({"cmd":"GUARD_BUY","data":{"uid":15,"username":"戊","gift_name":"舰长","start_time":1,"end_time":2}})";

TEST_F(RoomConnectionTest, ConnectsAuthenticatesAndHeartbeats) {
  PanelLog log(panel_);
  RoomConnection connection(panel_, sink_, options());
  // connect_room returns only once the connection is up, so the status and button texts are
  // already set on the next line.
  ASSERT_TRUE(connection.connect_room("1017"));
  EXPECT_EQ(panel_.text(panel::Control::标签_客户端_状态), "连接成功"_gbk);
  EXPECT_EQ(panel_.text(panel::Control::按钮_客户端_连接), "断开"_gbk);
  EXPECT_EQ(panel_.recent_log().back(), "正在进入 主播 的直播间 <测试房间>"_gbk);

  // Six heartbeats leave four gaps after the first scheduled one for the mean below.
  ASSERT_TRUE(wait_until([&] { return count("heartbeats") >= 6; }));
  auto state = platform_.state();
  EXPECT_EQ(state.SizeAt("header_checks/0"), 0u) << state.JsonAt("header_checks");
  ASSERT_EQ(state.SizeAt("auths"), 1u);
  EXPECT_TRUE(state.GetBool("auths/0/ok")) << state.JsonAt("auths/0/problems");
  // uid 4242 comes from the DedeUserID cookie, and roomid 5050 is the id the lookups returned for
  // room 1017; key is the token the fake issued.
  EXPECT_TRUE(
      state.GetText("auths/0/text")
          .starts_with(R"({"uid":4242,"roomid":5050,"protover":3,"platform":"web","type":2,)"
                       R"("key":"fake-token-4242-1","buvid":")"))
      << state.GetText("auths/0/text");
  EXPECT_EQ(state.SizeAt("bad_frames"), 0u) << state.JsonAt("bad_frames");
  // One heartbeat right after the authentication, then one per period from
  // the connection's start.
  double auth_ms = state.GetNumber("auths/0/t_ms");
  double first_ms = state.GetNumber("heartbeats/0/t_ms");
  EXPECT_LT(first_ms - auth_ms, 100.0);
  std::size_t n = state.SizeAt("heartbeats");
  double last_ms = state.GetNumber("heartbeats/" + std::to_string(n - 1) + "/t_ms");
  double second_ms = state.GetNumber("heartbeats/1/t_ms");
  // The first heartbeat follows the auth and is off the schedule, so the mean runs from the second
  // one. With n = 6 that divides four gaps, and the mean must fall between 120 and 300 ms.
  double mean_period = (last_ms - second_ms) / static_cast<double>(n - 2);
  EXPECT_GT(mean_period, 0.8 * 150);
  EXPECT_LT(mean_period, 2.0 * 150);
  for (std::size_t i = 0; i < n; ++i)
    EXPECT_TRUE(state.GetBool("heartbeats/" + std::to_string(i) + "/ok"));
  EXPECT_EQ(connection.stats().connections, 1u);
  EXPECT_EQ(log.statuses(), std::vector<std::string>{"连接成功"});
  connection.stop();
  // After stop, the fake's count of open sockets must fall to 0.
  ASSERT_TRUE(wait_until([&] { return platform_.state().GetInt("open") == 0; }));
}

TEST_F(RoomConnectionTest, EventsOfEveryBatchKindArriveInOrder) {
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
  // The same events sent in zlib, brotli and uncompressed batches must come out in send order.
  platform_.send_batch(std::string("[") + kDanmaku + "," + kGift + "," + kFollow + "]", "zlib");
  // The fake sends this body as a text message; the connection counts it as ignored and delivers
  // nothing.
  platform_.control("/control/text?body=%7B%22cmd%22%3A%22DANMU_MSG%22%7D");
  platform_.send_batch(std::string("[") + kEnter + "," + kGuard + "]", "brotli");
  // COMBO_SEND gives no event, so the three batches yield seven events, not eight.
  platform_.send_batch(std::string("[") + kDanmaku + R"(,{"cmd":"COMBO_SEND"},)" + kGift + "]",
                       "plain");
  ASSERT_TRUE(wait_until([&] { return sink_.size() >= 7; }));
  EXPECT_EQ(sink_.calls(), (std::vector<std::string>{
                               "danmaku|11|"_gbk + "甲|你好"_gbk,
                               "gift|12|乙|1|辣条|2|100"_gbk,
                               "follow|13|丙"_gbk,
                               "enter|14|丁"_gbk,
                               "guard|15|戊|舰长|1|2"_gbk,
                               "danmaku|11|"_gbk + "甲|你好"_gbk,
                               "gift|12|乙|1|辣条|2|100"_gbk,
                           }));
  auto stats = connection.stats();
  EXPECT_EQ(stats.text_messages_ignored, 1u);
  EXPECT_GE(stats.frames_received, 4u);  // auth reply, heartbeat replies and the batches
}

// A connection that is not logged in: the platform masks its viewers and
// says so with LOG_IN_NOTICE, possibly more than once.
TEST_F(RoomConnectionTest, LoginNoticeSaysViewersAreMaskedOnce) {
  PanelLog log(panel_);
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
  const std::string notice =
      R"({"cmd":"LOG_IN_NOTICE","data":{"notice_msg":"为保护用户隐私，未登录无法查看他人昵称","image_web":"http://i0.hdslb.com/bfs/dm/75e7.png"}})";
  const std::string masked_danmaku = R"({"cmd":"DANMU_MSG","info":[[0],"運誠錦",[0,"錦***"]]})";
  const std::string masked_entry =
      R"({"v2":"INTERACT_WORD_V2","uid":0,"uname":"運***","msg_type":1})";
  // The first batch holds the notice and then masked events with uid 0; the second batch repeats
  // the notice twice.
  platform_.send_batch("[" + notice + "," + masked_danmaku + "," + masked_entry + "]", "brotli");
  platform_.send_batch("[" + masked_danmaku + "," + notice + "," + notice + "]", "brotli");
  ASSERT_TRUE(wait_until([&] { return sink_.size() >= 3; }));
  // Only the notice adds a second status: connected, then the masked-viewers status.
  ASSERT_TRUE(wait_until([&] { return log.statuses().size() >= 2; }));
  // The second batch is in once its danmaku is.
  EXPECT_EQ(sink_.calls(),
            (std::vector<std::string>{"danmaku|0|錦***|運誠錦"_gbk, "enter|0|運***"_gbk,
                                      "danmaku|0|錦***|運誠錦"_gbk}));
  EXPECT_EQ(log.statuses(),
            (std::vector<std::string>{"连接成功", "连接成功（未登录，观众已打码）"}));
  const auto lines = panel_.recent_log();
  const auto masked_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("未登录"_gbk) != std::string::npos;
  });
  // Three notices leave a single log line about the login, so repeats on the same connection are
  // not logged again.
  EXPECT_EQ(masked_lines, 1);
  EXPECT_NE(lines.back().find("为保护用户隐私"_gbk), std::string::npos);
  EXPECT_TRUE(connection.stats().viewers_masked);

  // A new connection shows it again on its status, without a second log line.
  platform_.control("/control/close");
  // The reconnect is counted as the second connection, and it starts with viewers_masked cleared.
  ASSERT_TRUE(wait_until([&] { return connection.stats().connections == 2; }));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 2; }));
  EXPECT_FALSE(connection.stats().viewers_masked);
  // A notice on the new connection sets the masked status again.
  platform_.send_batch("[" + notice + "]", "brotli");
  ASSERT_TRUE(wait_until([&] { return connection.stats().viewers_masked; }));
  EXPECT_EQ(log.statuses().back(), "连接成功（未登录，观众已打码）");
  const auto after = panel_.recent_log();
  EXPECT_EQ(
      std::count_if(after.begin(), after.end(),
                    [](const std::string& l) { return l.find("未登录"_gbk) != std::string::npos; }),
      1);
}

// The protobuf messages in a brotli batch built by the fake (its own
// protobuf writer), beside the JSON gift the platform may send for the same
// gift.
TEST_F(RoomConnectionTest, ProtobufMessagesArriveAsEventsWithoutDuplicateGifts) {
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
  // A uid sent as an eleven-digit string, beyond 32 bits, must come through whole.
  const std::string follow =
      R"({"v2":"INTERACT_WORD_V2","uid":"12345678901","uname":"運誠錦","msg_type":2})";
  const std::string entry = R"({"v2":"INTERACT_WORD_V2","uid":14,"uname":"丁","msg_type":1})";
  const std::string share = R"({"v2":"INTERACT_WORD_V2","uid":14,"uname":"丁","msg_type":3})";
  const std::string gift_v2 =
      R"({"v2":"SEND_GIFT_V2","uid":33616205,"uname":"錦","gifts":[)"
      R"({"gift_id":31164,"gift_name":"粉丝团灯牌","num":1,"price":100,"tid":"4817659704123789824"},)"
      R"({"gift_id":1,"gift_name":"辣条","num":30,"price":100,"tid":"4817659704123789825"}]})";
  // gift_v1 carries the same tid as the first V2 gift, so that gift must reach the sink only once.
  const std::string gift_v1 =
      R"({"cmd":"SEND_GIFT","data":{"uid":33616205,"uname":"錦","giftId":31164,"giftName":"粉丝团灯牌","num":1,"price":100,"tid":"4817659704123789824"}})";
  // msg_type 3 gives no event; only 2 (follow) and 1 (enter) are delivered.
  platform_.send_batch("[" + follow + "," + gift_v1 + "," + share + "]", "brotli");
  platform_.send_batch("[" + gift_v2 + "," + entry + "]", "brotli");
  // The JSON gift comes first, in batch one, so the V2 copy with the same tid is the one dropped,
  // while the second V2 gift with a new tid passes.
  ASSERT_TRUE(wait_until([&] { return sink_.size() >= 4; }));
  std::this_thread::sleep_for(100ms);  // room for a duplicate to show
  EXPECT_EQ(sink_.calls(), (std::vector<std::string>{
                               "follow|12345678901|"_gbk + "運誠錦"_gbk,
                               "gift|33616205|錦|31164|粉丝团灯牌|1|100"_gbk,
                               "gift|33616205|錦|1|辣条|30|100"_gbk,
                               "enter|14|丁"_gbk,
                           }));
}

TEST_F(RoomConnectionTest, ReconnectsWithTheRoomBoxTextAfterAClose) {
  PanelLog log(panel_);
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
  // Changing the room box after connecting shows that a reconnect reads the box again instead of
  // reusing 1017.
  panel_.set_text(panel::Control::编辑框_w1, "2020");
  platform_.control("/control/close");
  ASSERT_TRUE(wait_until([&] { return count("auths") == 2 && connection.stats().connected; }));
  auto state = platform_.state();
  EXPECT_TRUE(state.GetBool("auths/1/ok"));
  // room, streamer and token for each lookup; the token asks for the real id.
  EXPECT_EQ(state.GetText("api_requests/3/query"), "?room_id=2020");
  EXPECT_TRUE(state.GetText("api_requests/5/query").starts_with("?id=5050&type=0&wts="));
  // The close shows as a disconnected status between two connected ones.
  EXPECT_EQ(log.statuses(), (std::vector<std::string>{"连接成功", "已断开", "连接成功"}));
  EXPECT_EQ(panel_.text(panel::Control::按钮_客户端_连接), "断开"_gbk);
  // The dropped connection's heartbeats stopped: the new one has its own.
  ASSERT_TRUE(wait_until([&] { return count("heartbeats") >= 4; }));
  // send_batch with no compression argument; a single enter event proves the new connection
  // delivers events.
  platform_.send_batch(std::string("[") + kEnter + "]");
  ASSERT_TRUE(wait_until([&] { return sink_.size() == 1; }));
  // A dropped connection that reconnects does not ask the program to quit.
  EXPECT_FALSE(panel_.quit_requested());
  EXPECT_EQ(connection.stats().closes, 1u);
}

// Room-info answers whose title, tags and banner titles hold characters with a
// backslash as GBK trail byte (and, served from a file, bytes that are no
// UTF-8) still give the real room id the authentication needs.
TEST_F(RoomConnectionTest, RoomInfoWithBackslashTrailBytesStillConnects) {
  char pattern[] = "/tmp/lumora_room_info_XXXXXX";
  // mkdtemp replaces the X's with a unique name and creates the folder, so separate runs do not
  // share files.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  const std::filesystem::path room_file = folder / "room.json";
  const std::filesystem::path master_file = folder / "master.json";
  const std::filesystem::path danmu_file = folder / "danmu.json";
  // The room title and the banner title each hold a byte that is never valid UTF-8, and the title
  // also holds a JSON-escaped backslash.
  std::ofstream(room_file, std::ios::binary)
      << R"({"code":0,"data":{"room_id":5050,"uid":9,"title":"運\\誠)"
      << "\xff"
      << R"(錦","tags":"運,誠","banners":[{"title":"錦)"
      << "\xfe"
      << R"(運"}]}})";
  // The streamer name also carries a byte that is not UTF-8.
  std::ofstream(master_file, std::ios::binary) << R"({"code":0,"data":{"info":{"uid":9,"uname":"誠)"
                                               << "\x81"
                                               << R"("}}})";
  std::ofstream(danmu_file, std::ios::binary) << R"({"code":0,"data":{"token":"file-token"}})";

  struct Answer {
    const char* what;
    std::string control;
    std::string log_line;
  };
  // Each case gives how the fake answers the lookups and the log line the connection should write;
  // bytes that are not UTF-8 come out as "?".
  const Answer answers[] = {
      {"the peer's JSON",
       "/control/set?api=ok&title=%E9%81%8B%E8%AA%A0%E9%8C%A6&uname=%E9%8C%A6"
       "&banner=%E8%AA%A0%5C%E9%81%8B",  // 運誠錦, 錦, 誠\運
       "正在进入 錦 的直播间 <運誠錦>"_gbk},
      {"a file with bad bytes",
       "/control/set?api=file&room_file=" + room_file.string() +
           "&master_file=" + master_file.string() + "&danmu_file=" + danmu_file.string(),
       "正在进入 誠? 的直播间 <運\\誠?錦>"_gbk},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.what);
    platform_.control(answer.control);
    // reset clears the fake's record so that auths/0 belongs to this case, while the answer mode
    // chosen above stays set.
    platform_.control("/control/reset");
    // A fresh panel for each case makes recent_log().back() this case's line.
    panel::PanelModel panel;
    RoomConnection connection(panel, sink_, options());
    ASSERT_TRUE(connection.connect_room("1017"));
    ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
    auto state = platform_.state();
    EXPECT_TRUE(state.GetBool("auths/0/ok")) << state.JsonAt("auths/0/problems");
    EXPECT_EQ(panel.recent_log().back(), answer.log_line);
    connection.stop();
  }
  // Removes the folder together with its three files.
  std::filesystem::remove_all(folder);
}

// A platform that keeps the socket open but answers nothing is noticed after
// the silence period and reconnected with the back-off; one that answers its
// heartbeats is not.
TEST_F(RoomConnectionTest, SilentPlatformCountsAsADrop) {
  PanelLog log(panel_);
  RoomConnectionOptions o = options();
  // 600 ms is four heartbeat periods, so a platform that answers each heartbeat never reaches it.
  o.silence_timeout_ms = 600ms;
  RoomConnection connection(panel_, sink_, o);
  ASSERT_TRUE(connection.connect_room("1017"));
  // Heartbeat replies every 150 ms keep it: twice the period passes.
  std::this_thread::sleep_for(1200ms);
  // While heartbeat replies arrive, no close happens and no silence is counted.
  EXPECT_EQ(count("closes_ms"), 0u);
  EXPECT_EQ(connection.stats().silences, 0u);

  // From here on the fake sends nothing.
  platform_.control("/control/set?silent=1");
  ASSERT_TRUE(wait_until([&] { return count("opens_ms") >= 2 && count("auths") >= 2; }));
  auto state = platform_.state();
  const double last_reply = state.GetNumber("last_reply_ms");
  const double closed = state.GetNumber("closes_ms/0");
  // The drop comes at least one silence period after the last reply; the 0.9 factor allows for
  // timing slack.
  EXPECT_GE(closed - last_reply, 0.9 * 600);
  // The reconnect waits its back-off after the drop.
  EXPECT_GE(state.GetNumber("opens_ms/1") - closed, 0.8 * 50);
  auto stats = connection.stats();
  EXPECT_GE(stats.silences, 1u);
  EXPECT_GE(stats.closes, 1u);
  // last_error names the silence as the reason for the drop.
  EXPECT_NE(stats.last_error.find("nothing from the platform"), std::string::npos)
      << stats.last_error;
  const auto statuses = log.statuses();
  ASSERT_GE(statuses.size(), 3u);
  // Only the first three statuses are checked, because the still-silent fake may cause further
  // drops and reconnects.
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 3),
            (std::vector<std::string>{"连接成功", "已断开", "连接成功"}));
  EXPECT_FALSE(panel_.quit_requested());
}

TEST_F(RoomConnectionTest, WaitsLongerEachTimeARoomKeepsClosing) {
  // The fake closes each connection once it authenticates, so the connection keeps reconnecting.
  platform_.control("/control/set?close_on_auth=1");
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  // Six opens give five close-to-open gaps.
  ASSERT_TRUE(wait_until([&] { return count("opens_ms") >= 6; }));
  auto state = platform_.state();
  // Waits of 50, 100, 200, 400, 400 ms between a close and the next open.
  const double expected_ms[] = {50, 100, 200, 400, 400};
  // Each wait doubles from reconnect_base_ms and stops at reconnect_max_ms; the 0.8 factor allows
  // for timing slack.
  for (std::size_t i = 0; i < std::size(expected_ms); ++i) {
    double closed = state.GetNumber("closes_ms/" + std::to_string(i));
    double opened = state.GetNumber("opens_ms/" + std::to_string(i + 1));
    EXPECT_GE(opened - closed, 0.8 * expected_ms[i]) << "attempt " << i + 1;
  }
  // After five closes the delay stays at the 400 ms cap.
  EXPECT_EQ(connection.stats().next_reconnect_delay_ms, 400ms);
  EXPECT_FALSE(panel_.quit_requested());
  connection.stop();
  std::size_t opens = count("opens_ms");
  // 600 ms is longer than the largest wait, so a pending reconnect would have opened by now.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(count("opens_ms"), opens);  // stopped means no more attempts
}

TEST_F(RoomConnectionTest, AutomaticReconnectRetriesWhileThePlatformIsGone) {
  PanelLog log(panel_);
  // Kept so that a new fake can take the same port later.
  int port = platform_.port();
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
  platform_.stop();  // the platform goes away with its port
  // At least two reconnects fail while nothing listens.
  ASSERT_TRUE(wait_until([&] { return connection.stats().failed_attempts >= 2; }));
  EXPECT_FALSE(panel_.quit_requested());
  // A failing automatic reconnect shows no message box and does not quit, unlike a failed connect
  // the user started.
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(panel_.text(panel::Control::标签_客户端_状态), "已断开"_gbk);
  EXPECT_EQ(panel_.text(panel::Control::按钮_客户端_连接), "连接"_gbk);

  // A new fake on the old port; the connection's next retry reaches it with no call from the test.
  FakePlatform again({"--port", std::to_string(port)});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(wait_until([&] { return again.state().SizeAt("auths") == 1; }));
  EXPECT_TRUE(again.state().GetBool("auths/0/ok"));
  EXPECT_EQ(panel_.text(panel::Control::标签_客户端_状态), "连接成功"_gbk);
}

TEST_F(RoomConnectionTest, ConnectingAgainReplacesTheConnection) {
  RoomConnection connection(panel_, sink_, options());
  ASSERT_TRUE(connection.connect_room("1017"));
  // The second connect_room closes the first socket, giving two auths and one close.
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 2 && count("closes_ms") == 1; }));
  // Waits well past the 50 ms back-off, so a reconnect of the replaced socket would have shown up.
  std::this_thread::sleep_for(300ms);
  auto state = platform_.state();
  EXPECT_EQ(state.GetInt("connections"), 2);  // the replaced one is not reconnected
  EXPECT_EQ(state.GetInt("open"), 1);
}

struct FailingAddress {
  const char* what;
  std::string danmaku_url;
};

TEST(RoomConnectionFailure, UserStartedConnectFailureEndsTheProgram) {
  FakePlatform platform;
  ASSERT_TRUE(platform.ok()) << platform.error();
  const std::string port = std::to_string(platform.port());
  // Each address fails differently: no listener, TLS against a plain socket, a socket upgrade at a
  // path the fake does not serve, and a scheme that is neither ws nor wss.
  const FailingAddress cases[] = {
      {"nothing listens", "ws://127.0.0.1:1/sub"},
      {"TLS to a plain port", "wss://127.0.0.1:" + port + "/sub"},
      {"no WebSocket at the path", "ws://127.0.0.1:" + port + "/other"},
      {"not a WebSocket address", "http://127.0.0.1:" + port + "/sub"},
  };
  for (const FailingAddress& c : cases) {
    panel::PanelModel panel;
    PanelLog log(panel);
    RecordingSink sink;
    RoomConnectionOptions options;
    options.endpoints = platform.endpoints();
    options.endpoints.danmaku_url = c.danmaku_url;
    options.connect_timeout_ms = 3000ms;
    RoomConnection connection(panel, sink, options);
    // A failed connect the user started gives exactly one message box, a quit request with exit
    // code 0, and a disconnected status.
    EXPECT_FALSE(connection.connect_room("1017")) << c.what;
    EXPECT_EQ(log.messages(), std::vector<std::string>{"连接直播间失败！"}) << c.what;
    EXPECT_TRUE(panel.quit_requested()) << c.what;
    EXPECT_EQ(panel.exit_code(), 0);
    EXPECT_EQ(panel.text(panel::Control::标签_客户端_状态), "已断开"_gbk);
    EXPECT_FALSE(connection.stats().last_error.empty());
    connection.stop();
    // Nothing got past connecting, so no connection is counted and the fake saw no auth.
    EXPECT_EQ(connection.stats().connections, 0u) << c.what;
  }
  EXPECT_EQ(platform.state().SizeAt("auths"), 0u);
}

TEST(RoomConnectionFailure, StopBeforeAndAfterAreHarmless) {
  panel::PanelModel panel;
  RecordingSink sink;
  {
    RoomConnection never_connected(panel, sink);
    never_connected.stop();
    EXPECT_FALSE(never_connected.connect_room("1"));  // stopped for good
  }
  // Neither the stop nor the refused connect asks the program to quit.
  EXPECT_FALSE(panel.quit_requested());
}

TEST(WebSocketUrl, Parts) {
  WebSocketAddress a;
  ASSERT_TRUE(parse_websocket_url("wss://broadcastlv.chat.bilibili.com:2245/sub", a));
  EXPECT_TRUE(a.tls);
  EXPECT_EQ(a.host, "broadcastlv.chat.bilibili.com");
  EXPECT_EQ(a.port, 2245);
  EXPECT_EQ(a.target, "/sub");
  // host_header joins the host and the port with a colon.
  EXPECT_EQ(a.host_header, "broadcastlv.chat.bilibili.com:2245");
  // Without a port, ws defaults to 80, and a missing path defaults to /.
  ASSERT_TRUE(parse_websocket_url("ws://h", a));
  EXPECT_FALSE(a.tls);
  EXPECT_EQ(a.port, 80);
  EXPECT_EQ(a.target, "/");
  // The brackets around an IPv6 host are dropped from host, and the query stays part of target.
  ASSERT_TRUE(parse_websocket_url("ws://[::1]:9/x?y=1", a));
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 9);
  EXPECT_EQ(a.target, "/x?y=1");
  // Refused: empty text, a scheme other than ws or wss, an empty host, port 0 or above 65535, a
  // port with other characters, user info before the host, and an unclosed bracket.
  for (const char* bad : {"", "http://h/", "ws://", "ws://:80/", "ws://h:0/", "ws://h:65536/",
                          "ws://h:8x/", "ws://u@h/", "ws://[::1/"}) {
    EXPECT_FALSE(parse_websocket_url(bad, a)) << bad;
  }
  // The built-in fallback address must parse, with TLS on port 2245.
  ASSERT_TRUE(parse_websocket_url(kFallbackDanmakuUrl, a));
  EXPECT_TRUE(a.tls);
  EXPECT_EQ(a.port, 2245);
  EXPECT_EQ(a.target, "/sub");
}

TEST(AuthMessage, MembersInOrder) {
  RoomInfo info;
  info.room_id = 7;
  info.token = "k\"1";
  info.uid = 3546789012345678;  // uids outgrow 32 bits
  info.buvid = "B-1infoc";
  // Compared as one string, so the member order is fixed as uid, roomid, protover, platform, type,
  // key, buvid. The quote in the token is escaped as \".
  EXPECT_EQ(build_auth_message(info),
            R"({"uid":3546789012345678,"roomid":7,"protover":3,"platform":"web","type":2,)"
            R"("key":"k\"1","buvid":"B-1infoc"})");
}

}  // namespace
}  // namespace lumora::live
