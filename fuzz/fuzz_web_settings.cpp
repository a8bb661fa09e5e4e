// Config.ini as a user may leave it, then a key and value written into it:
// reading never crashes, and whatever write_setting accepts reads back.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "web/settings_store.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    char pattern[] = "/tmp/lumora_fuzz_settings_XXXXXX";
    return std::string(::mkdtemp(pattern) ? pattern : "/tmp");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Layout: key length, section length, key, section, then the file body.
  if (size < 2) return 0;
  const std::size_t key_size = data[0] % 16;
  const std::size_t section_size = data[1] % 16;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  if (rest.size() < key_size + section_size) return 0;
  const std::string key(rest.substr(0, key_size));
  const std::string section(rest.substr(key_size, section_size));
  const std::string_view body = rest.substr(key_size + section_size);

  lumora::web::SettingsStore store(folder());
  if (FILE* file = std::fopen(store.file_path().c_str(), "wb")) {
    std::fwrite(body.data(), 1, body.size(), file);
    std::fclose(file);
  }
  (void)store.read_setting(key, "", section);
  const std::string value = "v\xDF\x5C" + key;
  if (store.write_setting(key, value, section) &&
      store.read_setting(key, "<missing>", section) != value)
    __builtin_trap();
  return 0;
}
