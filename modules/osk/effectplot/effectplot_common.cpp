// What the stages of the effect plots share: messages and their bridge
// effects, the statement's option slots and flags, the observation-data test
// and the names and labels of model variables.
#include "effectplot/effectplot.h"

#include <cstring>

#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/status.h"
#include "qor/vep.h"

namespace efp {

// The warning flag is set on each call, but just a positive code reaches oskRaise. With raise 0
// the flag alone is left behind.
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
  // k counts the statement's own options from zero, so option 0 is read from host slot 2. A slot
  // that exists but is not present comes back as null too, which leaves callers a single test.
  const OptionSlot* o = qorStatementSlot(s, k + 2);
  return o && o->present ? o : nullptr;
}

// Bits are numbered without the shift of two that slot applies. A null statement gives false.
bool flag(const ParsedStatement* s, int32_t k) { return s && qorStatementBit(s, k); }

// Kinds 0 and 2 and list values do not count as a single number, so number returns its fallback
// for them.
bool hasNumber(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = slot(s, k);
  return o && o->kind != 0 && o->kind != 2 && !o->isList;
}

double number(const ParsedStatement* s, int32_t k, double fallback) {
  return hasNumber(s, k) ? slot(s, k)->value : fallback;
}

// A negative status is handed to zvepexit; zero and positive ones go back to the caller.
int32_t call(void* object, uint32_t method, int32_t n, ObjectMethodArg* a) {
  const int32_t st = wobmth(object, nullptr, method, n, a);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

// The column is bound to an address, not to a value. Callers add columns first and change the
// variables behind them before each row, so those variables must stay in place while rows are
// emitted. A null label leaves the label argument out.
void column(void* data, const char* name, VepText* label, const void* bound, int32_t type, int32_t width) {
  ObjectMethodArg a[8];
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, type);
  a[n++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  if (label) a[n++] = vepArgText(VEP_A_LABEL, label);
  a[n++] = vepArgText(VEP_A_TEMPLATE, veptxt("GenericValue", -1));
  a[n++] = vepArgAddress(VEP_A_BOUND, bound);
  if (type == VEP_COL_FIXED_CHARS) a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width);
  call(data, VEP_M_ADD_COLUMN, n, a);
}

// Joins the level texts of the CLASS variables with the given role, one blank apart, and pads with
// blanks to width. The buffer needs width + 1 bytes for the closing zero. Texts "A" and "Low" give
// "A Low": the first ends at 1, and at becomes 2.
void levelTexts(const EffectPlotVars* v, int32_t role, const int32_t* levels, char* out, int32_t width) {
  if (!out || width <= 0) return;
  const LevelizeModel* m = v->model;
  std::memset(out, ' ', (size_t)width);
  out[width] = 0;
  int32_t at = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    // The role array lists the continuous variables first, so CLASS variable j sits at contCount +
    // j.
    if (v->roles[m->contCount + j] != role) continue;
    const LevelizeClassVar& c = m->classVars[j];
    if (!c.levelTexts || levels[j] < 0 || levels[j] >= c.levelCount) continue;
    int32_t n = c.formatWidth;
    while (n > 0 && c.levelTexts[levels[j]][n - 1] == ' ') n--;
    // A text that does not fit is cut at the width, and later variables are dropped.
    const int32_t room = width - at;
    if (room <= 0) break;
    std::memcpy(out + at, c.levelTexts[levels[j]], (size_t)(n < room ? n : room));
    at += n + 1;
  }
}

// A handle with a reader and no input store: the observations can be read again.
bool observationData(OskContext* b, const EffectPlotVars* v) {
  const LevelizeHandle* h = v->levelize;
  if (!h || b->stores->inputStore) return false;
  return h->iterInit && h->iterNext && h->source && h->source->dataSet;
}

// A variable without a name gives an empty text instead of null, so the result can be passed on as
// a label.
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
