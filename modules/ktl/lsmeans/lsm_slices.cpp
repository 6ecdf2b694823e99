// The slices of an LS-means effect ("SlicedANOVA").
#include "lsmeans/ktl_lsmeans.h"

void SimpleEffects(LSMeansWork*, const LevelizeEffect*, int32_t, const LevelizeEffect*, const double*) {}
