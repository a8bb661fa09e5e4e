#include "live/wbi_sign.h"

#include <gtest/gtest.h>

#include <random>

#include "live/room_lookup.h"

namespace lumora::live {
namespace {

TEST(WbiSign, KnownAnswer) {
  const std::string mixin = wbi_mixin_key(
      wbi_key_from_url("https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png"),
      wbi_key_from_url("https://i0.hdslb.com/bfs/wbi/4932caff0ff746eab6f01bf08b70ac45.png?x=1"));
  EXPECT_EQ(mixin, "ea1db124af3c7062474693fa704f4ff8");
  EXPECT_EQ(wbi_signed_query({{"id", "5553263"}, {"type", "0"}}, mixin, 1776925721),
            "id=5553263&type=0&wts=1776925721&w_rid=2662a4f8479c442aa069cef32d60394b");
}

// The query text that is signed, rule by rule; the signature is checked
// against the MD5 of that text and the key.
TEST(WbiSign, SigningRules) {
  struct Case {
    const char* what;
    QueryParams params;
    const char* query;  // without "&w_rid=..."
  };
  const Case cases[] = {
      {"sorted by name, wts among them", {{"z", "1"}, {"a", "2"}, {"x", "3"}}, "a=2&wts=9&x=3&z=1"},
      {"!'()* taken out of values", {{"q", "a!b'c(d)e*f"}}, "q=abcdef&wts=9"},
      {"blank as %20, upper-case escapes", {{"q", "a b/é"}}, "q=a%20b%2F%C3%A9&wts=9"},
      {"unreserved kept", {{"q", "A-z_0.9~"}}, "q=A-z_0.9~&wts=9"},
      {"GBK bytes with a backslash trail",
       {{"q", "\xDF\x5C\xD5\x5C\xE5\x5C\xFF"}},
       "q=%DF%5C%D5%5C%E5%5C%FF&wts=9"},
      {"a wts or w_rid given is replaced",
       {{"wts", "1"}, {"w_rid", "x"}, {"id", "1"}},
       "id=1&wts=9"},
      {"names encoded too", {{"a b", "1"}}, "a%20b=1&wts=9"},
      {"same names keep their order", {{"k", "2"}, {"k", "1"}}, "k=2&k=1&wts=9"},
  };
  for (const Case& c : cases) {
    const std::string out = wbi_signed_query(c.params, "KEY", 9);
    const std::string query = c.query;
    ASSERT_TRUE(out.starts_with(query + "&w_rid=")) << c.what << ": " << out;
    EXPECT_EQ(out.substr(query.size() + 7), md5_hex(query + "KEY")) << c.what;
  }
}

TEST(WbiSign, KeysFromUrlsAndShortKeys) {
  EXPECT_EQ(wbi_key_from_url("https://h/a/b/abc.def.png#f"), "abc.def");
  EXPECT_EQ(wbi_key_from_url("noslash"), "noslash");
  EXPECT_EQ(wbi_key_from_url("https://h/dir/"), "");
  EXPECT_EQ(wbi_key_from_url(""), "");
  // Short or missing keys give a shorter mixin key, never a read past them.
  EXPECT_EQ(wbi_mixin_key("", ""), "");
  EXPECT_EQ(wbi_mixin_key("abc", ""), "cab");  // indexes 2, 0, 1 in mixin order
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(CookieHeader, ValuesAndReplacement) {
  const std::string header =
      " SESSDATA=a%2Cb ; bili_jct=j;DedeUserID=4242; buvid3=運誠錦\xff; x; buvid3=second";
  EXPECT_EQ(cookie_value(header, "SESSDATA"), "a%2Cb");
  EXPECT_EQ(cookie_value(header, "DedeUserID"), "4242");
  EXPECT_EQ(cookie_value(header, "buvid3"), "運誠錦\xff");  // the first of two
  EXPECT_EQ(cookie_value(header, "x"), "");
  EXPECT_EQ(cookie_value(header, "buvid"), "");
  EXPECT_EQ(cookie_value("", "a"), "");
  // "x" is no cookie (no "="): it is not carried on.
  EXPECT_EQ(with_cookie(header, "buvid3", "new"),
            "SESSDATA=a%2Cb; bili_jct=j; DedeUserID=4242; buvid3=new");
  EXPECT_EQ(with_cookie("", "buvid3", "b"), "buvid3=b");
  EXPECT_EQ(with_cookie(";;", "a", "1"), "a=1");
}

// Random cookie texts (seeded): whatever they hold, setting a cookie makes it
// the one read back, and every other cookie keeps its value.
TEST(CookieHeader, RandomTexts) {
  std::mt19937 rng(1212);
  const char alphabet[] = "ab=; \t\\\x81\xdf\x5c\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string header(static_cast<std::size_t>(rng() % 40), ' ');
    for (char& c : header) c = alphabet[rng() % (sizeof alphabet - 1)];
    const std::string set = with_cookie(header, "buvid3", "v\xdf\x5c");
    ASSERT_EQ(cookie_value(set, "buvid3"), "v\xdf\x5c") << round;
    for (const char* name : {"a", "b", "ab"})
      ASSERT_EQ(cookie_value(set, name), cookie_value(header, name)) << round;
  }
}

}  // namespace
}  // namespace lumora::live
