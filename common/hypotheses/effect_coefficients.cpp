// Coefficients of one effect: positional, or value sets evaluated as design
// rows. The design row of a value set comes from zlevrgx over the whole
// model (the effect's columns are taken from it), so constructed components
// give the columns the levelization gives an observation with those values.
//
// Lag components: the lagged CLASS variables are the LagControl's within
// variables; the design's first and second CLASS variables are its period
// and lagged variables.
#include <cmath>
#include <cstring>

#include "qor/effects/lag_control.h"
#include "qor/effects/levelize.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "step_pool.h"

namespace {

// An effect's own eftTable, when set, takes precedence over the model; efts[i] is an index into
// the array chosen here.
const LevelizeEft* Component(const LevelizeEffect* x, int32_t i) {
  const LevelizeModel* m = x->eftTable ? x->eftTable : x->model;
  return &m->efts[x->efts[i]];
}

const char* Label(const LevelizeEffect* x) { return x->baseName && x->baseName[0] ? x->baseName : x->name; }

// The piece count is kept on the group's first eft, so every piece looks it up there. A component
// that is not a piece, or a head without a count, gives 1 and leaves GetNpar's product unchanged.
int32_t GroupSize(const LevelizeModel* m, const LevelizeEft* c) {
  if (!c->isPiece) return 1;
  const LevelizeEft& head = m->efts[c->groupFirstEft];
  return head.pieceCount > 0 ? head.pieceCount : 1;
}

// Reads one level number into variable v's current level; false (reported) when rejected.
bool ReadLevel(LevelizeHandle* h, int32_t v, double x, int32_t quiet) {
  const LevelizeClassVar& cv = h->model->classVars[v];
  // The range test must come before the cast, since converting a double outside the int32_t range
  // is undefined. NaN fails the first comparison and is rejected here as well; zero passes and is
  // turned away by the level test below.
  if (!(x >= 0.0 && x <= 2147483647.0 && x == std::floor(x))) {
    if (!quiet) xpmlog(174, 41, x);
    return false;
  }
  const int32_t n = (int32_t)x;
  if (n < 1 || n > cv.levelCount) {
    if (!quiet) xpmlog(174, 39, n, cv.hostVar ? (int)cv.hostVar->nameLength : 0, cv.hostVar ? cv.hostVar->name : "");
    return false;
  }
  // Input levels count from 1 and the handle's from 0, so 3 is stored as 2.
  h->levels[v] = n - 1;
  return true;
}

// Reads one value set's numbers (at most k); false when a level is rejected.
bool ReadSet(LevelizeHandle* h, const LevelizeEffect* X, const double* x, int32_t k, int32_t quiet) {
  int32_t used = 0;
  // Once k numbers are used, next returns false and leaves its output alone, which skips the
  // store. The variable then keeps the missing value or the level -1 that zlevconGetEftCoefs set
  // before the call.
  auto next = [&](double* out) {
    if (used >= k) return false;
    *out = x[used++];
    return true;
  };
  double v;
  for (int32_t i = 0; i < X->contCount; i++)
    if (next(&v)) h->contValues[X->contVars[i]] = v;
  for (int32_t i = 0; i < X->classCount; i++)
    if (next(&v) && !ReadLevel(h, X->classVars[i], v, quiet)) return false;
  // The components are walked twice because the continuous members of all non-lag components
  // precede every component CLASS level in a set.
  for (int32_t i = 0; i < X->eftCount; i++) {
    const LevelizeEft* c = Component(X, i);
    if (c->type == QOR_EFT_LAG) continue;
    for (int32_t j = 0; j < c->contCount; j++)
      if (next(&v)) h->contValues[c->contVars[j]] = v;
  }
  for (int32_t i = 0; i < X->eftCount; i++) {
    const LevelizeEft* c = Component(X, i);
    if (c->type == QOR_EFT_LAG && c->lag) {
      const LagControl* g = c->lag;
      for (int32_t j = 0; j < g->withinCount; j++)
        if (next(&v) && !ReadLevel(h, g->withinVars[j], v, quiet)) return false;
      if (next(&v) && !ReadLevel(h, g->laggedVar, v, quiet)) return false;
      if (next(&v) && !ReadLevel(h, g->periodVar, v, quiet)) return false;
      continue;
    }
    for (int32_t j = 0; j < c->classCount; j++)
      if (next(&v) && !ReadLevel(h, c->classVars[j], v, quiet)) return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t zlevconCountCoefs(const LevelizeEffect* X) {
  int32_t n = X->contCount + X->classCount;
  for (int32_t i = 0; i < X->eftCount; i++) {
    const LevelizeEft* c = Component(X, i);
    switch (c->type) {
      case QOR_EFT_MULTIMEMBER: n += c->classCount; break;
      case QOR_EFT_COLLECTION: n += c->classCount + c->contCount; break;
      case QOR_EFT_SPLINE: n += c->contCount; break;
      case QOR_EFT_POLYNOMIAL: n += c->variableCount; break;
      // The 2 counts the lagged and the period level, which ReadSet takes after the within
      // variables.
      case QOR_EFT_LAG: n += (c->lag ? c->lag->withinCount : 0) + 2; break;
      default: break;
    }
  }
  return n;
}

int32_t GetNpar(LevelizeHandle*, const LevelizeEffect* X, int32_t selection) {
  if (selection > 0) return X->columnCount * selection;
  const LevelizeModel* m = X->eftTable ? X->eftTable : X->model;
  int32_t n = X->columnCount;
  // Each component multiplies the count by its group size: 4 columns and one component split into
  // 3 pieces give 12.
  for (int32_t i = 0; m && i < X->eftCount; i++) n *= GroupSize(m, Component(X, i));
  return n;
}

int32_t zlevconGetEftCoefs(LevelizeHandle* h, const LevelizeEffect* X, const double* numbers, int32_t count,
                           const double* weights, const int32_t* setCounts, int32_t s, int32_t c, int32_t e,
                           double* dst, int32_t intoRow, const int32_t* split, int32_t quiet) {
  LevelizeModel* m = h->model;
  const int32_t p = m->columnCount;
  if (c < 1) c = zlevconCountCoefs(X);
  const int32_t selection = split ? split[e] : 0;
  // Without value sets the numbers are positional coefficients. The exception is one number for a
  // single component that needs just one value: that is read as the variable's value and evaluated
  // as a design row below. Several numbers for such a component are reported unless quiet, then
  // copied by position.
  if (s == 0 && X->eftCount > 0) {
    const LevelizeEft* only = X->eftCount == 1 ? Component(X, 0) : nullptr;
    const bool single = only && only->classCount == 0 && c == 1 && (only->contCount == 1 || X->isCopy);
    if (!single || count > 1) {
      if (single && !quiet) xpmlog(174, 38, (int)std::strlen(Label(X)), Label(X));
      const int32_t t = selection > 0 ? X->columnCount * selection : GetNpar(h, X, 0);
      double* out = intoRow ? dst + X->firstColumn : dst;
      // Numbers beyond the t positions are ignored; positions without a number keep what dst
      // already holds.
      for (int32_t i = 0; i < count && i < t; i++) out[i] = numbers[i];
      return 1;
    }
  }
  const int32_t sets = s > 0 ? s : 1;
  // When accumulating, terms are added to dst, so the caller must supply its starting values
  // (zeros for a plain sum) and a non-null weights. A single set going into a row overwrites the
  // effect's columns instead.
  const bool accumulate = s >= 2 || !intoRow;
  MemPool* pool = qorHypStepPool();
  double* full = qorHypAlloc<double>(pool, p > 0 ? p : 1);
  const int32_t k = count < c ? count : c;
  const double* x = numbers;
  int32_t result = 1;
  for (int32_t i = 0; i < sets && result; i++) {
    // Every variable is reset for each set, so that values of the previous set cannot leak into a
    // short one.
    for (int32_t j = 0; j < m->contCount; j++) h->contValues[j] = qorMissing();
    for (int32_t j = 0; j < m->classCount; j++) h->levels[j] = -1;
    if (!ReadSet(h, X, x, k, quiet)) {
      result = 0;
      break;
    }
    if (X->contCount > 0 || X->classCount > 0) {
      double v = 1.0;
      for (int32_t j = 0; j < X->contCount; j++) {
        const LevelizeClassVar& cv = m->contVars[X->contVars[j]];
        if (cv.hostVar) v *= h->contValues[X->contVars[j]];
      }
      // Only NaN differs from itself, so a NaN among the factors rejects the set. The breaks leave
      // the loop rather than the function, so that full is still freed.
      if (v != v) {
        result = 0;
        break;
      }
      m->effectValues[e].value = v;
      if (!(m->flags & QOR_LEV_FIXED_LEVELS)) {
        // The levels just read must form a level the effect has; a combination outside
        // 0..levelCount-1 rejects the set.
        const int32_t level = zlevwel(X, h->levels);
        if (level < 0 || level >= X->levelCount) {
          result = 0;
          break;
        }
        m->effectValues[e].level = level;
      }
    }
    // The whole model's row at these values; the effect's columns are taken from it.
    int32_t t = X->columnCount;
    if (selection > 0) t *= selection;
    zlevrgx(h, h->contValues, h->levels, full);
    for (int32_t j = 0; j < t && X->firstColumn + j < p; j++) {
      const double w = full[X->firstColumn + j];
      // Weights 1 and -1 on two sets leave the difference of their design rows. If a later set is
      // rejected, the terms of earlier ones stay in dst.
      if (accumulate) (intoRow ? dst + X->firstColumn : dst)[j] += weights[i] * w;
      else dst[X->firstColumn + j] = w;
    }
    if (!accumulate && weights && weights[0] != 1.0)
      zvscl11(dst + X->firstColumn, dst + X->firstColumn, t, weights[0]);
    // The next set starts after this set's own count when setCounts is given, otherwise after k
    // numbers.
    x += setCounts ? setCounts[i] : k;
  }
  qorHypFree(pool, full, p > 0 ? p : 1);
  return result;
}

}  // extern "C"
