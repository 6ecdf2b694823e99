// LS-means rows through the model view: each other effect's columns get the
// shares of the columns compatible with the LS-mean's level, normalised within
// nest groups, averaged over the groups and multiplied by the effect's weight.
#include <cmath>

#include "qor/effects/item_lists.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lsmeans_view.h"
#include "qor/linalg/vector_kernels.h"

namespace {

// Row g of a table differs from row h in entries [from, from + count).
bool RowsDiffer(const int32_t* table, int32_t width, int32_t h, int32_t g, int32_t from, int32_t count) {
  // The table is stored row by row, width entries to a row; the product is taken in 64 bits so
  // that a large table does not overflow the index.
  for (int32_t k = 0; k < count; k++)
    if (table[(int64_t)g * width + from + k] != table[(int64_t)h * width + from + k]) return true;
  return false;
}

// Gives the first row after h whose entries in the range differ from row h, or rows when none
// does. Nested values 1,1,2,2 give 2 from h = 0 and 4 from h = 2. Only neighbouring rows are
// joined, so 1,2,1 makes three groups.
int32_t NextByNesting(const int32_t* table, int32_t width, int32_t from, int32_t count, int32_t rows, int32_t h) {
  if (h >= rows) return h;
  for (int32_t g = h + 1; g < rows; g++)
    if (RowsDiffer(table, width, h, g, from, count)) return g;
  return rows;
}

}  // namespace

extern "C" {

// Returns the column where the group starting at h ends, which is also where the next one starts.
// zlsmean steps through an effect's columns with it.
int32_t NextNestGroup(LsmEffectView* view, int32_t h) {
  const LevelizeEffect* x = view->effect;
  if (x->eftCount == 0) {
    // With nothing nested, all levels form a single group.
    if (x->nestedCount == 0 || !x->levelTable) return x->levelCount;
    return NextByNesting(x->levelTable, x->classCount, x->crossedCount, x->nestedCount, x->levelCount, h);
  }
  const LevelizeModel* m = x->eftTable ? x->eftTable : x->model;
  const LevelizeEft* first = &m->efts[x->efts[0]];
  if (first->type == QOR_EFT_COLLECTION) {
    // Each member of a collection spans size columns, one for each column of the crossed CLASS
    // part.
    const int32_t size = x->classColumnCount > 0 ? x->classColumnCount : 1;
    const int32_t c = first->contCount;
    // The continuous members come first and each is a group of its own: with c = 2 and size = 3
    // the groups start at 0 and 3, and the CLASS members at 6.
    if (h < c * size) return h + size;
    const int32_t part = x->columnTable && x->columnTableWidth > 0 ? x->columnTable[(int64_t)h * x->columnTableWidth]
                                                                   : h / size;
    int32_t total = 0;
    // Adds up level counts until it meets the variable that this part is a level of; the group
    // ends after that variable's last level. With c = 1, size = 1 and variables of 3 and 2 levels,
    // the groups end at 4 and 6.
    for (int32_t v = 0; v < first->classCount; v++) {
      total += m->classVars[first->classVars[v]].levelCount;
      if (zlevEftClassLevel(first, part, v, 0) != -1) return size * (c + total);
    }
    return h + 1;  // a level of no CLASS variable is passed over
  }
  if (x->nestedCount == 0) return x->columnCount;
  if (x->columnTable && x->columnTableWidth > 0)
    return NextByNesting(x->columnTable, x->columnTableWidth, x->eftCount + x->crossedCount, x->nestedCount,
                         x->columnCount, h);
  if (!x->levelTable) return x->columnCount;
  // The smaller count is the limit, so that no row beyond the level table is read.
  return NextByNesting(x->levelTable, x->classCount, x->crossedCount, x->nestedCount,
                       x->columnCount < x->levelCount ? x->columnCount : x->levelCount, h);
}

// Multiplies each coefficient by its column's mean over the group count: a mean of 6, two groups
// and a share of 0.5 give 1.5. A nonzero return means nothing was changed and zlsmean must apply
// the effect's weight itself; after 0 that weight is not used.
int32_t ScaleCoeffs(LsmEffectView* view, double* r, int32_t n, int32_t groups) {
  const LevelizeEffect* x = view->effect;
  if (!x->means) return 1;
  const int32_t k = n < x->columnCount ? n : x->columnCount;
  const double d = groups > 1 ? groups : 1;
  for (int32_t i = 0; i < k; i++) r[i] = (x->means[i] / d) * r[i];
  return 0;
}

// Returns 1 when level e of one effect and level f of the other agree on each CLASS variable they
// share. Level (1,2) of A*B fits level 2 of B but not level 3; effects that share no variable
// always fit.
int32_t Compatible(LsmEffectView* pv, int32_t e, LsmEffectView* qv, int32_t f) {
  const LevelizeEffect* p = pv->effect;
  const LevelizeEffect* q = qv->effect;
  if (p->eftCount > 0 || q->eftCount > 0) return zlevCompatible(p, e, q, f);
  if (p->classCount == 0 || q->classCount == 0 || !p->levelTable || !q->levelTable) return 1;
  for (int32_t i = 0; i < p->classCount; i++) {
    // A position of q->classCount or more means that q lacks the variable, which then places no
    // constraint.
    const int32_t k = zlstmem(q->classVars, q->classCount, &p->classVars[i], 4);
    if (k < q->classCount &&
        p->levelTable[(int64_t)e * p->classCount + i] != q->levelTable[(int64_t)f * q->classCount + k])
      return 0;
  }
  return 1;
}

// Fills the R by C block one LS-mean per row. weights is indexed by effect and margins by model
// column. For a plain effect of three compatible levels and weight 1, without margins, each column
// gets 1/3.
void zlsmean(double* block, LsmModelView* view, int32_t a, const double* weights, const double* margins,
             LsmCompatibleFn test) {
  const int32_t E = view->ModNumberOf(view, 0);
  const int32_t C = view->ModNumberOf(view, 1);
  const bool noIntercept = view->ModOption(view, 2) == 1;
  LsmEffectView* av = &view->effects[a];
  const int32_t R = av->EfNumberOf(av, 0);
  for (int64_t k = 0; k < (int64_t)R * C; k++) block[k] = 0.0;
  for (int32_t i = 0; i < R; i++) {
    double* row = block + (int64_t)i * C;
    int32_t start = 0;
    // An intercept is taken to be effect 0 in column 0, so its coefficient is 1 and the loop
    // starts at effect 1. Without one, effect 0 is treated like the others.
    if (!noIntercept) {
      if (C > 0) row[0] = 1.0;
      start = 1;
    }
    for (int32_t j = start; j < E; j++) {
      LsmEffectView* jv = &view->effects[j];
      const int32_t f = jv->EfNumberOf(jv, 1);
      const int32_t n = jv->EfNumberOf(jv, 0);
      if (n <= 0 || f < 0) continue;
      double* r = row + f;
      for (int32_t k = 0; k < n; k++)
        if (test(av, i, jv, k)) r[k] = margins ? margins[f + k] : 1.0;
      int32_t groups = 0;
      for (int32_t h = 0; h < n;) {
        int32_t g = jv->NextNestGroup(jv, h);
        if (g <= h || g > n) g = n;  // a group always moves on
        double s = 0.0;
        for (int32_t k = h; k < g; k++) s += r[k];
        // A group with no compatible column is neither divided by its zero sum nor counted, so it
        // does not dilute the average over the groups.
        if (s != 0.0) {
          groups++;
          if (margins || !jv->keepGroups)
            for (int32_t k = h; k < g; k++) r[k] *= 1.0 / s;
        }
        h = g;
      }
      if (!jv->ScaleCoeffs || jv->ScaleCoeffs(jv, r, n, groups) != 0) {
        // Averages over the groups found: two nest groups of 2 and 3 levels with weight 1 give 1/4
        // and 1/6 per column, and the row's part still sums to 1.
        const double factor = weights[j] / (groups > 1 ? groups : 1);
        for (int32_t k = 0; k < n; k++) r[k] *= factor;
      }
    }
  }
}

}  // extern "C"
