// Subjects and lag designs of lag constructed effects.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/effects/lag_control.h"
#include "qor/effects/levelize_handle.h"

extern "C" {

// Builds the subject sets of the given lag controls in one pass over the data.
void zlevLevelizeLagWithin(LevelizeHandle* h, int32_t groupCount, LagControl** groups);
// Builds the subject x period design of one lag effect; 0, or 5 after a
// message. The data sets are given when stored models are scored.
int32_t zlevLagDesignCreate(LevelizeHandle* h, LagControl* lag, LevelizeEft* eft, QorDataSet* dataIn,
                            QorDataSet* dataOut);
// The lagged level of the observation in hand into currentLevel (-2 before
// the first lagged period, -1 none); the status bits it adds (0x02 when the
// subject or period cannot be found).
uint32_t zlevLagRow(LevelizeHandle* h, LagControl* lag);

}  // extern "C"
