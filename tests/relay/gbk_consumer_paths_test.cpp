// Every GBK character, and invalid bytes, in viewers' names and comments,
// through the three consumer paths: the WebSocket push, the polling text and
// data.json, in UTF-8 and in GBK. Each output is judged by Node's own UTF-8
// decoder and JSON parser (GBK outputs decoded by the C library first).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/event_relay.h"
#include "relay/event_ws_server.h"
#include "relay_test_support.h"
#include "support/gbk_table.h"
#include "support/json_judge.h"

namespace lumora::relay {
namespace {

using panel::Control;
using test::GbkFixture;

std::string expected_danmaku(std::size_t uid, const GbkFixture& name, const GbkFixture& comment) {
  const std::string text = test::json_quoted(comment.utf8);
  return "{\"uid\":" + std::to_string(uid) + ",\"name\":" + test::json_quoted(name.utf8) +
         ",\"type\":1,\"instruct\":" + text + ",\"data\":" + text + "}";
}

// A first-bytes cut of 你好 at N = 1: its lone lead byte is the command.
const char kNiHao[] = "\xC4\xE3\xBA\xC3";
const char kNiHaoRecord[] = "{\"uid\":7,\"instruct\":\"?\",\"data\":\"你好\"}";

class GbkConsumerPaths : public ::testing::Test {
 protected:
  GbkConsumerPaths() : texts(test::gbk_table_texts(64)), relay(panel, dir.file("data.json")) {
    panel.set_checked(Control::单选框_弹幕分割, true);
    panel.set_text(Control::编辑框_分割字符, "-");
    panel.set_checked(Control::选择框_http, true);
    panel.set_checked(Control::选择框_文件系统, true);
  }

  // Delivers every text (as name and comment) and the cut 你好; returns
  // data.json as it stood after each event, one a line.
  std::string deliver_all() {
    std::string file_lines;
    auto deliver = [&](auto&& build) {
      ::unlink(relay.interaction_file_path().c_str());
      build();
      file_lines += test::read_bytes(relay.interaction_file_path()) + "\n";
    };
    panel.set_checked(Control::单选框_弹幕分割, true);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      deliver(
          [&] { relay.build_danmaku_event(std::to_string(i + 1), texts[i].gbk, texts[i].gbk); });
    }
    panel.set_checked(Control::单选框_弹幕截取, true);
    deliver([&] { relay.build_danmaku_event("7", "n", kNiHao); });
    return file_lines;
  }

  std::vector<std::string> expected_records() const {
    std::vector<std::string> records;
    for (std::size_t i = 0; i < texts.size(); ++i)
      records.push_back(expected_danmaku(i + 1, texts[i], texts[i]));
    records.push_back(kNiHaoRecord);
    return records;
  }

  std::string expected_lists() const {
    std::vector<std::string> lists;
    for (const std::string& record : expected_records())
      lists.push_back("{\"gameCmdDataList\":[" + record + "]}");
    return test::json_array(lists);
  }

  std::string expected_polling() const {
    return "[{\"gameCmdDataList\":" + test::json_array(expected_records()) + "}]";
  }

  // GBK outputs, decoded line by line by the C library.
  static std::string decoded_lines(const std::string& gbk_lines) {
    std::string out;
    std::size_t start = 0;
    while (start < gbk_lines.size()) {
      std::size_t end = gbk_lines.find('\n', start);
      out += test::iconv_gbk_to_utf8(gbk_lines.substr(start, end - start)) + "\n";
      start = end + 1;
    }
    return out;
  }

  std::vector<GbkFixture> texts;
  testing::TempDir dir;
  panel::PanelModel panel;
  EventRelay relay;
  test::JudgeFolder folder;
};

TEST_F(GbkConsumerPaths, Utf8PushPollingAndFile) {
  EventWsServerOptions options;
  options.bind_address = "127.0.0.1";
  options.port = 0;
  EventWsServer server(options);
  ASSERT_TRUE(server.start()) << server.error_text();
  relay.set_push(&server);
  panel.set_checked(Control::选择框_wss, true);
  panel.set_checked(Control::单选框_UTF8, true);

  const std::string expected_push = test::json_array(expected_records());
  test::write_bytes(folder.file("push.expected"), expected_push);
  test::NodePeer consumer(LUMORA_NODE_DIR "/json_judge.js",
                          {"ws", "ws://127.0.0.1:" + std::to_string(server.port()) + "/",
                           folder.file("push.expected")});
  ASSERT_TRUE(consumer.ok()) << consumer.error();
  for (int i = 0; i < 500 && !server.has_last_client(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(server.has_last_client());

  const std::string file_lines = deliver_all();
  EXPECT_EQ(test::judge_json(folder, "lines", file_lines, expected_lists()), "same");
  EXPECT_EQ(test::judge_json(folder, "file", relay.take_polling_list(true), expected_polling()),
            "same");
  for (int i = 0; i < 3000 && consumer.lines().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(consumer.lines().empty()) << "no verdict from the WebSocket consumer";
  EXPECT_EQ(consumer.lines().front(), "same");
  relay.set_push(nullptr);
  server.stop();
}

TEST_F(GbkConsumerPaths, GbkPollingAndFile) {
  panel.set_checked(Control::单选框_GBK, true);
  const std::string file_lines = deliver_all();
  EXPECT_EQ(test::judge_json(folder, "lines", decoded_lines(file_lines), expected_lists()), "same");
  const std::string polling = relay.take_polling_list(false);
  EXPECT_EQ(test::judge_json(folder, "file", test::iconv_gbk_to_utf8(polling), expected_polling()),
            "same");
}

}  // namespace
}  // namespace lumora::relay
