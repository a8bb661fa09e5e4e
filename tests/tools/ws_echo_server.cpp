// ws_echo_server PORT [--max-message-bytes N]
//
// A WebSocket echo server made of the event server's own session, frame
// reader and writer: every text or binary message a client sends goes back
// to that client. It lets any WebSocket conformance client be pointed at our
// framing. Listens on 127.0.0.1 (PORT 0 picks a free port), prints the port
// as its first line, and runs until SIGINT or SIGTERM. Messages may be up to
// N bytes (the event server's 64 KiB unless given; at most 16 MiB).
//
// Built with the tests, never installed.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "relay/event_ws_server.h"

namespace {

constexpr std::size_t kMaxMessageLimitBytes = 16 * 1024 * 1024;

// A whole decimal number in [low, high], or false.
template <typename T>
bool read_number(std::string_view text, T low, T high, T& out) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: ws_echo_server PORT [--max-message-bytes N]\n"
               "  PORT 0 picks a free port; N is at most %zu (16 MiB)\n",
               kMaxMessageLimitBytes);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using lumora::relay::EventWsServer;
  using lumora::relay::EventWsServerOptions;
  using lumora::relay::WsClientHandle;
  using lumora::relay::WsMessageType;

  EventWsServerOptions options;
  options.bind_address = "127.0.0.1";
  if (argc < 2 || !read_number<std::uint16_t>(argv[1], 0, 65535, options.port)) return usage();
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--max-message-bytes" && i + 1 < argc &&
        read_number<std::size_t>(argv[i + 1], 1, kMaxMessageLimitBytes,
                                 options.read_message_max_bytes)) {
      ++i;
    } else {
      return usage();
    }
  }
  // Room for a few echoes of the largest message while the client reads.
  options.queue_max_bytes = std::max(options.queue_max_bytes, 4 * options.read_message_max_bytes);

  EventWsServer* server = nullptr;
  options.on_message = [&server](WsClientHandle client, WsMessageType type,
                                 std::string_view message) {
    server->send_to_client(client, type, message);
  };

  // The io threads inherit this mask, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  EventWsServer echo(options);
  server = &echo;
  if (!echo.start()) {
    std::fprintf(stderr, "ws_echo_server: %s\n", echo.error_text().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(echo.port()));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  echo.stop();
  return 0;
}
