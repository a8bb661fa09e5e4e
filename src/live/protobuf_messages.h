#pragma once
// The live platform's newer messages carry their fields as a protobuf in
// base64 ("data.pb"). This reads them with a small wire-format reader of our
// own: only the handful of fields the events need are looked at, in one pass
// over the bytes, straight from the decoded buffer, without a schema, a
// generated class or any allocation per field. Unknown fields, and known
// fields of an unexpected wire type, are skipped; a message whose bytes do not
// parse as protobuf gives nothing.
//
// Fields read (field number: meaning):
//   INTERACT_WORD_V2  1 uid, 2 uname, 5 msg_type (1 entry, 2 follow, others
//                     not ours)
//   SEND_GIFT_V2      1 uid, 2 uname, 10 gift_list (repeated) with
//                     1 gift_id, 2 gift_name, 3 num, 5 price, 9 tid
// A scalar field given twice keeps its last value, as protobuf has it.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::live {

// Standard base64 ('+', '/'), padding optional. False, with out holding
// nothing useful, on any other byte or an impossible length.
bool decode_base64(std::string_view text, std::string& out);

// One field after another of a protobuf message.
class ProtoReader {
 public:
  enum WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };
  struct Field {
    std::uint32_t number = 0;
    std::uint8_t wire_type = 0;
    std::uint64_t value = 0;  // varint and fixed values
    std::string_view bytes;   // length-delimited values
  };

  explicit ProtoReader(std::string_view bytes) noexcept : rest_(bytes) {}
  // The next field; false at the end or at damaged bytes (damaged() tells).
  bool next(Field& field) noexcept;
  bool damaged() const noexcept { return damaged_; }

 private:
  bool read_varint(std::uint64_t& value) noexcept;
  std::string_view rest_;
  bool damaged_ = false;
};

// Field views point into the decoded protobuf bytes; names are UTF-8.
struct InteractWordV2 {
  std::uint64_t uid = 0;
  std::string_view uname;
  std::uint64_t msg_type = 0;
};
bool read_interact_word_v2(std::string_view pb, InteractWordV2& out) noexcept;

struct GiftV2Sender {
  std::uint64_t uid = 0;
  std::string_view uname;
};
struct GiftV2Item {
  std::int32_t gift_id = 0;  // integers keep their low 32 bits
  std::string_view gift_name;
  std::int32_t num = 0;
  std::int32_t price = 0;
  // The gift's transaction id as text (a numeric one in decimal); empty when
  // the item has none.
  std::string_view tid() const noexcept {
    return tid_is_number ? std::string_view(tid_digits, tid_length) : tid_text;
  }

  std::string_view tid_text;
  bool tid_is_number = false;
  char tid_digits[20] = {};
  std::uint8_t tid_length = 0;
};

// The sender of a SEND_GIFT_V2 protobuf. False when the message, or any of
// its gift_list items, does not parse: such a message gives no gift at all.
bool read_send_gift_v2_sender(std::string_view pb, GiftV2Sender& out) noexcept;
bool read_gift_v2_item(std::string_view bytes, GiftV2Item& out) noexcept;

// Each gift_list item of a SEND_GIFT_V2 protobuf, in order, to
// on_item(const GiftV2Item&).
template <typename OnItem>
void for_each_gift_v2_item(std::string_view pb, OnItem&& on_item) {
  ProtoReader reader(pb);
  ProtoReader::Field field;
  while (reader.next(field)) {
    GiftV2Item item;
    if (field.number == 10 && field.wire_type == ProtoReader::kBytes &&
        read_gift_v2_item(field.bytes, item))
      on_item(static_cast<const GiftV2Item&>(item));
  }
}

}  // namespace lumora::live
