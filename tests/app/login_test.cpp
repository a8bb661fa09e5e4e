// The account commands of the built program against a fake of the platform's
// account services written with Node's http module
// (tests/node/fake_passport.js): the QR login, the cookie import, the logout,
// the status at start-up, and that no cookie value ever reaches the output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/headless.h"
#include "fetch/fetch.h"
#include "live/credentials.h"
#include "live/json_fields.h"
#include "support/node_peer.h"
#include "support/program_runner.h"

namespace lumora::app {
namespace {

using namespace std::chrono_literals;

// SetUp skips every test in this file while this binary is not built.
const std::string kProgram = LUMORA_BINARY_DIR "/src/app/lumora";

// GBK 運 誠 錦 (each ends in a backslash byte) and bytes no text has.
const std::string kGbkAndInvalid = "\xDF\x5C\xD5\x5C\xE5\x5C\xFF\x80";

// The cookies of the import fixtures; none may show in any output.
const std::string kSessionEncoded = "5ec7e7%2C1780000000%2Cabc9%2A41";
// The same session with %2C and %2A percent-decoded; imports in this form must still be stored in
// the encoded form.
const std::string kSessionDecoded = "5ec7e7,1780000000,abc9*41";
// The first secret is a prefix of both session forms, so one check covers either of them; buvid3
// is left out because it may be printed.
const std::vector<std::string> kSecrets = {"5ec7e7", "jctsecret77", "90210777", "md5secret55"};

// Gives an empty string when the file cannot be opened.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program with its standard error joined to its standard output, so a
// test sees everything it prints.
class Program : public test::ProgramRunner {
 public:
  // The shell execs the program with its arguments, so the process that is waited on and signalled
  // is the program itself and its exit status is the program's own.
  explicit Program(std::vector<std::string> args)
      : ProgramRunner("/bin/sh", with_shell(std::move(args))) {}

 private:
  static std::vector<std::string> with_shell(std::vector<std::string> args) {
    std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" 2>&1", kProgram};
    for (auto& a : args) all.push_back(std::move(a));
    return all;
  }
};

class LoginTest : public ::testing::Test {
 protected:
  // Each test gets a fresh home from mkdtemp, and the credential path is derived from it the way
  // the program derives it.
  void SetUp() override {
    if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << kProgram << " is not built";
    char pattern[] = "/tmp/lumora_login_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home_ = pattern;
    credentials_ = live::credential_file_path(home_);
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // Must run before with_fake or run, which read base_; without it they pass an empty address.
  void start_fake(std::vector<std::string> args) {
    fake_ = std::make_unique<test::NodePeer>(LUMORA_NODE_DIR "/fake_passport.js", std::move(args));
    ASSERT_TRUE(fake_->ok()) << fake_->error();
    base_ = "http://127.0.0.1:" + std::to_string(fake_->port());
  }
  // A fake that knows the fixtures' session as 運誠錦.
  void start_fake_knowing_fixture() { start_fake({"--account", kSessionEncoded + "=運誠錦"}); }
  // The home and both service addresses are appended after the command's own arguments.
  std::vector<std::string> with_fake(std::vector<std::string> args) const {
    for (const char* a :
         {"--home", home_.c_str(), "--passport-api", base_.c_str(), "--main-api", base_.c_str()}) {
      args.emplace_back(a);
    }
    return args;
  }
  // Runs an account command to its end; its output joined.
  std::string run(std::vector<std::string> args, int expected_exit) {
    // A hang fails through the 30-second wait rather than blocking the suite; the lines are joined
    // with "\n" so one find covers the whole output.
    Program program(with_fake(std::move(args)));
    EXPECT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(30s), expected_exit);
    std::string all;
    for (const auto& line : program.lines()) all += line + "\n";
    return all;
  }
  // Always the same file, truncated, so each call replaces the previous fixture.
  std::string write_import(const std::string& content) {
    const std::string path = home_ + "/import.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  // Keeps the permission bits along with the setuid, setgid and sticky bits, so 0600 means owner
  // read and write and nothing else.
  mode_t credential_mode() const {
    struct stat info {};
    EXPECT_EQ(::stat(credentials_.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  static void expect_no_secret(const std::string& output, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      // An empty secret would make find return 0 and fail every time, so it is refused first.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(output.find(secret), std::string::npos) << secret << " printed in:\n" << output;
    }
  }

  std::string home_;
  std::string credentials_;
  std::unique_ptr<test::NodePeer> fake_;
  std::string base_;
};

TEST_F(LoginTest, QrLoginStoresTheCookiesForTheUserAlone) {
  // The fake answers successive polls with these steps in turn and reports this user name once the
  // login completes.
  start_fake({"--steps", "86101,86090,0", "--uname", "運誠錦測試"});
  const std::string output = run({"--login"}, 0);
  EXPECT_NE(output.find("\xe2\x96\x88"), std::string::npos) << "no QR code drawn:\n" << output;
  EXPECT_NE(output.find("Scanned"), std::string::npos) << output;
  EXPECT_NE(output.find("已登录：運誠錦測試"), std::string::npos) << output;

  // The fake's state lists every cookie value it issued; none of them may appear in the output.
  const std::string state = fetch::fetch_data(base_ + "/control/state");
  live::ReadOnlyJson json = live::read_json_utf8(state);
  ASSERT_TRUE(json);
  yyjson_val* root = yyjson_doc_get_root(json.get());
  std::vector<std::string> issued;
  for (const char* name : {"SESSDATA", "bili_jct", "DedeUserID", "DedeUserID__ckMd5", "sid"}) {
    issued.push_back(live::utf8_text_at(root, std::string("//issued.") + name));
  }
  expect_no_secret(output, issued);
  EXPECT_EQ(credential_mode(), 0600u);
  EXPECT_EQ(live::cookie_value(live::load_credentials(credentials_), "SESSDATA"), issued[0]);
  // Nothing else in the program directory holds a value.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
    if (!entry.is_regular_file() || entry.path() == credentials_) continue;
    expect_no_secret(slurp(entry.path()), issued);
  }
}

TEST_F(LoginTest, ExpiredQrCodeStoresNothing) {
  // An expired code ends the login with exit status 1 and leaves no credential file behind.
  start_fake({"--steps", "86101,86038"});
  const std::string output = run({"--login"}, 1);
  EXPECT_NE(output.find("expired"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(credentials_));
}

TEST_F(LoginTest, CookieImportOfEveryFormStoresTheEncodedSession) {
  start_fake_knowing_fixture();
  // Appended to each fixture, so the other secrets ride along with the session in every form.
  const std::string others =
      "; bili_jct=jctsecret77; DedeUserID=90210777; "
      "DedeUserID__ckMd5=md5secret55; buvid3=B3-0a1b-infoc";
  struct Case {
    const char* what;
    std::string content;
  };
  // A Cookie header with the encoded session, a bare header with the decoded session and CR LF,
  // and a Netscape cookies.txt whose SESSDATA line carries the #HttpOnly_ prefix; two of them add
  // a cookie made of kGbkAndInvalid.
  const Case cases[] = {
      {"header text, encoded",
       "Cookie: SESSDATA=" + kSessionEncoded + others + "; x=" + kGbkAndInvalid + "\n"},
      {"header text, decoded", "SESSDATA=" + kSessionDecoded + others + "\r\n"},
      {"cookies.txt",
       "# Netscape HTTP Cookie File\n"
       "#HttpOnly_.bilibili.com\tTRUE\t/\tFALSE\t1780000000\tSESSDATA\t" +
           kSessionDecoded +
           "\n.bilibili.com\tTRUE\t/\tFALSE\t1780000000\tbili_jct\tjctsecret77\n"
           ".bilibili.com\tTRUE\t/\tFALSE\t1780000000\tDedeUserID\t90210777\n"
           ".example.com\tTRUE\t/\tFALSE\t0\tname\t" +
           kGbkAndInvalid + "\n"},
  };
  for (const Case& c : cases) {
    // Each form must create the credentials from scratch rather than pass on what the previous
    // case stored.
    std::filesystem::remove(credentials_);
    const std::string output = run({"--cookie-file", write_import(c.content)}, 0);
    EXPECT_NE(output.find("已登录：運誠錦"), std::string::npos) << c.what << ":\n" << output;
    expect_no_secret(output, kSecrets);
    EXPECT_EQ(credential_mode(), 0600u) << c.what;
    const std::string stored = live::load_credentials(credentials_);
    EXPECT_EQ(live::cookie_value(stored, "SESSDATA"), kSessionEncoded) << c.what;
    EXPECT_EQ(live::cookie_value(stored, "bili_jct"), "jctsecret77") << c.what;
    // The 0xFF byte of kGbkAndInvalid must never reach the stored file.
    EXPECT_EQ(stored.find("\xFF"), std::string::npos) << c.what;
  }
}

TEST_F(LoginTest, RefusedImportKeepsTheLoginAndLogoutEndsIt) {
  start_fake_knowing_fixture();
  // A good import first, so the refusals below have a login they must leave byte for byte
  // unchanged.
  run({"--cookie-file", write_import("SESSDATA=" + kSessionEncoded + "; buvid3=B3")}, 0);
  const std::string before = slurp(credentials_);

  std::string output = run({"--cookie-file", write_import("bili_jct=jctsecret77\n")}, 1);
  EXPECT_NE(output.find("no SESSDATA"), std::string::npos) << output;
  // A session with invalid bytes in another cookie, a missing file and an oversized file must each
  // fail with status 1.
  output += run({"--cookie-file", write_import("SESSDATA=x; sid=md5secret55" + kGbkAndInvalid)}, 1);
  output += run({"--cookie-file", home_ + "/missing.txt"}, 1);
  // Far larger than any cookie text: refused before it is read.
  std::string huge = "SESSDATA=" + kSessionEncoded + "; x=";
  while (huge.size() < (5u << 20)) huge += kGbkAndInvalid;
  output += run({"--cookie-file", write_import(huge)}, 1);
  expect_no_secret(output, kSecrets);
  EXPECT_EQ(slurp(credentials_), before);

  // A fresh login keeps the browser id the platform already knows.
  run({"--cookie-file", write_import("SESSDATA=" + kSessionDecoded)}, 0);
  // The new import has no buvid3, yet the B3 stored by the first import is still there.
  EXPECT_EQ(live::cookie_value(live::load_credentials(credentials_), "buvid3"), "B3");

  // Logout deletes the credential file; afterwards the status command reports the masked-viewer
  // notice.
  output = run({"--logout"}, 0);
  EXPECT_FALSE(std::filesystem::exists(credentials_));
  EXPECT_NE(output.find("未登录"), std::string::npos) << output;
  EXPECT_NE(run({"--login-status"}, 0).find("未登录，观众的昵称与 uid 将被隐藏"),
            std::string::npos);
}

TEST_F(LoginTest, StartUpSaysWhoIsLoggedInOrThatViewersAreMasked) {
  start_fake_knowing_fixture();
  // Starts the program headless on a free port, waits for the expected start-up line, stops it
  // with SIGTERM expecting status 0, and checks every printed line for secrets.
  auto start_up_line = [&](const std::string& expected) {
    Program program(with_fake({"--headless", "--ws-port", std::to_string(test::free_port())}));
    EXPECT_TRUE(program.wait_for_line(expected)) << expected;
    EXPECT_EQ(program.stop_with(SIGTERM), 0);
    std::string all;
    for (const auto& line : program.lines()) all += line + "\n";
    expect_no_secret(all, kSecrets);
  };
  start_up_line("未登录，观众的昵称与 uid 将被隐藏");
  run({"--cookie-file",
       write_import("SESSDATA=" + kSessionEncoded + "; bili_jct=jctsecret77; DedeUserID=90210777")},
      0);
  start_up_line("已登录：運誠錦");
  // The fake does not know this session, but the import still succeeds; only the start-up check
  // finds it invalid.
  run({"--cookie-file", write_import("SESSDATA=unknown%2C1; bili_jct=jctsecret77")}, 0);
  start_up_line("登录已失效");
}

TEST_F(LoginTest, TheConnectionGetsTheStoredCookies) {
  CommandLine line;
  // With no credential file the connection carries no Cookie header at all.
  EXPECT_EQ(room_connection_options(line, home_).cookie_header, "");
  std::string error;
  ASSERT_TRUE(
      live::save_credentials(credentials_, "SESSDATA=s%2C1; DedeUserID=7; buvid3=B", error));
  // The saved cookie text is passed on exactly as stored.
  EXPECT_EQ(room_connection_options(line, home_).cookie_header,
            "SESSDATA=s%2C1; DedeUserID=7; buvid3=B");
}

TEST(LoginCommandLine, OptionsAndTheirErrors) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(parse_command_line(
      {"--login", "--logout", "--login-status", "--cookie-file", "c.txt", "--passport-api",
       "http://127.0.0.1:1", "--main-api", "http://127.0.0.1:2"},
      line, error))
      << error;
  EXPECT_TRUE(line.login && line.logout && line.login_status);
  EXPECT_EQ(line.cookie_file, "c.txt");
  EXPECT_EQ(line.passport_api, "http://127.0.0.1:1");
  EXPECT_EQ(line.main_api, "http://127.0.0.1:2");
  // A flag that needs a value fails when the value is missing, and the cookie file path also fails
  // when it is empty.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--cookie-file"}, {"--cookie-file", ""}, {"--passport-api"}, {"--main-api"}}) {
    CommandLine refused;
    EXPECT_FALSE(parse_command_line(bad, refused, error)) << bad[0];
  }
}

}  // namespace
}  // namespace lumora::app
