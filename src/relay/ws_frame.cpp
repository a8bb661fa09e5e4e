/*
 * Writes the server's own frames and reads a client's frames incrementally. Bytes go into a buffer
 * through prepare/commit or append, and each next() call turns the held range [begin_, end_) into
 * at most one event. Data-frame payloads are unmasked into message_ as they arrive, while control
 * frames wait in the buffer until whole. An event's payload views message_ or control_, and
 * message_ is cleared at the start of the following next() call. A fault or a close frame calls
 * stop(), after which committed bytes are dropped.
 */
#include "relay/ws_frame.h"

#include "text/gbk.h"

#include <algorithm>
#include <cstring>

namespace lumora::relay {

namespace {

// Close codes a peer may send (RFC 6455 7.4, minus the reserved ones).
bool valid_close_code(std::uint16_t code) {
  // 1004, 1005, 1006 and 1015 fall outside both ranges and are refused.
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

// A message buffer grown past this is given back once its message is out,
// so one large message does not pin its memory for the connection's life.
constexpr std::size_t kKeptMessageCapacity = 64 * 1024;

}  // namespace

void append_ws_frame(std::string& out, unsigned char opcode, std::string_view payload) {
  const std::uint64_t size = payload.size();
  char header[kWsMaxFrameHeaderBytes];
  std::size_t header_size = 2;
  // FIN is always set, and the second byte's mask bit is never set, so the frame carries no
  // masking key.
  header[0] = static_cast<char>(0x80 | opcode);
  // Shortest length form: 100 bytes fit in header[1]; 300 gives 126 then 0x01 0x2C (4 bytes);
  // 70000 gives 127 then eight big-endian bytes.
  if (size < 126) {
    header[1] = static_cast<char>(size);
  } else if (size <= 0xffff) {
    header[1] = 126;
    header[2] = static_cast<char>(size >> 8);
    header[3] = static_cast<char>(size);
    header_size = 4;
  } else {
    header[1] = 127;
    for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<char>(size >> (56 - 8 * i));
    header_size = 10;
  }
  out.append(header, header_size).append(payload);
}

// Only the length is read, without checking the mask bit, because append_ws_frame never masks; 0
// means fewer than 2, 4 or 10 header bytes are held.
std::size_t ws_frame_size(std::string_view framed, std::size_t* payload_bytes) {
  if (framed.size() < 2) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(framed.data());
  std::uint64_t size = p[1] & 0x7f;
  std::size_t header = 2;
  if (size == 126) {
    header = 4;
    if (framed.size() < header) return 0;
    size = (std::uint64_t{p[2]} << 8) | p[3];
  } else if (size == 127) {
    header = 10;
    if (framed.size() < header) return 0;
    size = 0;
    for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
  }
  if (payload_bytes) *payload_bytes = static_cast<std::size_t>(size);
  return header + static_cast<std::size_t>(size);
}

std::string ws_close_payload(std::uint16_t code) {
  // Big-endian, so 1002 gives the bytes 0x03 0xEA.
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

WsFrameReader::WsFrameReader(std::size_t message_max_bytes)
    : message_max_bytes_(message_max_bytes) {}

WsFrameReader::~WsFrameReader() = default;

// Guarantees n free bytes after end_: held bytes slide to the front when the whole buffer
// suffices, else a buffer of max(held + n, twice the capacity) replaces it. Example: capacity 16,
// begin 10, end 14, n 8 slides 4 bytes to 0.
void WsFrameReader::reserve_tail(std::size_t n) {
  if (capacity_ - end_ >= n) return;
  const std::size_t held = end_ - begin_;
  if (held + n <= capacity_) {
    // memmove, because source and target can overlap.
    std::memmove(buffer_.get(), buffer_.get() + begin_, held);
  } else {
    // Held is never more than a frame header or one control frame, so this
    // settles at about one read's size.
    const std::size_t capacity = std::max(held + n, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (held > 0) std::memcpy(bigger.get(), buffer_.get() + begin_, held);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }
  begin_ = 0;
  end_ = held;
}

std::span<char> WsFrameReader::prepare(std::size_t n) {
  reserve_tail(n);
  return {buffer_.get() + end_, n};
}

void WsFrameReader::commit(std::size_t n) {
  // Clamped to the free tail, so end_ never passes capacity_; once stopped, even the new bytes are
  // discarded.
  end_ += std::min(n, capacity_ - end_);
  if (stopped_) begin_ = end_ = 0;
}

void WsFrameReader::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void WsFrameReader::stop() {
  stopped_ = true;
  begin_ = end_ = 0;
  in_payload_ = false;
  in_message_ = false;
}

WsFrameEvent WsFrameReader::fail(std::uint16_t code) {
  stop();
  WsFrameEvent event;
  event.kind = WsFrameEvent::Kind::failed;
  event.close_code = code;
  return event;
}

WsFrameEvent WsFrameReader::next() {
  // The last message's payload view stays valid until this call; only now is message_ reused.
  if (message_reported_) {
    message_reported_ = false;
    message_.clear();
    if (message_.capacity() > kKeptMessageCapacity) std::string().swap(message_);
  }
  while (!stopped_) {
    const std::size_t held = end_ - begin_;
    const char* data = buffer_.get() + begin_;
    // The mask index continues through mask_at_: after 6 of 10 payload bytes, the seventh uses
    // mask_[6 & 3] = mask_[2].
    if (in_payload_) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, held));
      const std::size_t base = message_.size();
      message_.resize(base + take);
      char* out = message_.data() + base;
      for (std::size_t i = 0; i < take; ++i) out[i] = data[i] ^ mask_[(mask_at_ + i) & 3];
      mask_at_ += take;
      begin_ += take;
      payload_left_ -= take;
      if (payload_left_ > 0) break;
      in_payload_ = false;
      // A non-final fragment loops on to the next frame header.
      if (frame_final_) return end_message();
      continue;
    }

    if (held < 2) break;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const bool final = (p[0] & 0x80) != 0;
    const unsigned char opcode = p[0] & 0x0f;
    const bool control = (opcode & 0x8) != 0;
    std::uint64_t size = p[1] & 0x7f;
    std::size_t header = 2;
    // No extension was agreed, so the reserved bits must be clear; a client
    // must mask every frame.
    if ((p[0] & 0x70) != 0 || (p[1] & 0x80) == 0) return fail(kWsCloseProtocolError);
    if (opcode != kWsContinuation && opcode != kWsText && opcode != kWsBinary &&
        opcode != kWsClose && opcode != kWsPing && opcode != kWsPong) {
      return fail(kWsCloseProtocolError);
    }
    // Control payloads are at most 125, so their extended length forms are refused too.
    if (control && (!final || size > 125)) return fail(kWsCloseProtocolError);
    if (size == 126) {
      if (held < 4) break;
      size = (std::uint64_t{p[2]} << 8) | p[3];
      header = 4;
      // A length that a shorter form could hold is refused; a 64-bit length also needs its top bit
      // clear.
      if (size < 126) return fail(kWsCloseProtocolError);
    } else if (size == 127) {
      if (held < 10) break;
      size = 0;
      for (int i = 0; i < 8; ++i) size = (size << 8) | p[2 + i];
      header = 10;
      if (size <= 0xffff || (size >> 63) != 0) return fail(kWsCloseProtocolError);
    }
    if (held < header + 4) break;
    const unsigned char* mask = p + header;

    if (control) {
      // Header 2, key 4 and at most 125 payload bytes: a control frame needs at most 131 held
      // bytes. in_message_ is untouched, so pings may interleave with fragments.
      if (held < header + 4 + size) break;
      const char* payload = data + header + 4;
      control_.resize(static_cast<std::size_t>(size));
      for (std::size_t i = 0; i < size; ++i)
        control_[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
      begin_ += header + 4 + static_cast<std::size_t>(size);
      return control_frame(opcode);
    }

    if (opcode == kWsContinuation && !in_message_) return fail(kWsCloseProtocolError);
    if (opcode != kWsContinuation && in_message_) return fail(kWsCloseProtocolError);
    // Written as a subtraction so nothing overflows. Example: limit 1000, 600 assembled, a
    // 500-byte fragment is refused with 1009 before any payload is read.
    if (size > message_max_bytes_ - message_.size()) return fail(kWsCloseTooBig);
    if (opcode != kWsContinuation) {
      in_message_ = true;
      message_is_text_ = opcode == kWsText;
    }
    // A zero-length frame ends at once on the next loop turn, since that turn takes 0 bytes.
    std::memcpy(mask_, mask, 4);
    mask_at_ = 0;
    frame_final_ = final;
    payload_left_ = size;
    in_payload_ = true;
    begin_ += header + 4;
    message_.reserve(message_.size() + static_cast<std::size_t>(size));
  }
  // Once everything is consumed, offsets return to 0, so the next prepare needs no memmove.
  if (begin_ == end_) begin_ = end_ = 0;
  return {};
}

WsFrameEvent WsFrameReader::end_message() {
  in_message_ = false;
  // UTF-8 is checked only on the whole message, because fragment boundaries may split a character.
  if (message_is_text_ && !text::is_valid_utf8(message_)) return fail(kWsCloseBadPayload);
  message_reported_ = true;
  WsFrameEvent event;
  event.kind = WsFrameEvent::Kind::message;
  event.type = message_is_text_ ? WsMessageType::text : WsMessageType::binary;
  event.payload = message_;
  return event;
}

WsFrameEvent WsFrameReader::control_frame(unsigned char opcode) {
  WsFrameEvent event;
  // Views control_, which the next control frame overwrites.
  event.payload = control_;
  if (opcode == kWsPing) {
    event.kind = WsFrameEvent::Kind::ping;
    return event;
  }
  if (opcode == kWsPong) {
    event.kind = WsFrameEvent::Kind::pong;
    return event;
  }
  // A close frame: no body, or a code a peer may send and a UTF-8 reason.
  if (control_.size() == 1) return fail(kWsCloseProtocolError);
  if (control_.size() >= 2) {
    const auto* b = reinterpret_cast<const unsigned char*>(control_.data());
    event.close_code = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
    if (!valid_close_code(event.close_code)) return fail(kWsCloseProtocolError);
    event.payload = std::string_view(control_).substr(2);
    if (!text::is_valid_utf8(event.payload)) return fail(kWsCloseBadPayload);
  }
  // Nothing a client sends after its close frame is read.
  stop();
  event.kind = WsFrameEvent::Kind::close;
  return event;
}

}  // namespace lumora::relay
