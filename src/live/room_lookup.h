#pragma once
// Room lookup: the platform's web API turns the room number a user typed
// into the real room id, the room's title, the streamer's name, the token the
// danmaku connection authenticates with and the danmaku hosts to try.
//
// The platform refuses the token request (code -352) unless it carries a
// browser User-Agent, a "buvid3" cookie and a signature made with the day's
// keys; the token is bound to the account whose cookie fetched it, so the
// authentication names that account's uid (0 when logged out).
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/fetch.h"
#include "live/credentials.h"
#include "live/live_endpoints.h"
#include "panel/panel_model.h"

namespace lumora::live {

// One entry of the token answer's host_list.
struct DanmakuHost {
  std::string host;
  std::uint16_t wss_port = 0;
  std::uint16_t ws_port = 0;
};

// The result of a lookup; texts GBK. Whatever an answer lacks reads as 0 or
// empty text.
struct RoomInfo {
  std::int32_t room_id = 0;        // the real room id
  std::int64_t streamer_uid = 0;   // the room's owner
  std::string title;               // the room's title
  std::string uname;               // the streamer's name
  std::string token;               // the danmaku connection's key
  std::vector<DanmakuHost> hosts;  // where the danmaku connection may go, in order
  std::int64_t uid = 0;            // the account the token was issued to; 0 logged out
  std::string buvid;               // the buvid3 cookie the token was fetched with
  int token_code = 0;              // the token answer's code (-352: refused); 0 also when none came
};

// The line announcing the room in the log box (without its CR LF):
// "正在进入 " uname " 的直播间 <" title ">".
std::string room_log_line(const RoomInfo& info);

// The answers, read from UTF-8 bodies. Bad or empty bodies leave 0 and empty
// texts.
struct AccountInfo {
  int code = 0;           // 0 logged in, -101 not logged in; other codes as they come
  bool answered = false;  // a JSON answer arrived
  std::int64_t mid = 0;   // the logged-in account, 0 otherwise
  std::string uname;      // its name (GBK)
  std::string img_key, sub_key;
};
AccountInfo read_account_answer(std::string_view body_utf8);
// get_info: room_id, uid, title.
void read_room_answer(std::string_view body_utf8, RoomInfo& info);
// The user answer: the streamer's name.
void read_streamer_answer(std::string_view body_utf8, RoomInfo& info);
// getDanmuInfo: code, token and host_list.
void read_danmaku_info_answer(std::string_view body_utf8, RoomInfo& info);

struct PlatformClientOptions {
  LiveEndpoints endpoints;
  // The account's cookies as one header text ("SESSDATA=..; bili_jct=..;
  // DedeUserID=..; buvid3=.."); empty when logged out.
  std::string cookie_header;
  std::string user_agent{kBrowserUserAgent};
  // The signing keys change daily; older keys are fetched again.
  std::chrono::seconds signing_keys_lifetime{std::chrono::hours(12)};
};

// The web requests of one room connection. Keeps the cookies (with a fetched
// buvid3 added) and the signing keys between lookups. One thread at a time;
// never throws.
class PlatformClient {
 public:
  explicit PlatformClient(PlatformClientOptions options);

  // buvid3 from the home page when the cookies lack one, the account and the
  // keys (when missing or old), the real room id, the streamer's name, the
  // log line, and the signed token request (on -352 the keys are fetched
  // again and the request repeated once). Failed requests leave empty
  // fields: the platform then refuses the authentication.
  RoomInfo lookup_room(std::string_view room_text, panel::PanelModel& panel);

  // The account answer (nav), fetched now; also renews the signing keys.
  AccountInfo refresh_account();

  const std::string& cookie_header() const { return cookies_; }

  struct Stats {
    unsigned home_requests = 0;     // buvid3 fetches
    unsigned account_requests = 0;  // nav
    unsigned token_requests = 0;    // getDanmuInfo, retries included
  };
  const Stats& stats() const { return stats_; }

 private:
  std::string get(const std::string& url, bool with_cookies,
                  fetch::FetchDataOutputs* out = nullptr);
  void ensure_buvid3();
  bool keys_fresh() const;

  PlatformClientOptions options_;
  std::string cookies_;
  std::string headers_;
  fetch::FetchRequest request_;
  AccountInfo account_;
  std::chrono::steady_clock::time_point keys_at_{};
  bool home_tried_ = false;
  Stats stats_;
};

// One of the window's three live-room slots. Only slot 1 connects.
struct RoomSlot {
  int number = 0;                // 1..3
  panel::Control room_box;       // 编辑框_w1..3
  std::string_view setting_key;  // "直播间1".."直播间3" (UTF-8 source text)
  std::string_view button_name;  // 按钮_客户端_连接, 按钮_客户端_连接2, 按钮_客户端_连接3
  std::string_view initial_caption;  // "连接直播间①".. (UTF-8 source text)
  bool connects = false;             // only slot 1's button starts a connection
};

// The three slots, numbered 1 to 3.
const std::array<RoomSlot, 3>& room_slots() noexcept;

}  // namespace lumora::live
