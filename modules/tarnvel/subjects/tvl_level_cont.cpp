// Data-order levels of continuous subject and group effects.
#include "subjects/tvl_level_cont.h"

#include <cmath>

int64_t LevelContSG(int32_t e, int64_t level, int64_t* counters, double* lastValues, int64_t* lastLevels,
                    double value, double tolerance) {
  // The value and the level index are compared as a pair: folding them into
  // one number (value + 0.98723 x level) would make (0.98723, 0) and (0, 1)
  // one level.
  if (level != lastLevels[e] || !(std::fabs(value - lastValues[e]) <= tolerance)) {
    counters[e]++;
    lastValues[e] = value;
    lastLevels[e] = level;
  }
  return counters[e] - 1;
}
