#pragma once
// Logging in with the platform's web QR flow, and asking the platform whose
// login a set of cookies is.
//
// The flow: "generate" hands out a login URL (shown to the user as a QR code)
// and its key; "poll" with that key answers, each time it is asked, whether
// the code is still unscanned, scanned but not yet confirmed on the phone,
// expired, or confirmed. The confirming answer carries the login cookies as
// Set-Cookie lines.
//
// Texts handed out (names, status lines) are GBK; cookie texts are ASCII and
// are never put into a log line or an error text.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "live/live_endpoints.h"

namespace lumora::live {

struct LoginEndpoints {
  // Scheme, host and optional port, no trailing "/".
  std::string passport_base_url = "https://passport.bilibili.com";
  // The platform's main API, which answers who a login belongs to.
  std::string main_api_base_url = "https://api.bilibili.com";
};

std::string qr_generate_url(const LoginEndpoints& endpoints);
std::string qr_poll_url(const LoginEndpoints& endpoints, std::string_view key);
std::string nav_url(const LoginEndpoints& endpoints);

struct QrTicket {
  std::string url;  // what the QR code encodes (ASCII)
  std::string key;  // the qrcode_key the poll names
};

// Reads a generate answer (UTF-8 JSON); false unless its code is 0 and it
// carries both a URL and a key.
bool read_qr_generate_answer(std::string_view body_utf8, QrTicket& ticket);

enum class QrState { waiting, scanned, expired, confirmed, failed };

// Reads a poll answer: data.code 86101 waiting, 86090 scanned, 86038 expired,
// 0 confirmed; anything else (an answer that is no JSON, a code other than 0
// at the top, an unknown data.code) is failed.
QrState read_qr_poll_answer(std::string_view body_utf8);

// Who the platform says a login is (its "nav" answer).
struct NavAccount {
  enum class State { logged_in, logged_out, unknown } state = State::unknown;
  std::string uname;  // GBK; set when logged in
};

// code 0 with data.isLogin true is logged in; code -101 (or isLogin false) is
// logged out; anything else is unknown.
NavAccount read_nav_answer(std::string_view body_utf8);

// The status line for the log box: who is logged in, or that viewers will be
// masked (no credentials, or credentials the platform no longer accepts).
// GBK, without line end.
std::string login_status_line(const NavAccount& account);
std::string no_login_status_line();

struct LoginRequestOptions {
  LoginEndpoints endpoints;
  std::string user_agent{kBrowserUserAgent};
  int timeout_s = 10;  // per request phase
};

// Asks the main API who cookie_header belongs to; unknown when the request
// fails.
NavAccount fetch_nav_account(const LoginRequestOptions& options, std::string_view cookie_header);

struct QrLoginOptions {
  LoginRequestOptions request;
  std::chrono::milliseconds poll_interval{1000};
  // The platform expires a code after three minutes; this bounds the wait
  // when it never says so.
  std::chrono::milliseconds give_up_after{200000};
  // Consecutive polls without an answer before the login is given up.
  int max_failed_polls = 5;
};

struct QrLoginResult {
  bool ok = false;
  std::string cookie_header;  // the kept login cookies, on success
  std::string error;          // English, names no cookie value
};

// Runs the flow: show is called with the URL to encode, on_state with every
// change of the poll's state. Blocks until confirmed, expired, failed or
// given up.
QrLoginResult run_qr_login(const QrLoginOptions& options,
                           const std::function<void(const std::string& url)>& show,
                           const std::function<void(QrState state)>& on_state);

}  // namespace lumora::live
