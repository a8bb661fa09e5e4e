// The settings store on real files in a temporary folder.
#include "web/settings_store.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text/literal.h"

namespace lumora::web {
namespace {

using namespace lumora::text::literals;

// Reads the whole file as raw bytes. A missing file opens no stream and yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and writes the bytes in binary mode, so the "\n" line ends reach the file unchanged.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // `mkdtemp` replaces the XXXXXX with a unique name and creates the folder. `folder_` lies two
  // non-ASCII levels below it and is not created, so tests see whether the store creates it.
  void SetUp() override {
    char pattern[] = "/tmp/lumora_settings_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ + "/网站/数据";
  }
  // Removes the whole temporary tree, including any file the store wrote.
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
  std::string folder_;
};

TEST_F(SettingsStoreTest, MissingFileReadsDefaultsAndFirstWriteCreatesFolderAndFile) {
  SettingsStore store(folder_);
  EXPECT_EQ(store.read_setting("分割字符"_gbk, "-"), "-");
  EXPECT_EQ(store.read_setting("分割类型"_gbk, ""), "");
  // Reads fall back to the given default and create neither the folder nor the file.
  EXPECT_FALSE(std::filesystem::exists(store.file_path()));

  // The first write creates both missing folder levels and the file.
  ASSERT_TRUE(store.write_setting("分割字符"_gbk, "#"_gbk)) << store.error_text();
  EXPECT_EQ(store.file_path(), folder_ + "/Config.ini");
  // GBK bytes, CR LF lines, the default section.
  EXPECT_EQ(slurp(store.file_path()), "[Wirlex设置]\r\n分割字符=#\r\n"_gbk);
  EXPECT_EQ(store.read_setting("分割字符"_gbk, "-"), "#");
  // A key still absent after the write keeps returning its default.
  EXPECT_EQ(store.read_setting("截取字符"_gbk, "1"), "1");
}

TEST_F(SettingsStoreTest, RoundTripsValuesIncludingChineseBlanksAndEmptyOnes) {
  SettingsStore store(folder_);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"直播间1"_gbk, "21452505"}, {"直播间2"_gbk, "房间号"_gbk},
      {"分割字符"_gbk, " "},       // a separator of one blank
      {"截取字符"_gbk, ""},        // an emptied box
      {"引号"_gbk, "\"quoted\""},  // quotes of its own
      {"等号"_gbk, "a=b"},
  };
  for (const auto& [key, value] : cases) ASSERT_TRUE(store.write_setting(key, value));
  // A second store object reads the values from disk, not from state held by `store`.
  SettingsStore again(folder_);  // a fresh object reads the same file
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(again.read_setting(key, "<missing>"), value) << text::gbk_to_utf8(key);
  }
  // Rewriting a key replaces its line in place.
  ASSERT_TRUE(store.write_setting("直播间1"_gbk, "1"));
  EXPECT_EQ(store.read_setting("直播间1"_gbk, ""), "1");
  const std::string file = slurp(store.file_path());
  // The old line is gone, and the new one still comes before "直播间2". So the key was rewritten
  // where it stood rather than appended.
  EXPECT_EQ(file.find("直播间1=21452505"_gbk), std::string::npos);
  EXPECT_LT(file.find("直播间1=1"_gbk), file.find("直播间2"_gbk));
}

TEST_F(SettingsStoreTest, OtherSectionsLinesAndCommentsArePreserved) {
  std::filesystem::create_directories(folder_);
  SettingsStore store(folder_);
  // A hand-written file with LF line ends, a comment, blank lines, padded key and value, and the
  // same key in another section.
  spit(store.file_path(),
       "; written by hand\n"
       "[other]\n"
       "分割字符=keep\n"_gbk +
           "\n"
           "[WIRLEX设置]\n"_gbk +  // names match without regard to ASCII case
           "  截取字符 = 3 \n"_gbk +
           "\n"
           "[third]\n"
           "x=y\n");
  // Blanks around the key and the value are trimmed on read: "  截取字符 = 3 " gives "3".
  EXPECT_EQ(store.read_setting("截取字符"_gbk, "1"), "3");
  // Keys are looked up only within the requested section, so a match in [other] does not count.
  EXPECT_EQ(store.read_setting("分割字符"_gbk, "-"), "-");  // only in [other]
  EXPECT_EQ(store.read_setting("分割字符"_gbk, "-", "other"), "keep");
  // Both the key and the section name match without regard to ASCII case: "X" finds x and "THIRD"
  // finds [third].
  EXPECT_EQ(store.read_setting("X", "", "THIRD"), "y");

  // Expected result: every line end becomes CR LF, while comments, blank lines, spacing and
  // section-name case survive. A new key goes after the last key of its section, before the blank
  // line. An absent section is appended at the end of the file.
  ASSERT_TRUE(store.write_setting("分割类型"_gbk, "1"));
  ASSERT_TRUE(store.write_setting("x", "z", "third"));
  ASSERT_TRUE(store.write_setting("k", "v", "new"));
  EXPECT_EQ(slurp(store.file_path()),
            "; written by hand\r\n"
            "[other]\r\n"
            "分割字符=keep\r\n"_gbk +
                "\r\n"
                "[WIRLEX设置]\r\n"_gbk +
                "  截取字符 = 3 \r\n"_gbk + "分割类型=1\r\n"_gbk +
                "\r\n"
                "[third]\r\n"
                "x=z\r\n"
                "[new]\r\n"
                "k=v\r\n");
  // No temporary file is left behind.
  std::size_t files = 0;
  // Only Config.ini may remain in the folder after the writes.
  for (auto& entry : std::filesystem::directory_iterator(folder_)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsStoreTest, RefusesWhatWouldNotReadBackAndTakesLookalikesThatDo) {
  SettingsStore store(folder_);
  ASSERT_TRUE(store.write_setting("a", "1"));
  const std::string before = slurp(store.file_path());
  struct Case {
    std::string key, value, section;
  };
  const std::string lone_lead = "\x81";  // would take the closing "]" as its trail byte
  // Refused: empty or blank keys, and keys that after blanks start with ';' or '['. Also refused:
  // CR, LF or NUL in a key or value, and a section that is blank, holds ']' or a newline, or ends
  // in a lone lead byte. Each refusal must set error text and leave the file byte for byte as it
  // was.
  const Case refused[] = {
      {"", "v", ""},
      {"  ", "v", ""},
      {"k=1", "v", ""},
      {";注释"_gbk, "v", ""},  // a comment to the reader
      {"  ;k", "v", ""},
      {"[k", "v", ""},  // a section to the reader
      {"[運]"_gbk, "v", ""},
      {"k\r", "v", ""},
      {"k\n", "v", ""},
      {std::string("k\0", 2), "v", ""},
      {"k", "line\r\n[injected]", ""},
      {"k", std::string("v\0w", 3), ""},
      {"k", "v", "bad]section"},
      {"k", "v", "錦"_gbk + lone_lead},
      {"k", "v", "  "},
      {"k", "v", "s\nt"},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(store.write_setting(c.key, c.value, c.section))
        << "key " << testing::PrintToString(c.key) << " section "
        << testing::PrintToString(c.section);
    EXPECT_FALSE(store.error_text().empty());
    EXPECT_EQ(slurp(store.file_path()), before);
  }

  // Taken: ';' and '[' past a key's start, lone lead bytes in keys and values, a section starting
  // with '[', a section whose trail byte equals ']', and a 0xFF value. Each must read back through
  // a fresh store.
  const Case taken[] = {
      {"a;b", ";v", ""},  // ";" and "[" inside a key or a value are plain text
      {"k[1]", "[v]", ""},
      {"誠"_gbk + lone_lead, "運"_gbk + lone_lead, ""},
      {"k", "v", "[s"},
      {"k", "v", "運誡"_gbk},  // 誡 is D5 5D: its trail byte looks like "]"
      {"錦"_gbk, "\xFF", "廬"_gbk},
  };
  for (const Case& c : taken) {
    ASSERT_TRUE(store.write_setting(c.key, c.value, c.section)) << store.error_text();
    EXPECT_EQ(SettingsStore(folder_).read_setting(c.key, "<missing>", c.section), c.value)
        << testing::PrintToString(c.key);
  }
  // None of the refused or taken writes disturbed the first key.
  EXPECT_EQ(store.read_setting("a", ""), "1");
}

TEST_F(SettingsStoreTest, FindsASectionWhoseNameHasATrailByteLikeABracket) {
  std::filesystem::create_directories(folder_);
  SettingsStore store(folder_);
  // 誡 is D5 5D and 廬 8F 5D; 運 is DF 5C.
  spit(store.file_path(), "[運誡]\r\n錦=誠\r\n[Wirlex设置]\r\n錦=default\r\n[ 廬 ]\r\nk=v\r\n"_gbk);
  // The 5D trail byte of 誡 does not end the section name early, so the lookup reaches the key
  // under the full name.
  EXPECT_EQ(store.read_setting("錦"_gbk, "", "運誡"_gbk), "誠"_gbk);
  EXPECT_EQ(store.read_setting("錦"_gbk, ""), "default");
  EXPECT_EQ(store.read_setting("k", "", "廬"_gbk), "v");

  // A write finds the section too, instead of adding a second one.
  ASSERT_TRUE(store.write_setting("新"_gbk, "1", "運誡"_gbk)) << store.error_text();
  ASSERT_TRUE(store.write_setting("k", "w", "廬"_gbk)) << store.error_text();
  EXPECT_EQ(slurp(store.file_path()),
            "[運誡]\r\n錦=誠\r\n新=1\r\n[Wirlex设置]\r\n錦=default\r\n[ 廬 ]\r\nk=w\r\n"_gbk);
}

// Texts built from pieces that matter to the layout, drawn with a fixed seed.
class PieceText {
 public:
  // A fixed seed makes every run draw the same texts, so a failure repeats.
  explicit PieceText(unsigned seed) : random_(seed) {}
  // Returns between 0 and `most_pieces` pieces, each drawn from the list. The list mixes layout
  // characters, NUL, lone lead bytes, 0xFF, and characters whose trail bytes look like ']' or '\'.
  std::string operator()(std::size_t most_pieces) {
    static const std::vector<std::string> pieces = {";",
                                                    "[",
                                                    "]",
                                                    "=",
                                                    " ",
                                                    "\t",
                                                    "\"",
                                                    "'",
                                                    "\r",
                                                    "\n",
                                                    std::string("\0", 1),
                                                    "\x81",
                                                    "\xFE",
                                                    "\xFF",
                                                    "\x80",
                                                    "\\",
                                                    "a",
                                                    "A",
                                                    "運"_gbk,
                                                    "誡"_gbk,
                                                    "錦"_gbk,
                                                    "廬"_gbk};
    std::string text;
    const std::size_t count = random_() % (most_pieces + 1);
    for (std::size_t i = 0; i < count; ++i) text += pieces[random_() % pieces.size()];
    return text;
  }
  // True about once in n draws. n must not be zero, since it is used as a modulus.
  bool one_in(unsigned n) { return random_() % n == 0; }

 private:
  std::mt19937 random_;
};

TEST_F(SettingsStoreTest, RandomTextsReadBackAsWrittenOrAreRefusedLeavingTheFileAsItWas) {
  SettingsStore store(folder_);
  ASSERT_TRUE(store.write_setting("直播间1"_gbk, "21452505"));
  PieceText random_text(20240611);
  int written = 0;
  int refused = 0;
  for (int round = 0; round < 300; ++round) {
    const std::string key = random_text(5);
    const std::string value = random_text(5);
    // About a third of rounds use the default section.
    const std::string section = random_text.one_in(3) ? std::string() : random_text(4);
    // Snapshot taken before each write, so a refusal can be compared byte for byte.
    const std::string before = slurp(store.file_path());
    // Either outcome is accepted. A written pair must read back from the same section; a refusal
    // must leave the file untouched.
    if (store.write_setting(key, value, section)) {
      ++written;
      EXPECT_EQ(store.read_setting(key, "<missing>", section), value)
          << "key " << testing::PrintToString(key) << " section " << testing::PrintToString(section)
          << "\n"
          << testing::PrintToString(slurp(store.file_path()));
    } else {
      ++refused;
      EXPECT_EQ(slurp(store.file_path()), before);
    }
  }
  // Both counters must be positive, so the draws really reach both paths.
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0);
  // 300 rounds of random writes left the first key's value intact.
  EXPECT_EQ(store.read_setting("直播间1"_gbk, ""), "21452505");
}

TEST_F(SettingsStoreTest, RandomFilesReadWithoutHarmAndTakeAWriteThatReadsBack) {
  std::filesystem::create_directories(folder_);
  SettingsStore store(folder_);
  PieceText random_text(7);
  for (int round = 0; round < 100; ++round) {
    // Overwrites the file with up to 60 random pieces. The two reads must merely survive it; then
    // a write must succeed and read back whatever junk came before.
    spit(store.file_path(), random_text(60));
    store.read_setting("k", "");
    store.read_setting("k", "", random_text(3));
    // The value ends in a lone lead byte, so a bracket- or newline-eating parse would show in the
    // read-back.
    ASSERT_TRUE(store.write_setting("运行"_gbk, "誠"_gbk + "\x81", "錦"_gbk)) << store.error_text();
    EXPECT_EQ(store.read_setting("运行"_gbk, "<missing>", "錦"_gbk), "誠"_gbk + "\x81")
        << testing::PrintToString(slurp(store.file_path()));
  }
}

// Two store objects share one folder, with two threads each. The write results are ignored; only
// the final file, read through `first`, must hold all 100 keys.
TEST_F(SettingsStoreTest, ConcurrentWritersLoseNothing) {
  SettingsStore first(folder_);
  SettingsStore second(folder_);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      SettingsStore& store = (t % 2) ? first : second;
      for (int i = 0; i < 25; ++i) {
        store.write_setting("k" + std::to_string(t) + "_" + std::to_string(i), std::to_string(i));
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(first.read_setting("k" + std::to_string(t) + "_" + std::to_string(i), ""),
                std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace lumora::web
