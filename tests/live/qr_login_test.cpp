// The QR login and the account answer: the answers read alone, then the whole
// flow against a fake of the platform's account services written with Node's
// http module (tests/node/fake_passport.js).
#include "live/qr_login.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fetch/fetch.h"
#include "live/credentials.h"
#include "live/json_fields.h"
#include "support/node_peer.h"
#include "text/literal.h"

namespace lumora::live {
namespace {

using namespace std::chrono_literals;
using namespace text::literals;

// The outer code must be the number 0, and the inner code in data picks the state: 86101, 86090,
// 86038 and 0 give waiting, scanned, expired and confirmed. Any other code, a missing or string
// code, or text that does not parse gives failed.
TEST(QrLoginAnswers, PollStates) {
  struct Case {
    std::string body;
    QrState state;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"url":"","code":86101,"message":"未扫码"}})", QrState::waiting},
      {R"({"code":0,"data":{"code":86090}})", QrState::scanned},
      {R"({"code":0,"data":{"code":86038}})", QrState::expired},
      {R"({"code":0,"data":{"url":"https://x/?a=1","code":0,"message":""}})", QrState::confirmed},
      {R"({"code":0,"data":{"code":12345}})", QrState::failed},
      {R"({"code":-352,"data":{"code":0}})", QrState::failed},
      {R"({"data":{"code":0}})", QrState::failed},
      {R"({"code":0,"data":{"code":"0"}})", QrState::failed},
      {R"({"code":0,"data":{}})", QrState::failed},
      {"", QrState::failed},
      {"{\"code\":0,\"data\":{\"code\":0,\"message\":\"\xDF\x5C\xFF\"", QrState::failed},
  };
  for (const Case& c : cases) EXPECT_EQ(read_qr_poll_answer(c.body), c.state) << c.body;
}

TEST(QrLoginAnswers, GenerateAndNav) {
  QrTicket ticket;
  // A ticket needs both url and qrcode_key, taken from an answer whose outer code is 0.
  EXPECT_TRUE(read_qr_generate_answer(
      R"({"code":0,"data":{"url":"https://a/scan?qrcode_key=k1","qrcode_key":"k1"}})", ticket));
  EXPECT_EQ(ticket.url, "https://a/scan?qrcode_key=k1");
  EXPECT_EQ(ticket.key, "k1");
  for (const char* refused : {R"({"code":-352})", R"({"code":0,"data":{"qrcode_key":"k2"}})",
                              R"({"code":0,"data":{"url":"u"}})", "garbage"}) {
    EXPECT_FALSE(read_qr_generate_answer(refused, ticket)) << refused;
    EXPECT_EQ(ticket.key, "k1") << "a refused answer leaves the ticket";
  }

  // The name is read as UTF-8: 運誠錦 keep their backslash trail bytes in
  // GBK, an invalid byte becomes "?" without taking its neighbour.
  NavAccount account = read_nav_answer(
      "{\"code\":0,\"data\":{\"isLogin\":true,\"mid\":7,\"uname\":\"\xE9\x81\x8B\xE8\xAA\xA0"
      "\xFF\xE9\x8C\xA6\"}}");
  EXPECT_EQ(account.state, NavAccount::State::logged_in);
  EXPECT_EQ(account.uname, "運誠?錦"_gbk);
  EXPECT_EQ(login_status_line(account), "已登录：運誠?錦"_gbk);

  // Outer code -101, or code 0 with isLogin false, means logged out. Any other answer leaves the
  // state unknown.
  EXPECT_EQ(read_nav_answer(R"({"code":-101,"data":{"isLogin":false}})").state,
            NavAccount::State::logged_out);
  EXPECT_EQ(read_nav_answer(R"({"code":0,"data":{"isLogin":false}})").state,
            NavAccount::State::logged_out);
  for (const char* unknown : {R"({"code":-352})", R"({"code":0,"data":{}})", "", "{"}) {
    EXPECT_EQ(read_nav_answer(unknown).state, NavAccount::State::unknown) << unknown;
  }
  // The logged-out line and the line used without a login both carry the same marker text,
  // searched for in its GBK form.
  EXPECT_NE(login_status_line(read_nav_answer(R"({"code":-101})")).find("隐藏"_gbk),
            std::string::npos);
  EXPECT_NE(no_login_status_line().find("隐藏"_gbk), std::string::npos);
}

TEST(QrLoginAnswers, RandomBytes) {
  std::mt19937 random(4815);
  // Fragments of the real answers, plus bytes that are not UTF-8, so random joins often come close
  // to a valid answer.
  const std::string pieces[] = {R"({"code":0,"data":{"code":)",
                                "86101",
                                "0",
                                "}}",
                                "\"",
                                "isLogin",
                                "true",
                                "uname",
                                "\xDF\x5C",
                                "\xFF",
                                ":",
                                ","};
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    const int parts = static_cast<int>(random() % 12);
    for (int i = 0; i < parts; ++i) {
      if (random() % 3 == 0) {
        body += static_cast<char>(random() % 256);
      } else {
        body += pieces[random() % std::size(pieces)];
      }
    }
    QrTicket ticket;
    const bool generated = read_qr_generate_answer(body, ticket);
    // A fresh ticket gets a key only when the answer is accepted, so acceptance and a non-empty
    // key must agree.
    EXPECT_EQ(generated, !ticket.key.empty());
    (void)read_qr_poll_answer(body);
    const NavAccount account = read_nav_answer(body);
    if (account.state != NavAccount::State::logged_in) {
      // A name is kept only for a logged-in account.
      EXPECT_TRUE(account.uname.empty());
    }
  }
}

TEST(QrLoginAnswers, Addresses) {
  LoginEndpoints endpoints;
  EXPECT_EQ(qr_generate_url(endpoints),
            "https://passport.bilibili.com/x/passport-login/web/qrcode/generate");
  // The key is percent-encoded in the query: the space becomes %20 and the & becomes %26.
  EXPECT_EQ(qr_poll_url(endpoints, "a b&c"),
            "https://passport.bilibili.com/x/passport-login/web/qrcode/poll?qrcode_key=a%20b%26c");
  EXPECT_EQ(nav_url(endpoints), "https://api.bilibili.com/x/web-interface/nav");
}

class QrLoginFlow : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    // Each call starts a new fake, and assigning peer_ ends the previous one.
    peer_ = std::make_unique<test::NodePeer>(LUMORA_NODE_DIR "/fake_passport.js", std::move(args));
    ASSERT_TRUE(peer_->ok()) << peer_->error();
    base_ = "http://127.0.0.1:" + std::to_string(peer_->port());
    // Both services point at the one fake, and the short poll interval keeps the flow tests fast.
    options_.request.endpoints.passport_base_url = base_;
    options_.request.endpoints.main_api_base_url = base_;
    options_.poll_interval = 20ms;
  }
  // What the fake recorded, as text at a "//" path of its state answer.
  std::string recorded(std::string_view path) {
    const std::string body = fetch::fetch_data(base_ + "/control/state");
    ReadOnlyJson state = read_json_utf8(body);
    // Gives an empty string when the state answer is not JSON.
    return state ? utf8_text_at(yyjson_doc_get_root(state.get()), path) : "";
  }
  QrLoginResult run() {
    // The callbacks record each QR address shown and each state reported, in order.
    return run_qr_login(
        options_, [this](const std::string& url) { shown_.push_back(url); },
        [this](QrState state) { states_.push_back(state); });
  }

  std::unique_ptr<test::NodePeer> peer_;
  std::string base_;
  QrLoginOptions options_;
  std::vector<std::string> shown_;
  std::vector<QrState> states_;
};

TEST_F(QrLoginFlow, ConfirmedLoginGivesTheSetCookies) {
  // The fake answers the polls with these inner codes in turn.
  start({"--steps", "86101,86101,86090,0", "--uname", "運誠錦測試"});
  const QrLoginResult result = run();
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_NE(shown_[0].find("qrcode_key="), std::string::npos);
  // Four polls give three states because the repeated 86101 is reported once: a state is reported
  // only when it changes.
  EXPECT_EQ(states_,
            (std::vector<QrState>{QrState::waiting, QrState::scanned, QrState::confirmed}));

  // The cookies the fake issued, SESSDATA in its encoded form, nothing else.
  const std::string expected = "SESSDATA=" + recorded("//issued.SESSDATA") +
                               "; bili_jct=" + recorded("//issued.bili_jct") +
                               "; DedeUserID=" + recorded("//issued.DedeUserID") +
                               "; DedeUserID__ckMd5=" + recorded("//issued.DedeUserID__ckMd5") +
                               "; sid=" + recorded("//issued.sid");
  // The header lists the five issued cookies in this fixed order, joined by "; ".
  EXPECT_EQ(result.cookie_header, expected);
  // %2C in the header shows that SESSDATA kept its percent-encoded form.
  EXPECT_NE(result.cookie_header.find("%2C"), std::string::npos);
  EXPECT_EQ(recorded("//polls"), "4");
  EXPECT_EQ(recorded("//userAgents[1]"), kBrowserUserAgent);

  const NavAccount account = fetch_nav_account(options_.request, result.cookie_header);
  EXPECT_EQ(account.state, NavAccount::State::logged_in);
  EXPECT_EQ(account.uname, "運誠錦測試"_gbk);
  EXPECT_EQ(recorded("//navCookies[1]"), result.cookie_header);
  // A cookie the fake does not know gives logged_out, not unknown.
  EXPECT_EQ(fetch_nav_account(options_.request, "SESSDATA=unknown").state,
            NavAccount::State::logged_out);
}

TEST_F(QrLoginFlow, ExpiredCodeEndsTheLogin) {
  // Expired ends the polling and reports a failure with no cookies.
  start({"--steps", "86101,86038"});
  const QrLoginResult result = run();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("expired"), std::string::npos) << result.error;
  EXPECT_EQ(states_, (std::vector<QrState>{QrState::waiting, QrState::expired}));
  EXPECT_TRUE(result.cookie_header.empty());
}

TEST_F(QrLoginFlow, LostAnswersAreRetriedUpToALimit) {
  // The 500 and garbage steps each count as a failed poll and report no state; the login then goes
  // on to scan and confirm.
  start({"--steps", "500,garbage,86090,0"});
  QrLoginResult result = run();
  EXPECT_TRUE(result.ok) << result.error;
  EXPECT_EQ(states_, (std::vector<QrState>{QrState::scanned, QrState::confirmed}));

  start({"--steps", "500"});
  // With the limit at 3, three failed polls end the run, and the fake records exactly three.
  options_.max_failed_polls = 3;
  // Fixture members live across both runs in one test, so the earlier states are cleared by hand.
  states_.clear();
  result = run();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("stopped answering"), std::string::npos) << result.error;
  EXPECT_EQ(recorded("//polls"), "3");
  EXPECT_TRUE(states_.empty());
}

TEST_F(QrLoginFlow, RefusedOrSilentServiceGivesNoCode) {
  start({});
  // The fake refuses the generate request for this user agent, so no QR address is shown and no
  // code is counted as generated.
  options_.request.user_agent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
  QrLoginResult result = run();
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(recorded("//generated"), "0") << "the fake refuses an old browser";

  peer_.reset();  // nobody listens there now
  // base_ still points at the closed port, so the generate request gets no answer at all.
  result = run();
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("no QR code"), std::string::npos) << result.error;
  // An unreachable account service gives unknown, not logged_out.
  EXPECT_EQ(fetch_nav_account(options_.request, "SESSDATA=x").state, NavAccount::State::unknown);
}

}  // namespace
}  // namespace lumora::live
