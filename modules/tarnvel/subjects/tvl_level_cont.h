// Data-order levels of continuous subject and group effects: a new level
// starts whenever the effect's value or level index changes from the
// observation before.
#pragma once
#include <cstdint>

// The data-order level of effect e for an observation whose effect value is
// value and level index level: a new level opens when level differs from the
// effect's last level index, or value from its last value by more than
// tolerance (the singularity tolerance). counters, lastValues and lastLevels
// hold one entry per effect; the counters start at 0 and the last levels at
// -1, so the first observation opens level 0.
int64_t LevelContSG(int32_t e, int64_t level, int64_t* counters, double* lastValues, int64_t* lastLevels,
                    double value, double tolerance);
