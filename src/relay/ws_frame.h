#pragma once
// WebSocket framing (RFC 6455) as the event server speaks it once the
// upgrade is done: the frames it writes (always final, never masked) and a
// strict, incremental reader of the frames a client sends (always masked, no
// extension agreed).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace lumora::relay {

enum class WsMessageType { text, binary };

enum WsOpcode : unsigned char {
  kWsContinuation = 0x0,
  kWsText = 0x1,
  kWsBinary = 0x2,
  kWsClose = 0x8,
  kWsPing = 0x9,
  kWsPong = 0xa,
};

enum WsCloseCode : std::uint16_t {
  kWsCloseNormal = 1000,
  kWsCloseGoingAway = 1001,
  kWsCloseProtocolError = 1002,
  kWsCloseBadPayload = 1007,
  kWsCloseTooBig = 1009,
};

// The most header bytes append_ws_frame writes before a payload.
inline constexpr std::size_t kWsMaxFrameHeaderBytes = 10;

// Appends one final unmasked frame: 2, 4 or 10 header bytes, then the payload.
void append_ws_frame(std::string& out, unsigned char opcode, std::string_view payload);

// The whole size (header and payload) of the frame append_ws_frame wrote at
// the start of `framed`, and its payload size in *payload_bytes; 0 when the
// header is not all there.
std::size_t ws_frame_size(std::string_view framed, std::size_t* payload_bytes = nullptr);

// The body of a close frame carrying `code` and no reason.
std::string ws_close_payload(std::uint16_t code);

// One thing a client said, as WsFrameReader::next reports it.
struct WsFrameEvent {
  enum class Kind { none, message, ping, pong, close, failed };
  Kind kind = Kind::none;
  WsMessageType type = WsMessageType::text;  // of a message
  // A message's or a ping's or pong's payload, a close frame's reason. Valid
  // until the next call of the reader.
  std::string_view payload;
  // close: the client's code, 0 when its close frame had no body.
  // failed: the code the connection is to be closed with.
  std::uint16_t close_code = 0;
};

// Reads a client's byte stream into messages (fragments put together),
// pings, pongs and close frames. Data frames are unmasked as their bytes
// arrive, so what is held is the message being assembled plus less than one
// read; control frames wait until they are whole.
//
// The first fault ends the reading: a frame that is unmasked, uses a reserved
// bit or opcode, is a fragmented or oversize control frame, gives its length
// in a longer form than needed, breaks the order of fragments or carries a
// bad close body (1002); a message above message_max_bytes, refused as soon
// as a header says so (1009); a text message or close reason that is not
// UTF-8 (1007). After the fault, or after stop(), bytes are taken and
// dropped and next() reports nothing more.
class WsFrameReader {
 public:
  explicit WsFrameReader(std::size_t message_max_bytes);
  ~WsFrameReader();
  WsFrameReader(const WsFrameReader&) = delete;
  WsFrameReader& operator=(const WsFrameReader&) = delete;

  // Room for up to n more received bytes; commit says how many arrived.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);
  // prepare and commit in one, for bytes that are already somewhere else.
  void append(std::string_view bytes);

  // The next complete thing in the bytes so far; Kind::none when it needs
  // more of them (or when reading has ended).
  WsFrameEvent next();

  // Nothing more is read: held bytes are dropped, later ones too.
  void stop();
  bool stopped() const { return stopped_; }

  // Received bytes not yet read into anything.
  std::size_t held_bytes() const { return end_ - begin_; }

 private:
  WsFrameEvent fail(std::uint16_t code);
  WsFrameEvent end_message();
  WsFrameEvent control_frame(unsigned char opcode);
  void reserve_tail(std::size_t n);

  std::size_t message_max_bytes_;
  // Received bytes: [begin_, end_) of a buffer of capacity_.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;

  // The data frame whose payload is arriving.
  bool in_payload_ = false;
  bool frame_final_ = false;
  std::uint64_t payload_left_ = 0;
  unsigned char mask_[4] = {};
  std::size_t mask_at_ = 0;

  std::string message_;  // the data message being assembled
  bool in_message_ = false;
  bool message_is_text_ = false;
  bool message_reported_ = false;  // message_ was handed out; clear it next
  std::string control_;            // the last control frame's payload
  bool stopped_ = false;
};

}  // namespace lumora::relay
