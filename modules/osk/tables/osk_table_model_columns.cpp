// Columns that come from the model: one per constructed effect, one per
// classification variable, and the response category of a multinomial model,
// each bound to the model state's row slots.
#include "core/osk_model_state.h"
#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "tables/osk_table.h"
#include "tables/osk_table_calls.h"

using namespace osktbl;

namespace {

// The flags, prints and level-name slots are all indexed by the effect's place in the model, not
// by its place among the columns shown. Leaving an effect out therefore does not move the slots of
// later ones.
void addEftColumns(OskModelState* s, const int32_t* flags, bool prt, const int32_t* prints) {
  OskTable* t = s ? s->table : nullptr;
  const LevelizeModel* m = s ? s->levelizedModel : nullptr;
  if (!t || !t->tableObject || !m || !flags || !s->eftLevelNames) return;
  for (int32_t i = 0; i < m->eftCount; i++) {
    if (!flags[i]) continue;
    const LevelizeEft& x = m->efts[i];
    VepText* name = veptxts("%*s", -1, x.nameLength, x.name ? x.name : "");
    ObjectMethodArg a[8];
    int32_t n = 0;
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, VEP_COL_FIXED_CHARS);
    // The stride is the common slot width, while the column's length is the effect's own longest
    // level name. With a slot width of 40, effect 2 starts at byte 80 even if its names have only
    // 10 characters.
    a[n++] = vepArgAddress(VEP_A_BOUND, s->eftLevelNames + (int64_t)i * s->eftSlotWidth);
    a[n++] = txt(VEP_A_NAME, name);
    a[n++] = txt(VEP_A_LABEL, name);
    a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, x.maxLevelNameLength);
    a[n++] = txt(VEP_A_TEMPLATE, text("Var"));
    // Without prt the dynamic is not set at all, so the template's own default applies; with prt
    // and a null prints array it is set to 0.
    if (prt) {
      a[n++] = txt(VEP_A_DYN_NAME, text("prt"));
      a[n++] = vepArgInt(VEP_A_VALUE, prints && prints[i] > 0 ? 1 : 0);
    }
    call(t->tableObject, VEP_M_ADD_COLUMN, a, n);
  }
}

void addClassColumns(OskModelState* s, const int32_t* widths, const int32_t* prints, char* textSlots,
                     double* numericSlots) {
  OskTable* t = s ? s->table : nullptr;
  const LevelizeModel* m = s ? s->levelizedModel : nullptr;
  if (!t || !m || !widths) return;
  for (int32_t i = 0; i < m->classCount; i++) {
    // A width of zero leaves the variable out of the table.
    if (!widths[i]) continue;
    QorVarDesc copy;
    const QorVarDesc* v = zosktblLevelVariable(s, m->classVars[i].hostVar, widths[i], &copy);
    if (!v) continue;
    // Tested on the descriptor returned above: a numeric variable whose levels are shown as text
    // must be bound to its text slot. For variable 2 and a name width of 32 that is textSlots +
    // 64, otherwise numericSlots + 2.
    const bool numeric = v->type == QOR_VAR_NUMERIC;
    void* slot = numeric ? (void*)(numericSlots + i) : (void*)(textSlots + (int64_t)i * s->nameWidth);
    // A null prints array means print here, the opposite of the constructed effects above.
    zosktblAddColumnV(t, slot, v, widths[i], numeric ? "NumVar" : "Var", prints ? prints[i] : 1);
  }
}

}  // namespace

void zosktblAddColEft(OskModelState* s, const int32_t* flags) { addEftColumns(s, flags, false, nullptr); }

void zosktblAddColEftPrt(OskModelState* s, const int32_t* flags, const int32_t* prints) {
  addEftColumns(s, flags, true, prints);
}

void zosktblAddColClass(OskModelState* s, const int32_t* widths, char* textSlots, double* numericSlots) {
  addClassColumns(s, widths, nullptr, textSlots, numericSlots);
}

void zosktblAddColClassPrt(OskModelState* s, const int32_t* widths, const int32_t* prints, char* textSlots,
                           double* numericSlots) {
  addClassColumns(s, widths, prints, textSlots, numericSlots);
}

void zosktblAddMultinomial(OskModelState* s) {
  const LevelizeModel* m = s ? s->levelizedModel : nullptr;
  // A response index outside the classification variables, such as a negative one, adds no column.
  // A non-null m also proves that s is not null.
  if (!m || !s->table || s->responseIndex < 0 || s->responseIndex >= m->classCount) return;
  const int32_t r = s->responseIndex;
  QorVarDesc copy;
  const QorVarDesc* v = zosktblLevelVariable(s, m->classVars[r].hostVar, s->levelWidths ? s->levelWidths[r] : 0, &copy);
  if (!v) return;
  const bool numeric = v->type == QOR_VAR_NUMERIC;
  // The response shares the state's level slots with the classification variables, at its own
  // index, so whoever fills a row must write the category there.
  void* slot = numeric ? (void*)(s->levelValues + r) : (void*)(s->levelNames + (int64_t)r * s->nameWidth);
  zosktblAddColumnV(s->table, slot, v, s->levelWidths ? s->levelWidths[r] : 0, numeric ? "NumVarID" : "VarID", 1);
}
