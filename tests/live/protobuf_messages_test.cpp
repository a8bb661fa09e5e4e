/*
 * Tests decode_base64, the ProtoReader wire walker, and the message readers built on it, using
 * ProtoWriter to lay out exact bytes, damaged ones included. Fixed seeds for std::mt19937 make the
 * random rounds repeat the same inputs on every run. fields_of turns a reader into a list and
 * reports whether it stopped on damage, so the reader tests can see both what it yielded and why
 * it ended.
 */
#include "live/protobuf_messages.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "protobuf_fixture.h"

namespace lumora::live {
namespace {

using test::encode_base64;
using test::ProtoWriter;

TEST(Base64, DecodesWithAndWithoutPaddingAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view bytes;
  };
  // Unpadded text is accepted. A lone character, extra or misplaced padding, white space, the
  // URL-safe alphabet and non-ASCII bytes are refused.
  const Case cases[] = {
      {"", true, ""},
      {"TQ==", true, "M"},
      {"TQ", true, "M"},
      {"TWE=", true, "Ma"},
      {"TWE", true, "Ma"},
      {"TWFu", true, "Man"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"T", false, ""},
      {"TQ===", false, ""},
      {"TW=u", false, ""},
      {"TW u", false, ""},
      {"TWFu\n", false, ""},
      {"TW-_", false, ""},
      {"TWF\xe9", false, ""},
      {"=", false, ""},
  };
  for (const Case& c : cases) {
    // Starts non-empty, so a successful decode must replace the output rather than append to it.
    std::string out = "left over";
    EXPECT_EQ(decode_base64(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

TEST(Base64, RandomBytesRoundTripAndRandomTextNeverBreaksIt) {
  std::mt19937 random(20261212);
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(random() % 70, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::string text = encode_base64(bytes);
    ASSERT_TRUE(decode_base64(text, out));
    ASSERT_EQ(out, bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    // With every trailing pad stripped, the text must still decode to the same bytes.
    ASSERT_TRUE(decode_base64(text, out));
    ASSERT_EQ(out, bytes);
    // Random text: either refused or decoded to the size its length allows.
    std::string noise(random() % 40, '\0');
    for (char& b : noise) b = static_cast<char>(random());
    if (decode_base64(noise, out)) {
      // Four characters give at most three bytes, so 40 characters can give at most 30.
      EXPECT_LE(out.size(), noise.size() * 3 / 4);
    }
  }
}

std::vector<ProtoReader::Field> fields_of(std::string_view bytes, bool* damaged = nullptr) {
  ProtoReader reader(bytes);
  std::vector<ProtoReader::Field> fields;
  ProtoReader::Field field;
  while (reader.next(field)) fields.push_back(field);
  // next() returns false both at a clean end and on bad bytes; damaged() tells the two apart.
  if (damaged) *damaged = reader.damaged();
  return fields;
}

TEST(ProtoReader, ReadsEveryWireType) {
  // Field 536870911 is 2^29-1, the largest number a key may carry, and ~0 takes the full ten
  // varint bytes. The bytes field holds a NUL, which shows the stated length, not a terminator,
  // bounds it.
  const std::string bytes = ProtoWriter()
                                .varint(1, 300)
                                .varint(536870911, ~std::uint64_t{0})
                                .fixed64(3, 0x0102030405060708ull)
                                .bytes(4, std::string("運\0錦", 7))
                                .fixed32(5, 0x3f800000)
                                .bytes(6, "")
                                .str();
  // Starts true so the test proves that fields_of wrote false.
  bool damaged = true;
  const auto fields = fields_of(bytes, &damaged);
  EXPECT_FALSE(damaged);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].number, 1u);
  EXPECT_EQ(fields[0].value, 300u);
  EXPECT_EQ(fields[1].number, 536870911u);
  EXPECT_EQ(fields[1].value, ~std::uint64_t{0});
  EXPECT_EQ(fields[2].value, 0x0102030405060708ull);
  EXPECT_EQ(fields[3].bytes, std::string_view("運\0錦", 7));
  EXPECT_EQ(fields[4].wire_type, ProtoReader::kFixed32);
  EXPECT_EQ(fields[4].value, 0x3f800000u);
  EXPECT_TRUE(fields[5].bytes.empty());
}

TEST(ProtoReader, DamagedBytesStopTheReader) {
  const std::string good = ProtoWriter().varint(1, 5).str();
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each case follows one good field 1 = 5, so the reader must yield that field and then stop on
  // the damage. Example: \x80\x80\x80\x80\x20 is a key varint of 2^33, which is field number 2^30
  // with wire type 0; \x0b is field 1 with wire type 3.
  const Case cases[] = {
      {"varint cut short", good + std::string("\x10\x80", 2)},
      {"length past the end", good + std::string("\x12\x05"
                                                 "ab",
                                                 4)},
      {"length of 2^64-1", good + std::string("\x12\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"field number 0", good + std::string("\x00\x01", 2)},
      {"field number past 2^29-1", good + std::string("\x80\x80\x80\x80\x20\x01", 6)},
      {"start group", good + std::string("\x0b", 1)},
      {"wire type 7", good + std::string("\x0f\x01", 2)},
      {"fixed32 cut short", good + std::string("\x0d\x01\x02", 3)},
      {"varint of eleven bytes", good + std::string("\x08") + std::string(10, '\x80') + "\x01"},
  };
  for (const Case& c : cases) {
    bool damaged = false;
    const auto fields = fields_of(c.bytes, &damaged);
    EXPECT_TRUE(damaged) << c.what;
    ASSERT_EQ(fields.size(), 1u) << c.what;
    EXPECT_EQ(fields[0].value, 5u) << c.what;
  }
}

TEST(ProtoReader, RandomBytesStayInsideTheirBuffer) {
  std::mt19937 random(7);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes(random() % 64, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    // Every bytes view must start inside the input string and end no later than its end, whatever
    // the random length.
    for (const auto& f : fields_of(bytes)) {
      if (!f.bytes.empty()) {
        ASSERT_GE(f.bytes.data(), begin);
        ASSERT_LE(f.bytes.data() + f.bytes.size(), end);
      }
    }
    // The message readers run on the same noise only to show that they return; their answers are
    // not checked.
    InteractWordV2 word;
    read_interact_word_v2(bytes, word);
    GiftV2Sender sender;
    // Items are walked only when the sender was read, and every tid they give must stay within 64
    // characters.
    if (read_send_gift_v2_sender(bytes, sender))
      for_each_gift_v2_item(bytes,
                            [&](const GiftV2Item& item) { ASSERT_LE(item.tid().size(), 64u); });
  }
}

TEST(ProtobufMessages, InteractWordTakesItsFieldsAndSkipsTheRest) {
  InteractWordV2 word;
  const std::string pb = test::interact_word_pb(439367700, "運誠錦", 2);
  ASSERT_TRUE(read_interact_word_v2(pb, word));
  EXPECT_EQ(word.uid, 439367700u);
  EXPECT_EQ(word.uname, "運誠錦");
  EXPECT_EQ(word.msg_type, 2u);
  // A known number with another wire type is skipped; a field given twice
  // keeps its last value.
  const std::string twice =
      ProtoWriter().bytes(1, "12").varint(2, 7).varint(5, 1).bytes(2, "a").bytes(2, "b").str();
  // word still holds the first message's values, so uid 0 shows that the read clears a field the
  // input does not give.
  ASSERT_TRUE(read_interact_word_v2(twice, word));
  EXPECT_EQ(word.uid, 0u);
  EXPECT_EQ(word.uname, "b");
  EXPECT_EQ(word.msg_type, 1u);
  // \x12\x09x declares nine bytes for field 2 but supplies one, so the whole message is refused.
  EXPECT_FALSE(read_interact_word_v2(ProtoWriter().varint(1, 1).raw("\x12\x09x").str(), word));
}

TEST(ProtobufMessages, GiftItemsKeepLow32BitsAndEitherFormOfTid) {
  GiftV2Item item;
  // Each number keeps its low 32 bits as a signed value: 0x100000001 becomes 1, the ten-byte -2
  // stays -2, and 2^31 wraps to the smallest int32.
  ASSERT_TRUE(read_gift_v2_item(
      ProtoWriter()
          .varint(1, 0x100000001ull)
          .varint(3, static_cast<std::uint64_t>(std::int64_t{-2}))  // ten bytes on the wire
          .varint(5, 2147483648u)
          .varint(9, 4817659704123789824ull)
          .str(),
      item));
  EXPECT_EQ(item.gift_id, 1);
  EXPECT_EQ(item.num, -2);
  EXPECT_EQ(item.price, -2147483647 - 1);
  // A tid sent as a varint comes back as its decimal digits.
  EXPECT_EQ(item.tid(), "4817659704123789824");
  GiftV2Item copy = item;  // the digits travel with the item
  EXPECT_EQ(copy.tid(), "4817659704123789824");
  const std::string pb = test::gift_item_pb({31164, "粉丝团灯牌", 1, 100, "48176"});
  // item is reused, so the byte-string tid must replace the digits read before.
  ASSERT_TRUE(read_gift_v2_item(pb, item));
  EXPECT_EQ(item.gift_id, 31164);
  EXPECT_EQ(item.gift_name, "粉丝团灯牌");
  EXPECT_EQ(item.tid(), "48176");
}

TEST(ProtobufMessages, GiftMessageWithADamagedItemGivesNoSender) {
  const std::string good = test::gift_item_pb({1, "a", 1, 1, "1"});
  // Field 10 holds one gift item, and the sender's uid and name come after it.
  std::string pb = ProtoWriter().bytes(10, good).varint(1, 5).bytes(2, "n").str();
  GiftV2Sender sender;
  ASSERT_TRUE(read_send_gift_v2_sender(pb, sender));  // the sender may follow the list
  EXPECT_EQ(sender.uid, 5u);
  EXPECT_EQ(sender.uname, "n");
  // Dropping the last byte cuts the item's final fixed32 field short. That damages the appended
  // item, so the whole message gives no sender.
  pb += ProtoWriter().bytes(10, good.substr(0, good.size() - 1)).str();
  EXPECT_FALSE(read_send_gift_v2_sender(pb, sender));
}

}  // namespace
}  // namespace lumora::live
