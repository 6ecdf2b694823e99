// The levelization handle the Norva state record embeds. The post-fit service
// reads it by layout through the address the driver hands over, so the state
// record embeds the effects library's handle as it stands.
#pragma once
#include "qor/effects/levelize_handle.h"

typedef LevelizeHandle NrvLevelizer;

// The input data set: the first word of the handle's source record.
inline QorDataSet* nrvInputDataSet(const LevelizeHandle* h) { return h->source ? h->source->dataSet : nullptr; }
