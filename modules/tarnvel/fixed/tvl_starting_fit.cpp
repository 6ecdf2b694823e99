// Starting values: the data pass's least-squares solution for linear models,
// one weighted least-squares pass over the starting pseudo-data when the
// program has a variance, the link of the response mean, or the best of
// three trial points; moments for the scale parameters; category
// proportions for multinomial models.
#include "fixed/tvl_starting_fit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "state/tvl_stages.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "links/tvl_links.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "state/tvl_step.h"
#include "qor/hk_handle.h"
#include "qor/linalg/sweep.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "state/tvl_utility_files.h"

namespace {

const double kSentinel = 1.3407807929943e154;

bool missing(double v) { return qorIsMissing(v); }

// d _MU_ / d _LINP_ of the last run.
double firstDerivative(const TvlProcState* s) {
  const TvlDerivative* d = s->dMu[0];
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}

bool present(const TvlProcState* s, int64_t j) { return !s->pivotFlags || s->pivotFlags[j] == '1'; }

// Sweeps the first p pivots of the bordered (p+1)-order crossproduct, each
// judged against its initial diagonal (the diagonal left by the pivots
// before it would let any rounding residue of an aliased column pass);
// columns the data pass found singular are not swept. Refused pivots leave
// their row and column zero.
void sweepBordered(const TvlProcState* s, double* A, int64_t p, double tol) {
  const int64_t m = p + 1;
  SweepStatus* status = tvlNew<SweepStatus>(m);
  double* work = tvlNew<double>(m);
  double* initial = tvlNew<double>(m);
  std::memset(status, '0', (size_t)m);
  for (int64_t k = 0; k < p; k++) initial[k] = A[k * (k + 1) / 2 + k];
  for (int64_t k = 0; k < p; k++) {
    const double d = initial[k];
    if (d > 0 && present(s, k)) hkzsweep(A, (int32_t)k, (int32_t)m, status, work, tol * d);
    if (status[k] != '1') {
      for (int64_t j = 0; j < m; j++) A[(std::max(j, k) * (std::max(j, k) + 1)) / 2 + std::min(j, k)] = 0;
    }
  }
}

// The solution row of a swept bordered crossproduct packed over the
// non-singular columns into curParms.
void packSolution(TvlProcState* s, const double* A) {
  const int64_t p = s->xColumns;
  const double* last = A + p * (p + 1) / 2;
  for (int64_t j = 0, k = 0; j < p; j++)
    if (present(s, j)) s->curParms[k++] = last[j];
}

double rssOf(const TvlProcState* s) {
  const int64_t p = s->xColumns;
  if (!s->fixedXpx) return 0;
  return s->fixedXpx[(p + 1) * (p + 2) / 2 - 1];
}

double residualCount(const TvlProcState* s) {
  if (s->reml) return s->residualDf > 0 ? s->residualDf : 0;
  return s->usedFreqSum;
}

bool linearModel(const TvlProcState* s) {
  return s->linkCode == 1 && s->distCode != 3 && s->distCode != 4 && s->distCode != 12;
}

// The scale starts by distribution; returns the position in curParms of the
// last scale set, -1 for none.
int64_t scaleStarts(TvlProcState* s, double rss) {
  TvlDistTable* t = s->distTable;
  int64_t last = -1;
  if (!t) return last;
  for (int32_t i = 0; i < t->count; i++) {
    TvlDistSummary& R = t->summaries[i];
    const int32_t code = R.distCode;
    if (code < 1 || code > TVL_DIST_CODES) continue;
    const int32_t k = t->scaleParameterOf[code - 1];
    if (k < 0) continue;
    double* at = &s->curParms[s->rank + k];
    last = s->rank + k;
    const double D = residualCount(s);
    const double ssr = R.weightedSsr > 0 ? R.weightedSsr : R.squareSum;
    const double r = code == 1 || code == 11 ? (s->linkCode == 1 ? rss : ssr) : rss;
    const double v = tvlScaleStart(s, code, R.startValue, R.responseSum, R.responseVariance, r, D);
    if (!missing(v)) *at = v;
    if (code == 1 || code == 11) {
      R.pearson = rss;
      s->pearsonChiSqTotal = rss;
    }
  }
  return last;
}

// A normal scale far larger than the first parameter is carried in units of
// a power of ten, so that the optimizer sees parameters of like size.
void rescaleNormalScale(TvlProcState* s, int64_t k) {
  if ((s->distCode != 1 && s->distCode != 11) || !s->centering || !s->scaleRescaleAllowed || k < 0) return;
  const double first = std::fabs(s->curParms[0]);
  if (!(first > s->singular) || !(s->curParms[k] > 0)) return;
  const double e = std::trunc(std::log10(s->curParms[k] / first));
  s->scaleUnit = std::pow(10.0, e);
  s->curParms[k] /= s->scaleUnit;
}

// The beta scale from the moments of the fitted means: with s2 the residual
// mean square of the least-squares pass, A sums mu (1 - mu) / (d s2) - 1 and
// F the frequencies; the start is A / F when A is positive.
void betaScale(TvlProcState* s, double rss) {
  const TvlDistTable* t = s->distTable;
  const int32_t k = t ? t->scaleParameterOf[12 - 1] : -1;
  const double n = s->usedFreqSum - s->rank;
  if (k < 0 || !(n > 0)) return;
  const double s2 = rss / n;
  const int16_t savedMode = s->obsLoadMode, savedFixed = s->fixedLikelihood;
  const int64_t savedIndex = s->obsIndex;
  s->obsLoadMode = 1;
  s->fixedLikelihood = 1;
  if (s->fixedSolution)
    for (int64_t j = 0, c = 0; j < s->xColumns; j++) s->fixedSolution[j] = present(s, j) ? s->curParms[c++] : 0;
  double A = 0, F = 0;
  tvlLoadPassBegin(s);
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    s->obsIndex = r;
    if (tvlObsLoad(s, 0) != 0 || !s->cellMu) continue;
    const double mu = *s->cellMu, d = firstDerivative(s);
    if (missing(mu) || missing(d) || d == 0) continue;
    A += mu * (1 - mu) / (d * s2) - 1;
    F += s->cellF ? *s->cellF : 1;
  }
  tvlLoadPassEnd(s);
  s->obsIndex = savedIndex;
  s->obsLoadMode = savedMode;
  s->fixedLikelihood = savedFixed;
  if (A > s->singular && F > 0) s->curParms[s->rank + k] = A / F;
}

// The objective at a trial point, kTvlFailedObjective when it fails.
double trialObjective(TvlProcState* s, double value, const double* solution) {
  TvlParmBlock* pb = s->parmBlock;
  TvlBridgeLink* area = s->nloBridge;
  const int32_t n = pb->parmCount;
  for (int32_t i = 0; i < s->rank; i++) pb->point[i] = solution ? solution[i] : value;
  for (int32_t i = s->rank; i < n; i++) pb->point[i] = s->curParms[i];
  if (!area || !area->objective || area->objective(s) != 0) return kSentinel;
  return pb->objective;
}

int32_t bestOfThree(TvlProcState* s) {
  const int32_t r = s->rank;
  double* solution = tvlNew<double>(r + 1);
  std::copy(s->curParms, s->curParms + r, solution);
  const double f1 = trialObjective(s, 0, solution);
  const double f2 = trialObjective(s, 0, nullptr);
  const double f3 = trialObjective(s, 1, nullptr);
  const double m1 = std::min(f1, kSentinel), m2 = std::min(f2, m1);
  if (m2 > f3) std::fill(s->curParms, s->curParms + r, 1.0);
  else if (m1 > f2) std::fill(s->curParms, s->curParms + r, 0.0);
  else if (f1 < kSentinel) std::copy(solution, solution + r, s->curParms);
  else return 5;
  if (s->fixedSolution)
    for (int64_t j = 0, k = 0; j < s->xColumns; j++)
      if (present(s, j)) s->fixedSolution[j] = s->curParms[k++];
  if (s->parmBlock) s->parmBlock->iterations = s->parmBlock->iterTotal = 0;
  if (s->nloBridge) s->nloBridge->iterations = 0;
  return 0;
}

int32_t multinomialStarts(TvlProcState* s) {
  TvlMultinomialRec* m = tvlMultiSetup(s);
  const TvlResponseDesc* r = s->response;
  if (!m || !r || !r->levelValues) return 5;
  const int32_t n = m->categories;
  const double N = s->usedFreqSum;
  if (m->cumulative) {
    double* t = tvlNew<double>(n);
    if (s->linkCode == 16) {
      for (int32_t k = 0; k < n - 1; k++) t[k] = k;
    } else if (tvlCumulativeStart(s, r->levelValues, n, N, t) != 0) {
      return 5;
    }
    if (s->noRandomEffects || !s->keepStart) {
      // Increments: each threshold's difference from the one before; the
      // threshold design sums them again in each cumulative predictor.
      for (int32_t k = n - 2; k >= 1; k--) t[k] -= t[k - 1];
      for (int32_t k = 0; k < n - 1; k++)
        for (int32_t j = 0; j < n - 1; j++) m->thresholdDesign[k * (n - 1) + j] = j <= k ? 1 : 0;
      const double floor = missing(s->thresholdFloor) || s->thresholdFloor == 0 ? 1e-6 : s->thresholdFloor;
      if (s->parmBlock && s->parmBlock->lower)
        for (int32_t k = 1; k < n - 1; k++) s->parmBlock->lower[k] = 2 * floor;
    }
    std::copy(t, t + n - 1, s->curParms);
    return 0;
  }
  const int32_t ref = m->reference;
  const int64_t width = s->rank;
  if (s->linkCode == 4 || s->linkCode == 14) {
    if (missing(s->reflinp) || s->reflinp == 0) {
      const double cr = r->levelValues[ref] > 0 ? r->levelValues[ref] : 1;
      for (int32_t k = 0, b = 0; k < n; k++) {
        if (k == ref) continue;
        const double ck = r->levelValues[k] > 0 ? r->levelValues[k] : 1;
        s->curParms[(int64_t)b++ * width] = std::log(ck / cr);
      }
      if (missing(s->reflinp)) s->reflinp = 0;
      return 0;
    }
    return 0;
  }
  // Other links: the first trial predictor whose mean is positive.
  const double trials[4] = {0, 1, 2 + s->refLinpStep, 3 + s->refLinpStep};
  const bool given = !missing(s->reflinp);
  for (int32_t i = given ? -1 : 0; i < 4; i++) {
    const double L = i < 0 ? s->reflinp : trials[i];
    const double mu = tvlmuet(s, nullptr, nullptr, L);
    if (missing(mu) || !(mu > s->singular)) continue;
    for (int32_t k = 0, b = 0; k < n; k++) {
      if (k == ref) continue;
      for (int64_t j = 0; j < width; j++) s->curParms[(int64_t)b * width + j] = L;
      b++;
    }
    if (!given) {
      s->reflinp = L;
      if (std::fabs(L) > s->singular) xpmlog(839, 78, L);
    }
    return 0;
  }
  return 1;
}

}  // namespace

double tvlScaleStart(const TvlProcState* s, int32_t code, double S, double mean, double var, double rss, double D) {
  const bool given = !missing(S);
  switch (code) {
    case 1: case 11:
      if (given) return S;
      return D > 0 ? rss / D : 0;
    case 5:
      if (given) return S;
      return var / (mean * mean);
    case 6:
      if (given) return S;
      return mean > s->singular ? var / (mean * mean * mean) : 0;
    case 7:
      if (given) return S;
      if (var > mean) return mean * mean / (var - mean);
      // A constant response has no variance to start from.
      if (!(var > s->singular)) return 1;
      return std::fabs(mean) / var;
    case 10: {
      if (given) return S;
      const double nu = s->tDf;
      const double v = s->linkCode == 1 && s->usedFreqSum > 0 ? rss / s->usedFreqSum : var;
      return v * (nu - 2) / nu;
    }
    case 2: case 3: case 4: case 8:
      return qorMissing();
    default:
      return 1;
  }
}

int32_t tvlCumulativeStart(TvlProcState* s, const double* c, int32_t n, double N, double* t) {
  double a = 0;
  for (int32_t k = 0; k < n - 1; k++)
    if (c[k] == 0) a = 1;
  // Each of the n categories gets a added, so the denominator gets n a: the
  // last cumulative proportion stays below 1.
  double P = 0;
  for (int32_t k = 0; k < n - 1; k++) {
    P += a + c[k];
    t[k] = tvletmu(s, 0, P / (N + n * a));
    if (missing(t[k])) return 5;
  }
  return 0;
}

namespace {

// One observation's row [x, z] and weight into row (order + 1 doubles);
// false when it does not load.
bool startRecord(TvlProcState* s, int64_t r, int64_t order, double* row) {
  TvlStartRow start;
  if (tvlStartRowOf(s, r, 0.5, &start) != 0) return false;
  tvlDesignRow(s, row);
  row[order - 1] = start.workingResponse;
  row[order] = start.freq * start.scaleFixed * start.scaleFixed;
  return true;
}

}  // namespace

int32_t UseTheData(TvlProcState* s) {
  const int16_t savedFit = s->fixedFitMode, savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->linkGridAllowed = 1;
  s->fixedFitMode = 1;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  const int64_t p = s->xColumns, m = p + 1;
  double* A = tvlNew<double>(m * (m + 1) / 2);
  double* row = tvlNew<double>(m + 1);
  tvlLoadPassBegin(s);
  // In file order on the calling thread, with or without workers: the
  // crossproduct is then the same to the bit whatever the thread count, and
  // no threads are started for each BY group.
  int64_t used = 0;
  for (int64_t r = 0; r < s->recordsWritten; r++)
    if (startRecord(s, r, m, row) && zscp(row, (int32_t)m, A, row[m])) used++;
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  s->fixedFitMode = savedFit;
  s->linkGridAllowed = 0;
  if (used == 0) return 5;
  sweepBordered(s, A, p, s->singular);
  packSolution(s, A);
  if (s->distCode == 12) betaScale(s, A[m * (m + 1) / 2 - 1]);
  return 0;
}

namespace {

// The crossproduct of [x, y] over the rows as the loader gives them, with the
// response less the state's shift and in the state's power of two: the data
// pass's sums of the response itself have lost the digits of its spread.
void shiftedCrossproduct(TvlProcState* s, double* A) {
  const int64_t p = s->xColumns;
  double* row = tvlNew<double>(p + 1);
  std::fill(A, A + (p + 1) * (p + 2) / 2, 0.0);
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  tvlLoadPassBegin(s);
  double* rec = s->dataRecord;
  const double unit = s->responseScale > 0 ? s->responseScale : 1.0;
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    if (tvlutReadData(s, r, rec, s->dataRecordLength) != 0) continue;
    s->loaderRecord = r;
    tvlDesignRow(s, row);
    const double offset = s->recordOffset >= 0 ? rec[s->recordOffset] : 0.0;
    const double w = s->recordWeight >= 0 ? rec[s->recordWeight] : 1.0;
    const double f = s->recordFreq >= 0 ? rec[s->recordFreq] : 1.0;
    row[p] = (rec[s->recordResponse] - s->responseShift - offset) / unit;
    zscp(row, (int32_t)(p + 1), A, w * f);
  }
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
}

}  // namespace

extern "C" int32_t tvlstrt(TvlProcState* s) {
  s->scaleUnit = 1;
  s->pearsonChiSqTotal = qorMissing();
  s->fixedLikelihood = 1;
  // No parameter vector (the optimizer set-up found nothing to fit): no start.
  if (!s->curParms) return 5;
  if (s->distCode == 14) return multinomialStarts(s);
  // The data pass's crossproduct of [x, y], swept: the least-squares solution
  // and the residual sum of squares.
  const int64_t p = s->xColumns;
  double* A = nullptr;
  if (s->fixedXpx) {
    A = tvlNew<double>((p + 1) * (p + 2) / 2);
    std::copy(s->fixedXpx, s->fixedXpx + (p + 1) * (p + 2) / 2, A);
    if (s->responseShift != 0 || (s->responseScale > 0 && s->responseScale != 1)) shiftedCrossproduct(s, A);
    sweepBordered(s, A, p, s->singular);
  }
  const double rss = A ? A[(p + 1) * (p + 2) / 2 - 1] : rssOf(s);
  const int64_t lastScale = scaleStarts(s, rss);
  if (linearModel(s)) {
    if (A) packSolution(s, A);
    return 0;
  }
  rescaleNormalScale(s, lastScale);
  const bool variance = s->cellVariance != nullptr;
  if (s->linkCode == 16) {
    s->calcMu = 1;
    if (variance && UseTheData(s) == 0) return 0;
    if (A) packSolution(s, A);
    return 0;
  }
  if (variance && UseTheData(s) == 0) return 0;
  const double e0 = tvletmu(s, 0, s->responseMean);
  const double e = missing(e0) ? 0 : e0;
  if (s->xColumns <= 1) {
    if (s->fixedSolution) s->fixedSolution[0] = e;
    s->curParms[0] = e;
    return 0;
  }
  if (A) packSolution(s, A);
  return bestOfThree(s);
}
