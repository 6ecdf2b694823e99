// The status line of a running step on a terminal.
#include "core/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/host_services.h"

namespace qor::host {

namespace {

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Drops the fraction and takes a negative or NaN time as 0. 65.9 gives 1:05, 3725 gives 1:02:05.
std::string elapsedText(double seconds) {
  long s = seconds > 0 ? (long)seconds : 0;
  char buf[32];
  if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// Writes all of the text; a terminal that refuses it loses the line, nothing else.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that arrives before a byte is written is no failure, so the same rest is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += (size_t)n;
  }
}

int terminalWidth(int fd) {
  struct winsize ws {};
  // A terminal can report 0 columns when its size was never set; 80 is used then too.
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string progressText(const ProgressState& state, double elapsedSeconds, int width) {
  std::string text = state.procedure;
  auto part = [&](const std::string& p) { text += (text.empty() ? "" : ", ") + p; };
  if (state.byGroup > 0) part("BY group " + std::to_string(state.byGroup));
  if (!state.stage.empty()) part(state.stage);
  if (state.iteration >= 0) part("iteration " + std::to_string(state.iteration));
  // An infinite criterion is left out as well as NaN.
  if (std::isfinite(state.criterion)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "-2 log L %.4f", state.criterion);
    part(buf);
  }
  part(elapsedText(elapsedSeconds));
  // Cut on a character boundary of UTF-8 text.
  size_t limit = width > 1 ? (size_t)width - 1 : 0, chars = 0;
  for (size_t i = 0; i < text.size(); i++) {
    // Continuation bytes (10xxxxxx) are not counted, so the limit is in characters, not bytes.
    if (((unsigned char)text[i] & 0xC0) == 0x80) continue;
    // With width 80 the limit is 79: the first byte of the 80th character is where the text is
    // cut. A width of 1 or less gives an empty text.
    if (chars++ == limit) return text.substr(0, i);
  }
  return text;
}

ProgressLine::ProgressLine(int fd, std::function<double()> clock, bool ticking)
    : fd_(fd), ticking_(ticking), clock_(clock ? std::move(clock) : std::function<double()>(steadySeconds)) {}

ProgressLine::~ProgressLine() { stopTicker(); }

void ProgressLine::setClock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock ? std::move(clock) : std::function<double()>(steadySeconds);
}

void ProgressLine::beginStep(const std::string& procedure) {
  // Must come before the lock: the ticker needs mutex_ to leave its loop, so joining it with the
  // lock held would never return.
  stopTicker();
  std::lock_guard<std::mutex> lock(mutex_);
  eraseLocked();
  // Decided step by step: the descriptor may have been redirected since.
  active_ = isatty(fd_) == 1 && std::getenv("CI") == nullptr;
  if (!active_) return;
  start_ = clock_();
  // One interval back, so that only the delay holds up the first draw.
  lastDraw_ = start_ - kIntervalSeconds;
  state_ = ProgressState();
  state_.procedure = procedure;
  state_.criterion = NAN;
  changed_ = true;
  // The line appears, and its time goes on, while a stage reports nothing.
  if (ticking_) {
    // stopTicker() left this true; the new thread would end at once without the reset.
    stop_ = false;
    ticker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        // The wait gives up mutex_, so reports get in between ticks. An early wakeup does no harm,
        // as drawIfDueLocked() checks the times itself.
        wake_.wait_for(lock, std::chrono::duration<double>(kIntervalSeconds));
        if (!stop_) drawIfDueLocked();
      }
    });
  }
}

void ProgressLine::report(const char* stage, int64_t byGroup, int64_t iteration, double criterion) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!active_) return;
  // A null stage keeps the stage, iteration and criterion shown so far.
  if (stage) {
    // A new stage starts without the iteration of the last.
    state_.stage = stage;
    state_.iteration = -1;
    state_.criterion = NAN;
  }
  // Taken from every report, unlike the values below, where a negative iteration or a NaN
  // criterion keeps the last one.
  state_.byGroup = byGroup;
  if (iteration >= 0) state_.iteration = iteration;
  if (!std::isnan(criterion)) state_.criterion = criterion;
  changed_ = true;
  drawIfDueLocked();
}

void ProgressLine::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  drawIfDueLocked();
}

// The caller holds mutex_.
void ProgressLine::drawIfDueLocked() {
  if (!active_) return;
  const double now = clock_();
  // For a step begun at 100.0, a report at 101.9 draws nothing and one at 102.0 does; the next
  // draw waits until 102.25. changed_ stays set meanwhile, so a later call still shows the
  // held-back report.
  if (now - start_ < kDelaySeconds || now - lastDraw_ < kIntervalSeconds) return;
  // The same text is not written again: the line changes with the report or the second.
  const long second = (long)(now - start_);
  if (shown_ && !changed_ && second == shownSecond_) return;
  lastDraw_ = now;
  changed_ = false;
  shownSecond_ = second;
  // The carriage return goes back to the first column, and the escape sequence erases what a
  // longer earlier text left behind the new one.
  writeAll(fd_, "\r" + progressText(state_, now - start_, terminalWidth(fd_)) + "\033[K");
  shown_ = true;
}

void ProgressLine::eraseLocked() {
  if (!shown_) return;
  writeAll(fd_, "\r\033[K");
  shown_ = false;
  // Shown again at the next report or tick.
  changed_ = true;
}

void ProgressLine::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  eraseLocked();
}

void ProgressLine::stopTicker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the ticker cannot test the flag and then start waiting just after the
    // notification.
    stop_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void ProgressLine::endStep() {
  // Joined before the erase, so no tick can draw the line again after it.
  stopTicker();
  std::lock_guard<std::mutex> lock(mutex_);
  eraseLocked();
  active_ = false;
}

ProgressLine& progressLine() {
  // Never deleted: reports made while static objects are being destroyed at exit still find a live
  // object.
  static ProgressLine* line = new ProgressLine(STDERR_FILENO, nullptr, true);
  return *line;
}

}  // namespace qor::host

void qorh_xprogress(const char* stage, int64_t byGroup, int64_t iteration, double criterion) {
  qor::host::progressLine().report(stage, byGroup, iteration, criterion);
}
