// What the stages of the effect plots share: messages and their bridge
// effects, the statement's option slots and flags, the observation-data test
// and the names and labels of model variables.
#include "effectplot/effectplot.h"

#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/parsed_statement.h"
#include "qor/status.h"
#include "qor/vep.h"

namespace efp {

void noted(OskContext* b, int32_t raise) {
  b->byWarning = 1;
  if (raise > 0) oskRaise(b, raise);
}

void endStep(OskContext* b, int32_t code) {
  noted(b, code);
  xexit(code, 0);
}

// The two slots in front of the statement's own carry the host's identifier.
const OptionSlot* slot(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = qorStatementSlot(s, k + 2);
  return o && o->present ? o : nullptr;
}

bool flag(const ParsedStatement* s, int32_t k) { return s && qorStatementBit(s, k); }

bool hasNumber(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = slot(s, k);
  return o && o->kind != 0 && o->kind != 2 && !o->isList;
}

double number(const ParsedStatement* s, int32_t k, double fallback) {
  return hasNumber(s, k) ? slot(s, k)->value : fallback;
}

// A handle with a reader and no input store: the observations can be read again.
bool observationData(OskContext* b, const EffectPlotVars* v) {
  const LevelizeHandle* h = v->levelize;
  if (!h || b->stores->inputStore) return false;
  return h->iterInit && h->iterNext && h->source && h->source->dataSet;
}

VepText* varName(const LevelizeClassVar* v) {
  if (!v || !v->hostVar || !v->hostVar->name) return veptxt("", 0);
  return veptxt(v->hostVar->name, v->hostVar->nameLength);
}

bool hasLabel(const LevelizeClassVar* v) {
  return v && v->hostVar && v->hostVar->label && v->hostVar->labelLength > 0;
}

VepText* varLabel(const LevelizeClassVar* v) {
  if (hasLabel(v)) return veptxt(v->hostVar->label, v->hostVar->labelLength);
  return varName(v);
}

}  // namespace efp
