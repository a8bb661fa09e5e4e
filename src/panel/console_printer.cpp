#include "panel/console_printer.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "text/gbk.h"

namespace lumora::panel {

namespace {

using Clock = std::chrono::steady_clock;

// While the output is blocked the writer looks this often whether the stop
// has given up on it.
constexpr int kBlockedTickMs = 100;
// One write never exceeds what a pipe takes whole once poll calls it
// writable, so the writer never sleeps inside write(2).
constexpr std::size_t kWriteChunkBytes = PIPE_BUF;

// The printed form of a change, or nothing for a change that is not printed.
// Each GBK part is converted on its own: a part ending in a lone lead byte
// must not take the "]" or ":" after it into a character.
std::optional<std::string> line_of(const PanelChange& change) {
  std::string line;
  switch (change.kind) {
    case PanelChange::Kind::log_line:
      line = text::gbk_to_utf8(change.text);
      break;
    case PanelChange::Kind::message_box:
      line = "[" + text::gbk_to_utf8(change.caption) + "] " + text::gbk_to_utf8(change.text);
      break;
    case PanelChange::Kind::state:
      // Status labels only; the switches and boxes are set by the command line.
      if (change.control != Control::标签_WSS && change.control != Control::标签_HTTP &&
          change.control != Control::标签_客户端_状态) {
        return std::nullopt;
      }
      line = std::string(control_name(change.control)) + ": " + text::gbk_to_utf8(change.text);
      break;
    case PanelChange::Kind::quit:
      return std::nullopt;
  }
  line.push_back('\n');
  return line;
}

std::string dropped_notice(std::uint64_t count) {
  return "(standard output was blocked; lines dropped: " + std::to_string(count) + ")\n";
}

}  // namespace

struct ConsolePrinter::Shared {
  struct Entry {
    std::string line;                  // UTF-8, with its line end
    std::uint64_t dropped_before = 0;  // lines lost just before this one
  };

  Shared(int out_fd, ConsolePrinterOptions limits) : fd(out_fd), options(limits) {}

  // Called on the thread that changed the panel: never waits for the output.
  void push(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      if (output_gone) {
        ++dropped_total;
        return;
      }
      if (!queue.empty() && (queue.size() >= options.queue_lines ||
                             queued_bytes + line.size() > options.queue_bytes)) {
        ++dropped_unreported;
        ++dropped_total;
        return;
      }
      queued_bytes += line.size();
      queue.push_back(Entry{std::move(line), std::exchange(dropped_unreported, 0)});
    }
    wake.notify_one();
  }

  void run() {
    // Signals are for the program's other threads; SIGPIPE in particular
    // must become EPIPE here instead of ending the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);

    std::string batch;
    for (;;) {
      std::uint64_t batch_lines = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return !queue.empty() || dropped_unreported > 0 || stopping; });
        if (queue.empty() && dropped_unreported == 0) return;
        batch.clear();
        // Drops after the last queued line are told as soon as the output
        // takes lines again, not only when the next line comes.
        if (queue.empty()) batch = dropped_notice(std::exchange(dropped_unreported, 0));
        while (!queue.empty() && (batch.empty() || batch.size() < kWriteChunkBytes)) {
          Entry& entry = queue.front();
          if (entry.dropped_before > 0) batch += dropped_notice(entry.dropped_before);
          batch += entry.line;
          queued_bytes -= entry.line.size();
          queue.pop_front();
          ++batch_lines;
        }
      }
      if (!write_all(batch)) {
        std::lock_guard lock(mutex);
        output_gone = true;
        dropped_total += batch_lines + queue.size();
        queue.clear();
        queued_bytes = 0;
        dropped_unreported = 0;
        return;
      }
    }
  }

  // False when the output is gone, or when the stop gave up waiting for it.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, kBlockedTickMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) {
        if (gave_up()) return false;
        continue;
      }
      if (p.revents & (POLLERR | POLLNVAL)) return false;
      ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWriteChunkBytes));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // A non-blocking output that poll called writable but that takes
        // less than the chunk: wait a little instead of spinning.
        if (gave_up()) return false;
        ::poll(nullptr, 0, 10);
        continue;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool gave_up() const {
    return Clock::now().time_since_epoch().count() > give_up_at.load(std::memory_order_relaxed);
  }

  const int fd;
  const ConsolePrinterOptions options;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Entry> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped_unreported = 0;  // lost since the last queued line
  bool stopping = false;
  bool output_gone = false;
  std::atomic<std::uint64_t> dropped_total{0};
  std::atomic<Clock::rep> give_up_at{std::numeric_limits<Clock::rep>::max()};
};

ConsolePrinter::ConsolePrinter(PanelModel& panel, int fd, ConsolePrinterOptions options)
    : panel_(panel), shared_(std::make_shared<Shared>(fd, options)) {
  try {
    thread_ = std::thread([shared = shared_] { shared->run(); });
  } catch (...) {
    // No thread, no output: every line counts as dropped.
    shared_->output_gone = true;
  }
  // The observer keeps the queue alive: a change already being told to
  // observers may still arrive after remove_observer.
  observer_ = panel_.add_observer([shared = shared_](const PanelChange& change) {
    if (std::optional<std::string> line = line_of(change)) shared->push(std::move(*line));
  });
}

ConsolePrinter::~ConsolePrinter() {
  panel_.remove_observer(observer_);
  const auto give_up = Clock::now() + std::chrono::milliseconds(shared_->options.stop_grace_ms);
  shared_->give_up_at.store(give_up.time_since_epoch().count(), std::memory_order_relaxed);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t ConsolePrinter::dropped_lines() const {
  return shared_->dropped_total.load();
}

}  // namespace lumora::panel
