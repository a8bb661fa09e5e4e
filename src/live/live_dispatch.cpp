/*
 * Turns live-room JSON messages into calls on a LiveEventSink and counts what happens to each.
 * dispatch parses a message, reads its cmd and maps known commands to the sink's builders. The V2
 * commands carry base64 protobuf in data.pb, decoded into the dispatcher's protobuf_ buffer, which
 * is reused by each message. Gifts in both forms pass through RecentGiftIds. A message without a
 * cmd stops the dispatcher for good: every later dispatch returns false.
 */
#include "live/live_dispatch.h"

#include <charconv>

#include "live/json_fields.h"
#include "live/protobuf_messages.h"
#include "text/gbk.h"

namespace lumora::live {

namespace {

// A message whose parse fits in this much memory is parsed into the
// dispatcher's kept buffer. A larger one gets memory of its own, freed with
// its document, so one huge message does not pin its memory for the
// connection's life.
constexpr std::size_t kRetainedParseBytes = std::size_t{1} << 20;

// The kept buffer is overwritten by the next parse, which is sound only because dispatch frees
// each document before returning.
ReadOnlyJson parse_message(std::string_view json_utf8, std::vector<std::uint64_t>& kept) {
  const std::size_t need =
      yyjson_read_max_memory_usage(json_utf8.size(), YYJSON_READ_ALLOW_INVALID_UNICODE);
  if (need == 0) return nullptr;  // a size past any memory: no JSON to read
  if (need > kRetainedParseBytes) return read_json_utf8(json_utf8);
  // Rounds up to whole words: a need of 100 bytes gives 13 words, or 104 bytes. The buffer only
  // grows.
  const std::size_t words = need / sizeof(std::uint64_t) + 1;
  if (kept.size() < words) kept.resize(words);
  yyjson_alc pool;
  yyjson_alc_pool_init(&pool, kept.data(), kept.size() * sizeof(std::uint64_t));
  return read_json_utf8(json_utf8, &pool);
}

// A protobuf uid as the decimal text the JSON messages give.
struct UidText {
  // 20 chars hold the largest uint64, so to_chars always succeeds.
  explicit UidText(std::uint64_t uid) noexcept {
    length =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, uid).ptr - digits);
  }
  std::string_view view() const noexcept { return {digits, length}; }
  char digits[20];
  std::size_t length;
};

}  // namespace

// An empty tid is never tracked. A known tid is refused only when it arrives in the other form, so
// a gift seen as JSON and then as protobuf is dropped while a repeat in the same form passes. Once
// kWindow tids are held, each new one overwrites the oldest slot and removes that tid from forms_.
bool RecentGiftIds::admit(std::string_view tid, Form form) {
  if (tid.empty()) return true;
  if (auto found = forms_.find(tid); found != forms_.end()) return found->second == form;
  if (order_.size() < kWindow) {
    order_.emplace_back(tid);
  } else {
    forms_.erase(order_[next_]);
    order_[next_].assign(tid);
    next_ = (next_ + 1) % kWindow;
  }
  forms_.emplace(std::string(tid), form);
  return true;
}

// "DANMU_MSG:1" gives "DANMU_MSG"; a name with no colon comes back whole.
std::string_view live_command_name(std::string_view cmd) noexcept {
  std::size_t colon = cmd.find(':');
  return colon == std::string_view::npos ? cmd : cmd.substr(0, colon);
}

bool LiveMessageDispatcher::dispatch(std::string_view json_utf8) {
  // After a stop, messages are neither parsed nor counted.
  if (stopped_) return false;
  ++counters_.messages;
  ReadOnlyJson document = parse_message(json_utf8, parse_pool_);
  if (!document) {
    ++counters_.not_json;
    return true;
  }
  yyjson_val* m = yyjson_doc_get_root(document.get());
  std::string cmd = utf8_text_at(m, "cmd");
  // Only a missing, null or empty cmd stops the dispatcher; non-JSON text just counts as not_json.
  if (cmd.empty()) {
    stopped_ = true;
    ++counters_.stops;
    return false;
  }
  std::string_view command = live_command_name(cmd);
  if (command == "INTERACT_WORD") {
    std::int32_t msg_type = int_at(m, "//data.msg_type");
    // 1 is an entry and 2 a follow; other types produce no event and no count.
    if (msg_type == 1) {
      sink_.build_enter_event(gbk_text_at(m, "//data.uid"), gbk_text_at(m, "//data.uname"));
      ++counters_.events;
    } else if (msg_type == 2) {
      sink_.build_follow_event(gbk_text_at(m, "//data.uid"), gbk_text_at(m, "//data.uname"));
      ++counters_.events;
    }
  } else if (command == "DANMU_MSG") {
    sink_.build_danmaku_event(gbk_text_at(m, "//info[3][1]"), gbk_text_at(m, "//info[3][2]"),
                              gbk_text_at(m, "//info[2]"));
    ++counters_.events;
  } else if (command == "SEND_GIFT") {
    // The tid is checked before any event is built, so a refused gift reaches the sink only once.
    if (!recent_gifts_.admit(utf8_text_at(m, "//data.tid"), RecentGiftIds::Form::json)) {
      ++counters_.duplicate_gifts;
      return true;
    }
    sink_.build_gift_event(gbk_text_at(m, "//data.uid"), gbk_text_at(m, "//data.uname"),
                           int_at(m, "//data.giftId"), gbk_text_at(m, "//data.giftName"),
                           int_at(m, "//data.num"), int_at(m, "//data.price"));
    ++counters_.events;
  } else if (command == "GUARD_BUY") {
    sink_.build_guard_event(gbk_text_at(m, "//data.uid"), gbk_text_at(m, "//data.username"),
                            gbk_text_at(m, "//data.gift_name"), int_at(m, "//data.start_time"),
                            int_at(m, "//data.end_time"));
    ++counters_.events;
  } else if (command == "INTERACT_WORD_V2") {
    dispatch_interact_word_v2(m);
  } else if (command == "SEND_GIFT_V2") {
    dispatch_send_gift_v2(m);
  } else if (command == "LOG_IN_NOTICE") {
    ++counters_.login_notices;
    if (login_notice_) login_notice_(gbk_text_at(m, "//data.notice_msg"));
  }
  // COMBO_SEND, ENTRY_EFFECT and the rest: nothing.
  return true;
}

// A missing or non-string pb and bad base64 each count one bad_protobuf; on success the bytes wait
// in protobuf_ for the reader that follows.
bool LiveMessageDispatcher::decode_pb(yyjson_val* message) {
  yyjson_val* pb = value_at_path(message, "//data.pb");
  if (yyjson_is_str(pb) &&
      decode_base64(std::string_view(yyjson_get_str(pb), yyjson_get_len(pb)), protobuf_))
    return true;
  ++counters_.bad_protobuf;
  return false;
}

void LiveMessageDispatcher::dispatch_interact_word_v2(yyjson_val* message) {
  InteractWordV2 word;
  if (!decode_pb(message)) return;
  if (!read_interact_word_v2(protobuf_, word)) {
    ++counters_.bad_protobuf;
    return;
  }
  // The same 1/2 split as the JSON form, so both forms give the same events.
  if (word.msg_type != 1 && word.msg_type != 2) return;  // shares, likes and the rest
  const UidText uid(word.uid);
  const std::string name = text::utf8_to_gbk(word.uname);
  if (word.msg_type == 1)
    sink_.build_enter_event(uid.view(), name);
  else
    sink_.build_follow_event(uid.view(), name);
  ++counters_.events;
}

void LiveMessageDispatcher::dispatch_send_gift_v2(yyjson_val* message) {
  GiftV2Sender sender;
  if (!decode_pb(message)) return;
  if (!read_send_gift_v2_sender(protobuf_, sender)) {
    ++counters_.bad_protobuf;
    return;
  }
  const UidText uid(sender.uid);
  const std::string name = text::utf8_to_gbk(sender.uname);
  // Each item is checked on its own: a duplicate drops only that item, not the rest of the
  // message.
  for_each_gift_v2_item(protobuf_, [&](const GiftV2Item& item) {
    if (!recent_gifts_.admit(item.tid(), RecentGiftIds::Form::protobuf)) {
      ++counters_.duplicate_gifts;
      return;
    }
    sink_.build_gift_event(uid.view(), name, item.gift_id, text::utf8_to_gbk(item.gift_name),
                           item.num, item.price);
    ++counters_.events;
  });
}

// A fresh dispatcher per call, so gift deduplication spans only this vector; the loop ends at the
// first message that stops it.
void dispatch_live_messages(const std::vector<std::string>& texts_utf8, LiveEventSink& sink) {
  LiveMessageDispatcher dispatcher(sink);
  for (const std::string& text : texts_utf8) {
    if (!dispatcher.dispatch(text)) break;
  }
}

}  // namespace lumora::live
