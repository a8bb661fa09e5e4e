/*
 * Turns pasted or exported cookie text into the platform's kept login cookies, and stores, loads
 * and removes them as a file holding one Cookie header line. parse_cookie_import chooses between
 * Cookie header text and Netscape cookies.txt, sends every name/value pair through add_item's
 * filter, then normalises SESSDATA and refuses values a header cannot carry. The header helpers
 * round-trip "a=1; b=2" text through CookieItem vectors. save_credentials writes through a
 * temporary file renamed into place. load_credentials passes the file through parse_cookie_import
 * again, so a hand-edited file is filtered exactly like an import.
 */
#include "live/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fetch/fetch_helpers.h"
#include "text/percent.h"
#include "text/split.h"

namespace lumora::live {

namespace {

// The filter add_item applies: a name absent here is dropped from every import and, because
// load_credentials parses the file again, from a saved file too.
constexpr std::array<std::string_view, 7> kKeptCookies = {
    "SESSDATA", "bili_jct", "DedeUserID", "DedeUserID__ckMd5", "sid", "buvid3", "buvid4"};

// The platform's cookie domain; a cookies.txt holds every site's cookies.
constexpr std::string_view kCookieDomain = "bilibili.com";

// Larger than any real cookie set; a bigger file is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Only the ends are stripped; a blank inside a value survives here and is refused later by
// header_safe.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Case-blind prefix test: "cookie: a=1" and "COOKIE:a=1" both match "Cookie:"; a text shorter than
// the prefix never matches.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         fetch::find_no_case(text.substr(0, prefix.size()), prefix) == 0;
}

// RFC 6265's cookie-octet: what a Cookie header carries without quoting.
bool is_cookie_octet(unsigned char c) {
  // Space, control bytes and every byte from 0x7F up fall outside the range, so any non-ASCII byte
  // in a value fails the import.
  return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

// An empty value passes, since the loop never runs.
bool header_safe(std::string_view value) {
  for (unsigned char c : value) {
    if (!is_cookie_octet(c)) return false;
  }
  return true;
}

// Keeps the last value of each kept name, in the order names first appear.
void add_item(std::vector<CookieItem>& items, std::string_view name, std::string_view value) {
  // Example: SESSDATA=x, sid=1, SESSDATA=y yields SESSDATA=y then sid=1, so at most one item
  // exists per name.
  if (!is_kept_cookie(name)) return;
  for (auto& item : items) {
    if (item.name == name) {
      item.value = std::string(value);
      return;
    }
  }
  items.push_back({std::string(name), std::string(value)});
}

// Always returns at least one field: "" gives one empty field, "a\t\tb" gives "a", "", "b", and a
// trailing tab adds an empty last field.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// A leading dot is dropped first; "live." plus the domain matches because the byte before the
// suffix is '.', while a host that merely ends with the same letters with no dot before them does
// not.
bool platform_domain(std::string_view domain) {
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain == kCookieDomain) return true;
  return domain.size() > kCookieDomain.size() &&
         domain.substr(domain.size() - kCookieDomain.size()) == kCookieDomain &&
         domain[domain.size() - kCookieDomain.size() - 1] == '.';
}

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";

// A cookies.txt entry: domain, subdomains flag, path, secure, expiry, name,
// value, separated by tabs.
bool is_netscape_line(std::string_view line) {
  // The "#HttpOnly_" test must come before the '#' comment test, or such lines would be taken for
  // comments.
  if (starts_with_no_case(line, kHttpOnlyPrefix)) return true;
  if (line.empty() || line.front() == '#') return false;
  return split_tabs(line).size() >= 7;
}

void add_netscape_items(std::vector<CookieItem>& items,
                        const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (starts_with_no_case(line, kHttpOnlyPrefix)) {
      line.remove_prefix(kHttpOnlyPrefix.size());
    } else if (line.empty() || line.front() == '#') {
      continue;
    }
    const auto fields = split_tabs(line);
    // Fields 0, 5 and 6 are domain, name and value; extra fields are ignored, and a value
    // containing a tab keeps only its part before that tab.
    if (fields.size() < 7 || !platform_domain(trim(fields[0]))) continue;
    add_item(items, trim(fields[5]), trim(fields[6]));
  }
}

}  // namespace

// Exact, case-sensitive comparison against each of the seven names.
bool is_kept_cookie(std::string_view name) noexcept {
  for (std::string_view kept : kKeptCookies) {
    if (kept == name) return true;
  }
  return false;
}

std::string normalize_sessdata(std::string_view value) {
  // The encoded form has "%2C" where the decoded one has ","; a value with a
  // "%" in it is taken as already encoded.
  if (value.find('%') != std::string_view::npos) return std::string(value);
  return text::percent_encode(value);
}

bool parse_cookie_import(std::string_view text, std::vector<CookieItem>& cookies,
                         std::string& error) {
  // Cleared first, so on any failure the caller gets an empty vector; the result is moved in only
  // at the end.
  cookies.clear();
  const auto lines = text::split_lines(text);
  bool netscape = false;
  for (std::string_view line : lines) {
    // A single cookies.txt-shaped line anywhere switches the whole text to cookies.txt reading;
    // lines in header form are then ignored.
    if (is_netscape_line(line)) {
      netscape = true;
      break;
    }
  }
  std::vector<CookieItem> items;
  if (netscape) {
    add_netscape_items(items, lines);
  } else {
    for (std::string_view line : lines) {
      line = trim(line);
      // 7 is the length of "Cookie:". Each line is parsed on its own, so line ends separate items
      // just as ";" does.
      if (starts_with_no_case(line, "Cookie:")) line.remove_prefix(7);
      for (const auto& item : parse_cookie_header(line)) add_item(items, item.name, item.value);
    }
  }
  // add_item keeps one SESSDATA, so this flag reflects that single value; a value empty after
  // normalising counts as absent.
  bool has_session = false;
  for (auto& item : items) {
    if (item.name == "SESSDATA") {
      item.value = normalize_sessdata(item.value);
      has_session = !item.value.empty();
    }
    // Checked after normalising, so a decoded SESSDATA with "," passes once encoded; any other
    // kept value with such bytes fails the whole import.
    if (!header_safe(item.value)) {
      error = "the cookie " + item.name + " holds bytes a Cookie header cannot carry";
      return false;
    }
  }
  if (!has_session) {
    error = netscape ? "no SESSDATA cookie of the platform's domain in the cookies.txt"
                     : "no SESSDATA cookie in the text";
    return false;
  }
  cookies = std::move(items);
  return true;
}

// Splits on ';' and at the first '=' only, trimming both sides: "a=1; =2; flag; b = x=y" gives a=1
// and b=x=y. Duplicate names are all kept in order.
std::vector<CookieItem> parse_cookie_header(std::string_view header) {
  std::vector<CookieItem> items;
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view piece = trim(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    items.push_back(
        {std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1)))});
  }
  return items;
}

// Values are joined untrimmed and unescaped; the text parses back to the same items when no value
// holds ';'.
std::string cookie_header_text(const std::vector<CookieItem>& cookies) {
  std::string text;
  for (const auto& item : cookies) {
    if (!text.empty()) text += "; ";
    text += item.name;
    text += '=';
    text += item.value;
  }
  return text;
}

// Values already in fresh_header win; an old id is appended at the end only when fresh_header has
// no non-empty value for it.
std::string keep_browser_ids(std::string_view fresh_header, std::string_view old_header) {
  std::vector<CookieItem> items = parse_cookie_header(fresh_header);
  for (std::string_view name : {std::string_view("buvid3"), std::string_view("buvid4")}) {
    std::string old_value = cookie_value(old_header, name);
    if (!old_value.empty() && cookie_value(fresh_header, name).empty()) {
      items.push_back({std::string(name), std::move(old_value)});
    }
  }
  return cookie_header_text(items);
}

// An absent cookie and an empty value both give "".
std::string cookie_value(std::string_view header, std::string_view name) {
  for (auto& item : parse_cookie_header(header)) {
    if (item.name == name) return std::move(item.value);
  }
  return {};
}

// Every cookie of that name is removed and the new one goes last, so its position may change.
std::string with_cookie(std::string_view header, std::string_view name, std::string_view value) {
  std::vector<CookieItem> items;
  for (auto& item : parse_cookie_header(header)) {
    if (item.name != name) items.push_back(std::move(item));
  }
  items.push_back({std::string(name), std::string(value)});
  return cookie_header_text(items);
}

// "/opt/app" and "/opt/app/" both give "/opt/app/login_credentials.txt"; an empty home gives a
// bare name resolved against the working directory.
std::string credential_file_path(std::string_view home) {
  std::string path(home);
  if (!path.empty() && path.back() != '/') path += '/';
  path += "login_credentials.txt";
  return path;
}

bool save_credentials(const std::string& path, std::string_view cookie_header, std::string& error) {
  // The temporary file lies in the same directory as path, so the final rename replaces the old
  // file in one step.
  std::string temp = path + ".XXXXXX";
  // mkstemp creates the file 0600 whatever the umask, so the secret is never
  // readable by others, not even for a moment.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }
  std::string content(cookie_header);
  content += '\n';
  std::size_t written = 0;
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  while (ok && written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // An interrupted write is retried; a zero-byte write counts as failure so the loop cannot spin
    // forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed to disk before the rename makes it the credentials file.
  if (ok) ok = ::fsync(fd) == 0;
  if (!ok) error = "cannot write " + temp + ": " + std::strerror(errno);
  // A close error is reported only when nothing failed earlier, so the first error message is the
  // one kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "cannot write " + temp + ": " + std::strerror(errno);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = "cannot replace " + path + ": " + std::strerror(errno);
  }
  // On any failure only the temporary file is removed; the old file at path is left as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::string load_credentials(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at path fail to open, and any failed open reads as no
  // credentials.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  struct stat info {};
  // Anything other than a regular file, or anything larger than kMaxFileBytes, reads as empty.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
    ::close(fd);
    return {};
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Reading stops at end of file, at an error, or at a chunk that would exceed kMaxFileBytes
    // even if the file grew after fstat; what was read so far is still parsed.
    if (n <= 0 || content.size() + static_cast<std::size_t>(n) > kMaxFileBytes) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<CookieItem> cookies;
  std::string error;
  // The text comes back rebuilt from the kept cookies, not as the raw file content.
  if (!parse_cookie_import(content, cookies, error)) return {};
  return cookie_header_text(cookies);
}

bool delete_credentials(const std::string& path, std::string& error) {
  // ENOENT counts as success: a file that is already gone is the wanted state.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  error = "cannot remove " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace lumora::live
