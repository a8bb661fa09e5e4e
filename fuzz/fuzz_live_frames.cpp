// Bytes from the live platform: a binary WebSocket message through the
// packet decoder and the message dispatcher into the record builders, and
// the same bytes as the room lookup's answers. Every record built from
// them must be JSON that parses; nothing may crash or grow without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_document.h"
#include "live/live_dispatch.h"
#include "live/packet_codec.h"
#include "live/room_connection.h"
#include "live/room_lookup.h"
#include "relay/event_relay.h"
#include "relay/split_command.h"
#include "text/gbk.h"

namespace {

using lumora::json::JsonDocument;

void check(const JsonDocument& record) {
  const std::string utf8 = record.ToUtf8();
  if (!lumora::text::is_valid_utf8(utf8)) __builtin_trap();
  JsonDocument parsed;
  if (!parsed.Parse(utf8, 0) || !parsed.Parse(record.ToText())) __builtin_trap();
}

// Builds each record the way the relay does and checks what it writes.
class CheckingSink final : public lumora::live::LiveEventSink {
 public:
  void build_danmaku_event(std::string_view uid, std::string_view name,
                           std::string_view comment) override {
    lumora::relay::SplitSettings settings;
    settings.mode = lumora::panel::SplitMode::first_bytes;
    settings.first_bytes = 1;
    check(lumora::relay::make_danmaku_record(
        uid, name, lumora::relay::split_command(comment, settings), comment));
  }
  void build_gift_event(std::string_view uid, std::string_view name, std::int32_t gift_id,
                        std::string_view gift_name, std::int32_t count,
                        std::int32_t price) override {
    check(lumora::relay::make_gift_record(uid, name, gift_id, gift_name, count, price));
  }
  void build_follow_event(std::string_view uid, std::string_view name) override {
    check(lumora::relay::make_follow_record(uid, name));
  }
  void build_enter_event(std::string_view uid, std::string_view name) override {
    check(lumora::relay::make_enter_record(uid, name));
  }
  void build_guard_event(std::string_view uid, std::string_view name, std::string_view guard,
                         std::int32_t start, std::int32_t end) override {
    check(lumora::relay::make_guard_record(uid, name, guard, start, end));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static lumora::live::PacketDecoder decoder;
  CheckingSink sink;
  lumora::live::LiveMessageDispatcher dispatcher(sink);
  dispatcher.begin_frame();
  decoder.unpack(in, dispatcher);
  // The bytes as one message text, too.
  dispatcher.begin_frame();
  dispatcher.dispatch(in);
  if (dispatcher.held_parse_bytes() > (4u << 20)) __builtin_trap();

  // The web answers and the auth reply.
  lumora::live::RoomInfo info;
  lumora::live::read_room_answer(in, info);
  lumora::live::read_streamer_answer(in, info);
  lumora::live::read_danmaku_info_answer(in, info);
  for (const auto& host : info.hosts) {
    if (host.host.empty()) __builtin_trap();
  }
  (void)lumora::live::danmaku_url_for(lumora::live::LiveEndpoints{}, info, 1);
  (void)lumora::live::room_log_line(info);
  (void)lumora::live::read_account_answer(in);
  (void)lumora::live::auth_reply_accepted(in);
  (void)lumora::live::cookie_value(in, "buvid3");
  return 0;
}
