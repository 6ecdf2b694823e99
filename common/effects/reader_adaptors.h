// Reader callbacks that read through a levelization handle.
#pragma once
#include "qor/effects/levelize.h"

extern "C" {
int32_t LevGetInit(LevelizeReader* r, LevelizeModel* m);
int32_t LevGetNext(LevelizeReader* r, LevelizeModel* m);
int32_t LevGetVals(LevelizeReader* r, LevelizeModel* m);
int32_t LevGetLevIndex(LevelizeReader* r, LevelizeModel* m);
}
