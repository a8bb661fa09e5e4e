/*
 * Turns viewer events into JSON records and hands each to the consumers the panel switches on: an
 * in-memory polling list, the interaction file and a push to the last WebSocket client. Each
 * build_*_event logs a GBK line to the panel, builds its record through a make_*_record helper and
 * calls deliver_event. deliver_event serializes the record once to UTF-8 and, under relay_lock_,
 * appends it to polling_records_, writes the file and pushes it. take_polling_list hands over the
 * buffer and empties it, peek_polling_list only copies it; both add the closing "]}" that the
 * buffer never holds.
 */
#include "relay/event_relay.h"

#include <unistd.h>

#include <algorithm>

#include "relay/file_write.h"
#include "text/format.h"
#include "text/gbk.h"
#include "text/literal.h"
#include "text/number.h"

namespace lumora::relay {

using namespace lumora::text::literals;
using panel::Control;

namespace {

// A list with its member gameCmdDataList around the joined records.
constexpr std::string_view kListOpen = "{\"gameCmdDataList\":[";
// Appended only when a list is answered; polling_records_ stays open so the next record can follow
// with a comma.
constexpr std::string_view kListClose = "]}";
// Bound on what an empty polling list reserves ahead of its first record.
constexpr std::size_t kMaxReserveBytes = 4u << 20;

// Every record opens with uid, name and type in this order; uid is the integer
// text::read_leading_int reads from the text, while head keeps the text as received.
json::JsonDocument start_record(std::string_view uid_text, std::string_view name,
                                ViewerEventType type) {
  json::JsonDocument record;
  record.SetInt("uid", text::read_leading_int(uid_text));
  record.SetText("name", name);
  record.SetInt("type", static_cast<std::int32_t>(type));
  return record;
}

// No records give "{}" rather than an empty list, as take_polling_list answers; one record R gives
// {"gameCmdDataList":[R]}.
std::string list_text(std::string_view joined_records) {
  if (joined_records.empty()) return "{}";
  std::string out;
  out.reserve(kListOpen.size() + joined_records.size() + kListClose.size());
  out.append(kListOpen).append(joined_records).append(kListClose);
  return out;
}

// Tag, uid and name are joined with no separator: uid "42" and name "ab" give the tag followed by
// "42ab".
std::string tagged_line(std::string_view tag, std::string_view uid_text, std::string_view name) {
  std::string line;
  line.reserve(tag.size() + uid_text.size() + name.size());
  line.append(tag).append(uid_text).append(name);
  return line;
}

}  // namespace

std::string head_prefix_for_port(int http_port) {
  if (http_port == 80) return std::string(kDefaultHeadPrefix);
  return "http://127.0.0.1:" + std::to_string(http_port) + "/head?uid=";
}

std::string head_address(std::string_view uid_text, std::string_view head_prefix) {
  std::string head;
  head.reserve(head_prefix.size() + uid_text.size());
  head.append(head_prefix).append(uid_text);
  return head;
}

// instruct and the two parameters come from the split comment; data keeps the whole comment.
json::JsonDocument make_danmaku_record(std::string_view uid_text, std::string_view name,
                                       const SplitCommand& split, std::string_view comment,
                                       std::string_view head_prefix) {
  json::JsonDocument record = start_record(uid_text, name, ViewerEventType::danmaku);
  record.SetText("instruct", split.instruct);
  record.SetText("parameter1", split.parameter1);
  record.SetText("parameter2", split.parameter2);
  record.SetText("data", comment);
  record.SetText("head", head_address(uid_text, head_prefix));
  return record;
}

json::JsonDocument make_gift_record(std::string_view uid_text, std::string_view name,
                                    std::int32_t gift_id, std::string_view gift_name,
                                    std::int32_t count, std::int32_t price,
                                    std::string_view head_prefix) {
  json::JsonDocument record = start_record(uid_text, name, ViewerEventType::gift);
  record.SetInt("gif_id", gift_id);
  record.SetText("gif_name", gift_name);
  record.SetInt("gif_num", count);
  record.SetInt("gif_price", price);
  record.SetText("head", head_address(uid_text, head_prefix));
  return record;
}

json::JsonDocument make_follow_record(std::string_view uid_text, std::string_view name,
                                      std::string_view head_prefix) {
  json::JsonDocument record = start_record(uid_text, name, ViewerEventType::follow);
  record.SetText("head", head_address(uid_text, head_prefix));
  return record;
}

json::JsonDocument make_enter_record(std::string_view uid_text, std::string_view name,
                                     std::string_view head_prefix) {
  json::JsonDocument record = start_record(uid_text, name, ViewerEventType::entry);
  record.SetText("head", head_address(uid_text, head_prefix));
  return record;
}

json::JsonDocument make_guard_record(std::string_view uid_text, std::string_view name,
                                     std::string_view guard_name, std::int32_t start_time,
                                     std::int32_t end_time, std::string_view head_prefix) {
  json::JsonDocument record = start_record(uid_text, name, ViewerEventType::guard);
  record.SetText("gifname", guard_name);
  record.SetInt("timenew", start_time);
  record.SetInt("timeold", end_time);
  record.SetText("head", head_address(uid_text, head_prefix));
  return record;
}

EventRelay::EventRelay(panel::PanelModel& panel, std::string interaction_file_path, EventPush* push)
    : panel_(panel), interaction_file_path_(std::move(interaction_file_path)), push_(push) {}

void EventRelay::build_danmaku_event(std::string_view uid_text, std::string_view name,
                                     std::string_view comment) {
  // format_template fills {1}, {2} and {3} with name, uid and comment in that order.
  panel_.append_log(text::format_template("{1}({2})说：{3}"_gbk, name, uid_text, comment));
  // The split settings are read from the panel for each comment, so a change applies from the next
  // one.
  SplitCommand split = split_command(comment, read_split_settings(panel_));
  json::JsonDocument record = make_danmaku_record(uid_text, name, split, comment, head_prefix_);
  deliver_event(record.ViewAt(""));
}

void EventRelay::build_gift_event(std::string_view uid_text, std::string_view name,
                                  std::int32_t gift_id, std::string_view gift_name,
                                  std::int32_t count, std::int32_t price) {
  std::string line = tagged_line("【礼物】"_gbk, uid_text, name);
  line.append(" ").append(gift_name);
  // Count and price are written in decimal: 3 and 100 end the line in " 数量：3 价值：100" (GBK).
  line.append(" 数量："_gbk).append(std::to_string(count));
  line.append(" 价值："_gbk).append(std::to_string(price));
  panel_.append_log(line);
  json::JsonDocument record =
      make_gift_record(uid_text, name, gift_id, gift_name, count, price, head_prefix_);
  deliver_event(record.ViewAt(""));
}

void EventRelay::build_follow_event(std::string_view uid_text, std::string_view name) {
  panel_.append_log(tagged_line("【关注】"_gbk, uid_text, name));
  json::JsonDocument record = make_follow_record(uid_text, name, head_prefix_);
  deliver_event(record.ViewAt(""));
}

void EventRelay::build_enter_event(std::string_view uid_text, std::string_view name) {
  panel_.append_log(tagged_line("【进入】"_gbk, uid_text, name));
  json::JsonDocument record = make_enter_record(uid_text, name, head_prefix_);
  deliver_event(record.ViewAt(""));
}

void EventRelay::build_guard_event(std::string_view uid_text, std::string_view name,
                                   std::string_view guard_name, std::int32_t start_time,
                                   std::int32_t end_time) {
  // A guard purchase is logged with the room entry's tag.
  panel_.append_log(tagged_line("【进入】"_gbk, uid_text, name));
  json::JsonDocument record =
      make_guard_record(uid_text, name, guard_name, start_time, end_time, head_prefix_);
  deliver_event(record.ViewAt(""));
}

void EventRelay::deliver_event(const json::JsonDocument& record_view) {
  if (!yyjson_mut_is_obj(record_view.Root())) return;
  // Serialized once, as UTF-8, for every path: the push sends it as it is,
  // the polling list keeps it, and only a GBK file converts it.
  std::string record_text = record_view.ToUtf8();
  // A record that serializes to nothing is not delivered to any path.
  if (record_text.empty()) return;

  // The boxes are read at the moment of delivery, without relay_lock.
  const bool to_polling = panel_.checked(Control::选择框_http);
  const bool to_file = panel_.checked(Control::选择框_文件系统);
  EventPush* push =
      panel_.checked(Control::选择框_wss) ? push_.load(std::memory_order_acquire) : nullptr;
  // Without a last client there is nobody to push to, so no push is tried and record_text is not
  // moved.
  if (push && !push->has_last_client()) push = nullptr;

  // One lock over all three paths keeps the polling list, the file and the push in the same order
  // across threads.
  std::lock_guard lock(relay_lock_);
  if (to_polling) {
    // The first record after a take reserves about what the last taken list needed (at most 4 MiB)
    // and writes the opening; later ones are joined by a comma, so after A and B the buffer is
    // {"gameCmdDataList":[A,B.
    if (polling_records_.empty()) {
      polling_records_.reserve(polling_reserve_bytes_);
      polling_records_.append(kListOpen);
    } else {
      polling_records_.push_back(',');
    }
    polling_records_.append(record_text);
    ++polling_count_;
  }
  // The interaction file holds the pending list: this one record in
  // gameCmdDataList. While the consumer has not taken the file, it stays.
  if (to_file && ::access(interaction_file_path_.c_str(), F_OK) != 0) {
    std::string file_text = list_text(record_text);
    if (panel_.checked(Control::单选框_GBK)) file_text = text::utf8_to_gbk(file_text);
    publish_new_file(interaction_file_path_, file_text);
  }
  if (push) push->push_to_last_client(std::move(record_text));
}

std::string EventRelay::take_polling_list(bool utf8) {
  std::string answer;
  {
    std::lock_guard lock(relay_lock_);
    // Swapping with the empty answer leaves polling_records_ empty, so the next delivery starts a
    // new list with its opening.
    answer.swap(polling_records_);
    polling_count_ = 0;
    // The next list will likely grow as large: reserve it at once.
    polling_reserve_bytes_ = std::min(answer.size() + kListClose.size(), kMaxReserveBytes);
  }
  // Nothing delivered since the last take answers "{}".
  if (answer.empty()) return "{}";
  // The buffer already opens the list; closing it makes the answer in place.
  answer.append(kListClose);
  // The records were kept as UTF-8, so the utf8 answer needs no conversion.
  if (utf8) return answer;
  return text::utf8_to_gbk(answer);
}

std::string EventRelay::peek_polling_list() const {
  std::lock_guard lock(relay_lock_);
  if (polling_records_.empty()) return "{}";
  // The copy is always GBK, whatever a take would convert to, and the list itself is left as it
  // is.
  std::string list = text::utf8_to_gbk(polling_records_);
  list.append(kListClose);
  return list;
}

std::size_t EventRelay::polling_count() const {
  std::lock_guard lock(relay_lock_);
  return polling_count_;
}

}  // namespace lumora::relay
