// The client frame reader and the frame writer on their own, fed byte
// streams directly: masking across reads, fragments, the size limit at its
// edge, and seeded random bytes. The same reader over a real socket, and the
// writer judged by Node's ws, are in event_ws_server_test.cpp.
#include "relay/ws_frame.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/ws_test_support.h"

namespace lumora::relay {
namespace {

// A client frame masked with a key that changes every byte.
std::string client_frame(unsigned char first_byte, std::string_view payload,
                         std::uint32_t key = 0x37fa213d) {
  return testing::client_frame(first_byte, payload, key);
}

// What the reader said, one line an event, payloads shown whole.
std::string describe(const WsFrameEvent& event) {
  switch (event.kind) {
    case WsFrameEvent::Kind::none:
      return "none";
    case WsFrameEvent::Kind::message:
      return std::string(event.type == WsMessageType::text ? "text " : "binary ") +
             std::string(event.payload);
    case WsFrameEvent::Kind::ping:
      return "ping " + std::string(event.payload);
    case WsFrameEvent::Kind::pong:
      return "pong " + std::string(event.payload);
    case WsFrameEvent::Kind::close:
      return "close " + std::to_string(event.close_code) + " " + std::string(event.payload);
    case WsFrameEvent::Kind::failed:
      return "failed " + std::to_string(event.close_code);
  }
  return "?";
}

// Feeds `stream` in pieces of the given sizes (the last size repeats) and
// collects every event.
std::vector<std::string> read_all(std::string_view stream, std::vector<std::size_t> pieces,
                                  std::size_t limit = 64 * 1024) {
  WsFrameReader reader(limit);
  std::vector<std::string> events;
  std::size_t at = 0, which = 0;
  while (at < stream.size()) {
    const std::size_t n =
        std::min(pieces[std::min(which++, pieces.size() - 1)], stream.size() - at);
    const std::span<char> room = reader.prepare(n);
    std::memcpy(room.data(), stream.data() + at, n);
    reader.commit(n);
    at += n;
    for (WsFrameEvent e = reader.next(); e.kind != WsFrameEvent::Kind::none; e = reader.next()) {
      events.push_back(describe(e));
    }
  }
  return events;
}

const std::string kText = "運誠錦 text";  // UTF-8 of characters whose GBK trail byte is "\"
const std::string kInvalid("\x81\x5c\xff\xfe\xc3\x28", 6);

TEST(WsFrameReader, ReadsEachKindOfFrameWhateverTheReadsCut) {
  const std::string big(70000, 'b');  // takes the 64-bit length form
  std::string stream;
  stream += client_frame(0x81, kText);
  stream += client_frame(0x82, kInvalid, 0);
  stream += client_frame(0x01, kText.substr(0, 4));  // cut inside 誠
  stream += client_frame(0x89, "mid-message", 0xffffffff);
  stream += client_frame(0x00, kText.substr(4, 3));
  stream += client_frame(0x8a, "");
  stream += client_frame(0x80, kText.substr(7));
  stream += client_frame(0x81, "");
  stream += client_frame(0x82, std::string(300, 'm'), 0x01020304);
  stream += client_frame(0x02, big.substr(0, 1));
  stream += client_frame(0x80, big.substr(1));
  stream += client_frame(0x88, "\x0f\xa0" + kText);  // 4000
  const std::vector<std::string> expected = {
      "text " + kText,
      "binary " + kInvalid,
      "ping mid-message",
      "pong ",
      "text " + kText,
      "text ",
      "binary " + std::string(300, 'm'),
      "binary " + big,
      "close 4000 " + kText,
  };
  EXPECT_EQ(read_all(stream, {stream.size()}, 128 * 1024), expected);
  for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 13u, 4096u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(read_all(stream, {piece}, 128 * 1024), expected);
  }
  // Every cut of the first frames into two reads.
  const std::string head = stream.substr(0, 60);
  const auto whole = read_all(head, {head.size()});
  for (std::size_t cut = 1; cut < head.size(); ++cut) {
    EXPECT_EQ(read_all(head, {cut, head.size()}), whole) << "cut at " << cut;
  }
}

TEST(WsFrameReader, TheSizeLimitHoldsForWholeMessagesAtItsEdge) {
  constexpr std::size_t kLimit = 1000;
  const std::string at_limit(kLimit, 'a');
  struct Case {
    const char* what;
    std::string stream;
    std::string last_event;
  } cases[] = {
      {"one frame at the limit", client_frame(0x82, at_limit), "binary " + at_limit},
      {"fragments adding up to the limit",
       client_frame(0x01, at_limit.substr(0, 999)) + client_frame(0x80, "a"), "text " + at_limit},
      {"one byte over in one frame", client_frame(0x82, at_limit + "a"), "failed 1009"},
      {"one byte over in the last fragment", client_frame(0x02, at_limit) + client_frame(0x80, "a"),
       "failed 1009"},
      // Refused by its header, before any payload arrives.
      {"a header claiming too much", client_frame(0x82, at_limit + "a").substr(0, 8),
       "failed 1009"},
      // Control frames do not count towards messages.
      {"a ping between fragments at the limit",
       client_frame(0x02, at_limit.substr(0, 500)) + client_frame(0x89, std::string(125, 'p')) +
           client_frame(0x80, at_limit.substr(500)),
       "binary " + at_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto events = read_all(c.stream, {c.stream.size()}, kLimit);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.last_event);
  }
}

TEST(WsFrameReader, FaultsAndCloseFramesEndTheReading) {
  const std::string after = client_frame(0x81, "after") + client_frame(0x89, "ping after");
  struct Case {
    const char* what;
    std::string stream;
    std::string event;
  } cases[] = {
      {"text that is not UTF-8", client_frame(0x81, kText + kInvalid), "failed 1007"},
      {"close reason that is not UTF-8", client_frame(0x88, "\x03\xe8" + kInvalid), "failed 1007"},
      {"close with a code no peer may send", client_frame(0x88, "\x03\xee"), "failed 1002"},
      {"close with a one-byte body", client_frame(0x88, "\x03"), "failed 1002"},
      {"16-bit length for a short payload", std::string("\x81\xfe\x00\x05\0\0\0\0hello", 12),
       "failed 1002"},
      {"64-bit length with the top bit set", std::string("\x82\xff\x80\0\0\0\0\0\0\0", 10),
       "failed 1002"},
      {"close without a body", client_frame(0x88, ""), "close 0 "},
      {"close with a code", client_frame(0x88, "\x03\xe9"), "close 1001 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_all(c.stream + after, {c.stream.size(), 1}), std::vector<std::string>{c.event});
    // Nothing is held for what comes after.
    WsFrameReader reader(1024);
    reader.append(c.stream);
    reader.next();
    reader.append(after);
    EXPECT_EQ(reader.next().kind, WsFrameEvent::Kind::none);
    EXPECT_EQ(reader.held_bytes(), 0u);
  }
}

// Seeded random streams: pure noise, and valid streams with bytes flipped.
// However the bytes are cut into reads the reader says the same, holds only
// a header's worth beside the message, reports no message above its limit
// and nothing after a fault or a close frame.
TEST(WsFrameReader, RandomBytesAreReadTheSameWhateverTheCuts) {
  std::mt19937 random(20240611);
  constexpr std::size_t kLimit = 4096;
  for (int round = 0; round < 3000; ++round) {
    std::string stream;
    if (round % 2 == 0) {
      const std::size_t size = random() % 600;
      for (std::size_t i = 0; i < size; ++i) stream += static_cast<char>(random());
      if (round % 4 == 0 && size > 0) stream[0] = static_cast<char>(0x80 | (random() % 3));
      if (stream.size() > 1) stream[1] = static_cast<char>(stream[1] | 0x80);  // mostly masked
    } else {
      const char* pieces[] = {"運", "誠", "錦", "a", "\\", "\x81", "\xff"};
      for (int f = 0; f < 6; ++f) {
        std::string payload;
        const int parts = static_cast<int>(random() % 40);
        for (int i = 0; i < parts; ++i) payload += pieces[random() % 7];
        const unsigned char first[] = {0x81, 0x82, 0x01, 0x80, 0x00, 0x89, 0x8a, 0x88};
        stream += client_frame(first[random() % 8], payload, static_cast<std::uint32_t>(random()));
      }
      const int flips = static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) {
        stream[random() % stream.size()] ^= static_cast<char>(1u << (random() % 8));
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    const auto whole = read_all(stream, {stream.size()}, kLimit);
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 8; ++i) cuts.push_back(1 + random() % 50);
    ASSERT_EQ(read_all(stream, cuts, kLimit), whole);
    for (std::size_t i = 0; i < whole.size(); ++i) {
      const bool last = i + 1 == whole.size();
      if (whole[i].starts_with("failed") || whole[i].starts_with("close")) {
        EXPECT_TRUE(last);
      }
      if (whole[i].starts_with("text") || whole[i].starts_with("binary")) {
        EXPECT_LE(whole[i].size(), kLimit + 7);
      }
    }
    WsFrameReader reader(kLimit);
    for (std::size_t at = 0; at < stream.size(); at += 7) {
      reader.append(std::string_view(stream).substr(at, 7));
      while (reader.next().kind != WsFrameEvent::Kind::none) {
      }
      ASSERT_LE(reader.held_bytes(), 14u + 125u);
    }
  }
}

TEST(WsFrameWriter, HeadersTakeEachLengthFormAndTellTheirSize) {
  for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
    SCOPED_TRACE(size);
    std::string out = "x";
    append_ws_frame(out, kWsText, std::string(size, 'p'));
    const std::string_view frame = std::string_view(out).substr(1);
    const std::size_t header = size < 126 ? 2 : size <= 0xffff ? 4 : 10;
    EXPECT_EQ(frame.size(), header + size);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x81);
    std::size_t payload = 12345;
    EXPECT_EQ(ws_frame_size(frame, &payload), frame.size());
    EXPECT_EQ(payload, size);
    EXPECT_EQ(ws_frame_size(frame.substr(0, header - 1)), 0u);
  }
}

}  // namespace
}  // namespace lumora::relay
