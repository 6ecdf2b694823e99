// The coding row of one CLASS variable and the columns of the CLASS and
// continuous part of one effect for the observation in hand.
#include <cstring>

#include "levelize_internal.h"
#include "qor/status.h"

extern "C" {

// For a numeric variable, a indexes levelValues unchecked, so it must be a real level. A character
// variable passes hasValue 0, which makes polynomial coding use the level number a + 1 instead.
void zlevflr(const LevelizeClassVar* v, double* row, int32_t a, int32_t c, double x) {
  const bool numeric = v->hostVar && v->hostVar->type != QOR_VAR_CHARACTER;
  const double value = numeric && v->levelValues ? v->levelValues[a].number : 0.0;
  zlevCodingRow(v->paramCode, v->levelCount, v->refLevel, numeric ? 1 : 0, value, v->codingMatrix, row, a, c, x);
}

namespace {

// Relies on NaN being the only value that differs from itself.
bool Missing(double d) { return d != d; }

// Averaged rows: the column table names the level of every CLASS variable in
// every column; weight vectors average over the levels, the others select.
int32_t LevelWeightPath(LevelizeHandle* h, int32_t e, double* dst, double v) {
  LevelizeModel* m = h->model;
  const LevelizeEffect& eff = m->effects[e];
  const int32_t width = eff.columnTableWidth;
  const int32_t lead = width - eff.classCount;  // constructed-component levels come first
  // Every column starts at the continuous value and is then multiplied by one factor per CLASS
  // variable.
  for (int32_t k = 0; k < eff.columnCount; k++) dst[k] = v;
  // Crossed variables occupy the first positions after lead, and nested ones follow. With width 5
  // and three CLASS variables, lead is 2, so position 0 of column k is entry 5k + 2.
  auto levelIn = [&](int32_t k, int32_t position) { return eff.columnTable[(int64_t)k * width + lead + position]; };
  for (int32_t i = eff.nestedCount - 1; i >= 0; i--) {
    const int32_t var = eff.nested[i];
    const double* w = h->levelWeights[var];
    const int32_t L = h->levels[var];
    for (int32_t k = 0; k < eff.columnCount; k++) {
      const int32_t T = levelIn(k, eff.crossedCount + i);
      // A missing weight or level makes the column missing, but a column of another level becomes
      // 0 whatever it held before.
      if (w) dst[k] = (Missing(dst[k]) || Missing(w[T])) ? qorMissing() : dst[k] * w[T];
      else if (L < 0) dst[k] = qorMissing();
      else if (T != L) dst[k] = 0.0;
    }
  }
  for (int32_t i = 0; i < eff.crossedCount; i++) {
    const int32_t var = eff.crossed[i];
    const LevelizeClassVar& cv = m->classVars[var];
    const double* w = h->levelWeights[var];
    const int32_t L = h->levels[var];
    // Only the first crossed variable of the first effect keeps all its levels, and only without
    // an intercept; the others lose one column.
    const int32_t c = (i == 0 && e == 0 && (m->flags & QOR_LEV_NO_INTERCEPT)) ? cv.levelCount : cv.levelCount - 1;
    // Coding rows belong to the coded design; a full-indicator column of level L is simply kept.
    const bool coded = (m->flags & QOR_LEV_FIXED_LEVELS) != 0;
    if (coded && !w && L >= 0 && c > 0) zlevflr(&cv, h->scratch, L, c, 1.0);
    for (int32_t k = 0; k < eff.columnCount; k++) {
      const int32_t T = levelIn(k, i);
      if (w) {
        dst[k] = (Missing(dst[k]) || Missing(w[T])) ? qorMissing() : dst[k] * w[T];
      } else if (L < 0) {
        dst[k] = qorMissing();
      } else if (T != L) {
        dst[k] = 0.0;
      } else {
        const double code = !coded ? 1.0 : L < c ? h->scratch[L] : 0.0;
        dst[k] = (Missing(dst[k]) || Missing(code)) ? qorMissing() : dst[k] * code;
      }
    }
  }
  return 1;
}

}  // namespace

// One weighted CLASS variable sends the whole effect down the averaging path. The other paths
// write only the columns of the observed combination, so dst must arrive already cleared.
int32_t zlevpar(LevelizeHandle* h, int32_t e, double* dst) {
  LevelizeModel* m = h->model;
  const LevelizeEffect& eff = m->effects[e];
  const double v = m->effectValues[e].value;
  if (h->levelWeights && eff.columnTable) {
    for (int32_t i = 0; i < eff.classCount; i++)
      if (h->levelWeights[eff.classVars[i]]) return LevelWeightPath(h, e, dst, v);
  }
  if (m->flags & QOR_LEV_FIXED_LEVELS) {
    int64_t offset = 0;
    for (int32_t i = 0; i < eff.nestedCount; i++) {
      const int32_t var = eff.nested[i];
      if (h->levels[var] < 0) return 0;
      // Nested levels form a mixed-radix number with the last variable running fastest. With 3 and
      // 4 levels, observed levels 2 and 1 give 2 * 4 + 1 = 9. A missing level returns 0 before
      // anything is written.
      offset = offset * m->classVars[var].levelCount + h->levels[var];
    }
    const bool allFirst = e == 0 && (m->flags & QOR_LEV_NO_INTERCEPT);
    // Columns per nested combination. Crossed variables with 3 and 4 levels give 2 * 3 = 6, so
    // combination 9 starts at column 54. A single-level variable makes the block empty unless it
    // keeps all its levels.
    int64_t block = 1;
    for (int32_t i = 0; i < eff.crossedCount; i++) {
      const int32_t n = m->classVars[eff.crossed[i]].levelCount;
      block *= (i == 0 && allFirst) ? n : n - 1;
    }
    if (block == 0) return 0;
    if (eff.crossedCount == 0) {
      dst[offset] = v;
      return 1;
    }
    // All crossed levels are checked before the first write, so a missing one leaves dst
    // untouched.
    for (int32_t i = 0; i < eff.crossedCount; i++)
      if (h->levels[eff.crossed[i]] < 0) return 0;
    double* out = dst + offset * block;
    const LevelizeClassVar& first = m->classVars[eff.crossed[0]];
    const int32_t L0 = h->levels[eff.crossed[0]];
    int32_t columns;
    if (allFirst) {
      columns = first.levelCount;
      for (int32_t k = 0; k < columns; k++) out[k] = 0.0;
      out[L0] = v;
    } else {
      columns = first.levelCount - 1;
      zlevflr(&first, out, L0, columns, v);
    }
    for (int32_t i = 1; i < eff.crossedCount; i++) {
      const LevelizeClassVar& cv = m->classVars[eff.crossed[i]];
      const int32_t c = cv.levelCount - 1;
      for (int32_t k = 0; k < c; k++) h->scratch[k] = 0.0;
      // The scale is 1.0 because v already entered through the first variable. zlevCrossMultiply
      // then expands the row in place, so columns grows from 2 to 2 * 3 = 6 and ends equal to
      // block.
      zlevflr(&cv, h->scratch, h->levels[eff.crossed[i]], c, 1.0);
      zlevCrossMultiply(out, columns, h->scratch, c);
      columns *= c;
    }
    return columns;
  }
  const int64_t l = m->effectValues[e].level;
  // A negative or out-of-range level contributes no column.
  if (l < 0 || l >= eff.columnCount) return 0;
  dst[l] = v;
  return 1;
}

}  // extern "C"
