// The GBK <-> UTF-8 conversion over the whole code page and over random
// bytes: every character converts both ways, and no damaged character ever
// takes an ASCII neighbour with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/gbk_table.h"
#include "text/gbk.h"

namespace lumora::text {
namespace {

using test::every_gbk_character;
using test::GbkCharacter;

TEST(GbkCodePage, EveryCharacterConvertsBothWays) {
  const auto& table = every_gbk_character();
  ASSERT_EQ(table.size(), 21791u) << "the C library's CP936 table";
  std::size_t backslash_trails = 0;
  std::string all_gbk;
  std::string all_utf8;
  for (const GbkCharacter& c : table) {
    ASSERT_EQ(gbk_to_utf8(c.gbk), c.utf8) << std::hex << +static_cast<unsigned char>(c.gbk[0])
                                          << +static_cast<unsigned char>(c.gbk[1]);
    ASSERT_EQ(utf8_to_gbk(c.utf8), c.gbk) << c.utf8;
    if (c.gbk[1] == '\\') ++backslash_trails;
    // Each character between ASCII bytes that JSON and SQL care about.
    all_gbk += c.gbk + "\\\"'";
    all_utf8 += c.utf8 + "\\\"'";
  }
  EXPECT_EQ(backslash_trails, 118u);
  EXPECT_EQ(gbk_to_utf8(all_gbk), all_utf8);
  EXPECT_EQ(utf8_to_gbk(all_utf8), all_gbk);
  EXPECT_TRUE(is_valid_utf8(all_utf8));
}

struct ConversionCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(GbkCodePage, DamagedCharactersNeverTakeANeighbour) {
  const std::vector<ConversionCase> to_utf8 = {
      {"lone lead at the end", "a\xC4", "a?"},
      {"lead before a quote", "\x81'", "?'"},
      {"lead before a double quote", "\x81\"}", "?\"}"},
      {"lead before a blank", "\x81 x", "? x"},
      {"lead before DEL, which is no trail byte", "\x81\x7F", "?\x7F"},
      {"unmapped pair with a backslash trail", "\xFE\\\"", "?\\\""},
      {"0xFF", "\xFF'", "?'"},
      {"0x80 is the euro sign", "\x80", "\xE2\x82\xAC"},
      {"a character whose trail is a backslash", "\xDF\\", "\xE9\x81\x8B"},  // 運
  };
  for (const auto& c : to_utf8) EXPECT_EQ(gbk_to_utf8(c.in), c.out) << c.what;
  const std::vector<ConversionCase> to_gbk = {
      {"cut sequence before a quote", "\xE4\xB8'", "?'"},
      {"cut sequence at the end", "a\xE4\xB8", "a?"},
      {"stray continuation bytes", "\x80\x80\"",
       "?"
       "?\""},
      {"overlong slash", "\xC0\xAF/",
       "?"
       "?/"},
      {"surrogate", "\xED\xA0\x80x",
       "?"
       "?"
       "?x"},
      {"lead before a backslash", "\xE4\\", "?\\"},
      {"above the plane", "\xF4\x90\x80\x80'",
       "?"
       "?"
       "?"
       "?'"},
      {"no GBK form", "\xF0\x9F\x98\x80'", "?'"},
  };
  for (const auto& c : to_gbk) EXPECT_EQ(utf8_to_gbk(c.in), c.out) << c.what;
}

std::string random_bytes(std::mt19937& rng, std::size_t max_size) {
  // Weighted towards the bytes that matter: quotes, backslashes, lead bytes.
  static const unsigned char favourites[] = {'\'', '"',  '\\', 0x81, 0xFE, 0xFF, 0x80,
                                             0xDF, 0x5C, 0xE4, 0xB8, 0xC0, 0x00, ';'};
  std::uniform_int_distribution<std::size_t> size(0, max_size);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> pick(0, 3);
  std::string s(size(rng), '\0');
  for (char& c : s) {
    c = static_cast<char>(pick(rng) == 0 ? favourites[byte(rng) % sizeof favourites] : byte(rng));
  }
  return s;
}

TEST(GbkProperty, AsciiBytesSurviveInPlaceThroughBothDirections) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 20000; ++round) {
    const std::string in = random_bytes(rng, 40);
    SCOPED_TRACE(::testing::PrintToString(in));

    // GBK -> UTF-8 -> GBK keeps the length: each byte given up becomes one
    // "?", each character its two bytes. So every byte below 0x80 of the
    // input stands at its own place afterwards.
    const std::string utf8 = gbk_to_utf8(in);
    ASSERT_TRUE(is_valid_utf8(utf8));
    const std::string back = utf8_to_gbk(utf8);
    ASSERT_EQ(back.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(in[i]);
      if (b < 0x80) {
        ASSERT_EQ(back[i], in[i]) << "at " << i;
      } else {
        ASSERT_TRUE(back[i] == in[i] || back[i] == '?') << "at " << i;
      }
    }

    // UTF-8 -> GBK: the text converts piece by piece between its ASCII
    // bytes; no ASCII byte is eaten or moved.
    std::string expected;
    std::string run;
    for (char c : in) {
      if (static_cast<unsigned char>(c) < 0x80) {
        expected += utf8_to_gbk(run) + c;
        run.clear();
      } else {
        run.push_back(c);
      }
    }
    expected += utf8_to_gbk(run);
    ASSERT_EQ(utf8_to_gbk(in), expected);
    // Quotes and the bytes below "@" are never GBK trail bytes: GBK -> UTF-8
    // keeps them exactly as well.
    std::size_t quotes_in = 0;
    std::size_t quotes_out = 0;
    for (char c : in) quotes_in += c == '\'' || c == '"';
    for (char c : utf8) quotes_out += c == '\'' || c == '"';
    ASSERT_EQ(quotes_out, quotes_in);
  }
}

TEST(GbkProperty, Utf8ValidationAgreesWithTheCLibrary) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    const std::string in = random_bytes(rng, 12);
    std::string ignored;
    bool c_library = test::iconv_convert("UTF-32LE", "UTF-8", in, ignored);
    ASSERT_EQ(is_valid_utf8(in), c_library) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace lumora::text
