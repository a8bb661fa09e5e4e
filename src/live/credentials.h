#pragma once
// The account the program watches a room with: the platform's login cookies,
// read from what a user pastes or exports from a browser, or received at the
// end of a QR login, and kept in one file of the program directory that only
// the user can read.
//
// The cookie values are secrets: nothing here prints, logs or copies them
// anywhere but into that file and the Cookie header a request sends. Error
// texts name cookies, never their values.
#include <string>
#include <string_view>
#include <vector>

namespace lumora::live {

struct CookieItem {
  std::string name;
  std::string value;
  friend bool operator==(const CookieItem&, const CookieItem&) = default;
};

// The cookies worth keeping: the login itself (SESSDATA, bili_jct, DedeUserID,
// DedeUserID__ckMd5, sid) and the browser id the danmaku service wants
// (buvid3, buvid4). Everything else a browser holds is left behind.
bool is_kept_cookie(std::string_view name) noexcept;

// SESSDATA as the platform sends it: a copy taken from a browser's cookie
// view is often shown decoded ("abc,1700000000,de*f1"); its ",", "*" and
// other bytes outside the cookie-safe set are percent-encoded again. A value
// that is already encoded comes back unchanged.
std::string normalize_sessdata(std::string_view value);

// Reads cookies from an imported text: either a Cookie header text
// ("SESSDATA=..; bili_jct=..", with or without a leading "Cookie:", items
// separated by ";" or line ends) or a Netscape cookies.txt (tab-separated
// lines, "#HttpOnly_" prefixes, entries of the platform's domain only). Only
// kept cookies are returned, SESSDATA normalised, later items replacing
// earlier ones of the same name. False, with a reason naming no value, when
// no SESSDATA is found or a kept value could not travel in a header (control
// bytes, ";", blanks, bytes above 0x7E).
bool parse_cookie_import(std::string_view text, std::vector<CookieItem>& cookies,
                         std::string& error);

// "a=1; b=2" read as items (a Cookie header text, or what
// fetch::collect_set_cookies gathers); items without "=" are skipped.
std::vector<CookieItem> parse_cookie_header(std::string_view header);

// The items as one Cookie header text, "a=1; b=2".
std::string cookie_header_text(const std::vector<CookieItem>& cookies);

// fresh_header with the browser ids (buvid3, buvid4) of old_header added
// where it has none: a new login keeps the browser the platform already knows.
std::string keep_browser_ids(std::string_view fresh_header, std::string_view old_header);

// The value of the first cookie called name in a Cookie header text; empty
// when absent.
std::string cookie_value(std::string_view header, std::string_view name);

// The header text with the cookie called name set to value: every cookie of
// that name replaced, else appended.
std::string with_cookie(std::string_view header, std::string_view name, std::string_view value);

// Where the credentials lie: "login_credentials.txt" in the program directory.
std::string credential_file_path(std::string_view home);

// Writes the Cookie header text to path, mode 0600 whatever the umask: a new
// file beside it is written and renamed over the old one, so a reader never
// sees half a file and an old file with a wider mode is replaced. False (with
// a reason) on failure; nothing is left behind then.
bool save_credentials(const std::string& path, std::string_view cookie_header, std::string& error);

// The Cookie header text the file holds; empty when there is none or it holds
// no SESSDATA. A file that others could read is narrowed to 0600 first.
std::string load_credentials(const std::string& path);

// Removes the file; true when it is gone (or was never there).
bool delete_credentials(const std::string& path, std::string& error);

}  // namespace lumora::live
