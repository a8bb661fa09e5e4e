#pragma once
// Hands JSON that Lumora wrote to an independent judge (Node's UTF-8 decoder
// and JSON parser, tests/node/json_judge.js) and gives its verdict: "same",
// or what differs. Expected values are written as UTF-8 JSON by the test.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/gbk_table.h"
#include "support/node_peer.h"

namespace lumora::test {

// A folder for the judged files, removed with the object.
class JudgeFolder {
 public:
  JudgeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora_judge_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~JudgeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  JudgeFolder(const JudgeFolder&) = delete;
  JudgeFolder& operator=(const JudgeFolder&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A JSON array of the given JSON texts, for the expected file.
inline std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// mode "file": actual holds one JSON text; "lines": one a line.
inline std::string judge_json(const JudgeFolder& folder, const std::string& mode,
                              std::string_view actual, const std::string& expected_array) {
  static int serial = 0;
  std::string name = std::to_string(++serial);
  write_bytes(folder.file(name + ".actual"), actual);
  write_bytes(folder.file(name + ".expected"), expected_array);
  NodePeer judge(LUMORA_NODE_DIR "/json_judge.js",
                 {mode, folder.file(name + ".actual"), folder.file(name + ".expected")},
                 std::chrono::seconds(60));
  return judge.ok() ? judge.ready_line() : judge.error();
}

}  // namespace lumora::test
