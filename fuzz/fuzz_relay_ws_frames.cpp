// A client's byte stream into the event server's frame reader, cut into
// reads where the input says. Whatever arrives, the reader holds less than
// its limit plus one read, reports nothing after a fault and never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/ws_frame.h"

using lumora::relay::WsFrameEvent;
using lumora::relay::WsFrameReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  constexpr std::size_t kLimit = 4096;
  // The first byte sets the size of each read (1..256 bytes).
  const std::size_t read_size = 1 + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  WsFrameReader reader(kLimit);
  bool failed = false;
  while (!stream.empty()) {
    const std::string_view piece = stream.substr(0, read_size);
    stream.remove_prefix(piece.size());
    reader.append(piece);
    for (WsFrameEvent event = reader.next(); event.kind != WsFrameEvent::Kind::none;
         event = reader.next()) {
      if (failed) __builtin_trap();  // nothing after the first fault
      if (event.kind == WsFrameEvent::Kind::failed) failed = true;
      if (event.kind == WsFrameEvent::Kind::message && event.payload.size() > kLimit)
        __builtin_trap();
    }
    if (reader.held_bytes() > kLimit + read_size + 16) __builtin_trap();
  }
  return 0;
}
