// The headless printer on real pipes: one read as usual, one that nobody
// reads (a small pipe, so it fills at once), one whose reader has gone.
#include "panel/console_printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "panel/panel_model.h"
#include "text/literal.h"

namespace lumora::panel {
namespace {

using namespace std::chrono_literals;
using namespace lumora::text::literals;

struct Pipe {
  enum class Size { usual, one_page };
  explicit Pipe(Size size = Size::one_page) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
      // The smallest pipe the kernel makes, so it fills at once.
      if (size == Size::one_page) ::fcntl(write_end, F_SETPIPE_SZ, 4096);
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  // Everything until the write end is closed.
  std::string read_all() const {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  int read_end = -1;
  int write_end = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs work on a thread of its own. When it has not finished after 30 s it
// blocked: that is reported, and unblock() lets it finish so the test ends.
bool finishes_without_blocking(const std::function<void()>& work,
                               const std::function<void()>& unblock) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    work();
    done.set_value();
  });
  const bool in_time = finished.wait_for(30s) == std::future_status::ready;
  if (!in_time) unblock();
  runner.join();
  return in_time;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(ConsolePrinter, PrintsLogStatusAndMessagesAsUtf8Lines) {
  Pipe pipe(Pipe::Size::usual);  // read only at the end: it must hold every line
  ASSERT_GE(pipe.write_end, 0);
  PanelModel panel;
  {
    ConsolePrinter printer(panel, pipe.write_end);
    panel.append_log("【礼物】123運誠錦"_gbk);
    panel.set_caption(Control::标签_WSS, "WS正常启动 8080"_gbk, kStatusGreen);
    panel.set_checked(Control::选择框_http, true);   // a switch: not printed
    panel.set_text(Control::编辑框_w1, "21452505");  // a box: not printed
    panel.set_text(Control::标签_客户端_状态, "連接成功"_gbk);
    // A caption ending in a lone lead byte keeps the "]" after it.
    panel.show_message("誠"_gbk + "\xFF", "錦"_gbk + "\x81");
    panel.request_quit(0);
    EXPECT_EQ(printer.dropped_lines(), 0u);
  }
  pipe.close_write();
  EXPECT_EQ(pipe.read_all(),
            "【礼物】123運誠錦\n标签_WSS: WS正常启动 8080\n标签_客户端_状态: 連接成功\n"
            "[錦?] 誠?\n");
}

// Log line n of the flood, and how it is printed.
std::string flood_line(int n) {
  return "運誠錦 "_gbk + std::to_string(n) + " \xFF";
}
std::string printed_flood_line(int n) {
  return "運誠錦 " + std::to_string(n) + " ?";
}

TEST(ConsolePrinter, BlockedOutputDropsAndCountsLinesAndTellsWhereTheyWere) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  PanelModel panel;
  ConsolePrinterOptions options;
  options.queue_lines = 8;
  auto printer = std::make_unique<ConsolePrinter>(panel, pipe.write_end, options);

  std::string printed;
  std::thread reader;
  auto resume_output = [&] { reader = std::thread([&] { printed = pipe.read_all(); }); };

  constexpr int kLines = 2000;  // some 30 KB against a 4 KB pipe
  EXPECT_TRUE(finishes_without_blocking(
      [&] {
        for (int n = 0; n < kLines; ++n) panel.append_log(flood_line(n));
      },
      resume_output))
      << "append_log waited for the output";
  EXPECT_GT(printer->dropped_lines(), 0u);

  // The output resumes; a line that comes now is printed (or, while the queue
  // is still full, dropped and told like the others).
  if (!reader.joinable()) resume_output();
  panel.append_log(flood_line(kLines));
  const std::uint64_t dropped = printer->dropped_lines();
  printer.reset();
  pipe.close_write();
  reader.join();

  int next = 0;
  std::uint64_t told = 0;
  std::size_t notices = 0;
  for (const std::string& line : lines_of(printed)) {
    std::uint64_t count = 0;
    if (std::sscanf(line.c_str(), "(standard output was blocked; lines dropped: %" SCNu64 ")",
                    &count) == 1) {
      ASSERT_GT(count, 0u);
      told += count;
      next += static_cast<int>(count);
      ++notices;
      continue;
    }
    ASSERT_EQ(line, printed_flood_line(next));
    ++next;
  }
  EXPECT_EQ(next, kLines + 1) << "the last line is missing, or the notices miscount";
  EXPECT_EQ(told, dropped);
  EXPECT_GE(notices, 1u);
}

TEST(ConsolePrinter, OutputWhoseReaderIsGoneNeitherEndsTheProcessNorBlocks) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  pipe.close_read();  // writes now fail with EPIPE (and raise SIGPIPE)
  PanelModel panel;
  auto printer = std::make_unique<ConsolePrinter>(panel, pipe.write_end);
  EXPECT_TRUE(finishes_without_blocking(
      [&] {
        for (int n = 0; n < 100; ++n) panel.append_log(flood_line(n));
      },
      [] {}));
  EXPECT_TRUE(wait_until([&] { return printer->dropped_lines() == 100; }))
      << printer->dropped_lines();
  panel.append_log("more");
  EXPECT_EQ(printer->dropped_lines(), 101u);
  EXPECT_TRUE(finishes_without_blocking([&] { printer.reset(); }, [] {}));
}

TEST(ConsolePrinter, StopGivesUpOnAnOutputThatStaysBlocked) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  PanelModel panel;
  ConsolePrinterOptions options;
  options.stop_grace_ms = 50;
  auto printer = std::make_unique<ConsolePrinter>(panel, pipe.write_end, options);
  for (int n = 0; printer->dropped_lines() == 0; ++n) {
    ASSERT_LT(n, 1'000'000) << "the output never blocked";
    panel.append_log(flood_line(n));
  }
  EXPECT_TRUE(finishes_without_blocking([&] { printer.reset(); },
                                        [&] {
                                          pipe.close_write();
                                          pipe.read_all();
                                        }))
      << "the stop waited for the output";
}

}  // namespace
}  // namespace lumora::panel
