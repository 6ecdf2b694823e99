// The reader callbacks of a levelization pass: the level collection reads its
// observations through the handle's own callbacks.
#include "qor/effects/levelize.h"
#include "reader_adaptors.h"

extern "C" {

int32_t LevGetInit(LevelizeReader* r, LevelizeModel*) {
  LevelizeHandle* h = static_cast<LevelizeHandle*>(r->context);
  // Must run before the first LevGetVals, which picks its fetch by this setting. A handle without
  // an iterInit callback starts successfully with 0.
  h->fetchFormatted = r->serial;
  return h->iterInit ? h->iterInit(h) : 0;
}

int32_t LevGetNext(LevelizeReader* r, LevelizeModel*) {
  LevelizeHandle* h = static_cast<LevelizeHandle*>(r->context);
  return h->iterNext ? h->iterNext(h) : 0;
}

int32_t LevGetVals(LevelizeReader* r, LevelizeModel* m) {
  LevelizeHandle* h = static_cast<LevelizeHandle*>(r->context);
  if (!h->fetchValues) return 0;
  // The letters of the request and the targets after it must agree in number and order; the
  // formatted fetch has one letter and one target more.
  int32_t got = h->fetchFormatted
                    ? h->fetchValues(h, "zcub", r->contValues, r->formattedValues, r->numericValues, r->characterValues)
                    : h->fetchValues(h, "zub", r->contValues, r->numericValues, r->characterValues);
  // The frequency is read only once the values are there, and failing to get it fails the
  // observation.
  if (got && m->freqVar) got = h->fetchValues(h, "f", &r->frequency) != 0;
  return got;
}

int32_t LevGetLevIndex(LevelizeReader* r, LevelizeModel* m) {
  LevelizeHandle* h = static_cast<LevelizeHandle*>(r->context);
  // Calls the filter without a test, so it must be set before this callback is used.
  return h->levelFilter(r->levelizeFlags, m->levelFilterContext, h, m);
}

}  // extern "C"
