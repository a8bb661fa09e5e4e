/*
 * Builds the platform's QR-login and account URLs, reads their JSON answers, and runs the login
 * loop. run_qr_login fetches a ticket from generate and hands its URL to show. It then sleeps and
 * polls with the ticket's key until the answer is confirmed or expired, the deadline passes, or
 * too many polls in a row fail. On confirmation, the Set-Cookie lines of that last poll are turned
 * into a cookie header. Separately, fetch_nav_account and read_nav_answer ask whose login a cookie
 * header is, and login_status_line turns that answer into a GBK log line.
 */
#include "live/qr_login.h"

#include <thread>
#include <vector>

#include "fetch/fetch.h"
#include "fetch/fetch_helpers.h"
#include "live/credentials.h"
#include "live/json_fields.h"
#include "text/literal.h"
#include "text/percent.h"

namespace lumora::live {

using namespace text::literals;

namespace {

bool has_number(yyjson_val* root, std::string_view path) {
  return yyjson_is_num(value_at_path(root, path));
}

bool equal_no_case(std::string_view a, std::string_view b) {
  // With equal sizes, a case-insensitive match found at position 0 must cover all of b.
  return a.size() == b.size() && fetch::find_no_case(a, b) == 0;
}

// "name=value" of every Set-Cookie line, whatever case the server writes
// the header name in.
std::string set_cookie_items(std::string_view raw_headers) {
  std::string items;
  while (!raw_headers.empty()) {
    std::size_t end = raw_headers.find('\n');
    std::string_view line = raw_headers.substr(0, end);
    raw_headers = end == std::string_view::npos ? std::string_view{} : raw_headers.substr(end + 1);
    // Lines without a colon, and headers other than Set-Cookie, are skipped.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equal_no_case(line.substr(0, colon), "Set-Cookie")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    // Only the part before the first ';' is kept, so attributes such as Path drop off; the space
    // after the colon stays. For example, "Set-Cookie: a=1; Path=/" and "set-cookie: b=2" give "
    // a=1;  b=2".
    value = value.substr(0, value.find(';'));
    if (!items.empty()) items += "; ";
    items += value;
  }
  return items;
}

fetch::FetchDataOptions request_options(const LoginRequestOptions& options,
                                        std::string_view cookie_header) {
  fetch::FetchDataOptions request;
  request.headers = "User-Agent: " + options.user_agent;
  request.cookies = std::string(cookie_header);
  request.no_redirect = true;
  request.timeout_s = options.timeout_s;
  return request;
}

}  // namespace

std::string qr_generate_url(const LoginEndpoints& endpoints) {
  return endpoints.passport_base_url + "/x/passport-login/web/qrcode/generate";
}

std::string qr_poll_url(const LoginEndpoints& endpoints, std::string_view key) {
  return endpoints.passport_base_url +
         "/x/passport-login/web/qrcode/poll?qrcode_key=" + text::percent_encode(key);
}

std::string nav_url(const LoginEndpoints& endpoints) {
  return endpoints.main_api_base_url + "/x/web-interface/nav";
}

bool read_qr_generate_answer(std::string_view body_utf8, QrTicket& ticket) {
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return false;
  yyjson_val* root = yyjson_doc_get_root(answer.get());
  // The code must be present and numeric; a body without it is refused, whatever int_at would give
  // for it.
  if (!has_number(root, "//code") || int_at(root, "//code") != 0) return false;
  // The answer is built in a local so that the caller's ticket is left untouched on every failure.
  QrTicket read;
  read.url = utf8_text_at(root, "//data.url");
  read.key = utf8_text_at(root, "//data.qrcode_key");
  if (read.url.empty() || read.key.empty()) return false;
  ticket = std::move(read);
  return true;
}

QrState read_qr_poll_answer(std::string_view body_utf8) {
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return QrState::failed;
  yyjson_val* root = yyjson_doc_get_root(answer.get());
  if (!has_number(root, "//code") || int_at(root, "//code") != 0 ||
      !has_number(root, "//data.code")) {
    return QrState::failed;
  }
  switch (int_at(root, "//data.code")) {
    case 0:
      return QrState::confirmed;
    case 86101:
      return QrState::waiting;
    case 86090:
      return QrState::scanned;
    case 86038:
      return QrState::expired;
    default:
      return QrState::failed;
  }
}

NavAccount read_nav_answer(std::string_view body_utf8) {
  NavAccount account;
  ReadOnlyJson answer = read_answer_utf8(body_utf8);
  if (!answer) return account;
  yyjson_val* root = yyjson_doc_get_root(answer.get());
  if (!has_number(root, "//code")) return account;
  const int code = int_at(root, "//code");
  yyjson_val* is_login = value_at_path(root, "//data.isLogin");
  // Code 0 only counts as logged out or logged in when isLogin is an actual boolean; code 0
  // without one, and any code other than 0 or -101, leave the state unknown.
  if (code == -101 || (code == 0 && yyjson_is_false(is_login))) {
    account.state = NavAccount::State::logged_out;
  } else if (code == 0 && yyjson_is_true(is_login)) {
    account.state = NavAccount::State::logged_in;
    account.uname = gbk_text_at(root, "//data.uname");
  }
  return account;
}

std::string login_status_line(const NavAccount& account) {
  switch (account.state) {
    case NavAccount::State::logged_in:
      return "已登录："_gbk + account.uname;
    case NavAccount::State::logged_out:
      return "登录已失效，观众的昵称与 uid 将被隐藏；请重新登录"_gbk;
    case NavAccount::State::unknown:
      break;
  }
  return "登录状态未知：账号信息请求失败"_gbk;
}

std::string no_login_status_line() {
  return "未登录，观众的昵称与 uid 将被隐藏"_gbk;
}

NavAccount fetch_nav_account(const LoginRequestOptions& options, std::string_view cookie_header) {
  fetch::FetchDataOutputs out;
  std::string body =
      fetch::fetch_data(nav_url(options.endpoints), request_options(options, cookie_header), &out);
  // Any status but 200, including a fetch that got no answer, gives the default unknown account.
  if (out.status_code != 200) return {};
  return read_nav_answer(body);
}

QrLoginResult run_qr_login(const QrLoginOptions& options,
                           const std::function<void(const std::string& url)>& show,
                           const std::function<void(QrState state)>& on_state) {
  QrLoginResult result;
  // The flow starts without cookies; the same options serve the generate request and every poll.
  const fetch::FetchDataOptions request = request_options(options.request, "");
  fetch::FetchDataOutputs out;
  QrTicket ticket;
  const std::string generated =
      fetch::fetch_data(qr_generate_url(options.request.endpoints), request, &out);
  if (out.status_code != 200 || !read_qr_generate_answer(generated, ticket)) {
    result.error =
        "the login service gave no QR code (HTTP " + std::to_string(out.status_code) + ")";
    return result;
  }
  show(ticket.url);

  const auto deadline = std::chrono::steady_clock::now() + options.give_up_after;
  const std::string poll_url = qr_poll_url(options.request.endpoints, ticket.key);
  // Never a state that is reported, so the first answer is always told.
  QrState last = QrState::failed;
  // Counts failures in a row. With max_failed_polls 5, four failures followed by an answer reset
  // it to 0; a fifth failure in a row ends the login.
  int failed_polls = 0;
  for (;;) {
    // The wait comes before each poll, the first one included, and the deadline is checked after
    // it, so no poll is started once the deadline has passed.
    std::this_thread::sleep_for(options.poll_interval);
    if (std::chrono::steady_clock::now() >= deadline) {
      result.error = "the QR code was not confirmed in time";
      return result;
    }
    // Cleared each time so that status_code and headers_out describe only this poll.
    out = {};
    const std::string body = fetch::fetch_data(poll_url, request, &out);
    // A non-200 answer is treated like an unreadable one.
    const QrState state = out.status_code == 200 ? read_qr_poll_answer(body) : QrState::failed;
    if (state == QrState::failed) {
      // A lost answer is retried; the code stays valid on the platform.
      if (++failed_polls >= options.max_failed_polls) {
        result.error =
            "the login service stopped answering (HTTP " + std::to_string(out.status_code) + ")";
        return result;
      }
      continue;
    }
    failed_polls = 0;
    if (state != last) on_state(state);
    last = state;
    if (state == QrState::expired) {
      result.error = "the QR code expired before it was confirmed";
      return result;
    }
    // Leaving here keeps out from the confirming poll; its headers_out are what the cookies are
    // read from below.
    if (state == QrState::confirmed) break;
  }

  std::vector<CookieItem> cookies;
  std::string error;
  // The "name=value" items are joined with "; " so that parse_cookie_import can read them like an
  // imported cookie text.
  if (!parse_cookie_import(set_cookie_items(out.headers_out), cookies, error)) {
    result.error = "the confirmed login set no usable cookies: " + error;
    return result;
  }
  result.ok = true;
  result.cookie_header = cookie_header_text(cookies);
  return result;
}

}  // namespace lumora::live
