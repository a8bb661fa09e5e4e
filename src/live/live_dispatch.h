#pragma once
// Live message decoding: each JSON message of a received frame is read by its
// "cmd" and, for the commands that stand for a viewer action, turned into one
// call of a LiveEventSink (the five event builders). The relay's EventRelay
// is the program's sink; tests give their own.
//
// Commands and what they give:
//   INTERACT_WORD  data.msg_type 1: enter(data.uid, data.uname)
//                  data.msg_type 2: follow(data.uid, data.uname)
//   DANMU_MSG      danmaku(info[2][0], info[2][1], info[1])
//   SEND_GIFT      gift(data.uid, data.uname, data.giftId, data.giftName,
//                       data.num, data.price)
//   GUARD_BUY      guard(data.uid, data.username, data.gift_name,
//                        data.start_time, data.end_time)
//   INTERACT_WORD_V2, SEND_GIFT_V2: as INTERACT_WORD and SEND_GIFT, their
//                  fields read from the base64 protobuf in data.pb (see
//                  protobuf_messages.h); one gift per gift_list item.
//   LOG_IN_NOTICE  no event: the connection is not logged in and the
//                  platform masks its viewers (uid 0, "X***" names); the
//                  login-notice handler hears of it.
//   COMBO_SEND, ENTRY_EFFECT and every other command: nothing.
// Rooms may send one gift both as SEND_GIFT and as SEND_GIFT_V2, with the
// same data.tid / gift_list tid: the first of the two forms to carry a tid
// gives the event, the other form's copy is dropped.
// A command carrying a suffix after ":" ("DANMU_MSG:4:0:2:2:2:0") is read as
// the command before the ":". Fields read as text give numbers in decimal;
// integers are 32-bit (the low 32 bits of a larger value); a missing field is
// empty text or 0 and the event is still given. A message that is no JSON is
// skipped; a message without "cmd" ends its frame: the messages after it are
// not looked at.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "live/packet_codec.h"
#include "relay/event_relay.h"

struct yyjson_val;

namespace lumora::live {

// Receives the decoded viewer actions. Texts are GBK and live only for the
// call.
class LiveEventSink {
 public:
  virtual ~LiveEventSink() = default;
  virtual void build_danmaku_event(std::string_view uid_text, std::string_view name,
                                   std::string_view comment) = 0;
  virtual void build_gift_event(std::string_view uid_text, std::string_view name,
                                std::int32_t gift_id, std::string_view gift_name,
                                std::int32_t count, std::int32_t price) = 0;
  virtual void build_follow_event(std::string_view uid_text, std::string_view name) = 0;
  virtual void build_enter_event(std::string_view uid_text, std::string_view name) = 0;
  virtual void build_guard_event(std::string_view uid_text, std::string_view name,
                                 std::string_view guard_name, std::int32_t start_time,
                                 std::int32_t end_time) = 0;
};

// The program's sink: each call goes to the relay's builder of that name
// (which logs, builds the ViewerEvent and delivers it).
class RelayEventSink final : public LiveEventSink {
 public:
  explicit RelayEventSink(relay::EventRelay& relay) : relay_(relay) {}
  void build_danmaku_event(std::string_view uid_text, std::string_view name,
                           std::string_view comment) override {
    relay_.build_danmaku_event(uid_text, name, comment);
  }
  void build_gift_event(std::string_view uid_text, std::string_view name, std::int32_t gift_id,
                        std::string_view gift_name, std::int32_t count,
                        std::int32_t price) override {
    relay_.build_gift_event(uid_text, name, gift_id, gift_name, count, price);
  }
  void build_follow_event(std::string_view uid_text, std::string_view name) override {
    relay_.build_follow_event(uid_text, name);
  }
  void build_enter_event(std::string_view uid_text, std::string_view name) override {
    relay_.build_enter_event(uid_text, name);
  }
  void build_guard_event(std::string_view uid_text, std::string_view name,
                         std::string_view guard_name, std::int32_t start_time,
                         std::int32_t end_time) override {
    relay_.build_guard_event(uid_text, name, guard_name, start_time, end_time);
  }

 private:
  relay::EventRelay& relay_;
};

// The tids of the latest gifts and which form (SEND_GIFT or SEND_GIFT_V2)
// brought each first. Both forms of one gift arrive close together, so a
// window of recent tids is enough and memory stays bounded.
class RecentGiftIds {
 public:
  enum class Form : std::uint8_t { json, protobuf };
  static constexpr std::size_t kWindow = 4096;

  // True when a gift with this tid should give its event: the tid is new
  // (it is remembered with this form) or was first brought by this same
  // form. An empty tid always gives its event.
  bool admit(std::string_view tid, Form form);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, Form, Hash, std::equal_to<>> forms_;
  std::vector<std::string> order_;  // ring of the remembered tids, oldest at next_
  std::size_t next_ = 0;
};

// The command name of a "cmd" value: the text before its first ":".
std::string_view live_command_name(std::string_view cmd) noexcept;

// Decodes the messages of one frame after another into a sink. As a
// MessageSink it can be handed to PacketDecoder::unpack directly, so each
// message is parsed once, straight from the decoder's buffer. One dispatcher
// per connection or thread (it keeps its parse buffers).
class LiveMessageDispatcher final : public MessageSink {
 public:
  explicit LiveMessageDispatcher(LiveEventSink& sink) : sink_(sink) {}

  // Starts a new frame: a frame stopped by a message without "cmd" ends here.
  void begin_frame() noexcept { stopped_ = false; }
  // One message (UTF-8 JSON). False when the frame is stopped (by this
  // message or an earlier one) and later messages are ignored.
  bool dispatch(std::string_view json_utf8);
  void on_message(std::string_view json_utf8) override { dispatch(json_utf8); }

  // Called (on the dispatching thread) with data.notice_msg in GBK for each
  // LOG_IN_NOTICE; the handler decides how often to tell the user.
  void set_login_notice_handler(std::function<void(std::string_view notice_gbk)> handler) {
    login_notice_ = std::move(handler);
  }

  struct Counters {
    std::uint64_t messages = 0;  // texts looked at
    std::uint64_t not_json = 0;  // skipped as no JSON
    std::uint64_t events = 0;    // sink calls made
    std::uint64_t stops = 0;     // frames ended by a message without "cmd"
    std::uint64_t login_notices = 0;
    std::uint64_t bad_protobuf = 0;     // V2 messages whose data.pb did not decode
    std::uint64_t duplicate_gifts = 0;  // gifts dropped as the other form's copy
  };
  const Counters& counters() const noexcept { return counters_; }
  // Bytes of parse memory kept between messages.
  std::size_t held_parse_bytes() const noexcept {
    return parse_pool_.capacity() * sizeof(std::uint64_t);
  }

 private:
  LiveEventSink& sink_;
  // Each message is parsed once, read-only, into this buffer (grown to the
  // largest ordinary message seen), so steady decoding allocates nothing for
  // the parse. A message too large for a buffer of about 1 MiB is parsed
  // into memory of its own, freed when it is done. The fields are read with
  // the same "//" path rules as JMap; a mutable map would cost a second copy
  // of every message.
  std::vector<std::uint64_t> parse_pool_;
  bool stopped_ = false;
  Counters counters_;
  std::string protobuf_;  // data.pb decoded, kept for its capacity
  std::string tid_;
  RecentGiftIds recent_gifts_;
  std::function<void(std::string_view)> login_notice_;

  void dispatch_interact_word_v2(yyjson_val* message);
  void dispatch_send_gift_v2(yyjson_val* message);
  bool decode_pb(yyjson_val* message);
};

// Decodes one frame's messages (UTF-8 JSON texts, as unpack_frame gives them)
// in order into sink.
void dispatch_live_messages(const std::vector<std::string>& texts_utf8, LiveEventSink& sink);

}  // namespace lumora::live
