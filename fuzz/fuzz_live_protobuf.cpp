// Bytes as the protobuf of the platform's V2 messages: read directly, and as
// the base64 text of a message's data.pb through the dispatcher. Every view
// handed out must lie inside the decoded bytes; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "live/live_dispatch.h"
#include "live/protobuf_messages.h"

namespace {

using namespace lumora::live;

// Traps when a non-empty view points outside the input bytes. Empty views are skipped because
// their data pointer need not point anywhere in particular.
void inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size())
    __builtin_trap();
}

// Checks the uid only for the gift, follow and enter events; the danmaku and guard callbacks
// accept anything.
class NameCheckingSink final : public LiveEventSink {
 public:
  void build_danmaku_event(std::string_view, std::string_view, std::string_view) override {}
  void build_gift_event(std::string_view uid, std::string_view, std::int32_t, std::string_view,
                        std::int32_t, std::int32_t) override {
    check_uid(uid);
  }
  void build_follow_event(std::string_view uid, std::string_view) override { check_uid(uid); }
  void build_enter_event(std::string_view uid, std::string_view) override { check_uid(uid); }
  void build_guard_event(std::string_view, std::string_view, std::string_view, std::int32_t,
                         std::int32_t) override {}

 private:
  // A protobuf uid arrives as decimal digits.
  static void check_uid(std::string_view uid) {
    // Twenty digits are enough for any unsigned 64-bit number.
    if (uid.empty() || uid.size() > 20) __builtin_trap();
    for (char c : uid)
      if (c < '0' || c > '9') __builtin_trap();
  }
};

// Encodes with the standard alphabet and no '=' padding. For example, the byte 0x4D gives 'T' from
// its top six bits, then 'Q' from its last two bits shifted up (16), so the result is "TQ".
std::string to_base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : bytes) {
    // Older bits are shifted out past 32 bits, but only the low `held` bits (fewer than 14) are
    // ever read.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += alphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += alphabet[(bits << (6 - held)) & 63];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  InteractWordV2 word;
  if (read_interact_word_v2(in, word)) inside(word.uname, in);
  GiftV2Sender sender;
  if (read_send_gift_v2_sender(in, sender)) {
    inside(sender.uname, in);
    for_each_gift_v2_item(in, [&](const GiftV2Item& item) {
      inside(item.gift_name, in);
      if (!item.tid_is_number) inside(item.tid_text, in);
    });
  }
  std::string decoded;
  // Decoding turns every four text characters into at most three bytes, so the output can never be
  // longer than the input.
  if (decode_base64(in, decoded) && decoded.size() > size) __builtin_trap();

  NameCheckingSink sink;
  LiveMessageDispatcher dispatcher(sink);
  const std::string pb = to_base64(in);
  // The base64 alphabet has no quote or backslash, so the spliced JSON stays well formed whatever
  // the input bytes are.
  dispatcher.dispatch(R"({"cmd":"INTERACT_WORD_V2","data":{"pb":")" + pb + "\"}}");
  dispatcher.dispatch(R"({"cmd":"SEND_GIFT_V2","data":{"pb":")" + pb + "\"}}");
  return 0;
}
