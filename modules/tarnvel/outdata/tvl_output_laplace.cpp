// The conditional statistics of a Laplace or quadrature fit: the modes of
// the subjects and, for the prediction variance of x'b + z'u,
//   x' C_b x + 2 x' (C D_i) z + z' (H_i^-1 + D_i' C D_i) z,
// C the covariance of all optimization parameters and D_i the implicit
// derivatives of subject i's modes over them.
#include <cmath>
#include <vector>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_subject_index.h"
#include "loader/tvl_subject_positions.h"
#include "loader/tvl_z_rows.h"
#include "state/tvl_data_records.h"
#include "outdata/tvl_outdata.h"
#include "state/tvl_step.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

struct LaplaceRows {
  TvlLapWork* w;
  int64_t* subjectOf;     // per UTDATA record
  int64_t* cachedOf;      // per UTDATA record: the cached observation
  double* t;              // n: x' C over the parameters
  double* cross;          // q
  double* zRow;           // q: the row of the compact form
  double* x;              // the fixed effects' design values, in the order of the parameters
  int64_t* layout;        // a multinomial row's column of each fixed effect, or null
  int64_t* nonzero;       // q: the effects a row loads
  bool selected;          // H^-1 by its elements from the block form (no dense inverse)
};

double conditionalVariance(TvlOutPass* P, const TvlOutRow* row) {
  const LaplaceRows* L = static_cast<const LaplaceRows*>(P->methodWork);
  const TvlLapWork* w = L->w;
  const TvlProcState* s = P->s;
  const int64_t n = w->parmCount, f = w->fixedCount, q = w->q, i = row->subject;
  const double* C = w->cov;
  if (!C || i < 0 || !row->z) return qorMissing();
  // The non-aliased design values, in the order of the parameters (a
  // multinomial category row is in the expanded layout).
  double* x = L->x;
  int64_t k = 0;
  if (L->layout)
    for (; k < f; k++) x[k] = row->x[L->layout[k]];
  for (int64_t j = 0; !L->layout && j < s->xColumns && k < f; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') x[k++] = row->x[j];
  for (; k < f; k++) x[k] = 0;
  for (int64_t b = 0; b < n; b++) {
    double sum = 0;
    for (int64_t a = 0; a < f; a++) sum += x[a] * C[packedAt(a, b)];
    L->t[b] = sum;
  }
  double v = 0;
  for (int64_t a = 0; a < f; a++) v += L->t[a] * x[a];
  const double* D = w->ebeDerivs ? w->ebeDerivs + i * n * q : nullptr;
  // Only the effects the row loads: z'H^-1 z reads H^-1 at their pairs.
  int64_t* nz = L->nonzero;
  int64_t count = 0;
  for (int64_t r = 0; r < q; r++)
    if (row->z[r] != 0) nz[count++] = r;
  for (int64_t x = 0; x < count; x++) {
    const int64_t r = nz[x];
    double c = 0;
    for (int64_t b = 0; D && b < n; b++) c += L->t[b] * D[b * q + r];
    v += 2 * row->z[r] * c;
  }
  const double* Hinv = L->selected ? nullptr : w->inverses + i * (q * (q + 1) / 2);
  for (int64_t x = 0; x < count; x++)
    for (int64_t y = 0; y < count; y++) {
      const int64_t r = nz[x], m = nz[y];
      double pev = Hinv ? Hinv[packedAt(r, m)] : tvlLapSelectedInverseAt(s, r, m);
      for (int64_t a = 0; D && a < n; a++)
        for (int64_t b = 0; b < n; b++) pev += D[a * q + r] * C[packedAt(a, b)] * D[b * q + m];
      v += row->z[r] * row->z[m] * pev;
    }
  return v;
}

}  // namespace

bool tvlOutLaplacePass(TvlOutPass* P) {
  TvlLapWork* w = P->s->lapWork;
  // (The map forms the inverses when they are due.)
  if (!w || !w->ebe || !w->cov || !w->afterFitDone) return false;
  if (!tvlOutLaplaceMap(P)) return false;
  // The block form gives H^-1 at the rows' pairs without the dense inverse
  // (a COVTEST refit may have made the dense one).
  LaplaceRows* L = static_cast<LaplaceRows*>(P->methodWork);
  L->selected = tvlLapSelectedInverse(P->s);
  if (!L->selected && !tvlLapStoredInverseNow(P->s)) return false;
  P->conditionalVariance = conditionalVariance;
  return true;
}

namespace {

int64_t observationsOf(const TvlProcState* s, int64_t subject) {
  const TvlSubjectIndex* x = s->subjectIndex;
  if (x && x->subjectCounts && s->subjectCount > 0) return x->subjectCounts[subject];
  return s->nObsUsed;
}

}  // namespace

bool tvlOutSubjectMap(TvlOutPass* P) {
  TvlProcState* s = P->s;
  if (s->randomRecordCount <= 0 || !s->gSideModel) return false;
  LaplaceRows* L = tvlNew<LaplaceRows>();
  const int64_t R = s->recordsWritten > 0 ? s->recordsWritten : 1;
  L->subjectOf = tvlNew<int64_t>(R);
  L->cachedOf = tvlNew<int64_t>(R);
  for (int64_t r = 0; r < R; r++) L->subjectOf[r] = L->cachedOf[r] = -1;
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool primary = x && x->primary >= 0 && x->subjectCounts && s->subjectCount > 0;
  const int64_t subjects = s->subjectCount > 0 ? s->subjectCount : 1;
  for (int64_t i = 0; i < subjects; i++)
    for (int64_t j = 0, n = observationsOf(s, i); j < n; j++) {
      const int64_t r = primary ? tvloind(s, j, i) : j;
      if (r < 0 || r >= R) continue;
      L->subjectOf[r] = i;
      L->cachedOf[r] = j;  // the position inside the subject
    }
  P->methodWork = L;
  return true;
}

int64_t tvlOutSubjectOf(const TvlOutPass* P, int64_t record) {
  const LaplaceRows* L = static_cast<const LaplaceRows*>(P->methodWork);
  if (!L || record < 0 || record >= P->s->recordsWritten) return -1;
  return L->subjectOf[record];
}

void tvlOutSubjectRow(TvlOutPass* P, int64_t record, TvlOutRow* row) {
  const LaplaceRows* L = static_cast<const LaplaceRows*>(P->methodWork);
  TvlProcState* s = P->s;
  // The variances need the Z row that is formed below.
  row->varValid = 0;
  if (!L || record < 0 || record >= s->recordsWritten || L->subjectOf[record] < 0) return;
  const int64_t i = L->subjectOf[record], j = L->cachedOf[record];
  // The record the loader read holds the observation's effect cells.
  const double* rec = s->dataRecord;
  if (!rec || s->recordGSide < 0 || !s->zRow) return;
  tvlGetEffectCells(s->gSideModel, false, rec + s->recordGSide);
  if (s->recordSubject >= 0 && s->subjectModel) tvlGetEffectCells(s->subjectModel, true, rec + s->recordSubject);
  if (s->recordGroup >= 0 && s->groupModel) tvlGetEffectCells(s->groupModel, true, rec + s->recordGroup);
  const double zg = tvlzld(s->gSideModel, j, 0, i, record, s);
  row->subject = i;
  row->z = static_cast<const double*>(s->zRow);
  row->varValid = 1;
  if (!s->gamma || qorIsMissing(zg)) return;
  row->zGamma = zg;
  row->blupValid = 1;
}

bool tvlOutLaplaceMap(TvlOutPass* P) {
  TvlProcState* s = P->s;
  TvlLapWork* w = s->lapWork;
  if (!w || !w->subjectStart || (!w->zRows && !w->zCompact)) return false;
  LaplaceRows* L = tvlNew<LaplaceRows>();
  L->w = w;
  const int64_t R = s->recordsWritten > 0 ? s->recordsWritten : 1;
  L->subjectOf = tvlNew<int64_t>(R);
  L->cachedOf = tvlNew<int64_t>(R);
  for (int64_t r = 0; r < R; r++) L->subjectOf[r] = L->cachedOf[r] = -1;
  L->t = tvlNew<double>(w->parmCount + 1);
  L->cross = tvlNew<double>(w->q + 1);
  L->zRow = tvlNew<double>(w->q + 1);
  L->nonzero = tvlNew<int64_t>(w->q + 1);
  L->x = tvlNew<double>(w->fixedCount + 1);
  if (s->distCode == 14) {
    L->layout = tvlNew<int64_t>(w->fixedCount + 1);
    tvlLapFixedLayout(s, L->layout);
  }
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool primary = x && x->primary >= 0 && x->subjectCounts && s->subjectCount > 0;
  for (int64_t i = 0; i < w->subjects; i++)
    for (int64_t o = w->subjectStart[i], j = 0; o < w->subjectStart[i + 1]; o++, j++) {
      const int64_t r = primary ? tvloind(s, j, i) : j;
      if (r < 0 || r >= R) continue;
      L->subjectOf[r] = i;
      L->cachedOf[r] = o;
    }
  P->methodWork = L;
  return true;
}

void tvlOutLaplaceRow(TvlOutPass* P, int64_t record, TvlOutRow* row) {
  const LaplaceRows* L = static_cast<const LaplaceRows*>(P->methodWork);
  const TvlLapWork* w = L->w;
  const int64_t R = P->s->recordsWritten;
  if (record < 0 || record >= R || L->cachedOf[record] < 0) return;
  const int64_t i = L->subjectOf[record], o = L->cachedOf[record], q = w->q;
  row->subject = i;
  row->z = tvlLapZRow(w, o, L->zRow);
  if (!w->ebe) return;
  double zg = 0;
  for (int64_t r = 0; r < q; r++) zg += row->z[r] * w->ebe[i * q + r];
  row->zGamma = zg;
  row->blupValid = 1;
}
