// What the account path reads from outside: an imported cookie text or
// cookies.txt, the QR login's answers and the account answer. Nothing
// crashes, and an accepted import is a set of cookies a header can carry
// that reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "live/credentials.h"
#include "live/qr_login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::vector<lumora::live::CookieItem> cookies;
  std::string error;
  if (lumora::live::parse_cookie_import(input, cookies, error)) {
    const std::string header = lumora::live::cookie_header_text(cookies);
    for (unsigned char c : header) {
      if (c < 0x20 || c > 0x7E) std::abort();
    }
    std::vector<lumora::live::CookieItem> again;
    if (!lumora::live::parse_cookie_import(header, again, error) || again != cookies) std::abort();
  }
  (void)lumora::live::parse_cookie_header(input);

  lumora::live::QrTicket ticket;
  if (lumora::live::read_qr_generate_answer(input, ticket) && ticket.key.empty()) std::abort();
  (void)lumora::live::read_qr_poll_answer(input);
  (void)lumora::live::read_nav_answer(input);
  return 0;
}
