// A line on a terminal that tells how far long work is. A thread of its own
// draws it on standard error every fifth of a second, from `delay` on, and
// erases it when the object goes; when standard error is no terminal there
// is no thread and nothing is drawn. `line` is called on that thread: what
// it reads must be safe to read there (atomics, say).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane {

class TerminalProgress {
 public:
  TerminalProgress(std::function<std::string()> line, std::chrono::milliseconds delay);
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // Prints `text` and a line break on standard output (printOut()), the
  // progress line erased first where one is drawn; the next draw comes below.
  void print(std::string_view text);

 private:
  void run();

  const std::function<std::string()> line_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  size_t drawn_ = 0;  // the width of the line drawn last, to erase it
  std::thread thread_;
};

// `part` of `whole` bytes as "12 of 345 MiB (3%)"; "12 MiB" when `whole` is
// not known (0).
std::string bytesOfTotal(uint64_t part, uint64_t whole);

}  // namespace quorvane
