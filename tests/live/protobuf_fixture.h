/*
 * Builds protobuf test input by appending fields to one string in call order. Each field is a key
 * varint (the field number shifted left by three, or-ed with the wire type) followed by the value
 * in that wire type's form. The chained calls return the writer, so a whole message reads as one
 * expression, and raw() appends bytes unchecked to write a cut-short or broken field.
 * encode_base64 and v2_message wrap a finished protobuf the way the tests feed it to the decoders.
 * interact_word_pb and gift_item_pb build whole messages with extra fields beside the ones the
 * readers take.
 */
#pragma once
// Builds protobuf bytes and V2 messages for tests, field by field, so a test
// can write exactly the wire form it means (also damaged ones).
#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::live::test {

class ProtoWriter {
 public:
  // Example: varint(1, 300) appends 0x08 for the key, then 0xAC 0x02 for 300, written as seven-bit
  // groups with the low group first.
  ProtoWriter& varint(std::uint32_t number, std::uint64_t value) {
    key(number, 0);
    raw_varint(value);
    return *this;
  }
  ProtoWriter& bytes(std::uint32_t number, std::string_view value) {
    key(number, 2);
    raw_varint(value.size());
    out_ += value;
    return *this;
  }
  ProtoWriter& fixed32(std::uint32_t number, std::uint32_t value) {
    key(number, 5);
    // Little-endian: the lowest byte goes first, which is the layout protobuf's fixed-width wire
    // types use; fixed64 below does the same over eight bytes.
    for (int i = 0; i < 4; ++i) out_ += static_cast<char>(value >> (8 * i));
    return *this;
  }
  ProtoWriter& fixed64(std::uint32_t number, std::uint64_t value) {
    key(number, 1);
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>(value >> (8 * i));
    return *this;
  }
  ProtoWriter& raw(std::string_view bytes) {
    out_ += bytes;
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  void key(std::uint32_t number, int wire_type) {
    raw_varint((std::uint64_t{number} << 3) | static_cast<std::uint64_t>(wire_type));
  }
  // Each byte carries seven bits, low bits first, with the top bit set while more bytes follow, so
  // a full 64-bit value takes ten bytes.
  void raw_varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

inline std::string encode_base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each whole group of three bytes gives four characters, and the loop stops with zero, one or
  // two bytes left. Example: for "M" alone the loop never runs, and the one-byte branch writes
  // "TQ==".
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A V2 message as the platform wraps it: {"cmd":..,"data":{"dmscore":..,"pb":..}}.
inline std::string v2_message(std::string_view cmd, std::string_view pb) {
  // The base64 text uses only characters that need no escaping inside a JSON string.
  return std::string(R"({"cmd":")") + std::string(cmd) + R"(","data":{"dmscore":3,"pb":")" +
         encode_base64(pb) + "\"}}";
}

// An INTERACT_WORD_V2 protobuf with the fields around ours that the platform
// sends (roomid, timestamp, an unknown nested message).
inline std::string interact_word_pb(std::uint64_t uid, std::string_view uname,
                                    std::uint64_t msg_type) {
  ProtoWriter fan_medal;
  fan_medal.varint(1, 686127).bytes(3, "生态").varint(12, 544853);
  return ProtoWriter()
      .varint(1, uid)
      .bytes(2, uname)
      .bytes(4, std::string("\x03\x01", 2))
      .varint(5, msg_type)
      .varint(6, 544853)
      .varint(7, 1751716524)
      .bytes(9, fan_medal.str())
      .varint(15, 1751716523239264129ull)
      .str();
}

// Holds views, so the strings they point at must outlive the gift_item_pb call.
struct GiftPb {
  std::uint64_t gift_id;
  std::string_view gift_name;
  std::uint64_t num;
  std::uint64_t price;
  std::string_view tid;
};

inline std::string gift_item_pb(const GiftPb& g) {
  // Field 7 is price times num, so {1, "a", 2, 100, "1"} writes 200 there.
  return ProtoWriter()
      .varint(1, g.gift_id)
      .bytes(2, g.gift_name)
      .varint(3, g.num)
      .varint(4, 1)
      .varint(5, g.price)
      .varint(7, g.price * g.num)
      .bytes(8, "gold")
      .bytes(9, g.tid)
      .varint(10, 1789564012)
      .bytes(12, "batch:gift:combo_id:1")
      .fixed32(16, 0x3f800000)
      .str();
}

}  // namespace lumora::live::test
