#pragma once
// Helpers shared by the tests of the event WebSocket server and the echo
// program: raw sockets on 127.0.0.1, client frames written by hand, Node's
// ws as a client (ws_peer.js) and as a judge of a received byte stream
// (ws_frame_judge.js).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/node_peer.h"

namespace lumora::relay::testing {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A TCP connection to 127.0.0.1:port; rcvbuf_bytes > 0 shrinks its receive
// buffer (set before connecting, so the window the peer sees is small too).
inline int connect_tcp(int port, int rcvbuf_bytes = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf_bytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_bytes, sizeof rcvbuf_bytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the text contains `until` or the timeout passes.
inline std::string read_until(int fd, std::string_view until,
                              std::chrono::milliseconds timeout = 5000ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True once the peer closed the connection (read gives 0 or an error).
inline bool closed_by_peer(int fd, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

// A raw client that completes the WebSocket handshake and then does only
// what the test says. rcvbuf_bytes > 0 shrinks its receive buffer so a stall
// fills quickly.
inline int raw_ws_client(int port, int rcvbuf_bytes = 0) {
  const int fd = connect_tcp(port, rcvbuf_bytes);
  if (fd < 0) return -1;
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!write_all(fd, request) ||
      read_until(fd, "\r\n\r\n").find("101 Switching Protocols") == std::string::npos) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client frame as a raw peer writes it: masked with `key` (the all-zero
// key lets the payload travel as it is), its length in the shortest form
// unless long_length forces the 16-bit one.
inline std::string client_frame(unsigned char first_byte, std::string_view payload,
                                std::uint32_t key = 0, bool long_length = false) {
  std::string frame(1, static_cast<char>(first_byte));
  const std::uint64_t size = payload.size();
  if (size < 126 && !long_length) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += '\xfe';
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += '\xff';
    for (int i = 0; i < 8; ++i) frame += static_cast<char>(size >> (56 - 8 * i));
  }
  const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                        static_cast<char>(key >> 8), static_cast<char>(key)};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ mask[i & 3]);
  return frame;
}

// Reads exactly n bytes (less when the peer closes or the timeout passes).
inline std::string read_bytes(int fd, std::size_t n, std::chrono::milliseconds timeout = 5000ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// The code of the close frame a raw client reads first; -1 when the first
// thing read is no close frame with a code.
inline int read_close_code(int fd) {
  const std::string got = read_bytes(fd, 4);
  if (got.size() < 4 || got[0] != '\x88' || got[1] != 2) return -1;
  return (static_cast<unsigned char>(got[2]) << 8) | static_cast<unsigned char>(got[3]);
}

// The control connection of a ws_peer.js in control mode: one command line
// out, one answer line back.
class WsPeer {
 public:
  WsPeer() : node_(LUMORA_NODE_DIR "/ws_peer.js", {"control"}) {
    if (node_.ok()) fd_ = connect_tcp(node_.port());
  }
  ~WsPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string error() const { return node_.error(); }

  std::string command(const std::string& line, std::chrono::milliseconds timeout = 10000ms) {
    if (!write_all(fd_, line + "\n")) return "<control write failed>";
    while (pending_.find('\n') == std::string::npos) {
      std::string more = read_until(fd_, "\n", timeout);
      if (more.empty()) return "<no answer to " + line + ">";
      pending_ += more;
    }
    std::size_t nl = pending_.find('\n');
    std::string answer = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return answer;
  }

  std::string open(const std::string& name, int port) {
    return command("open " + name + " ws://127.0.0.1:" + std::to_string(port) + "/");
  }
  int count(const std::string& name) { return number_after(command("count " + name)); }
  int wait_for(const std::string& name, int n, int timeout_ms = 5000) {
    return number_after(
        command("wait " + name + " " + std::to_string(n) + " " + std::to_string(timeout_ms)));
  }

 private:
  static int number_after(const std::string& answer) {
    std::size_t space = answer.rfind(' ');
    return space == std::string::npos ? -1 : std::atoi(answer.c_str() + space + 1);
  }
  test::NodePeer node_;
  int fd_ = -1;
  std::string pending_;
};

// FNV-1a, 32 bits, in hex: how ws_frame_judge.js names a message's bytes.
inline std::string fnv1a(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5;
  for (unsigned char b : bytes) h = (h ^ b) * 0x01000193;
  char text[9];
  std::snprintf(text, sizeof text, "%x", h);
  return text;
}

// What Node's ws reads in the bytes a client received (ws_frame_judge.js).
inline std::string judge_stream(const std::string& bytes) {
  char path[] = "/tmp/lumora_ws_stream_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "<no temporary file>";
  std::FILE* file = ::fdopen(fd, "wb");
  const bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (file) std::fclose(file);
  std::string verdict = "<not written>";
  if (written) {
    test::NodePeer judge(LUMORA_NODE_DIR "/ws_frame_judge.js", {path});
    verdict = judge.ok() ? judge.ready_line() : judge.error();
  }
  ::unlink(path);
  return verdict;
}

// Reads until the server ends the connection (or the timeout passes).
inline std::string read_to_end(int fd, std::chrono::milliseconds timeout = 10000ms) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace lumora::relay::testing
