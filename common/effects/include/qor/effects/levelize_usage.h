// Which effects and variables a model uses ("0"/"1" flags).
#pragma once
#include <cstdint>

struct LevelizeUsage {
  char state;         // '0' or '1'
  char* effects;      // one flag per effect
  char* efts;         // one per constructed effect
  char* contVars;     // one per continuous variable
  char* classVars;    // one per CLASS variable
};
