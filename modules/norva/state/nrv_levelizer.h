// The levelization handle the Norva state record embeds. The Osk service reads
// it by layout through the address the driver hands over, so the state record
// embeds the effects library's handle as it stands; until that library is
// linked in, this record holds the words the driver and the read-back use, in
// the handle's order.
#pragma once
#include <cstdint>

struct LevelizeModel;

struct NrvLevelizer {
  void* reader;           // input reader record (first word the input data set)
  int32_t responseCount;
  int32_t pad;
  void** responseVars;    // host variable descriptors of the responses
  void* weightVar;
  LevelizeModel* model;   // the bound model; the fixed-effects model between calls
};
