/*
 * Tests the login credential helpers: importing a cookie header or a cookies.txt file into kept
 * cookies, normalising the session value, reading single values, and saving, loading and deleting
 * the credential file. parse_cookie_import keeps only recognised names, needs a non-empty
 * SESSDATA, lets a later value win, and on refusal clears its output and writes an error naming
 * the cookie without its value. cookie_header_text joins kept items as "name=value; ..." and must
 * parse back to the same list. The file tests each run in a fresh temporary folder and check file
 * mode, leftover files and refused contents.
 */
#include "live/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace lumora::live {
namespace {

// GBK 運 誠 錦: each ends in a backslash byte.
const std::string kGbkBackslashes = "\xDF\x5C\xD5\x5C\xE5\x5C";

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Masks to the permission bits with 07777, so a mode compares as 0600 without the file-type bits.
mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(CookieImport, ReadsHeaderTextsAndCookiesTxt) {
  // The session value with comma and asterisk percent-encoded, the form every accepted case must
  // emit.
  const std::string encoded = "SESSDATA=ab12%2C1780000000%2Ccd3%2A41";
  const std::string netscape_header = "# Netscape HTTP Cookie File\n# a comment\n\n";
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // In the first case _uuid and b_nut are dropped and the other names kept; in the cookies.txt
  // case only lines for the platform domain or its subdomains count, so lines for other domains
  // and the lookalike domain are skipped even when their values would be refused.
  const Case cases[] = {
      {"header text, unkept cookies left behind",
       "_uuid=x; SESSDATA=ab12%2C1780000000%2Ccd3%2A41; bili_jct=j1; DedeUserID=42; "
       "DedeUserID__ckMd5=m5; sid=s1; buvid3=B3infoc; buvid4=B4; b_nut=9",
       encoded + "; bili_jct=j1; DedeUserID=42; DedeUserID__ckMd5=m5; sid=s1; buvid3=B3infoc; "
                 "buvid4=B4"},
      {"Cookie: prefix, CR LF between items, blanks around them",
       "Cookie:  SESSDATA = ab12%2C1780000000%2Ccd3%2A41 ;\r\ncookie: bili_jct=j1\r\n",
       encoded + "; bili_jct=j1"},
      {"decoded SESSDATA is encoded again", "SESSDATA=ab12,1780000000,cd3*41; bili_jct=j1",
       encoded + "; bili_jct=j1"},
      {"a later value replaces an earlier one",
       "SESSDATA=old; bili_jct=j0; SESSDATA=ab12,1780000000,cd3*41", encoded + "; bili_jct=j0"},
      {"a foreign item with GBK and invalid bytes is left behind",
       "name=" + kGbkBackslashes + "\xFF\x80; SESSDATA=ab12%2C1780000000%2Ccd3%2A41", encoded},
      {"cookies.txt: platform domains only, #HttpOnly_ kept",
       netscape_header +
           ".bilibili.com\tTRUE\t/\tFALSE\t1780000000\tSESSDATA\tab12,1780000000,cd3*41\n"
           "#HttpOnly_.bilibili.com\tTRUE\t/\tTRUE\t1780000000\tbili_jct\tj1\r\n"
           "live.bilibili.com\tFALSE\t/\tFALSE\t0\tDedeUserID\t42\n"
           ".example.com\tTRUE\t/\tFALSE\t0\tSESSDATA\tforeign\n"
           "evilbilibili.com\tTRUE\t/\tFALSE\t0\tbuvid3\tforeign\n"
           ".example.com\tTRUE\t/\tFALSE\t0\tbili_jct\t" +
           kGbkBackslashes + "\xFF\n",
       encoded + "; bili_jct=j1; DedeUserID=42"},
  };
  for (const Case& c : cases) {
    std::vector<CookieItem> cookies;
    std::string error;
    ASSERT_TRUE(parse_cookie_import(c.input, cookies, error)) << c.what << ": " << error;
    EXPECT_EQ(cookie_header_text(cookies), c.expected) << c.what;
  }
}

TEST(CookieImport, RefusesWithoutRepeatingTheValue) {
  struct Case {
    const char* what;
    std::string input;
    const char* reason;
  };
  // reason is text the error must contain, while secretvalue1 must never appear in it.
  const Case cases[] = {
      {"empty", "", "no SESSDATA"},
      {"no SESSDATA", "bili_jct=secretvalue1; DedeUserID=42", "no SESSDATA"},
      {"empty SESSDATA", "SESSDATA=; bili_jct=secretvalue1", "no SESSDATA"},
      {"cookies.txt with the session of another site only",
       ".example.com\tTRUE\t/\tFALSE\t0\tSESSDATA\tsecretvalue1\n", "cookies.txt"},
      {"GBK bytes in a kept value", "SESSDATA=ok; bili_jct=secretvalue1" + kGbkBackslashes,
       "bili_jct"},
      {"invalid byte in a kept value", "SESSDATA=ok; sid=secretvalue1\xFF", "sid"},
      {"quote in a kept value", "SESSDATA=ok; buvid3=\"secretvalue1\"", "buvid3"},
  };
  for (const Case& c : cases) {
    // The output starts non-empty so a refusal is shown to clear it rather than leave stale items.
    std::vector<CookieItem> cookies{{"stale", "x"}};
    std::string error;
    EXPECT_FALSE(parse_cookie_import(c.input, cookies, error)) << c.what;
    EXPECT_TRUE(cookies.empty()) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find("secretvalue1"), std::string::npos) << c.what << ": " << error;
  }
}

TEST(CookieImport, NormalisedSessionKeepsEncodedForms) {
  EXPECT_EQ(normalize_sessdata("ab12%2C17%2Ccd%2A4"), "ab12%2C17%2Ccd%2A4");
  // Raw comma and asterisk become %2C and %2A; existing escapes and unreserved characters pass
  // through unchanged.
  EXPECT_EQ(normalize_sessdata("ab12,17,cd*4"), "ab12%2C17%2Ccd%2A4");
  EXPECT_EQ(normalize_sessdata("plain-Value_1.x~"), "plain-Value_1.x~");
  // Bytes that could break a header line become escapes.
  EXPECT_EQ(normalize_sessdata("a b;c\r\n" + kGbkBackslashes), "a%20b%3Bc%0D%0A%DF%5C%D5%5C%E5%5C");
}

// Whatever arrives, an accepted import is a set of kept cookies a header can
// carry, and its header text reads back to the same set.
TEST(CookieImport, RandomInputs) {
  // A fixed seed makes the 3000 rounds the same on every run.
  std::mt19937 random(20260612);
  const std::string pieces[] = {
      "SESSDATA=", "bili_jct=",     "DedeUserID=", "buvid3=",       "Cookie:", "; ",  "\t",
      "\n",        "\r\n",          "#HttpOnly_",  ".bilibili.com", "TRUE",    "%2C", ",",
      "*",         kGbkBackslashes, "\xFF",        "\x80",          "=",       "a1"};
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int parts = static_cast<int>(random() % 24);
    for (int i = 0; i < parts; ++i) {
      // About one part in four is a random byte and the rest come from pieces, mixing well-formed
      // fragments with noise.
      if (random() % 4 == 0) {
        input += static_cast<char>(random() % 256);
      } else {
        input += pieces[random() % std::size(pieces)];
      }
    }
    std::vector<CookieItem> cookies;
    std::string error;
    // Refused inputs are skipped; only accepted imports must meet the checks below.
    if (!parse_cookie_import(input, cookies, error)) continue;
    ++accepted;
    bool has_session = false;
    for (const auto& item : cookies) {
      EXPECT_TRUE(is_kept_cookie(item.name)) << item.name;
      has_session |= item.name == "SESSDATA" && !item.value.empty();
      // Each value byte must be printable ASCII other than space, semicolon, comma, quote and
      // backslash, so no value can end or split a header item.
      for (unsigned char c : item.value) {
        ASSERT_TRUE(c > 0x20 && c < 0x7F && c != ';' && c != ',' && c != '"' && c != '\\')
            << "byte " << int(c) << " in " << item.name;
      }
    }
    EXPECT_TRUE(has_session);
    std::vector<CookieItem> again;
    // Round trip: the header text of the kept set must import back to an equal list.
    ASSERT_TRUE(parse_cookie_import(cookie_header_text(cookies), again, error)) << error;
    EXPECT_EQ(again, cookies);
  }
  // Guards against inputs that are never accepted, which would leave the loop checking nothing.
  EXPECT_GT(accepted, 0);
}

TEST(CookieImport, ValuesAndBrowserIds) {
  // cookie_value splits an item at its first '=' only, so buvid3=x=y gives x=y, and an absent name
  // gives an empty string.
  EXPECT_EQ(cookie_value("a=1; DedeUserID=42; buvid3=x=y", "DedeUserID"), "42");
  EXPECT_EQ(cookie_value("a=1; DedeUserID=42; buvid3=x=y", "buvid3"), "x=y");
  EXPECT_EQ(cookie_value("a=1", "buvid3"), "");
  // keep_browser_ids copies buvid3 and buvid4 from the old header only when the new one lacks
  // them.
  EXPECT_EQ(keep_browser_ids("SESSDATA=new", "SESSDATA=old; buvid3=B3; buvid4=B4"),
            "SESSDATA=new; buvid3=B3; buvid4=B4");
  EXPECT_EQ(keep_browser_ids("SESSDATA=new; buvid3=N3", "SESSDATA=old; buvid3=B3"),
            "SESSDATA=new; buvid3=N3");
  EXPECT_EQ(keep_browser_ids("SESSDATA=new", ""), "SESSDATA=new");
}

class CredentialFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX suffix in place, so pattern then holds the created folder's
    // path.
    char pattern[] = "/tmp/lumora_credentials_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    path_ = credential_file_path(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // Counts entries in the temporary folder, used to catch a temporary file left behind by a save.
  std::size_t files_in_home() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(home_),
                                                  std::filesystem::directory_iterator()));
  }
  std::string home_;
  std::string path_;
};

TEST_F(CredentialFile, WrittenForTheUserAloneWhateverTheUmask) {
  EXPECT_EQ(path_, home_ + "/login_credentials.txt");
  // With umask 0 a plain create would keep wide permissions, so the save must set 0600 itself.
  const mode_t old_mask = ::umask(0);
  std::string error;
  // An earlier file anyone could read is replaced, not written into.
  std::ofstream(path_) << "SESSDATA=older";
  ::chmod(path_.c_str(), 0666);
  // The earlier file has mode 0666; after the save the path must hold a new file with mode 0600
  // and the folder one entry.
  const bool saved = save_credentials(path_, "SESSDATA=s%2C1; bili_jct=j", error);
  ::umask(old_mask);
  ASSERT_TRUE(saved) << error;
  EXPECT_EQ(mode_of(path_), 0600u);
  // The saved text ends with a newline, which load_credentials does not return.
  EXPECT_EQ(read_all(path_), "SESSDATA=s%2C1; bili_jct=j\n");
  EXPECT_EQ(files_in_home(), 1u) << "a temporary file was left behind";
  EXPECT_EQ(load_credentials(path_), "SESSDATA=s%2C1; bili_jct=j");
}

TEST_F(CredentialFile, LoadNarrowsTheModeAndRefusesWhatIsNoLogin) {
  std::ofstream(path_) << "Cookie: SESSDATA=a,1,b*2; other=1\n";
  ::chmod(path_.c_str(), 0644);
  // Loading drops the Cookie: prefix and the unkept cookie, encodes the session and narrows the
  // mode from 0644 to 0600.
  EXPECT_EQ(load_credentials(path_), "SESSDATA=a%2C1%2Cb%2A2");
  EXPECT_EQ(mode_of(path_), 0600u);

  std::ofstream(path_, std::ios::trunc) << "bili_jct=1\n";
  // Without SESSDATA the file is no login and loads as empty.
  EXPECT_EQ(load_credentials(path_), "");
  std::filesystem::remove(path_);
  std::filesystem::create_symlink("/etc/hostname", path_);
  EXPECT_EQ(load_credentials(path_), "") << "a link is not followed";
  std::filesystem::remove(path_);
  // A missing file also loads as empty.
  EXPECT_EQ(load_credentials(path_), "");
  // A file grown far past any login (here 1 MiB of GBK with a backslash
  // trail and invalid bytes after a good session) is no login either.
  std::string huge = "SESSDATA=a; x=";
  while (huge.size() < (1u << 20)) huge += "\xDF\x5C\xD5\x5C\xE5\x5C\x81\xFF";
  std::ofstream(path_, std::ios::trunc | std::ios::binary) << huge << "\n";
  EXPECT_EQ(load_credentials(path_), "");
}

TEST_F(CredentialFile, FailuresLeaveNothingAndNameNoValue) {
  std::string error;
  const std::string missing = home_ + "/no/such/folder/login_credentials.txt";
  // Saving into a missing folder fails, creates nothing in home_ and keeps the value out of the
  // error.
  EXPECT_FALSE(save_credentials(missing, "SESSDATA=secretvalue1", error));
  EXPECT_EQ(error.find("secretvalue1"), std::string::npos) << error;
  EXPECT_EQ(files_in_home(), 0u);

  ASSERT_TRUE(save_credentials(path_, "SESSDATA=secretvalue1", error)) << error;
  // Deleting removes the file written just before.
  EXPECT_TRUE(delete_credentials(path_, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(delete_credentials(path_, error)) << "a missing file is already logged out";
}

}  // namespace
}  // namespace lumora::live
