/*
 * Tests the live packet codec. Each frame has a 16-byte big-endian header holding the total
 * length, header length, protocol version, operation and sequence, and the frames are built by
 * hand here. They go to unpack_frame or a PacketDecoder, and each result is checked for message
 * texts, bad-packet count, error text, heartbeat-reply popularity, auth reply and oversize
 * batches. Version 2 and 3 bodies come from the real zlib and brotli encoders, including streams
 * that are flushed but never finished, so a cut or corrupt batch can be checked for the whole
 * packets that come before the damage. Other tests cover the inflation cap for each received
 * message, agreement between the sink callback and the owned result, random and mutated input, and
 * real captured frames.
 */
#include "live/packet_codec.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace lumora::live {
namespace {

using namespace std::string_literals;

// Frames are built here byte by byte, independently of the codec's own writer.
std::string packet(std::uint32_t operation, std::uint16_t version, std::string_view body,
                   std::uint32_t sequence = 0, std::uint16_t header_length = 16,
                   std::optional<std::uint32_t> length = std::nullopt) {
  std::string out;
  auto put32 = [&out](std::uint32_t v) {
    // Writes the 32-bit value most significant byte first, so the header fields come out
    // big-endian.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
  };
  auto put16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  };
  // The writer always emits the 16 fixed header bytes, even when header_length claims fewer. For
  // example, header_length 8 still writes 16 bytes, and header_length 20 adds 4 zero bytes after
  // them.
  const std::size_t header_bytes = std::max<std::size_t>(16, header_length);
  // By default the length field counts the whole packet, header plus body. Passing length writes a
  // deliberately wrong value, which the bad-length cases use.
  put32(length.value_or(static_cast<std::uint32_t>(header_bytes + body.size())));
  put16(header_length);
  put16(version);
  put32(operation);
  put32(sequence);
  out.append(header_bytes - 16, '\0');
  out += body;
  return out;
}

std::string message(std::string_view json) {
  return packet(OP_MESSAGE, 0, json);
}

std::string zlib_compress(std::string_view in) {
  uLongf size = compressBound(in.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(in.data()), in.size()),
            Z_OK);
  out.resize(size);
  return out;
}

std::string brotli_compress(std::string_view in, int quality = 5) {
  // Same pattern as zlib_compress: allocate the encoder's maximum output size, then trim to the
  // size the one-shot call writes back.
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Streams flushed to a byte boundary but never finished: what a batch cut
// after its last whole block looks like. Appending bytes makes it corrupt.
std::string zlib_unfinished(std::string_view in) {
  // A single deflate call with Z_SYNC_FLUSH emits all the data up to a byte boundary but writes no
  // final block and no adler32 trailer. That is why Z_OK rather than Z_STREAM_END is expected.
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, Z_DEFAULT_COMPRESSION), Z_OK);
  // The extra 64 bytes leave room for the flush marker, so the one deflate call never runs out of
  // output space.
  std::string out(compressBound(in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  // avail_out is what deflate left unused, so subtracting it keeps only the bytes actually
  // produced.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

std::string brotli_unfinished(std::string_view in) {
  // Passing null for the allocators and their opaque pointer selects brotli's default allocator.
  BrotliEncoderState* encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  std::size_t in_left = in.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::string out;
  do {
    std::uint8_t chunk[4096];
    std::size_t out_left = sizeof chunk;
    std::uint8_t* next_out = chunk;
    // BROTLI_OPERATION_FLUSH is used and never FINISH, so the stream has no last meta-block, just
    // as a cut batch would.
    EXPECT_TRUE(BrotliEncoderCompressStream(encoder, BROTLI_OPERATION_FLUSH, &in_left, &next_in,
                                            &out_left, &next_out, nullptr));
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - out_left);
  } while (in_left > 0 || BrotliEncoderHasMoreOutput(encoder));
  BrotliEncoderDestroyInstance(encoder);
  return out;
}

std::string zlib_batch(std::string_view inner) {
  // Version 2 marks a zlib-compressed batch body and version 3 a brotli one, matching
  // PROTOCOL_ZLIB and PROTOCOL_BROTLI further down.
  return packet(OP_MESSAGE, 2, zlib_compress(inner));
}
std::string brotli_batch(std::string_view inner, int quality = 5) {
  return packet(OP_MESSAGE, 3, brotli_compress(inner, quality));
}

std::string popularity_body(std::uint32_t v) {
  // The popularity count as four big-endian bytes, the body of a heartbeat reply.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::optional<std::uint32_t> popularity_of(const FrameSummary& summary) {
  // Folds the flag and the value into one optional, so a test compares both at once. The
  // popularity value is ignored whenever has_popularity is false.
  if (!summary.has_popularity) return std::nullopt;
  return summary.popularity;
}

const std::string kA = R"({"cmd":"DANMU_MSG","info":[[0],"hi",[1,"a"]]})";
const std::string kB = R"({"cmd":"SEND_GIFT","data":{"uid":2,"uname":"b"}})";
const std::string kC = R"({"cmd":"INTERACT_WORD","data":{"msg_type":1}})";
// Three plain packets back to back, reused as the inner content of many batches.
const std::string kThree = message(kA) + message(kB) + message(kC);

TEST(OutgoingFrames, HeartbeatIsTheFixed31Bytes) {
  const std::string expected =
      "\x00\x00\x00\x1f\x00\x10\x00\x01\x00\x00\x00\x02\x00\x00\x00\x01"s + "[object Object]";
  // Compares the frame byte for byte as well as by size, so any change to the fixed heartbeat
  // shows up here.
  EXPECT_EQ(std::string(heartbeat_frame()), expected);
  EXPECT_EQ(heartbeat_frame().size(), 31u);
}

TEST(OutgoingFrames, AuthFrameCarriesLengthAndFixedHeader) {
  const std::string body(300, 'x');
  const std::string frame = build_auth_frame(body);
  // The 300-byte body plus the 16-byte header gives 316, and the header's length field must equal
  // that total.
  ASSERT_EQ(frame.size(), 316u);
  EXPECT_EQ(frame.substr(0, 16),
            "\x00\x00\x01\x3c\x00\x10\x00\x01\x00\x00\x00\x07\x00\x00\x00\x01"s);
  EXPECT_EQ(frame.substr(16), body);
  // An empty body still gets the full header, with the length field counting only its 16 bytes.
  EXPECT_EQ(build_auth_frame(""),
            "\x00\x00\x00\x10\x00\x10\x00\x01\x00\x00\x00\x07\x00\x00\x00\x01"s);
}

// One synthetic received message and what it must unpack to.
struct Case {
  // Shown by SCOPED_TRACE, so a failure says which case it came from.
  const char* name;
  std::string input;
  std::vector<std::string> messages;
  // The defaults describe a clean decode: no bad packets, no popularity, no auth reply and no
  // oversize batches.
  std::size_t bad_packets = 0;
  std::optional<std::uint32_t> popularity = std::nullopt;
  std::optional<std::string> auth_reply = std::nullopt;
  std::size_t oversize_batches = 0;
};

std::vector<Case> synthetic_cases() {
  // Sequence 1 and version 1, with 5251 as the popularity every heartbeat-reply case expects.
  const std::string heartbeat_reply = packet(OP_HEARTBEAT_REPLY, 1, popularity_body(5251), 1);
  // A message followed by a packet whose length field holds 0x7D ("}").
  const std::string brace_json = R"({"cmd":"X","pad":")" + std::string(89, 'p') + R"("})";
  // The body is 18 bytes of prefix, 89 padding bytes and 2 closing bytes, 109 in all. With the
  // 16-byte header that makes 125.
  const std::string brace_next = message(brace_json);  // packet_length 125 = 0x7D
  // Two whole packets and the first 20 bytes of a third.
  const std::string two_and_a_cut = message(kA) + message(kB) + message(kC).substr(0, 20);
  // 0xFF after a flush reads as a block of the reserved type.
  const std::string corrupt_zlib = zlib_unfinished(two_and_a_cut) + "\xff\xff\xff";
  // The first 20 bytes of a complete zlib stream. Unlike zlib_unfinished, no whole block need end
  // inside them, so these cases expect no messages.
  const std::string truncated_zlib = zlib_compress(kThree).substr(0, 20);
  // In each case an unset bad-packet count means zero. Every case that expects a bad packet also
  // expects the error text to be non-empty. Plain packets that follow a damaged batch are still
  // read, but a bad length field ends the walk of the buffer that holds it.
  return {
      {"empty input", "", {}},
      {"plain message", message(kA), {kA}},
      {"plain packets back to back", kThree, {kA, kB, kC}},
      {"protocol 1 body is plain too", packet(OP_MESSAGE, 1, kB), {kB}},
      {"zlib batch of three", zlib_batch(kThree), {kA, kB, kC}},
      {"brotli batch of three", brotli_batch(kThree), {kA, kB, kC}},
      {"zlib then brotli then plain in one message",
       zlib_batch(message(kA)) + brotli_batch(message(kB)) + message(kC),
       {kA, kB, kC}},
      {"length byte 0x7D after a message", zlib_batch(message(kA) + brace_next), {kA, brace_json}},
      {"UTF-8 outside GBK passes through", message(R"({"cmd":"😀 ü"})"), {R"({"cmd":"😀 ü"})"}},
      {"bad length in the middle stops the run",
       message(kA) + packet(OP_MESSAGE, 0, kB, 0, 16, 8) + message(kC),
       {kA},
       1},
      {"bad length inside a batch keeps what came before",
       zlib_batch(message(kA) + packet(OP_MESSAGE, 0, kB, 0, 16, 3) + message(kC)),
       {kA},
       1},
      {"length larger than the buffer",
       message(kA) + packet(OP_MESSAGE, 0, kB, 0, 16, 1000),
       {kA},
       1},
      {"truncated header", message(kA) + message(kB).substr(0, 10), {kA}, 1},
      {"truncated body", message(kA) + message(kB).substr(0, 30), {kA}, 1},
      {"zlib packet with a 4-byte body that is no zlib stream",
       packet(OP_MESSAGE, 2, "\x00\x00\x14\x83"s),
       {},
       1},
      {"corrupt zlib batch keeps the whole packets before the damage",
       packet(OP_MESSAGE, 2, corrupt_zlib) + message(kC),
       {kA, kB, kC},
       1},
      {"cut zlib batch keeps the whole packets before the cut",
       packet(OP_MESSAGE, 2, zlib_unfinished(two_and_a_cut)),
       {kA, kB},
       1},
      {"cut brotli batch keeps the whole packets before the cut",
       packet(OP_MESSAGE, 3, brotli_unfinished(two_and_a_cut)),
       {kA, kB},
       1},
      {"zlib batch cut in its checksum keeps every packet",
       packet(OP_MESSAGE, 2, zlib_compress(kThree).substr(0, zlib_compress(kThree).size() - 2)),
       {kA, kB, kC},
       1},
      {"truncated zlib stream", packet(OP_MESSAGE, 2, truncated_zlib), {}, 1},
      {"garbage brotli body", packet(OP_MESSAGE, 3, "\xff\xff\xff\xff not brotli"s), {}, 1},
      {"unknown protocol version skipped", packet(OP_MESSAGE, 7, kA) + message(kB), {kB}, 1},
      {"bad header_length skipped", packet(OP_MESSAGE, 0, kA, 0, 8) + message(kB), {kB}, 1},
      {"header_length 20 skips 4 header bytes", packet(OP_MESSAGE, 0, kA, 0, 20), {kA}},
      {"empty message body", packet(OP_MESSAGE, 0, "") + message(kA), {kA}, 1},
      {"batch inside a batch is not inflated", zlib_batch(zlib_batch(message(kA))), {}, 1},
      {"other operations ignored",
       packet(6, 1, "xyz") + packet(OP_HEARTBEAT, 1, "[object Object]"),
       {}},
      {"heartbeat reply", heartbeat_reply, {}, 0, 5251},
      {"heartbeat reply with the echo after it", heartbeat_reply + "[object Object]", {}, 0, 5251},
      {"heartbeat reply with a long echo", heartbeat_reply + std::string(40, '\x7f'), {}, 0, 5251},
      {"heartbeat reply then a message", heartbeat_reply + message(kA), {kA}, 0, 5251},
      {"heartbeat reply too short", packet(OP_HEARTBEAT_REPLY, 1, "\x01\x02"s), {}, 1},
      {"auth reply",
       packet(OP_AUTH_REPLY, 1, R"({"code":0})", 1),
       {},
       0,
       std::nullopt,
       R"({"code":0})"},
  };
}

TEST(UnpackFrame, SyntheticMessages) {
  for (const Case& c : synthetic_cases()) {
    SCOPED_TRACE(c.name);
    const UnpackedFrame frame = unpack_frame(c.input);
    EXPECT_EQ(frame.messages, c.messages);
    EXPECT_EQ(frame.message_count, c.messages.size());
    EXPECT_EQ(frame.bad_packets, c.bad_packets) << frame.error;
    // Ties the error text to the count: the error is empty exactly when no packet was bad.
    EXPECT_EQ(frame.error.empty(), c.bad_packets == 0) << frame.error;
    EXPECT_EQ(popularity_of(frame), c.popularity);
    EXPECT_EQ(frame.auth_reply_seen, c.auth_reply.has_value());
    // A missing auth reply must leave auth_reply empty, not merely auth_reply_seen false.
    EXPECT_EQ(frame.auth_reply, c.auth_reply.value_or(""));
    EXPECT_EQ(frame.oversize_batches, c.oversize_batches);
  }
}

// Wherever a batch is cut, the packets before the cut come out exactly and in
// order, and no more than the whole batch holds.
TEST(UnpackFrame, BatchCutAnywhereGivesAPrefixOfItsMessages) {
  std::vector<std::string> expected;
  std::string inner;
  for (int i = 0; i < 60; ++i) {
    // Sixty distinct messages containing CJK text. The varying number makes each one different, so
    // the compressed stream is not trivial.
    expected.push_back(R"({"cmd":"DANMU_MSG","info":[[0],"運誠錦 )" + std::to_string(i * 7919) +
                       R"(",[)" + std::to_string(i) + R"(,"x"]]})");
    inner += message(expected.back());
  }
  const std::pair<std::uint16_t, std::string> batches[] = {
      {PROTOCOL_ZLIB, zlib_compress(inner)}, {PROTOCOL_BROTLI, brotli_compress(inner)}};
  for (const auto& [version, compressed] : batches) {
    SCOPED_TRACE(version);
    std::size_t previous = 0;
    // cut never reaches the full size, so every frame is an incomplete stream. That is why exactly
    // one bad packet is expected on every pass.
    for (std::size_t cut = 0; cut < compressed.size(); ++cut) {
      const UnpackedFrame frame =
          unpack_frame(packet(OP_MESSAGE, version, compressed.substr(0, cut)));
      const std::size_t n = frame.messages.size();
      ASSERT_LE(n, expected.size()) << cut;
      // Whatever comes out must be the first n expected texts, in order, with nothing invented.
      EXPECT_EQ(frame.messages, std::vector<std::string>(expected.begin(), expected.begin() + n))
          << cut;
      EXPECT_GE(n, previous) << cut;  // more of the batch never gives fewer packets
      EXPECT_EQ(frame.bad_packets, 1u) << cut << ": " << frame.error;
      previous = n;
    }
    // Once the loop ends, previous holds the count for the longest cut, one byte short of the
    // whole stream. That cut may lose at most the last two packets.
    EXPECT_GE(previous, expected.size() - 2);  // a batch cut near its end keeps nearly all
  }
}

TEST(UnpackFrame, ErrorNamesTheProblemAndOffset) {
  const UnpackedFrame frame = unpack_frame(message(kA) + packet(OP_MESSAGE, 0, kB, 0, 16, 1000));
  EXPECT_NE(frame.error.find("packet_length 1000"), std::string::npos) << frame.error;
  // The bad packet starts right after the first message, so its offset is message(kA).size().
  EXPECT_NE(frame.error.find(std::to_string(message(kA).size())), std::string::npos) << frame.error;
}

// Batches far beyond ten times their compressed size come out whole.
TEST(UnpackFrame, HighRatioBatchesInflateWhole) {
  std::string inner;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // Each message repeats seven short variants padded with 200 spaces, which makes the batch
    // compress very well.
    expected.push_back(R"({"cmd":"DANMU_MSG","info":[[0,1,25],"comment )" + std::to_string(i % 7) +
                       std::string(200, ' ') + R"(",[42,"viewer"]]})");
    inner += message(expected.back());
  }
  for (const std::string& batch : {zlib_batch(inner), brotli_batch(inner)}) {
    // Guarantees that the inner data really is over 50 times its compressed size, so the test
    // cannot pass on weakly compressed input.
    ASSERT_GT(inner.size(), batch.size() * 50);
    const UnpackedFrame frame = unpack_frame(batch);
    EXPECT_EQ(frame.bad_packets, 0u) << frame.error;
    EXPECT_EQ(frame.messages, expected);
  }
}

TEST(UnpackFrame, BatchOverTheCapIsDroppedAndReported) {
  const std::string inner = message(std::string(3000, 'z')) + message(kA);
  // A decoder capped at 2048 inflated bytes. The 3000-byte message alone puts the batch over that
  // cap.
  PacketDecoder small(2048);
  std::vector<std::string> seen;
  auto collect = [&seen](std::string_view text) { seen.emplace_back(text); };
  for (const std::string& batch : {zlib_batch(inner), brotli_batch(inner)}) {
    seen.clear();
    const FrameSummary summary = small.unpack(batch + message(kB), collect);
    EXPECT_EQ(summary.oversize_batches, 1u);
    EXPECT_EQ(summary.bad_packets, 1u);
    // The error text must name the cap value.
    EXPECT_NE(summary.error.find("2048"), std::string::npos) << summary.error;
    // Nothing from the dropped batch reaches the sink, not even kA, which would have fit on its
    // own.
    EXPECT_EQ(seen, std::vector<std::string>{kB});  // the plain packet after it still counts
  }
  // The cap is per received message: the same decoder takes a fitting batch next time.
  seen.clear();
  const FrameSummary fits = small.unpack(zlib_batch(message(kA)), collect);
  EXPECT_EQ(fits.bad_packets, 0u) << fits.error;
  EXPECT_EQ(seen, std::vector<std::string>{kA});
}

TEST(UnpackFrame, ZipBombPastTheDefaultCapIsDropped) {
  // Zeros read as packet_length 0 if they were ever walked; the batch must not be.
  const std::string zeros(kMaxInflatedBytes + (std::size_t{1} << 20), '\0');
  for (const std::string& bomb : {zlib_batch(zeros), brotli_batch(zeros, 1)}) {
    // The bomb must stay small when compressed, or the test would not be exercising a high ratio.
    ASSERT_LT(bomb.size(), std::size_t{1} << 20);
    const UnpackedFrame frame = unpack_frame(bomb + message(kA));
    EXPECT_EQ(frame.oversize_batches, 1u) << frame.error;
    // kA is a plain packet after the bomb, so it must still be delivered.
    EXPECT_EQ(frame.messages, std::vector<std::string>{kA});
  }
  // Two batches under the cap each but over it together: the second is dropped.
  const std::string half(kMaxInflatedBytes / 2 + 16, '\0');
  const std::string half_batch = zlib_batch(message(half.substr(16)));
  const UnpackedFrame both = unpack_frame(half_batch + half_batch);
  // Only the first batch's single zero-filled message comes out.
  EXPECT_EQ(both.messages.size(), 1u);
  EXPECT_EQ(both.oversize_batches, 1u);
}

TEST(UnpackFrame, SinkSeesTheSameTextsAsTheOwnedResult) {
  const std::string input = message(kC) + zlib_batch(kThree) + brotli_batch(kThree);
  PacketDecoder decoder;
  std::vector<std::string> seen;
  const FrameSummary summary =
      decoder.unpack(input, [&seen](std::string_view text) { seen.emplace_back(text); });
  // One plain message plus three from each batch gives 7.
  EXPECT_EQ(summary.message_count, 7u);
  EXPECT_EQ(seen, unpack_frame(input).messages);
}

// Random bytes, and valid frames with random bytes changed, never crash (the
// sanitizer build checks every read) and never hand out an empty text.
TEST(UnpackFrame, HostileInputNeverCrashes) {
  // A fixed seed makes every run feed the same inputs, so a failing round can be reproduced.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::vector<std::string> seeds = {
      kThree, zlib_batch(kThree), brotli_batch(kThree),
      packet(OP_HEARTBEAT_REPLY, 1, popularity_body(7)) + "[object Object]"};
  PacketDecoder decoder;
  bool empty_text = false;
  auto check = [&empty_text](std::string_view text) { empty_text = empty_text || text.empty(); };
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    if (round % 2 == 0) {
      // Even rounds produce random bytes, up to 255 times 1 to 7 long, and may be empty.
      input.resize(static_cast<std::size_t>(byte(rng)) * (round % 7 + 1));
      for (char& ch : input) ch = static_cast<char>(byte(rng));
      // Give some of them a plausible header so the walk reaches the bodies.
      if (input.size() >= 16 && round % 4 == 0) {
        // Every fourth round with at least 16 bytes gets a header whose length matches the input
        // size. The version cycles through 0 to 3, so plain, zlib and brotli bodies are all
        // reached.
        const auto version = static_cast<std::uint16_t>(round / 4 % 4);
        input.replace(
            0, 16,
            packet(OP_MESSAGE, version, "", 0, 16, static_cast<std::uint32_t>(input.size())));
      }
    } else {
      // Odd rounds take a valid seed in turn and overwrite 1 to 5 random positions. Every seed is
      // non-empty, so the modulo is defined.
      input = seeds[static_cast<std::size_t>(round / 2) % seeds.size()];
      for (int flips = 1 + round % 5; flips > 0; --flips) {
        input[static_cast<std::size_t>(rng()) % input.size()] = static_cast<char>(byte(rng));
      }
    }
    // The same decoder is reused across all rounds, so any state left over from one input is
    // exercised by the next.
    decoder.unpack(input, check);
  }
  EXPECT_FALSE(empty_text);
}

// ---- real captured frames ----

std::filesystem::path testdata() {
  // Captured data sits in a bilibili subdirectory under the directory the LUMORA_TESTDATA_DIR
  // macro names.
  return std::filesystem::path(LUMORA_TESTDATA_DIR) / "bilibili";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string cmd_of(const std::string& json) {
  const std::string key = R"("cmd":")";
  const std::size_t at = json.find(key);
  // Texts without the key give an empty command.
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  // Takes everything up to the next quote. With no closing quote the length is huge and substr
  // returns the rest of the text.
  return json.substr(start, json.find('"', start) - start);
}

struct CapturedFrame {
  std::vector<std::string> cmds;
  // Left unset for frames that carry no heartbeat reply.
  std::optional<std::uint32_t> popularity = std::nullopt;
  bool auth_reply = false;
  // messages/ files the texts must equal byte for byte, in order ("" = not compared).
  std::vector<std::string> wire_files = {};
};

const std::vector<std::string> kSunkeyCmds = {
    "INTERACT_WORD",         "INTERACT_WORD", "ONLINE_RANK_COUNT",     "DANMU_MSG",
    "LIVE_INTERACTIVE_GAME", "DANMU_MSG",     "LIVE_INTERACTIVE_GAME", "SEND_GIFT"};
const std::vector<std::string> kSunkeyWire = {
    "INTERACT_WORD.wire.sunkeycn-zlib-2021-01.1.json",
    "INTERACT_WORD.wire.sunkeycn-zlib-2021-01.2.json",
    "ONLINE_RANK_COUNT.wire.sunkeycn-zlib-2021-01.1.json",
    "DANMU_MSG.wire.sunkeycn-zlib-2021-01.1.json",
    "LIVE_INTERACTIVE_GAME.wire.sunkeycn-zlib-2021-01.1.json",
    "DANMU_MSG.wire.sunkeycn-zlib-2021-01.2.json",
    "LIVE_INTERACTIVE_GAME.wire.sunkeycn-zlib-2021-01.2.json",
    "SEND_GIFT.wire.sunkeycn-zlib-2021-01.1.json"};

std::map<std::string, CapturedFrame> captured_frames() {
  std::vector<std::string> concat_cmds = kSunkeyCmds;
  // The concatenated capture holds the sunkey frame's eight packets plus one more INTERACT_WORD,
  // nine texts in all.
  concat_cmds.push_back("INTERACT_WORD");
  std::vector<std::string> concat_wire = kSunkeyWire;
  concat_wire.push_back("INTERACT_WORD.wire.bac-issue210-2021-07.json");
  // Keyed by file name. The brace order follows CapturedFrame: commands, popularity, auth reply,
  // then wire files.
  return {
      // Frames Lumora itself sends carry nothing when received.
      {"bac-2020_auth_protover2.bin", {}},
      {"bac-2025_auth_protover3.bin", {}},
      {"bac-2020_heartbeat.bin", {}},
      {"bac-2025_heartbeat.bin", {}},
      {"bac-2020_auth_reply.bin", {{}, std::nullopt, true}},
      {"bac-2025_auth_reply.bin", {{}, std::nullopt, true}},
      {"bac-2020_heartbeat_reply.bin", {{}, 5251}},
      {"bac-2025_heartbeat_reply_with_echo.bin", {{}, 2466}},
      {"lovelyyoshino-issue41_heartbeat_reply_ver0_2021-07.bin", {{}, 358069}},
      {"bac-2025_brotli_WATCHED_CHANGE.bin",
       {{"WATCHED_CHANGE"}, std::nullopt, false, {"WATCHED_CHANGE.wire.bac-doc-2025.json"}}},
      {"bac-issue210_brotli_INTERACT_WORD_2021-07.bin",
       {{"INTERACT_WORD"}, std::nullopt, false, {"INTERACT_WORD.wire.bac-issue210-2021-07.json"}}},
      {"sunkeycn_zlib_8packets_2021-01.bin", {kSunkeyCmds, std::nullopt, false, kSunkeyWire}},
      {"synthetic_concat_of_real_frames.bin", {concat_cmds, 5251, true, concat_wire}},
  };
}

TEST(CapturedFrames, EveryFrameDecodesToWhatWasCaptured) {
  const std::filesystem::path frames = testdata() / "frames";
  // Without the captured data the whole test is skipped rather than failed.
  if (!std::filesystem::is_directory(frames)) GTEST_SKIP() << "no captured frames at " << frames;
  const auto expected = captured_frames();
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(frames)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    seen.insert(name);
    const auto it = expected.find(name);
    // Every file in the directory needs an entry in captured_frames.
    ASSERT_NE(it, expected.end()) << "a captured frame without an expectation";
    const CapturedFrame& want = it->second;

    const UnpackedFrame frame = unpack_frame(read_file(entry.path()));
    EXPECT_EQ(frame.bad_packets, 0u) << frame.error;
    std::vector<std::string> cmds;
    for (const std::string& text : frame.messages) cmds.push_back(cmd_of(text));
    EXPECT_EQ(cmds, want.cmds);
    EXPECT_EQ(popularity_of(frame), want.popularity);
    EXPECT_EQ(frame.auth_reply_seen, want.auth_reply);
    // Every captured auth reply is expected to carry exactly this body.
    EXPECT_EQ(frame.auth_reply, want.auth_reply ? R"({"code":0})" : "");
    if (!want.wire_files.empty()) {
      // The counts must match before indexing, or messages[i] could read past the end.
      ASSERT_EQ(frame.messages.size(), want.wire_files.size());
      for (std::size_t i = 0; i < want.wire_files.size(); ++i) {
        EXPECT_EQ(frame.messages[i], read_file(testdata() / "messages" / want.wire_files[i]))
            << want.wire_files[i];
      }
    }
  }
  // The reverse check: every expectation must have its file present in the directory.
  for (const auto& [name, want] : expected) EXPECT_TRUE(seen.count(name)) << "missing " << name;
}

TEST(CapturedFrames, SentFramesMatchTheCapturedOnes) {
  const std::filesystem::path frames = testdata() / "frames";
  if (!std::filesystem::is_directory(frames)) GTEST_SKIP() << "no captured frames at " << frames;
  // The heartbeat sent today must equal both captures byte for byte.
  EXPECT_EQ(std::string(heartbeat_frame()), read_file(frames / "bac-2020_heartbeat.bin"));
  EXPECT_EQ(std::string(heartbeat_frame()), read_file(frames / "bac-2025_heartbeat.bin"));
  for (const char* name : {"bac-2020_auth_protover2.bin", "bac-2025_auth_protover3.bin"}) {
    const std::string captured = read_file(frames / name);
    ASSERT_GT(captured.size(), 16u);
    // Rebuilding from the captured body alone must reproduce the whole capture, so the header
    // depends only on the body's length.
    EXPECT_EQ(build_auth_frame(captured.substr(16)), captured) << name;
  }
}

}  // namespace
}  // namespace lumora::live
