// The room connection against the fake platform's rules of today: the
// account decides what the viewers look like, a refused or stale token is
// replaced, and the hosts of the token answer are tried in turn over TLS.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_platform.h"
#include "live/room_connection.h"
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

constexpr const char* kSessdata = "fake-sessdata";
constexpr const char* kBatch =
    R"([{"cmd":"DANMU_MSG","info":[[0],"運誠錦\\",[11,"甲乙"]]},)"
    R"({"cmd":"INTERACT_WORD","data":{"uid":13,"uname":"錦","msg_type":2}},)"
    R"({"cmd":"SEND_GIFT","data":{"uid":12,"uname":"乙","giftId":1,"giftName":"辣条","num":2,"price":100}}])";

RoomConnectionOptions options_for(const FakePlatform& platform, std::string cookies) {
  RoomConnectionOptions o;
  o.endpoints = platform.endpoints();
  o.cookie_header = std::move(cookies);
  o.heartbeat_period_ms = 200ms;
  o.reconnect_base_ms = 50ms;
  o.reconnect_max_ms = 200ms;
  o.connect_timeout_ms = 3000ms;
  return o;
}

// Logged in, the platform shows the viewers; logged out it masks them (uid 0,
// the first character and "***"). Gifts are not masked.
TEST(PlatformConnect, TheAccountDecidesWhatTheViewersLookLike) {
  struct Case {
    const char* what;
    std::string cookies;
    int auth_uid;
    std::vector<std::string> events;  // UTF-8
  };
  const Case cases[] = {
      {"logged in",
       std::string("SESSDATA=") + kSessdata + "; bili_jct=j; DedeUserID=4242",
       4242,
       {"danmaku|11|甲乙|運誠錦\\", "follow|13|錦", "gift|12|乙|1|辣条|2|100"}},
      {"logged out",
       "",
       0,
       {"danmaku|0|甲***|運誠錦\\", "follow|0|錦***", "gift|12|乙|1|辣条|2|100"}},
      {"an expired login",
       "SESSDATA=old; DedeUserID=4242; buvid3=mine",
       0,
       {"danmaku|0|甲***|運誠錦\\", "follow|0|錦***", "gift|12|乙|1|辣条|2|100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform platform;
    ASSERT_TRUE(platform.ok()) << platform.error();
    panel::PanelModel panel;
    RecordingSink sink;
    RoomConnection connection(panel, sink, options_for(platform, c.cookies));
    ASSERT_TRUE(connection.connect_room("1017"));
    ASSERT_TRUE(wait_until([&] { return platform.state().SizeAt("auths") == 1; }));
    auto state = platform.state();
    EXPECT_TRUE(state.GetBool("auths/0/ok")) << state.JsonAt("auths");
    EXPECT_EQ(state.GetInt("auths/0/uid"), c.auth_uid);
    EXPECT_EQ(state.SizeAt("header_checks/0"), 0u) << state.JsonAt("header_checks");
    platform.send_batch(kBatch, "brotli");
    ASSERT_TRUE(wait_until([&] { return sink.size() == c.events.size(); }));
    std::vector<std::string> events;
    for (const std::string& call : sink.calls()) events.push_back(text::gbk_to_utf8(call));
    EXPECT_EQ(events, c.events);
    const auto log = panel.recent_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "正在进入 主播 的直播间 <测试房间>"_gbk), 1);
    // Masked viewers are said once, whatever the platform repeats.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                              return line.find("为保护用户隐私"_gbk) != std::string::npos;
                            }),
              c.auth_uid == 0 ? 1 : 0);
    // No cookie value leaves the connection: not in the log, not in its state.
    auto stats = connection.stats();
    for (const std::string& line : panel.recent_log())
      EXPECT_EQ(line.find(kSessdata), std::string::npos) << line;
    EXPECT_EQ(stats.last_error.find(kSessdata), std::string::npos);
    EXPECT_EQ(stats.danmaku_url.find(kSessdata), std::string::npos);
  }
}

class PlatformConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.ok()) << platform_.error(); }
  std::size_t count(const char* member) { return platform_.state().SizeAt(member); }

  FakePlatform platform_;
  panel::PanelModel panel_;
  RecordingSink sink_;
};

// The platform answers the auth with a code other than 0 and keeps the socket
// open: the connection gives up on it and comes back with a new token.
TEST_F(PlatformConnectTest, RefusedAuthFetchesANewToken) {
  platform_.control("/control/set?refuse_auths=1");
  RoomConnection connection(panel_, sink_, options_for(platform_, ""));
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 2 && connection.stats().connected; }));
  auto state = platform_.state();
  EXPECT_TRUE(state.GetBool("auths/0/refused"));
  EXPECT_TRUE(state.GetBool("auths/1/ok")) << state.JsonAt("auths");
  ASSERT_EQ(state.SizeAt("tokens_issued"), 2u);
  EXPECT_NE(state.GetText("auths/1/text").find(state.GetText("tokens_issued/1/token")),
            std::string::npos);
  EXPECT_EQ(connection.stats().failed_auths, 1u);
  EXPECT_EQ(connection.stats().lookups, 2u);
  platform_.send_batch(kBatch);
  EXPECT_TRUE(wait_until([&] { return sink_.size() == 3; }));
}

// After a drop the token in hand is tried again; when the platform no longer
// takes it (it closes the connection before accepting the auth), the next
// attempt fetches a new one.
TEST_F(PlatformConnectTest, StaleTokenAfterADropIsReplaced) {
  panel_.set_text(panel::Control::编辑框_w1, "1017");  // what reconnects read
  RoomConnection connection(panel_, sink_, options_for(platform_, ""));
  ASSERT_TRUE(connection.connect_room("1017"));
  ASSERT_TRUE(wait_until([&] { return count("auths") == 1; }));
  platform_.control("/control/set?expire_tokens=1");
  platform_.control("/control/close");
  ASSERT_TRUE(wait_until([&] {
    auto state = platform_.state();
    std::size_t n = state.SizeAt("auths");
    return n >= 3 && state.GetBool("auths/" + std::to_string(n - 1) + "/ok");
  }));
  auto state = platform_.state();
  EXPECT_FALSE(state.GetBool("auths/1/ok"));  // the old token, refused
  EXPECT_EQ(state.SizeAt("tokens_issued"), 2u);
  EXPECT_EQ(connection.stats().lookups, 2u);
}

// A TLS platform whose host list starts with a host where nothing listens:
// the connection goes on to the next host, and after a drop carries on with
// the same token.
TEST(PlatformConnectTls, HostsAreTriedInTurn) {
  FakePlatform platform({"--tls"});
  ASSERT_TRUE(platform.ok()) << platform.error();
  fetch::set_fetch_verify_certificates(false);  // the fake's certificate is its own
  platform.control("/control/set?hosts=dead,live");
  const std::string tls_port = std::to_string(platform.state().GetInt("tls_port"));
  panel::PanelModel panel;
  panel.set_text(panel::Control::编辑框_w1, "1017");  // what reconnects read
  RecordingSink sink;
  RoomConnectionOptions o = options_for(platform, "");
  o.endpoints.danmaku_url.clear();  // the host list decides
  {
    RoomConnection connection(panel, sink, o);
    ASSERT_TRUE(connection.connect_room("1017"));
    ASSERT_TRUE(wait_until([&] { return platform.state().SizeAt("auths") == 1; }));
    EXPECT_EQ(connection.stats().failed_attempts, 1u);
    EXPECT_EQ(connection.stats().danmaku_url, "wss://127.0.0.1:" + tls_port + "/sub");
    EXPECT_TRUE(platform.state().GetBool("auths/0/ok"));
    platform.send_batch(kBatch);
    ASSERT_TRUE(wait_until([&] { return sink.size() == 3; }));

    platform.control("/control/close");
    ASSERT_TRUE(wait_until([&] { return platform.state().SizeAt("auths") == 2; }));
    auto state = platform.state();
    EXPECT_TRUE(state.GetBool("auths/1/ok"));
    EXPECT_EQ(state.SizeAt("tokens_issued"), 1u);
    EXPECT_EQ(connection.stats().failed_attempts, 2u);  // the dead host once more
  }

  // Every host dead: the connect the user started fails after trying each.
  platform.control("/control/set?hosts=dead,dead,dead");
  panel::PanelModel failing;
  RoomConnection connection(failing, sink, o);
  EXPECT_FALSE(connection.connect_room("1017"));
  EXPECT_EQ(connection.stats().failed_attempts, 3u);
  EXPECT_TRUE(failing.quit_requested());
  fetch::set_fetch_verify_certificates(true);
}

}  // namespace
}  // namespace lumora::live
