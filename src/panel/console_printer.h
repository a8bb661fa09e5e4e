#pragma once
// The headless face of the control panel: what a window would show, printed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "panel/panel_model.h"

namespace lumora::panel {

struct ConsolePrinterOptions {
  // Lines waiting for the output; a line that finds the queue full is dropped.
  std::size_t queue_lines = 1000;
  std::size_t queue_bytes = std::size_t{256} << 10;
  // How long the stop waits for a blocked output to take what is queued.
  int stop_grace_ms = 500;
};

// Prints the panel's log lines, status labels (标签_WSS, 标签_HTTP,
// 标签_客户端_状态 as "name: caption") and message boxes ("[caption] text")
// to fd as UTF-8, one line each.
//
// The writing happens on a thread of its own behind a bounded queue, so a
// blocked output (a paused terminal, a pipe nobody reads) never holds up the
// thread that logged: lines that find the queue full are dropped and
// counted, and once the output takes lines again a line saying how many
// were dropped stands where they were. An output that is gone for good (a
// closed pipe) drops everything from then on.
class ConsolePrinter {
 public:
  explicit ConsolePrinter(PanelModel& panel, int fd = STDOUT_FILENO,
                          ConsolePrinterOptions options = {});
  // Stops following the panel, writes what is queued while the output takes
  // it (up to stop_grace_ms when it does not) and ends the thread.
  ~ConsolePrinter();
  ConsolePrinter(const ConsolePrinter&) = delete;
  ConsolePrinter& operator=(const ConsolePrinter&) = delete;

  // Lines not shown so far: dropped at the full queue, or left unwritten
  // because the output was gone or the stop gave up on it.
  std::uint64_t dropped_lines() const;

 private:
  struct Shared;
  PanelModel& panel_;
  std::shared_ptr<Shared> shared_;
  PanelModel::ObserverId observer_ = 0;
  std::thread thread_;
};

}  // namespace lumora::panel
