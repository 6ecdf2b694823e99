// zlevlsm: the LS-means rows of one effect through the LS-means view over a
// levelized model, with the model checks that guard a request.
//
// The multimember option flag is the component's keepAllMissingMembers; the
// lag count m is the LagControl's periodCount.
#include <cstring>

#include "qor/effects/lag_control.h"
#include "qor/effects/levelize.h"
#include "qor/gcb.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/hypotheses/lsmeans_view.h"
#include "qor/services.h"
#include "qor/status.h"
#include "step_pool.h"

namespace {

// Valid once zlevlsm has stored the model in the view's data word, which it does before zlsmean
// makes its first callback.
LevelizeModel* ModelOf(LsmModelView* v) { return static_cast<LevelizeModel*>(v->data); }

// Selector 0 gives the effect's column count and selector 1 its first model column; another
// selector gives -1. For the LS-means effect zlsmean takes the column count as the number of rows.
int32_t EfNumberOf(LsmEffectView* e, int32_t selector) {
  return selector == 0 ? e->effect->columnCount : selector == 1 ? e->effect->firstColumn : -1;
}
int32_t ModNumberOf(LsmModelView* v, int32_t selector) {
  return selector == 0 ? ModelOf(v)->effectCount : selector == 1 ? ModelOf(v)->columnCount : -1;
}
// zlsmean compares the answer with 1, so the -1 for an unknown selector would read as a model with
// an intercept.
int32_t ModOption(LsmModelView* v, int32_t selector) {
  return selector == 2 ? ((ModelOf(v)->flags & QOR_LEV_NO_INTERCEPT) ? 1 : 0) : -1;
}


// The entries of x->efts are indices, not pointers. They count within the effect's own eftTable
// when it has one and within m otherwise, so indexing m->efts directly could pick the wrong
// component.
const LevelizeEft* Component(const LevelizeModel* m, const LevelizeEffect* x, int32_t i) {
  return &(x->eftTable ? x->eftTable : m)->efts[x->efts[i]];
}

int Len(const char* s) { return (int)std::strlen(s); }

}  // namespace

extern "C" {

// Returns 1 at the first effect that rules out LS-means and 0 when none does. quiet drops the
// message but not the result. zlevlsm passes byLevel as skip, so a BYLEVEL request bypasses these
// model checks.
int32_t zlevlsc(LevelizeModel* m, int32_t quiet, int32_t skip) {
  if (skip) return 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect* x = &m->effects[e];
    int32_t number = 0, catalog = 839;
    if (x->eftCount >= 2) {
      // Several constructed components are accepted together when all are splines or polynomials.
      // A spline with a lag stops at the lag with 793.
      for (int32_t i = 0; i < x->eftCount && !number; i++) {
        const int32_t t = Component(m, x, i)->type;
        if (t != QOR_EFT_SPLINE && t != QOR_EFT_POLYNOMIAL) number = 793;
      }
    } else if (x->eftCount == 1) {
      const LevelizeEft* c = Component(m, x, 0);
      // A lag, or a multimember that keeps all-missing members, is accepted as the whole effect
      // but not when combined with CLASS or continuous variables.
      const bool others = x->classCount > 0 || x->contCount > 0;
      if (c->type < 1 || c->type > 5) {
        catalog = 174;
        number = 40;
      } else if (c->type == QOR_EFT_LAG && others) {
        number = 794;
      } else if (c->type == QOR_EFT_MULTIMEMBER && c->keepAllMissingMembers && others) {
        number = 795;
      }
    }
    if (number) {
      if (!quiet) xpmlog(catalog, number, Len(x->name), x->name);
      return 1;
    }
  }
  return 0;
}

// Tells whether the effect itself cannot have LS-means: 1 for an index out of range, a continuous
// variable, more than one constructed component, a spline or polynomial, or a multimember or
// collection built on continuous variables. It reports nothing; the caller writes the message.
int32_t zlevlsmInvalidEftVar(LevelizeModel* m, int32_t effect) {
  if (effect < 0 || effect >= m->effectCount) return 1;
  const LevelizeEffect* x = &m->effects[effect];
  if (x->contCount > 0 || x->eftCount > 1) return 1;
  if (x->eftCount == 0) return 0;
  const LevelizeEft* c = Component(m, x, 0);
  if (c->type == QOR_EFT_SPLINE || c->type == QOR_EFT_POLYNOMIAL) return 1;
  if ((c->type == QOR_EFT_MULTIMEMBER || c->type == QOR_EFT_COLLECTION) && c->contCount > 0) return 1;
  return 0;
}

// Returns NULL when a check, the allocation or the margins pass fails. Otherwise the matrix comes
// from pool and belongs to the caller, while the scratch arrays come from the step pool and are
// freed here.
LMatrix* zlevlsm(LevelizeHandle* h, int32_t a, MemPool* pool, const double* weights, QorDataSet* marginsDs,
                 int32_t firstCall, int32_t byLevel) {
  LevelizeModel* m = h->model;
  if (zlevlsc(m, 0, byLevel)) return nullptr;
  const LevelizeEffect* x = &m->effects[a];
  if (x->eftCount > 0 && zlevlsmInvalidEftVar(m, a)) {
    xpmlog(839, 792, Len(x->name), x->name);
    return nullptr;
  }
  const int32_t E = m->effectCount, p = m->columnCount;
  // One row for each column of the LS-means effect, each row spanning all p model columns.
  LMatrix* L = zlevLMatrixNew(pool, m, x->columnCount);
  if (!L) return nullptr;
  MemPool* work = qorHypStepPool();
  double* margins = nullptr;
  double total = 0.0;
  if (marginsDs) {
    // Only the overall margins need a vector over the model columns; with BYLEVEL the pass writes
    // its averages straight into L.
    if (!byLevel) margins = qorHypAlloc<double>(work, p > 0 ? p : 1);
    if (zlevlsmMargins(h, a, pool, marginsDs, firstCall, byLevel, L, margins, &total) != 0) {
      qorHypFree(work, margins, p > 0 ? p : 1);
      zlevLMatrixFree(pool, L);
      return nullptr;
    }
    // The BYLEVEL rows are already complete, so the view and the weights are not needed.
    if (byLevel) return L;
  }
  // A model with constructed effects adjusts a private copy of the weights.
  double* w = const_cast<double*>(weights);
  if (m->eftCount > 0) {
    w = qorHypAlloc<double>(work, E);
    for (int32_t j = 0; j < E; j++) w[j] = weights[j];
  }
  LsmModelView view{};
  view.effects = qorHypAlloc<LsmEffectView>(work, E > 0 ? E : 1);
  qorHypRegister<LsmModNumberOfFn>(&ModNumberOf, &view.ModNumberOf);
  qorHypRegister<LsmModOptionFn>(&ModOption, &view.ModOption);
  view.data = m;
  for (int32_t j = 0; j < E; j++) {
    LsmEffectView& v = view.effects[j];
    LevelizeEffect* y = &m->effects[j];
    qorHypRegister<LsmEfNumberOfFn>(&EfNumberOf, &v.EfNumberOf);
    qorHypRegister<LsmNextNestGroupFn>(&NextNestGroup, &v.NextNestGroup);
    // Without this callback zlsmean falls back on weights[j] divided by the group count, which is
    // all that a model without constructed effects needs.
    if (m->eftCount > 0) qorHypRegister<LsmScaleCoeffsFn>(&ScaleCoeffs, &v.ScaleCoeffs);
    v.effect = y;
    v.model = m;
    uint8_t flag = 0;
    for (int32_t i = 0; i < y->eftCount; i++) {
      const LevelizeEft* c = Component(m, y, i);
      if (c->type == QOR_EFT_SPLINE) {
        flag = 1;
        // A spline settles the flag. Going on could let a later component that reaches the last
        // branch reset it to 0.
        break;
      }
      if (c->type == QOR_EFT_POLYNOMIAL) {
        // The polynomial's own flag byte lives in its settings record, which
        // this build does not read: an unflagged polynomial.
        flag = 1;
      } else if (c->type == QOR_EFT_MULTIMEMBER) {
        // The total is tested because it divides below. The LS-means effect itself is left out, so
        // its own weight stays as given.
        if (margins && j != a && c->keepAllMissingMembers && total != 0.0) {
          double s = 0.0;
          for (int32_t k = 0; k < y->columnCount; k++) s += margins[y->firstColumn + k];
          // The weight shrinks to the share of the margins that falls in this effect's columns:
          // with s = 30 and total = 40, a weight of 1 becomes 0.75.
          w[j] *= s / total;
        }
      } else if (c->type == QOR_EFT_LAG) {
        const int32_t code = zlevefc(y, x);
        const int32_t periods = c->lag ? c->lag->periodCount : 0;
        // One period leaves no lagged share to divide by.
        if ((code == 0 || code == 1) && periods > 1) w[j] /= (double)(periods - 1) / periods;
      } else {
        flag = 0;
      }
    }
    // When set and no margins are given, zlsmean leaves the ones in a nest group as they are
    // instead of dividing them by their sum.
    v.keepGroups = flag;
  }
  if (L->values) zlsmean(L->values, &view, a, w, margins, &Compatible);
  // Without constructed effects w is still the caller's array, which must not be freed here.
  if (w != weights) qorHypFree(work, w, E);
  qorHypFree(work, view.effects, E > 0 ? E : 1);
  qorHypFree(work, margins, p > 0 ? p : 1);
  return L;
}

}  // extern "C"
