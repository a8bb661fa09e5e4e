/*
 * Turns base64 text into bytes and reads the platform's protobuf messages from those bytes.
 * ProtoReader walks the wire format one field at a time. Once a field is malformed, the reader is
 * marked damaged and gives no more fields. The read_* functions loop over next(), keep the field
 * numbers and wire types they know and skip the rest. They report failure only through damaged(),
 * so an empty input reads as a valid message of zeros. Text fields are views into the input and
 * live only as long as it does.
 */
#include "live/protobuf_messages.h"

#include <array>
#include <charconv>

namespace lumora::live {

namespace {

// Any byte outside the alphabet maps to this marker; being above 63, it fails the range checks in
// decode_base64.
constexpr std::uint8_t kNotBase64 = 0xff;

constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotBase64;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr std::array<std::uint8_t, 256> kBase64 = make_base64_table();

// Protobuf's largest field number.
constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;

}  // namespace

// Padded text must be whole groups of four ending in one or two '='; unpadded text may end with
// two or three leftover characters. Example: "QUI=" strips to "QUI", sizes out to 0*3+2 = 2 bytes,
// and decodes them from the tail. On false, out may hold a partly written result.
bool decode_base64(std::string_view text, std::string& out) {
  const bool padded = !text.empty() && text.back() == '=';
  if (padded && text.size() % 4 != 0) return false;
  if (padded) text.remove_suffix(1);
  if (padded && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1 || (padded && text.size() % 4 == 0)) return false;
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* to = out.data();
  // Whole groups of four characters (three bytes) first: a user's gift
  // carries over a kilobyte of them.
  const std::size_t whole = text.size() / 4;
  for (std::size_t g = 0; g < whole; ++g, in += 4, to += 3) {
    const std::uint32_t a = kBase64[in[0]], b = kBase64[in[1]], c = kBase64[in[2]],
                        d = kBase64[in[3]];
    // The OR exceeds 63 only when at least one character mapped to kNotBase64.
    if ((a | b | c | d) > 63) return false;  // one of them is no base64
    // Four 6-bit values make 24 bits, which split into three bytes from the top.
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
    to[0] = static_cast<char>(bits >> 16);
    to[1] = static_cast<char>(bits >> 8);
    to[2] = static_cast<char>(bits);
  }
  // Two or three characters left: one or two bytes.
  const std::size_t left = text.size() % 4;
  // Bits of the last character that fall below a whole byte are dropped.
  if (left >= 2) {
    const std::uint32_t a = kBase64[in[0]], b = kBase64[in[1]];
    const std::uint32_t c = left == 3 ? kBase64[in[2]] : 0;
    if ((a | b | c) > 63) return false;
    const std::uint32_t bits = (a << 18) | (b << 12) | (c << 6);
    to[0] = static_cast<char>(bits >> 16);
    if (left == 3) to[1] = static_cast<char>(bits >> 8);
  }
  return true;
}

// Reads seven bits per byte, lowest group first, while the top bit is set. Example: bytes AC 02
// give 0x2C | 2<<7 = 300. Bytes read before a failure stay consumed.
bool ProtoReader::read_varint(std::uint64_t& value) noexcept {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (rest_.empty()) return false;
    const auto byte = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;  // more than ten bytes
}

// The key is number<<3 | wire type; for example 0x12 is field 2 with bytes. After any failure,
// damaged_ makes every later call return false, so a caller's loop ends and damaged() tells a bad
// message from its end.
bool ProtoReader::next(Field& field) noexcept {
  if (rest_.empty() || damaged_) return false;
  std::uint64_t key = 0;
  if (!read_varint(key) || (key >> 3) == 0 || (key >> 3) > kMaxFieldNumber) {
    damaged_ = true;
    return false;
  }
  field.number = static_cast<std::uint32_t>(key >> 3);
  field.wire_type = static_cast<std::uint8_t>(key & 7);
  field.value = 0;
  field.bytes = {};
  bool ok = true;
  switch (field.wire_type) {
    case kVarint:
      ok = read_varint(field.value);
      break;
    case kFixed64:
    case kFixed32: {
      const std::size_t size = field.wire_type == kFixed64 ? 8 : 4;
      if (rest_.size() < size) {
        ok = false;
        break;
      }
      for (std::size_t i = 0; i < size; ++i)  // little-endian
        field.value |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
      rest_.remove_prefix(size);
      break;
    }
    case kBytes: {
      std::uint64_t length = 0;
      // The length is checked against the remaining input before the view is cut, so bytes never
      // reaches past pb.
      ok = read_varint(length) && length <= rest_.size();
      if (ok) {
        field.bytes = rest_.substr(0, static_cast<std::size_t>(length));
        rest_.remove_prefix(static_cast<std::size_t>(length));
      }
      break;
    }
    default:  // groups (long deprecated) and wire types that do not exist
      ok = false;
  }
  if (!ok) damaged_ = true;
  return ok;
}

// A field seen twice keeps its last value; a field with an unexpected wire type is ignored.
bool read_interact_word_v2(std::string_view pb, InteractWordV2& out) noexcept {
  out = {};
  ProtoReader reader(pb);
  ProtoReader::Field field;
  while (reader.next(field)) {
    if (field.number == 1 && field.wire_type == ProtoReader::kVarint) {
      out.uid = field.value;
    } else if (field.number == 2 && field.wire_type == ProtoReader::kBytes) {
      out.uname = field.bytes;
    } else if (field.number == 5 && field.wire_type == ProtoReader::kVarint) {
      out.msg_type = field.value;
    }
  }
  return !reader.damaged();
}

bool read_gift_v2_item(std::string_view bytes, GiftV2Item& out) noexcept {
  out = {};
  ProtoReader reader(bytes);
  ProtoReader::Field field;
  while (reader.next(field)) {
    const bool varint = field.wire_type == ProtoReader::kVarint;
    // Keeps only the low 32 bits; a value of 0x1_0000_0005 gives 5.
    const auto low32 = static_cast<std::int32_t>(static_cast<std::uint32_t>(field.value));
    switch (field.number) {
      case 1:
        if (varint) out.gift_id = low32;
        break;
      case 2:
        if (field.wire_type == ProtoReader::kBytes) out.gift_name = field.bytes;
        break;
      case 3:
        if (varint) out.num = low32;
        break;
      case 5:
        if (varint) out.price = low32;
        break;
      // The tid comes either as text or as a varint. A varint is written out in decimal, so 123
      // gives "123" with tid_length 3.
      case 9:
        if (field.wire_type == ProtoReader::kBytes) {
          out.tid_text = field.bytes;
          out.tid_is_number = false;
        } else if (varint) {
          auto done =
              std::to_chars(out.tid_digits, out.tid_digits + sizeof out.tid_digits, field.value);
          out.tid_length = static_cast<std::uint8_t>(done.ptr - out.tid_digits);
          out.tid_is_number = true;
        }
        break;
      default:
        break;
    }
  }
  return !reader.damaged();
}

// Every field-10 item is run through read_gift_v2_item. One damaged item makes the whole read
// fail, even when the outer message is well formed.
bool read_send_gift_v2_sender(std::string_view pb, GiftV2Sender& out) noexcept {
  out = {};
  ProtoReader reader(pb);
  ProtoReader::Field field;
  GiftV2Item item;
  while (reader.next(field)) {
    if (field.number == 1 && field.wire_type == ProtoReader::kVarint) {
      out.uid = field.value;
    } else if (field.number == 2 && field.wire_type == ProtoReader::kBytes) {
      out.uname = field.bytes;
    } else if (field.number == 10 && field.wire_type == ProtoReader::kBytes) {
      if (!read_gift_v2_item(field.bytes, item)) return false;
    }
  }
  return !reader.damaged();
}

}  // namespace lumora::live
