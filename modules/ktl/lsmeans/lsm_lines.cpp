// The lines table of the LS-means of one dependent ("LSMLines").
#include "lsmeans/ktl_lsmeans.h"

void LinePrint(LSMeansWork*, const McRequest*, const McLines*, const LevelizeEffect*, int32_t) {}
