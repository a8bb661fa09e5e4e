/*
 * Tests the room lookup in two layers. The answer readers take raw bodies, such as recorded
 * platform answers, malformed or random bytes and texts with GBK backslash trail bytes, and fill a
 * RoomInfo or AccountInfo. Fields they cannot read keep their defaults, and unreadable characters
 * become "?". PlatformClient::lookup_room runs against one FakePlatform shared by the
 * RoomLookupPeer suite, and each test reads the requests that platform recorded: their order,
 * cookies, User-Agent, signing-key renewals and refusals. The last tests cover an unreachable
 * platform and the fixed table of room slots.
 */
#include "live/room_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fake_platform.h"
#include "live/room_connection.h"
#include "text/literal.h"

namespace lumora::live {
namespace {

using namespace text::literals;
using test::FakePlatform;

std::filesystem::path api_dir() {
  // Recorded answers live under the test data directory given at build time;
  // AnswersOfTheRealPlatform skips itself when it is absent.
  return std::filesystem::path(LUMORA_TESTDATA_DIR) / "bilibili" / "api";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RoomLookup, AnswersOfTheRealPlatform) {
  if (!std::filesystem::is_directory(api_dir())) GTEST_SKIP() << "no test data";
  RoomInfo info;
  info.room_id = 2409909;
  // room_id is set beforehand so the test can check that the danmaku-info reader leaves it alone.
  read_danmaku_info_answer(read_file(api_dir() / "getDanmuInfo.bac-doc-2025-05.json"), info);
  EXPECT_GT(info.token.size(), 20u);
  EXPECT_EQ(info.token_code, 0);
  EXPECT_EQ(info.room_id, 2409909);  // the token answer touches only its own fields
  ASSERT_EQ(info.hosts.size(), 5u);
  EXPECT_EQ(info.hosts[0].host, "zj-cn-live-comet.chat.bilibili.com");
  EXPECT_EQ(info.hosts[0].wss_port, 2245);
  EXPECT_EQ(info.hosts[4].host, "broadcastlv.chat.bilibili.com");
  LiveEndpoints endpoints;
  EXPECT_EQ(danmaku_url_for(endpoints, info, 0),
            "wss://zj-cn-live-comet.chat.bilibili.com:2245/sub");
  // Index 7 is past the five hosts read above, yet a URL is still produced rather than an error or
  // an empty text.
  EXPECT_EQ(danmaku_url_for(endpoints, info, 7),
            "wss://bd-sz-live-comet-14.chat.bilibili.com:2245/sub");
}

TEST(RoomLookup, BadAnswersReadAsEmpty) {
  // The bodies are empty, not JSON, a top-level array, a "data" that is no object, and a room_id
  // of the wrong type; every reader must leave every field at its default.
  for (std::string_view body :
       {std::string_view(""), std::string_view("<html>"), std::string_view("[]"),
        std::string_view("{\"data\":[1]}"),
        std::string_view("{\"data\":{\"room_info\":{\"room_id\":\"x\"}}}")}) {
    RoomInfo info;
    read_room_answer(body, info);
    read_streamer_answer(body, info);
    read_danmaku_info_answer(body, info);
    EXPECT_EQ(info.room_id, 0) << body;
    EXPECT_EQ(info.title, "") << body;
    EXPECT_EQ(info.uname, "") << body;
    EXPECT_EQ(info.token, "") << body;
    EXPECT_TRUE(info.hosts.empty()) << body;
    AccountInfo account = read_account_answer(body);
    EXPECT_EQ(account.mid, 0) << body;
    EXPECT_EQ(account.img_key, "") << body;
  }
  // Reading stops at a zero byte, as the platform's answers are read.
  RoomInfo info;
  // The explicit length keeps the zero byte and the "garbage" after it inside the string, which a
  // plain const char* constructor would cut off.
  read_danmaku_info_answer(std::string("{\"data\":{\"token\":\"t\"}}\0garbage", 31), info);
  EXPECT_EQ(info.token, "t");
}

// A room-info answer whose texts hold characters with a backslash as GBK
// trail byte (運 誠 錦), an escaped backslash and bytes that are no UTF-8; the
// title's contents are given.
std::string room_info_answer(std::string_view title) {
  std::string body = R"({"code":0,"data":{"room_id":5050,"uid":9,"title":")";
  body += title;
  body += R"(","tags":"運,誠\\,錦","description":"錦)";
  // A lone 0x81 byte is not valid UTF-8, and the reader must turn it into "?" without losing the
  // rest of the description.
  body += "\x81";
  body += R"(誠","banners":[{"title":"運誠\\"},{"title":"錦\u8aa0)";
  body += "\xff";
  body += R"("}]}})";
  return body;
}

TEST(RoomLookup, TextsWithBackslashTrailBytesAndBadBytes) {
  RoomInfo info;
  // The title reaches the body as 運誠錦, a 0xFF byte and the JSON escape \\. It reads back as 運誠錦,
  // then "?", then one backslash.
  read_room_answer(room_info_answer("運誠錦\xff\\\\"), info);
  EXPECT_EQ(info.room_id, 5050);
  EXPECT_EQ(info.streamer_uid, 9);
  EXPECT_EQ(info.title, "運誠錦?\\"_gbk);
  read_streamer_answer("{\"data\":{\"info\":{\"uname\":\"錦\x81誠\"}}}", info);
  EXPECT_EQ(info.uname, "錦?誠"_gbk);
  read_danmaku_info_answer("{\"data\":{\"token\":\"t運\xfe\"}}", info);
  EXPECT_EQ(info.token, "t運?"_gbk);
  // The log line puts the streamer's name between 正在进入 and 的直播间, and the title in angle brackets.
  EXPECT_EQ(room_log_line(info), "正在进入 錦?誠 的直播间 <運誠錦?\\>"_gbk);
}

// Whatever bytes a title holds, the answer still gives its room id: random
// non-ASCII bytes in the title, and random bodies that must not crash.
TEST(RoomLookup, RandomBytesNeverLoseTheRoomId) {
  // The fixed seed makes a failing round reproducible from the round number that each assertion
  // prints.
  std::mt19937 rng(20240923);
  std::uniform_int_distribution<int> high(0x80, 0xff);
  std::uniform_int_distribution<int> any(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string title(static_cast<std::size_t>(round % 40), '\0');
    // The title is round % 40 bytes long. Every third round it is ASCII: round 3 gives "ddd", 'a'
    // + 3 repeated three times. Other rounds use random bytes from 0x80 to 0xff.
    for (char& c : title) c = static_cast<char>(round % 3 == 0 ? 'a' + round % 26 : high(rng));
    RoomInfo info;
    read_room_answer(room_info_answer(title), info);
    ASSERT_EQ(info.room_id, 5050) << round;
    ASSERT_EQ(info.streamer_uid, 9) << round;

    std::string body = room_info_answer(title);
    // Between one and four random bytes are overwritten. The damaged body need not parse; the
    // readers only must not crash, and any host they produce must have a name.
    for (int flips = 1 + round % 4; flips > 0; --flips)
      body[static_cast<std::size_t>(rng()) % body.size()] = static_cast<char>(any(rng));
    RoomInfo damaged;
    read_room_answer(body, damaged);
    read_streamer_answer(body, damaged);
    read_danmaku_info_answer(body, damaged);
    for (const DanmakuHost& host : damaged.hosts) ASSERT_FALSE(host.host.empty());
    (void)read_account_answer(body);
    (void)auth_reply_accepted(body);
  }
}

// The lookup against the fake platform, which keeps today's rules (signed
// token request, buvid3, a browser User-Agent, the token bound to the
// cookie's account).
class RoomLookupPeer : public ::testing::Test {
 protected:
  // One fake platform serves the whole suite. With these arguments, looking up room 1017 answers
  // room 5050.
  static void SetUpTestSuite() { platform_ = new FakePlatform({"--real-room", "5050"}); }
  static void TearDownTestSuite() {
    delete platform_;
    platform_ = nullptr;
  }
  void SetUp() override {
    // The settings are applied first, then /control/reset clears the recorded requests, so each
    // test's counts start from zero while the title and name settings stay.
    ASSERT_TRUE(platform_->ok()) << platform_->error();
    platform_->control("/control/set?api=ok&min_chrome=120&title=" +
                       std::string("%E9%81%8B%E8%AA%A0%E9%8C%A6") +  // 運誠錦
                       "&uname=" + "A%F0%9F%98%80B");                // A, U+1F600, B
    platform_->control("/control/reset");
  }
  PlatformClientOptions options(std::string cookies = {}) const {
    PlatformClientOptions o;
    o.endpoints = platform_->endpoints();
    o.cookie_header = std::move(cookies);
    return o;
  }
  static FakePlatform* platform_;
  panel::PanelModel panel_;
};
FakePlatform* RoomLookupPeer::platform_ = nullptr;

TEST_F(RoomLookupPeer, LoggedOutFetchesBuvid3OnceAndATokenForUidZero) {
  PlatformClient client(options());
  RoomInfo info = client.lookup_room("1017", panel_);
  EXPECT_EQ(info.room_id, 5050);
  EXPECT_EQ(info.streamer_uid, 9);
  EXPECT_EQ(info.title, "運誠錦"_gbk);
  // The emoji in the configured name has no GBK form, so only it becomes "?".
  EXPECT_EQ(info.uname, "A?B");
  EXPECT_EQ(info.token_code, 0);
  EXPECT_EQ(info.token,
            "fake-token-0-" + platform_->state().GetText("tokens_issued/0/token").substr(13));
  EXPECT_EQ(info.uid, 0);
  EXPECT_TRUE(info.buvid.ends_with("infoc")) << info.buvid;
  EXPECT_EQ(cookie_value(client.cookie_header(), "buvid3"), info.buvid);
  ASSERT_EQ(info.hosts.size(), 1u);
  EXPECT_EQ(info.hosts[0].host, "127.0.0.1");
  EXPECT_EQ(panel_.recent_log(), std::vector<std::string>{"正在进入 A?B 的直播间 <運誠錦>"_gbk});

  // A second lookup keeps the cookie and the keys.
  RoomInfo again = client.lookup_room("1017", panel_);
  EXPECT_EQ(again.token_code, 0);
  EXPECT_EQ(again.buvid, info.buvid);
  auto state = platform_->state();
  // Over two lookups the home page and the nav endpoint are each asked once, so buvid3 and the
  // signing keys are cached in the client.
  EXPECT_EQ(state.GetInt("home_requests"), 1);
  EXPECT_EQ(state.GetInt("nav_requests"), 1);
  ASSERT_EQ(state.SizeAt("api_requests"), 6u);
  const char* kinds[] = {"room", "master", "danmu"};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::string at = "api_requests/" + std::to_string(i);
    // Each lookup asks for room, then master, then danmu, so six requests cycle through the three
    // kinds.
    EXPECT_EQ(state.GetText(at + "/kind"), kinds[i % 3]);
    EXPECT_EQ(state.GetText(at + "/user_agent"), kBrowserUserAgent);
  }
  EXPECT_EQ(state.GetText("api_requests/0/query"), "?room_id=1017");
  EXPECT_EQ(state.GetText("api_requests/1/query"), "?uid=9");
  EXPECT_TRUE(state.GetText("api_requests/2/query").starts_with("?id=5050&type=0&wts="));
  // The logged-out token request carries only the buvid3 cookie the client fetched itself.
  EXPECT_EQ(state.JsonAt("api_requests/2/cookie_names"), R"(["buvid3"])");
}

TEST_F(RoomLookupPeer, LoggedInTokenIsBoundToTheAccountAndNoBuvid3IsFetched) {
  PlatformClient client(
      options("SESSDATA=fake-sessdata; bili_jct=j; DedeUserID=4242; buvid3=OWN-運-infoc"));
  RoomInfo info = client.lookup_room("1017", panel_);
  EXPECT_EQ(info.token_code, 0);
  EXPECT_EQ(info.uid, 4242);
  EXPECT_EQ(info.buvid, "OWN-運-infoc");
  auto state = platform_->state();
  // A buvid3 already in the cookie means the home page is never fetched.
  EXPECT_EQ(state.GetInt("home_requests"), 0);
  EXPECT_EQ(state.GetInt("tokens_issued/0/uid"), 4242);
  EXPECT_EQ(state.GetText("tokens_issued/0/token"), info.token);
  AccountInfo account = client.refresh_account();
  EXPECT_EQ(account.code, 0);
  EXPECT_EQ(account.mid, 4242);
  EXPECT_EQ(account.uname, "運誠錦"_gbk);
}

// The day's keys change: the signature made with the cached ones is refused,
// the keys are fetched once more and the repeated request succeeds.
TEST_F(RoomLookupPeer, RefusedSignatureRenewsTheKeysOnce) {
  PlatformClient client(options());
  ASSERT_EQ(client.lookup_room("1017", panel_).token_code, 0);
  platform_->control("/control/set?rotate_keys=1");
  RoomInfo info = client.lookup_room("1017", panel_);
  EXPECT_EQ(info.token_code, 0);
  EXPECT_FALSE(info.token.empty());
  EXPECT_EQ(client.stats().account_requests, 2u);
  EXPECT_EQ(client.stats().token_requests, 3u);
  auto state = platform_->state();
  // Requests 3 to 5 are the second lookup. Its token request (5) is refused for the signature, the
  // keys are fetched again, and request 6 repeats it with success. That gives three token requests
  // and two key fetches in all.
  EXPECT_EQ(state.GetInt("api_requests/5/code"), -352);
  EXPECT_EQ(state.JsonAt("api_requests/5/refused"), R"(["signature"])");
  EXPECT_EQ(state.GetInt("api_requests/6/code"), 0);
}

// Keys older than their lifetime are fetched before signing, without a
// refusal first.
TEST_F(RoomLookupPeer, OldKeysAreFetchedAgainBeforeSigning) {
  PlatformClientOptions o = options();
  // A zero lifetime makes the cached keys stale on every lookup, so they are refetched before
  // signing and no token request is wasted on a refusal.
  o.signing_keys_lifetime = std::chrono::seconds(0);
  PlatformClient client(o);
  client.lookup_room("1017", panel_);
  platform_->control("/control/set?rotate_keys=1");
  EXPECT_EQ(client.lookup_room("1017", panel_).token_code, 0);
  EXPECT_EQ(client.stats().account_requests, 2u);
  EXPECT_EQ(client.stats().token_requests, 2u);
}

// Each of today's rules alone makes the token request fail with -352, which
// the lookup reports (after its one renewal of the keys) with no token.
TEST_F(RoomLookupPeer, EachMissingRuleIsRefused) {
  struct Case {
    const char* what;
    std::string user_agent;
    std::string main_site;  // where buvid3 would come from
    const char* refused;
  };
  const Case cases[] = {
      {"an old browser", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)", "",
       R"(["user-agent"])"},
      {"Chrome below the oldest served",
       std::string(kBrowserUserAgent)
           .replace(std::string(kBrowserUserAgent).find("Chrome/") + 7, 3, "109"),
       "", R"(["user-agent"])"},
      {"no buvid3 to be had", std::string(kBrowserUserAgent), "http://127.0.0.1:1/",
       R"(["buvid3"])"},
  };
  for (const Case& c : cases) {
    platform_->control("/control/reset");
    PlatformClientOptions o = options();
    o.user_agent = c.user_agent;
    // An empty main_site keeps the fake platform's own address.
    if (!c.main_site.empty()) o.endpoints.main_site_url = c.main_site;
    PlatformClient client(o);
    panel::PanelModel panel;
    RoomInfo info = client.lookup_room("1017", panel);
    EXPECT_EQ(info.token_code, -352) << c.what;
    EXPECT_EQ(info.token, "") << c.what;
    // Two token requests: the first try, and one retry after renewing the keys. Request 2 is the
    // first token request, and its refusal names the broken rule.
    EXPECT_EQ(client.stats().token_requests, 2u) << c.what;
    EXPECT_EQ(platform_->state().JsonAt("api_requests/2/refused"), c.refused) << c.what;
  }
  // A setting may name a newer browser than the default.
  platform_->control("/control/set?min_chrome=200");
  PlatformClientOptions o = options();
  o.user_agent =
      "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/201.0.0.0 Safari/537.36";
  PlatformClient client(o);
  EXPECT_EQ(client.lookup_room("1017", panel_).token_code, 0);
  // min_chrome is restored by hand so the tests that follow see the setting SetUp gives them.
  platform_->control("/control/set?min_chrome=120");
}

TEST_F(RoomLookupPeer, FailedAnswersGiveEmptyFieldsAndStillTheLine) {
  for (const char* mode : {"empty", "garbage", "status500"}) {
    platform_->control(std::string("/control/set?api=") + mode);
    panel::PanelModel panel;
    PlatformClient client(options());
    RoomInfo info = client.lookup_room("1017", panel);
    // Whether the answer is empty, garbage or a 500 status, the lookup still writes the log line,
    // with an empty name and title.
    EXPECT_EQ(info.room_id, 1017) << mode;  // the typed number stands in
    EXPECT_EQ(info.title, "") << mode;
    EXPECT_EQ(info.uname, "") << mode;
    EXPECT_EQ(info.token, "") << mode;
    EXPECT_EQ(panel.recent_log(), std::vector<std::string>{"正在进入  的直播间 <>"_gbk}) << mode;
  }
}

TEST(RoomLookupNoPeer, UnreachablePlatform) {
  PlatformClientOptions o;
  o.endpoints.api_base_url = "http://127.0.0.1:1";  // nothing listens there
  o.endpoints.main_api_base_url = "http://127.0.0.1:1";
  o.endpoints.main_site_url = "http://127.0.0.1:1/";
  o.cookie_header = "DedeUserID=77; buvid3=b";
  PlatformClient client(o);
  panel::PanelModel panel;
  // "x1017" is not a plain number, so unlike 1017 above no room id stands in for a failed answer.
  RoomInfo info = client.lookup_room("x1017", panel);
  EXPECT_EQ(info.room_id, 0);
  EXPECT_EQ(info.token, "");
  EXPECT_EQ(info.uid, 77);  // no account answer: the cookie's own uid
  EXPECT_EQ(panel.recent_log(), std::vector<std::string>{"正在进入  的直播间 <>"_gbk});
}

TEST(RoomSlots, ThreeSlotsOnlyTheFirstConnects) {
  const auto& slots = room_slots();
  // The three slots are bound in order to the three room edit boxes. Only the first has connects
  // set.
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
