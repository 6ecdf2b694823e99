// The status line of a running step on a terminal: procedure, BY group, stage,
// iteration, -2 log likelihood and elapsed time, rewritten in place at most a
// few times a second and erased when the step ends. It shows only when its
// descriptor is a terminal, CI is not set and the step has run two seconds;
// it never goes to a file, a pipe, the log or the listing.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qor::host {

struct ProgressState {
  std::string procedure;
  std::string stage;
  int64_t byGroup = 0;     // 0: no BY groups
  int64_t iteration = -1;  // -1: none
  double criterion = 0;    // NaN: none
};

// The text of the line for a width of `width` characters (cut to width - 1, so
// that the terminal never wraps it).
std::string progressText(const ProgressState& state, double elapsedSeconds, int width);

class ProgressLine {
 public:
  static constexpr double kDelaySeconds = 2.0;     // a step shorter than this shows nothing
  static constexpr double kIntervalSeconds = 0.25;  // the shortest time between two rewrites

  // `clock` gives seconds on a monotonic scale (the steady clock by default).
  // With `ticking`, a thread of the line redraws it every interval while a step
  // runs on a terminal, so that it shows and its time goes on while the
  // procedure reports nothing; without, only reports and tick() draw it.
  explicit ProgressLine(int fd, std::function<double()> clock = {}, bool ticking = false);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  void beginStep(const std::string& procedure);
  void report(const char* stage, int64_t byGroup, int64_t iteration, double criterion);
  // Draws the line if it is due and differs from what is shown.
  void tick();
  // Erases the line, when shown, before other output goes to the terminal.
  void clear();
  void endStep();
  void setClock(std::function<double()> clock);

 private:
  void drawIfDueLocked();
  void eraseLocked();
  void stopTicker();
  int fd_;
  bool ticking_;
  std::function<double()> clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread ticker_;
  bool stop_ = false;
  bool active_ = false;  // in a step, on a terminal, CI not set
  bool shown_ = false;
  bool changed_ = false;  // the state differs from the line shown
  long shownSecond_ = -1;
  double start_ = 0;
  double lastDraw_ = 0;
  ProgressState state_;
};

// The process's line, on standard error.
ProgressLine& progressLine();

}  // namespace qor::host
