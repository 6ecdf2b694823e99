// The OUT= data set of the LSMEANS statement.
#include "lsmeans/ktl_lsmeans.h"

LSMeansOutState* ktllsmo(LSMeansWork*, char, ParsedStatement*, LSMeansOutState* state, const LevelizeEffect*,
                         int32_t) {
  return state;
}
