// The covariance and correlation of the LS-means of a set (COV, CORR), the
// row of either that goes with each table row, and the coefficient table of
// the set's LS-means (E).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"

using namespace osklsm;

namespace {

OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }

// Reads a symmetric matrix stored as its lower triangle, row by row, so (i, j) and (j, i) share
// one element: (2, 1) and (1, 2) are both at 2*3/2 + 1 = 4.
double packedAt(const double* S, int32_t i, int32_t j) {
  return i >= j ? S[(int64_t)i * (i + 1) / 2 + j] : S[(int64_t)j * (j + 1) / 2 + i];
}

}  // namespace

namespace osklsm {

// Fills out with the packed lower triangle of L C L', n(n+1)/2 doubles. Rows flagged in nonEst or
// st->unavailable, either of which may be null, get zeros and not missing values;
// zlmlsmWriteCovCorr turns the nonestimable ones into missing.
void setCovariance(const OskLsmStatement* st, const LMatrix* set, const int32_t* nonEst, double* out) {
  const OskLinear* lin = st->linear;
  const int32_t n = set->rows, p = lin->parmCount;
  const double* C = lin->covB;
  std::vector<double> CL((size_t)p);
  for (int32_t a = 0; a < n; a++) {
    const double* ra = set->values + (int64_t)a * p;
    const bool skipA = (nonEst && nonEst[a]) || (st->unavailable && st->unavailable[a]);
    // C L_a', then its products with the other rows.
    for (int32_t i = 0; i < p; i++) {
      double s = 0;
      if (!skipA)
        for (int32_t j = 0; j < p; j++)
          if (ra[j] != 0) s += packedAt(C, i, j) * ra[j];
      // The product is kept for the whole of row a, so each pair below costs p multiplications and
      // not p squared.
      CL[(size_t)i] = s;
    }
    for (int32_t c = 0; c <= a; c++) {
      const bool skipC = (nonEst && nonEst[c]) || (st->unavailable && st->unavailable[c]);
      double q = 0;
      if (!skipA && !skipC) {
        const double* rc = set->values + (int64_t)c * p;
        for (int32_t i = 0; i < p; i++) q += rc[i] * CL[(size_t)i];
      }
      out[(int64_t)a * (a + 1) / 2 + c] = q;
    }
  }
}

}  // namespace osklsm

void zlmlsmGetCovCorr(OskContext* b, OskLsmStatement* st, LMatrix* L, int32_t which) {
  OskModelState* ms = stateOf(b);
  const int32_t n = L->rows;
  double* S = n > 0 ? static_cast<double*>(oskAlloc(b, st->pool, 8 * (int64_t)n * (n + 1) / 2, 8196)) : nullptr;
  // The pointer and the dimension go to st even when S is null, as it is for a set without rows.
  if (which == 0) {
    st->covMatrix = S;
    st->covDim = n;
  } else {
    st->corrMatrix = S;
    st->corrDim = n;
  }
  if (!S) return;
  // A covariance already in st is copied, its tiny values zeroed earlier, and stays intact while
  // the copy is scaled. It must come from a set with the same n rows.
  if (which == 1 && st->covMatrix) {
    std::memcpy(S, st->covMatrix, 8 * (size_t)n * (n + 1) / 2);
  } else {
    if (st->isSample) sampleCovariance(st, L, currentNonEst(st), S);
    else setCovariance(st, L, currentNonEst(st), S);
    // Rounding noise is zeroed before the scaling, so that a variance below the tolerance counts
    // as zero and does not inflate the correlations.
    const double tiny = b->stores->tolerances[5];
    for (int64_t k = 0; k < (int64_t)n * (n + 1) / 2; k++)
      if (!qorIsMissing(S[k]) && std::fabs(S[k]) < tiny) S[k] = 0;
    if (which == 0) return;
  }
  (void)ms;
  auto root = [](double d) { return qorIsMissing(d) ? d : std::sqrt(std::fabs(d)); };
  for (int32_t i = 0; i < n; i++) {
    // The diagonal element i(i+1)/2 + i is i(i+3)/2, 5 for i = 2. Variances must stay in place
    // until every off-diagonal element is scaled, hence the separate loop for the diagonal.
    // Variances 4 and 9 with covariance 3 give 3 / (2 * 3) = 0.5.
    const double di = S[(int64_t)i * (i + 3) / 2];
    for (int32_t j = 0; j < i; j++) {
      const double dj = S[(int64_t)j * (j + 3) / 2];
      double& x = S[(int64_t)i * (i + 1) / 2 + j];
      if (qorIsMissing(di) || qorIsMissing(dj)) x = qorMissing();
      else if (root(di) == 0 || root(dj) == 0) x = 0;
      else x = x / (root(di) * root(dj));
    }
  }
  for (int32_t i = 0; i < n; i++) {
    double& d = S[(int64_t)i * (i + 3) / 2];
    // A zero variance keeps 0 on the diagonal, in line with the zero correlations of its row.
    if (!qorIsMissing(d) && d != 0) d = 1;
  }
}

void zlmlsmWriteCovCorr(OskModelState*, OskLsmStatement* st, LMatrix* L, int32_t row, int32_t e, int32_t which) {
  // Here 1 selects the covariance and any other value the correlation, while zlmlsmGetCovCorr
  // takes 0 for the covariance.
  const double* S = which == 1 ? st->covMatrix : st->corrMatrix;
  double* target = which == 1 ? st->covRow : st->corrRow;
  const int32_t dim = which == 1 ? st->covDim : st->corrDim;
  const int32_t* nonEst = currentNonEst(st);
  if (!S || !target) return;
  (void)L;
  for (int32_t i = 0; i < dim; i++) {
    const bool gone = nonEst[row] || nonEst[i];
    target[i] = gone ? qorMissing() : packedAt(S, e, i);
  }
}

// The table shows L transposed: a line for each model column that has a named effect, and a "Row"
// column for each LS-mean.
void zlmlsmPrintL(OskContext* b, LMatrix* L, OskLsmStatement* st) {
  if (!canPrint(b)) return;
  OskModelState* ms = stateOf(b);
  const LevelizeModel* m = ms->levelizedModel;
  OskTable* t = stateTable(b);
  const int32_t n = L->rows, p = m->columnCount;
  ms->coefTables++;
  // The columns are given the addresses of these elements, so the vector must not be resized
  // before the table is closed.
  std::vector<double> row((size_t)(n > 0 ? n : 1));
  // The rows of an ESTIMATE statement belong to no one effect.
  VepText* title = st->effect ? vepmsgs(505, st->isSlice ? 98 : 99, st->effect->name) : vepmsg(505, 100);
  zosktblSetUpTable(t, title, nullptr, 0, "Coef", 0);
  if (b->groupRecord) zosktblAddGroup(t, static_cast<const OskGroupRecord*>(b->groupRecord));
  zosktblAddColumnI(t, &ms->coefTables, 100, "LMatrix", 4);
  if (st->isSlice) zosktblAddColumnS(t, st->sliceWidth, st->sliceText, 101, "Slice");
  const int32_t width = ms->widestName > 0 ? ms->widestName : zlmnameMaxName(b);
  zosktblAddColumnS(t, width > 0 ? width : 1, ms->textBuffer, 102, "Effect");
  zosktblAddMultinomial(ms);
  zosktblAddColClass(ms, ms->widestLevelWidths, ms->levelNames, ms->levelValues);
  for (int32_t i = 1; i <= n; i++) {
    char column[32];
    std::snprintf(column, sizeof column, "Row%d", i);
    zosktblAddColumnDG(t, &row[(size_t)i - 1], nullptr, 103, i, 0, column, "Row");
  }
  zosktblInit(t);
  zosktblAddScalarInt(t, "printeffect", 1);
  zosktblOut(t, nullptr, veptxts("%k.%k", -1, t->templateRoot, veptxt("Coef", 4)));
  const LevelizeModel* cm = nullptr;
  const LevelizeEffect* e = nullptr;
  int32_t level = 0, levelCount = 0;
  const double tiny = b->stores->tolerances[9];
  for (int32_t r = 0; r < p; r++) {
    zlmnameParName(ms, r, &cm, &e, &level, &levelCount);
    if (!e || e->levelCount == 0) continue;
    // The intercept line is dropped only on request, and only if column 0 belongs to an effect
    // without variables in a model that has an intercept.
    if (r == 0 && b->hideIntercept && !(m->flags & QOR_LEV_NO_INTERCEPT) && e->contCount == 0 && e->classCount == 0 &&
        e->eftCount == 0)
      continue;
    for (int32_t k = 0; k < n; k++) {
      const double c = L->values[(int64_t)k * p + r];
      // Only the shown value is rounded to zero; L itself is unchanged and missing coefficients
      // pass through.
      row[(size_t)k] = !qorIsMissing(c) && std::fabs(c) < tiny ? 0 : c;
    }
    zosktblPut(t);
  }
  zosktblClose(t);
}
