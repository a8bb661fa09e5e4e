/*
 * Runs the account commands against the credential file in the home folder and then prints the
 * account's status. Each step is a small pipeline: a cookie import is read from disk, parsed and
 * turned into a cookie header, and a QR login yields a cookie header through callbacks that print
 * to the terminal. Both go through store, which merges the new header with the one already saved
 * before writing the file. The status comes last and is always read back from the file, so it
 * shows what the earlier steps left there.
 */
#include "app/login_commands.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/headless.h"
#include "app/qr_terminal.h"
#include "live/credentials.h"
#include "text/gbk.h"

namespace lumora::app {

namespace {

// Larger than any cookie export of one browser profile.
constexpr std::uintmax_t kMaxImportBytes = 4 * 1024 * 1024;

// Status lines come GBK-encoded and are converted to UTF-8 before they reach standard output.
void print_status(const std::string& gbk_line) {
  std::printf("%s\n", text::gbk_to_utf8(gbk_line).c_str());
}

// The size is checked before anything is read, so an oversized file is never loaded. A missing
// path, or one that is not a regular file, fails at file_size with the system's message.
bool read_import_file(const std::string& path, std::string& content, std::string& error) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    error = "cannot read " + path + ": " + ec.message();
    return false;
  }
  if (size > kMaxImportBytes) {
    error = path + " is too large for a cookie file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The read counts as failed only when the stream stopped for some reason other than reaching end
  // of file.
  if (!in.good() && !in.eof()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// The new header goes through keep_browser_ids together with the header already saved in the file,
// and only the result is written. A save error is printed here, so callers only need to return 1.
bool store(const std::string& path, const std::string& cookie_header) {
  std::string error;
  const std::string kept = live::keep_browser_ids(cookie_header, live::load_credentials(path));
  if (!live::save_credentials(path, kept, error)) {
    std::fprintf(stderr, "lumora: %s\n", error.c_str());
    return false;
  }
  std::printf("Login stored in %s (readable by you alone).\n", path.c_str());
  return true;
}

// failed, and any value not listed, fall through to the generic text after the switch.
const char* state_text(live::QrState state) {
  switch (state) {
    case live::QrState::waiting:
      return "Waiting for the code to be scanned...";
    case live::QrState::scanned:
      return "Scanned: confirm the login on the phone.";
    case live::QrState::expired:
      return "The code expired.";
    case live::QrState::confirmed:
      return "Login confirmed.";
    case live::QrState::failed:
      break;
  }
  return "The login service answered something unexpected.";
}

}  // namespace

bool is_login_command(const CommandLine& line) {
  // A non-empty --cookie-file is enough on its own to count as an account command.
  return line.login || line.logout || line.login_status || !line.cookie_file.empty();
}

live::LoginRequestOptions login_request_options(const CommandLine& line) {
  live::LoginRequestOptions options;
  // Only non-empty overrides are copied, so an empty option keeps the default endpoint.
  if (!line.passport_api.empty()) options.endpoints.passport_base_url = line.passport_api;
  if (!line.main_api.empty()) options.endpoints.main_api_base_url = line.main_api;
  return options;
}

int run_login_command(const CommandLine& line, const std::string& home) {
  std::error_code ec;
  // Creates the home folder if it is missing; any error lands in ec instead of being thrown.
  std::filesystem::create_directories(home, ec);
  const std::string path = live::credential_file_path(home);
  const live::LoginRequestOptions request = login_request_options(line);

  // Logout runs first. With --logout --login the old file is removed and a fresh login is stored,
  // and a later import still merges with nothing.
  if (line.logout) {
    std::string error;
    if (!live::delete_credentials(path, error)) {
      std::fprintf(stderr, "lumora: %s\n", error.c_str());
      return 1;
    }
    std::printf("Logged out: %s is removed.\n", path.c_str());
  }
  if (!line.cookie_file.empty()) {
    std::string content;
    std::string error;
    std::vector<live::CookieItem> cookies;
    // The parse runs only if the read succeeded, and either failure is reported under the option's
    // name.
    if (!read_import_file(line.cookie_file, content, error) ||
        !live::parse_cookie_import(content, cookies, error)) {
      std::fprintf(stderr, "lumora: --cookie-file %s: %s\n", line.cookie_file.c_str(),
                   error.c_str());
      return 1;
    }
    if (!store(path, live::cookie_header_text(cookies))) return 1;
  }
  if (line.login) {
    live::QrLoginOptions options;
    options.request = request;
    // The first callback draws the code for the login URL; the second runs on each state change.
    // Both flush so the text appears while run_qr_login is still waiting.
    const live::QrLoginResult result = live::run_qr_login(
        options,
        [](const std::string& url) {
          const std::string code = qr_terminal_text(url);
          std::printf("Scan this code with the platform's phone app to log in:\n\n%s\n",
                      code.c_str());
          std::printf("(the code holds %s)\n", url.c_str());
          std::fflush(stdout);
        },
        [](live::QrState state) {
          std::printf("%s\n", state_text(state));
          std::fflush(stdout);
        });
    if (!result.ok) {
      std::fprintf(stderr, "lumora: login failed: %s\n", result.error.c_str());
      return 1;
    }
    if (!store(path, result.cookie_header)) return 1;
  }

  // With --login-status alone, only this part runs. An empty file prints the no-login line without
  // any request; otherwise the account is fetched with the same endpoints.
  const std::string cookie_header = live::load_credentials(path);
  if (cookie_header.empty()) {
    print_status(live::no_login_status_line());
  } else {
    print_status(live::login_status_line(live::fetch_nav_account(request, cookie_header)));
  }
  return 0;
}

}  // namespace lumora::app
