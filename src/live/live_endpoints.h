#pragma once
// Where the live platform is: its live API, its main API (the account and
// the signing keys), its home page (which hands out the buvid3 cookie), its
// danmaku WebSocket and the web site origin the danmaku handshake names. The
// defaults are the real platform's; tests and the command line point them at
// other peers.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumora::live {

// A current desktop browser's User-Agent, sent by every request to the
// platform and by the danmaku handshake: the platform refuses requests that
// do not look like a browser of the day. The setting "User-Agent" of the
// section 直播平台 replaces it without a new build.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/146.0.0.0 Safari/537.36";

struct LiveEndpoints {
  // Scheme, host and optional port, no trailing "/".
  std::string api_base_url = "https://api.live.bilibili.com";
  std::string main_api_base_url = "https://api.bilibili.com";
  // The page whose answer sets buvid3.
  std::string main_site_url = "https://www.bilibili.com/";
  // ws://host:port/path or wss://host:port/path. Empty: the hosts the token
  // answer lists, in turn, over TLS on their wss_port.
  std::string danmaku_url;
  // Sent as the handshake's "Origin" and as the web requests' Referer.
  std::string web_origin = "https://live.bilibili.com";
};

// Where the danmaku connection goes when the token answer lists no host.
inline constexpr std::string_view kFallbackDanmakuUrl =
    "wss://broadcastlv.chat.bilibili.com:2245/sub";

// A ws:// or wss:// address cut into its parts.
struct WebSocketAddress {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when the URL has none
  // "host" or "host:port" as the Host header carries it.
  std::string host_header;
};

// False (out untouched) when url is not ws:// or wss:// with a host, or its
// port is not a number in 1..65535. The default ports are 80 and 443.
bool parse_websocket_url(std::string_view url, WebSocketAddress& out);

}  // namespace lumora::live
