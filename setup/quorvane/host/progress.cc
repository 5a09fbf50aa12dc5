/*
 * Redraws a status line in place on standard error from a second thread while the caller's work
 * goes on. run() and print() both hold mu_ while they write, so a draw never lands inside printed
 * text, and drawn_ carries the width on screen between them. The destructor sets done_, wakes the
 * thread and joins it.
 */
#include "progress.h"

#include "sys.h"

namespace quorvane {

TerminalProgress::TerminalProgress(std::function<std::string()> line,
                                   std::chrono::milliseconds delay)
    : line_(std::move(line)), delay_(delay) {
  if (!errorIsTerminal()) return;
  // The drawing thread never takes an interruption: the main thread does.
  InterruptionsHeld held;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // No thread to spare: the work goes on without a progress line.
  }
}

TerminalProgress::~TerminalProgress() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void TerminalProgress::run() {
  std::unique_lock lock(mu_);
  // Work that ends within delay_ returns here with nothing ever drawn.
  if (cv_.wait_for(lock, delay_, [this] { return done_; })) return;
  do {
    const std::string line = line_();
    std::string text(1, '\r');
    // A shorter line is padded over the old one: 20 columns drawn before and 15 now give 5 spaces.
    text.append(line).append(drawn_ > line.size() ? drawn_ - line.size() : 0, ' ');
    drawn_ = line.size();
    writeErr(text);
  } while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; }));
  std::string blank(drawn_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  writeErr(blank);
}

void TerminalProgress::print(std::string_view text) {
  std::lock_guard lock(mu_);
  if (drawn_ > 0) {
    std::string blank(drawn_ + 2, ' ');
    blank.front() = blank.back() = '\r';
    writeErr(blank);
    // Zero, so that the next draw doesn't pad for a line already erased.
    drawn_ = 0;
  }
  printOut(text);
}

std::string bytesOfTotal(uint64_t part, uint64_t whole) {
  std::string text = std::to_string(part >> 20);
  if (whole == 0) return text + " MiB";
  return text + " of " + std::to_string(whole >> 20) + " MiB (" +
         std::to_string(part >= whole ? 100 : part * 100 / whole) + "%)";
}

}  // namespace quorvane
