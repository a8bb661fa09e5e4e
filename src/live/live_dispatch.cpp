#include "live/live_dispatch.h"

#include "live/json_fields.h"

namespace lumora::live {

namespace {

// A message whose parse fits in this much memory is parsed into the
// dispatcher's kept buffer. A larger one gets memory of its own, freed with
// its document, so one huge message does not pin its memory for the
// connection's life.
constexpr std::size_t kRetainedParseBytes = std::size_t{1} << 20;

ReadOnlyJson parse_message(std::string_view json_utf8, std::vector<std::uint64_t>& kept) {
  const std::size_t need =
      yyjson_read_max_memory_usage(json_utf8.size(), YYJSON_READ_ALLOW_INVALID_UNICODE);
  if (need == 0) return nullptr;  // a size past any memory: no JSON to read
  if (need > kRetainedParseBytes) return read_json_utf8(json_utf8);
  const std::size_t words = need / sizeof(std::uint64_t) + 1;
  if (kept.size() < words) kept.resize(words);
  yyjson_alc pool;
  yyjson_alc_pool_init(&pool, kept.data(), kept.size() * sizeof(std::uint64_t));
  return read_json_utf8(json_utf8, &pool);
}

}  // namespace

std::string_view live_command_name(std::string_view cmd) noexcept {
  std::size_t colon = cmd.find(':');
  return colon == std::string_view::npos ? cmd : cmd.substr(0, colon);
}

bool LiveMessageDispatcher::dispatch(std::string_view json_utf8) {
  if (stopped_) return false;
  ++counters_.messages;
  ReadOnlyJson document = parse_message(json_utf8, parse_pool_);
  if (!document) {
    ++counters_.not_json;
    return true;
  }
  yyjson_val* m = yyjson_doc_get_root(document.get());
  std::string cmd = utf8_text_at(m, "cmd");
  if (cmd.empty()) {
    stopped_ = true;
    ++counters_.stops;
    return false;
  }
  std::string_view command = live_command_name(cmd);
  if (command == "INTERACT_WORD") {
    std::int32_t msg_type = int_at(m, "//data.msg_type");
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
    sink_.build_gift_event(gbk_text_at(m, "//data.uid"), gbk_text_at(m, "//data.uname"),
                           int_at(m, "//data.giftId"), gbk_text_at(m, "//data.giftName"),
                           int_at(m, "//data.num"), int_at(m, "//data.price"));
    ++counters_.events;
  } else if (command == "GUARD_BUY") {
    sink_.build_guard_event(gbk_text_at(m, "//data.uid"), gbk_text_at(m, "//data.username"),
                            gbk_text_at(m, "//data.gift_name"), int_at(m, "//data.start_time"),
                            int_at(m, "//data.end_time"));
    ++counters_.events;
  }
  // COMBO_SEND, ENTRY_EFFECT and the rest: nothing.
  return true;
}

void dispatch_live_messages(const std::vector<std::string>& texts_utf8, LiveEventSink& sink) {
  LiveMessageDispatcher dispatcher(sink);
  for (const std::string& text : texts_utf8) {
    if (!dispatcher.dispatch(text)) break;
  }
}

}  // namespace lumora::live
