/*
 * Turns the platform's JSON answers into AccountInfo and RoomInfo, and runs one room lookup
 * through PlatformClient. The client first makes sure the cookies carry a buvid3, trying the home
 * page at most once. It re-reads the account and signing keys when they are missing or stale, then
 * resolves the real room id, the streamer's name and the log line. Last comes the signed token
 * request, repeated once after a -352. Cookies, keys and their timestamp live in the client and
 * carry over to the next lookup.
 */
#include "live/room_lookup.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "live/json_fields.h"
#include "live/wbi_sign.h"
#include "text/literal.h"

namespace lumora::live {

using namespace text::literals;

namespace {

// uids outgrow 32 bits; numbers and digit strings alike.
std::int64_t int64_at(yyjson_val* root, std::string_view path) {
  // A JSON integer is returned as is; anything else is read as text, and because from_chars leaves
  // number untouched on failure, missing or non-digit text yields 0 (e.g. "12345678901" gives
  // 12345678901).
  yyjson_val* value = value_at_path(root, path);
  if (yyjson_is_int(value)) return yyjson_get_sint(value);
  std::string text = utf8_text_at(root, path);
  std::int64_t number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

std::uint16_t port_at(yyjson_val* entry, const char* name) {
  std::int64_t port = int64_at(entry, std::string("//") + name);
  // Zero, negative or out-of-range ports such as 70000 become 0.
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::string room_log_line(const RoomInfo& info) {
  std::string line = "正在进入 "_gbk;
  line += info.uname;
  line += " 的直播间 <"_gbk;
  line += info.title;
  line += '>';
  return line;
}

AccountInfo read_account_answer(std::string_view body_utf8) {
  AccountInfo account;
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return account;
  yyjson_val* root = yyjson_doc_get_root(answer.get());
  if (!yyjson_is_obj(root)) return account;
  // Set as soon as the root is an object, even for code -101, so lookup_room can tell a logged-out
  // answer from no answer.
  account.answered = true;
  account.code = int_at(root, "//code");
  // The keys come back logged out too; the account only when logged in.
  account.img_key = wbi_key_from_url(utf8_text_at(root, "//data.wbi_img.img_url"));
  account.sub_key = wbi_key_from_url(utf8_text_at(root, "//data.wbi_img.sub_url"));
  if (account.code == 0) {
    account.mid = int64_at(root, "//data.mid");
    account.uname = gbk_text_at(root, "//data.uname");
  }
  return account;
}

void read_room_answer(std::string_view body_utf8, RoomInfo& info) {
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return;
  yyjson_val* root = yyjson_doc_get_root(answer.get());
  info.room_id = int_at(root, "//data.room_id");
  info.streamer_uid = int64_at(root, "//data.uid");
  info.title = gbk_text_at(root, "//data.title");
}

void read_streamer_answer(std::string_view body_utf8, RoomInfo& info) {
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return;
  info.uname = gbk_text_at(yyjson_doc_get_root(answer.get()), "//data.info.uname");
}

void read_danmaku_info_answer(std::string_view body_utf8, RoomInfo& info) {
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return;
  yyjson_val* root = yyjson_doc_get_root(answer.get());
  info.token_code = int_at(root, "//code");
  info.token = gbk_text_at(root, "//data.token");
  // Cleared per answer so a retried token round never keeps hosts from the refused one; a missing
  // host_list adds none.
  info.hosts.clear();
  yyjson_val* list = value_at_path(root, "//data.host_list");
  std::size_t index = 0, count = 0;
  yyjson_val* entry = nullptr;
  yyjson_arr_foreach(list, index, count, entry) {
    DanmakuHost host;
    host.host = utf8_text_at(entry, "//host");
    host.wss_port = port_at(entry, "wss_port");
    host.ws_port = port_at(entry, "ws_port");
    // A host name is ASCII; anything that could break the address is left out.
    bool usable = !host.host.empty() && host.host.find_first_of("/?#@[] ") == std::string::npos;
    // Control bytes, space and DEL are rejected; bytes above 0x7f pass this check.
    for (char c : host.host) usable = usable && static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
    if (usable) info.hosts.push_back(std::move(host));
  }
}

PlatformClient::PlatformClient(PlatformClientOptions options)
    : options_(std::move(options)), cookies_(options_.cookie_header) {
  headers_ =
      "User-Agent: " + options_.user_agent + "\r\nReferer: " + options_.endpoints.web_origin + "/";
}

std::string PlatformClient::get(const std::string& url, bool with_cookies,
                                fetch::FetchDataOutputs* out) {
  fetch::FetchDataOptions options;
  options.headers = headers_;
  if (with_cookies && !cookies_.empty()) options.cookies = cookies_;
  // A request object that is not ok is not passed on, so each fetch then runs without it.
  options.request_object = request_.ok() ? &request_ : nullptr;
  return fetch::fetch_data(url, options, out);
}

void PlatformClient::ensure_buvid3() {
  // Skipped when the cookies already hold buvid3 or the home page was already tried.
  if (!cookie_value(cookies_, "buvid3").empty() || home_tried_) return;
  // One try per client: a home page that sets none will not set one later.
  home_tried_ = true;
  ++stats_.home_requests;
  fetch::FetchDataOutputs out;
  get(options_.endpoints.main_site_url, true, &out);
  std::string buvid = cookie_value(out.cookies_out, "buvid3");
  // Merged into cookies_, so every later request made with cookies sends it.
  if (!buvid.empty()) cookies_ = with_cookie(cookies_, "buvid3", buvid);
}

bool PlatformClient::keys_fresh() const {
  // A failed nav leaves the keys empty, so the next lookup fetches them again whatever keys_at_
  // says.
  return !account_.img_key.empty() && !account_.sub_key.empty() &&
         std::chrono::steady_clock::now() - keys_at_ < options_.signing_keys_lifetime;
}

AccountInfo PlatformClient::refresh_account() {
  ++stats_.account_requests;
  account_ =
      read_account_answer(get(options_.endpoints.main_api_base_url + "/x/web-interface/nav", true));
  // Stamped even when nav failed; empty keys still make keys_fresh false.
  keys_at_ = std::chrono::steady_clock::now();
  return account_;
}

RoomInfo PlatformClient::lookup_room(std::string_view room_text, panel::PanelModel& panel) {
  RoomInfo info;
  ensure_buvid3();
  if (!keys_fresh()) refresh_account();
  // The token is bound to the account of the cookie: nav names it, and when
  // nav did not answer the cookie's own DedeUserID is the best guess.
  info.uid = account_.mid;
  if (!account_.answered) {
    std::string dede = cookie_value(cookies_, "DedeUserID");
    // If DedeUserID is absent or not digits, uid stays at account_.mid, which is 0 without an
    // answer.
    std::from_chars(dede.data(), dede.data() + dede.size(), info.uid);
  }
  info.buvid = cookie_value(cookies_, "buvid3");

  const std::string& live = options_.endpoints.api_base_url;
  read_room_answer(
      get(live + "/room/v1/Room/get_info?room_id=" + url_encode_component(room_text), false), info);
  // With no get_info answer, a typed "123" becomes room 123; non-numeric text leaves 0.
  if (info.room_id == 0) {
    // No answer: the typed number may already be the real one.
    std::from_chars(room_text.data(), room_text.data() + room_text.size(), info.room_id);
  }
  // The streamer's name is only asked for when get_info named an owner.
  if (info.streamer_uid != 0) {
    read_streamer_answer(
        get(live + "/live_user/v1/Master/info?uid=" + std::to_string(info.streamer_uid), false),
        info);
  }
  // Logged before the token request, so the line appears even when the token is refused.
  panel.append_log(room_log_line(info));

  // Round 0 always runs; round 1 only after a -352, with keys fetched again.
  for (int round = 0; round < 2; ++round) {
    QueryParams params{{"id", std::to_string(info.room_id)}, {"type", "0"}};
    std::string query =
        wbi_signed_query(std::move(params), wbi_mixin_key(account_.img_key, account_.sub_key),
                         static_cast<std::int64_t>(std::time(nullptr)));
    ++stats_.token_requests;
    // Reset so an empty or bad answer reads as code 0 with no token.
    info.token_code = 0;
    info.token.clear();
    read_danmaku_info_answer(get(live + "/xlive/web-room/v1/index/getDanmuInfo?" + query, true),
                             info);
    // -352 mostly means the day's keys have changed: fetch them once more.
    if (info.token_code != -352 || round == 1) break;
    refresh_account();
    // uid changes only when nav answered; otherwise the earlier guess stays.
    if (account_.answered) info.uid = account_.mid;
  }
  return info;
}

const std::array<RoomSlot, 3>& room_slots() noexcept {
  // Built once on first call; only slot 1 is marked as connecting.
  static const std::array<RoomSlot, 3> slots{{
      {1, panel::Control::编辑框_w1, "直播间1", "按钮_客户端_连接", "连接直播间①", true},
      {2, panel::Control::编辑框_w2, "直播间2", "按钮_客户端_连接2", "连接直播间②", false},
      {3, panel::Control::编辑框_w3, "直播间3", "按钮_客户端_连接3", "连接直播间③", false},
  }};
  return slots;
}

}  // namespace lumora::live
