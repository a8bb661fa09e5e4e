// Every GBK character, and the invalid bytes around them, through
// JsonDocument and JMap: what is written is JSON an independent parser
// accepts, and what is read back is the text that was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/jmap.h"
#include "json/json_document.h"
#include "support/gbk_table.h"
#include "support/json_judge.h"

namespace lumora::json {
namespace {

using test::GbkFixture;

class JsonGbkTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { texts_ = new std::vector<GbkFixture>(test::gbk_table_texts(64)); }
  static void TearDownTestSuite() {
    delete texts_;
    texts_ = nullptr;
  }
  static const std::vector<GbkFixture>& texts() { return *texts_; }

  // An array with one object per text: the text as "name", as "comment" and
  // as a member name of its own.
  static JsonDocument table_document() {
    JsonDocument doc(RootKind::array);
    for (std::size_t i = 0; i < texts().size(); ++i) {
      const std::string at = std::to_string(i) + "/";
      EXPECT_TRUE(doc.SetText(at + "name", texts()[i].gbk));
      EXPECT_TRUE(doc.SetText(at + "comment", texts()[i].gbk));
      EXPECT_TRUE(doc.SetInt(at + path_token(texts()[i].gbk), static_cast<int>(i)));
    }
    return doc;
  }

  // The same, as an independent writer would expect it.
  static std::string expected_table() {
    std::vector<std::string> records;
    for (std::size_t i = 0; i < texts().size(); ++i) {
      const std::string value = test::json_quoted(texts()[i].utf8);
      records.push_back("{\"name\":" + value + ",\"comment\":" + value + "," + value + ":" +
                        std::to_string(i) + "}");
    }
    return "[" + test::json_array(records) + "]";
  }

  static std::vector<GbkFixture>* texts_;
  test::JudgeFolder folder_;
};

std::vector<GbkFixture>* JsonGbkTable::texts_ = nullptr;

TEST_F(JsonGbkTable, WrittenTextsAreJsonThatHoldsExactlyTheTexts) {
  JsonDocument doc = table_document();
  const std::string expected = expected_table();

  const std::string utf8 = doc.ToUtf8();
  EXPECT_EQ(test::judge_json(folder_, "file", utf8, expected), "same");

  // The GBK text, decoded by the C library, is the same JSON.
  const std::string gbk = doc.ToText();
  const std::string decoded = test::iconv_gbk_to_utf8(gbk);
  EXPECT_EQ(decoded, utf8);
  EXPECT_EQ(test::judge_json(folder_, "file", decoded, expected), "same");
}

TEST_F(JsonGbkTable, ParsedTextsGiveBackWhatTheyCarry) {
  const std::string gbk = table_document().ToText();
  for (bool as_utf8 : {false, true}) {
    SCOPED_TRACE(as_utf8 ? "parsed from UTF-8" : "parsed from GBK");
    JsonDocument doc(RootKind::array);
    ASSERT_TRUE(as_utf8 ? doc.Parse(test::iconv_gbk_to_utf8(gbk), 0) : doc.Parse(gbk));
    JMap map;
    ASSERT_TRUE(as_utf8 ? map.load_utf8(test::iconv_gbk_to_utf8(gbk)) : map.load(gbk));
    ASSERT_EQ(doc.SizeAt(""), texts().size());
    for (std::size_t i = 0; i < texts().size(); ++i) {
      const std::string& clean = texts()[i].clean_gbk;
      const std::string at = std::to_string(i) + "/";
      ASSERT_EQ(doc.GetText(at + "name"), clean) << i;
      ASSERT_EQ(doc.GetText(at + "comment"), clean) << i;
      ASSERT_TRUE(doc.EqualsTextAt(at + "name", clean)) << i;
      ASSERT_EQ(doc.GetInt(at + path_token(clean)), static_cast<int>(i)) << i;
      ASSERT_EQ(doc.KeysAt(std::to_string(i)),
                (std::vector<std::string>{"name", "comment", clean}));
      const std::string element = "//[" + std::to_string(i + 1) + "]";
      ASSERT_EQ(map.get_text(element + ".name"), clean) << i;
      ASSERT_EQ(map.get_int(element + "." + clean), static_cast<int>(i)) << i;
    }
    // Written again, the text is the same.
    EXPECT_EQ(doc.ToText(as_utf8 ? LocalCodePage : 0), gbk);
  }
}

TEST_F(JsonGbkTable, HandleLevelAndCopiesKeepTheTexts) {
  JsonDocument doc;
  JsonValue list = doc.SetNewArray("list");
  for (const GbkFixture& f : texts()) {
    JsonValue record = doc.SetItem(list, -1, NewObject{});
    doc.SetMember(record, f.gbk, f.gbk);
    doc.Append("texts", std::string_view(f.gbk));
  }
  std::vector<std::string> read;
  ASSERT_EQ(doc.ReadTextList("texts", read), static_cast<long>(texts().size()));
  JsonDocument copy = doc.CopyAt("list", RootKind::array);
  JsonDocument merged;
  merged.SetNewArray("list");
  ASSERT_TRUE(merged.MergeAt(doc.ViewAt("list", RootKind::array), "list"));
  for (std::size_t i = 0; i < texts().size(); ++i) {
    const std::string& clean = texts()[i].clean_gbk;
    ASSERT_EQ(read[i], clean);
    JsonValue record = JsonDocument::ArrayItem(copy.Root(), i);
    ASSERT_EQ(JsonDocument::MemberAs<std::string>(record, clean), clean) << i;
    JsonDocument::ForEachMember(record,
                                [&](std::string_view key, JsonValue) { EXPECT_EQ(key, clean); });
    ASSERT_EQ(merged.GetText("list/" + std::to_string(i) + "/" + path_token(clean)), clean);
  }
  const std::string before = doc.ToText();
  ASSERT_TRUE(doc.Rebuild());
  EXPECT_EQ(doc.ToText(), before);
  EXPECT_EQ(test::iconv_gbk_to_utf8(doc.JsonAt("texts")), doc.ViewAt("texts").ToUtf8());
}

TEST(JsonGbk, LoneLeadByteAndBackslashTrailsMakeValidJson) {
  // The faults seen by users, as they arrived: a name 運誠 and a first-bytes
  // cut of 你好 (its lone lead byte 0xC4) as the command.
  JsonDocument record;
  record.SetInt("uid", 123);
  record.SetText("name", "\xDF\x5C\xD5\x5C");
  record.SetText("instruct", "\xC4");
  record.SetText("parameter1", "x\xC4");
  EXPECT_EQ(record.ToUtf8(),
            "{\"uid\":123,\"name\":\"運誠\",\"instruct\":\"?\",\"parameter1\":\"x?\"}");
  EXPECT_EQ(record.ToText(),
            "{\"uid\":123,\"name\":\"\xDF\x5C\xD5\x5C\",\"instruct\":\"?\","
            "\"parameter1\":\"x?\"}");
  JsonDocument parsed;
  ASSERT_TRUE(parsed.Parse(record.ToText()));
  EXPECT_EQ(parsed.GetText("name"), "\xDF\x5C\xD5\x5C");
  // A GBK text that is not JSON stays no JSON: the trail byte "\" does not
  // escape the quote after it.
  EXPECT_FALSE(parsed.Parse("{\"a\":\"\xDF\x5C\"}x"));
  EXPECT_TRUE(parsed.Parse("{\"a\":\"\xDF\x5C\"}"));
  EXPECT_EQ(parsed.GetText("a"), "\xDF\x5C");
}

}  // namespace
}  // namespace lumora::json
