// Effects added to a side model (the G- and R-side models of the RANDOM and
// REPEATED statements) after it was set up.
#include <cstring>

#include "qor/effects/model_building.h"

LevelizeEffect* zlevAppendEffects(LevelizeModel* m, int32_t k, void* (*alloc)(int64_t bytes)) {
  const int32_t n = m->effectCount;
  // A spare record before the first, as the model builder lays them out.
  LevelizeEffect* all = static_cast<LevelizeEffect*>(alloc((int64_t)sizeof(LevelizeEffect) * (n + k + 1)));
  if (m->effects && n > 0) std::memcpy(all + 1, m->effects, sizeof(LevelizeEffect) * (size_t)n);
  m->effects = all + 1;
  m->effectCount = n + k;
  m->effectValues = static_cast<LevelizeEffectValue*>(alloc((int64_t)sizeof(LevelizeEffectValue) * (m->effectCount + 1)));
  return m->effects + n;
}

void zlevEffectFromParsed(LevelizeModel* m, LevelizeEffect* e, EffectSpec* parsed) {
  zlevktl(e, parsed);
  e->model = m;
  e->baseName = e->name;
  e->allClassVars = e->classVars;
  e->allClassCount = e->classCount;
}
