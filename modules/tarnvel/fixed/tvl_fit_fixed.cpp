// The fit without random effects: the PARMS starting scales and holds, the
// bounds, the starting fit and the optimizer run through the bridge's
// operations, then the fit statistics, the covariance of the estimates and
// the estimates expanded over all design columns.
#include "fixed/tvl_fit_fixed.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "fit/tvl_callbacks.h"
#include "iterations/tvl_convergence.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "fixed/tvl_separation.h"
#include "fixed/tvl_starting_fit.h"
#include "loader/tvl_multinomial_rows.h"
#include "loader/tvl_response_shift.h"
#include "params/tvl_transforms.h"
#include "iterations/tvl_scoring_note.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "params/tvl_pdata.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "postfit/tvl_postfit.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

const double kLargest = 1.7976931348623157e308;

bool missing(double v) { return qorIsMissing(v); }
bool present(const TvlProcState* s, int64_t j) { return !s->pivotFlags || s->pivotFlags[j] == '1'; }

[[noreturn]] void stop(TvlProcState* s) { tvlexit(QOR_RC_ERROR, 0, s->compilerContext); }

int32_t recordCount(const TvlProcState* s) { return s->distTable ? s->distTable->count : 0; }

int32_t categories(const TvlProcState* s) {
  const TvlMultinomialRec* m = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  return m ? m->categories : s->response ? s->response->levelCount : 0;
}

// Residual degrees of freedom and the per-term ones.
void degreesOfFreedom(TvlProcState* s) {
  if (s->distCode == 14) {
    const int32_t K = categories(s);
    const double less = s->cumulative ? K - 2 : (double)(K - 2) * s->rank;
    s->residualDf = std::max(s->residualDf - less, 0.0);
  }
  for (int32_t i = 0; s->ddfValues && i < s->ddfCount; i++)
    if (missing(s->ddfValues[i])) s->ddfValues[i] = s->ddfMethod == 3 ? qorPlusInfinity() : s->residualDf;
}

// The n starting values from the PDATA= data set: a variable Estimate (or
// Est) row by row over the BY group, else CovP1 to CovPn of its first row.
void pdataValues(TvlProcState* s, QorDataSet* D, int32_t n, double* values) {
  int32_t estimate = tvlPdataVariable(s, D, "Estimate");
  if (!estimate) estimate = tvlPdataVariable(s, D, "Est");
  const bool rows = estimate != 0;
  const int32_t slots = rows ? 1 : n;
  int32_t* numbers = tvlNew<int32_t>(slots);
  double* cells = tvlNew<double>(slots);
  if (rows) {
    numbers[0] = estimate;
  } else {
    for (int32_t j = 0; j < n; j++) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", j + 1);
      numbers[j] = tvlPdataVariable(s, D, name);
      if (!numbers[j]) {
        xpmlog(839, 91, (int64_t)n);
        stop(s);
      }
    }
  }
  QorReadGroup* group = nullptr;
  bool ok = xvsele(D) == 0 && xvgeti(D, slots, &group) == 0;
  for (int32_t k = 0; ok && k < slots; k++) ok = xvgetd(group, numbers[k], 0, cells + k, 8, 8, 0, 0) == 0;
  if (ok) ok = xvgete(group) == 0;
  if (!ok || !s->inputData || xbysync(s->inputData, D) != 0) {
    xpmlog(839, 92, "PDATA=");
    stop(s);
  }
  QorDataReader* reader = xoreadr(D);
  auto next = [&] { return reader && xybyget(reader) == 0 && xyvget(group, nullptr) == 0; };
  if (rows) {
    // The values of rows 1 to n; further rows are not read.
    for (int32_t i = 0; i < n; i++) {
      if (!next()) {
        xpmlog(839, 96, (int64_t)(n - i), (int64_t)i);
        stop(s);
      }
      if (missing(cells[0])) {
        xpmlog(839, 97, "PDATA=");
        stop(s);
      }
      values[i] = cells[0];
    }
  } else {
    if (!next()) {
      xpmlog(839, 95, "PDATA=");
      stop(s);
    }
    for (int32_t j = 0; j < n; j++) {
      if (missing(cells[j])) {
        xpmlog(839, 97, "PDATA=");
        stop(s);
      }
      values[j] = cells[j];
    }
  }
  if (group) xvgett(group);
}

// The PARMS statement's scale starts and holds.
void parmsStarts(TvlProcState* s) {
  TvlDistTable* t = s->distTable;
  ParsedStatement* p = nullptr;
  const bool given = tvlfst("PARMS", &p) > 0;
  for (int32_t i = 0; i < recordCount(s); i++) {
    t->summaries[i].startValue = qorMissing();
    t->summaries[i].scaleHeld = 0;
  }
  s->extraScaleStart = 1.0;
  if (!given || !s->noRandomEffects) return;
  const int32_t n = t ? t->scaleParameterCount : 0;
  const int32_t count = tvlCount(p, TVL_PA_VALUES);
  const int32_t groups = tvlCount(p, TVL_PA_ENDS);
  QorDataSet* D = static_cast<QorDataSet*>(tvlRef(p, TVL_PA_DATA));
  if (count == 0 && !D) return;
  double* values = tvlNew<double>(n + 1);
  int16_t* held = tvlNew<int16_t>(n + 1);
  // A list of groups: the first value of each group.
  const bool grouped = tvlBit(p, TVL_PAB_GROUPED);
  const int32_t given_ = grouped ? groups : count;
  if (D) pdataValues(s, D, n, values);
  else if (given_ != n) {
    xpmlog(839, 93, (int64_t)n, (int64_t)given_);
    stop(s);
  }
  bool noted = false;
  for (int32_t j = 0, start = 0; j < n && !D; j++) {
    if (!grouped) {
      values[j] = tvlItem(p, TVL_PA_VALUES, j);
      continue;
    }
    const int32_t end = (int32_t)tvlItem(p, TVL_PA_ENDS, j);
    values[j] = tvlItem(p, TVL_PA_VALUES, start);
    if (end - start > 1 && !noted) {
      xpmlog(839, 710);
      tvlRaise(s, 4);
      noted = true;
    }
    start = end;
  }
  for (int32_t j = 0; j < n; j++)
    if (values[j] < s->singular) {
      xpmlog(839, 713, "scale");
      stop(s);
    }
  int32_t holds = 0;
  for (int32_t h = 0; h < tvlCount(p, TVL_PA_HOLD); h++) {
    const int64_t i = (int64_t)std::trunc(tvlItem(p, TVL_PA_HOLD, h)) - 1;
    if (i >= 0 && i < n) {
      held[i] = 1;
      holds++;
    }
  }
  s->holdCount = holds;
  for (int32_t i = 0, k = 0; i < recordCount(s) && k < n; i++) {
    TvlDistSummary& R = t->summaries[i];
    if (!R.scaleFlag) continue;
    R.startValue = values[k];
    R.scaleHeld = holds ? held[k] : 0;
    k++;
  }
}

// The scale parameters' bounds; false when the set-up found nothing to fit.
void bounds(TvlProcState* s, TvlParmBlock* pb) {
  TvlDistTable* t = s->distTable;
  const int32_t m = t ? t->scaleParameterCount : 0;
  const int32_t f = s->rank;
  ParsedStatement* p = nullptr;
  tvlfst("PARMS", &p);
  for (int32_t j = 0; j < m && f + j < pb->parmCount; j++) {
    pb->upper[f + j] = kLargest;
    pb->lower[f + j] = 0;
    if (p && j < tvlCount(p, TVL_PA_LOWERB) && !missing(tvlItem(p, TVL_PA_LOWERB, j)))
      pb->lower[f + j] = tvlItem(p, TVL_PA_LOWERB, j);
    if (p && j < tvlCount(p, TVL_PA_UPPERB) && !missing(tvlItem(p, TVL_PA_UPPERB, j)))
      pb->upper[f + j] = tvlItem(p, TVL_PA_UPPERB, j);
    if (pb->lower[f + j] > pb->upper[f + j]) {
      xpmlog(839, 100);
      stop(s);
    }
  }
  for (int32_t i = 0; i < recordCount(s); i++) {
    const TvlDistSummary& R = t->summaries[i];
    if (R.distCode < 1 || R.distCode > TVL_DIST_CODES) continue;
    const int32_t k = t->scaleParameterOf[R.distCode - 1];
    if (k < 0 || f + k >= pb->parmCount) continue;
    if (R.scaleHeld && !missing(R.startValue)) pb->lower[f + k] = pb->upper[f + k] = R.startValue;
    if (s->distCode == 12) pb->lower[f + k] = 1e-12;
  }
}

int32_t runOperation(TvlProcState* s, int32_t slot, int32_t absent) {
  if (!s->nloOps || !s->nloOps->slot[slot] || !s->nloBridge) return absent;
  return s->nloOps->slot[slot](s->nloBridge);
}

// Whether a run that ended on its criterion (a pre-fit: that ended with a
// point) stopped far out along a direction that raises the likelihood
// without end; the warning names it.
bool separated(TvlProcState* s, int32_t code, bool preFit) {
  TvlSeparation found;
  if ((preFit ? code == -1 || code == -2 || code == -3 || code == -4 || code == -7 || code == -10 : code < 0) ||
      !s->runReport || !s->runReport->fromRun || tvlSeparation(s, &found) != 0 ||
      found.kind == TVL_SEPARATION_NONE)
    return false;
  const char* effects = found.effects.empty() ? "the intercept" : found.effects.c_str();
  if (found.kind == TVL_SEPARATION_CONSTANT) xpmlog(839, 1462, found.allAtUpper ? "at its upper bound" : "0", effects);
  else xpmlog(839, found.kind == TVL_SEPARATION_COMPLETE ? 1460 : 1461, effects);
  tvlRaise(s, QOR_RC_WARNING);
  return true;
}

// The end of a pre-fit: the starting values for the covariance-parameter fit.
int32_t preFitEnd(TvlProcState* s, int32_t code) {
  if (code == -1 || code == -2 || code == -3 || code == -4 || code == -7 || code == -10) {
    xpmlog(839, 42);
    return 3;
  }
  s->expectedHessian = s->savedExpectedHessian;
  if (s->fixedSolution && s->distCode != 14)
    for (int64_t j = 0, k = 0; j < s->xColumns; j++)
      if (present(s, j)) s->fixedSolution[j] = s->curParms[k++];
  return -2;
}

// An expanded copy of a packed matrix over the present positions of mask
// (absent rows and columns zero).
void expand(const double* from, double* to, int64_t n, const char* mask) {
  for (int64_t i = 0, src = 0; i < n; i++) {
    double* row = to + i * (i + 1) / 2;
    for (int64_t j = 0; j <= i; j++) row[j] = mask[i] == '1' && mask[j] == '1' ? from[src++] : 0.0;
  }
}

// The thresholds of a cumulative model from their increments, and their
// covariance: A C A' with A the running sums over the first L parameters.
void thresholdForm(TvlProcState* s, int64_t n) {
  const TvlMultinomialRec* m = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  const int64_t L = m ? m->categories - 1 : 0;
  if (L < 2 || !s->curParms || !s->covbPrint || n < L) return;
  tvlctv(s, s->curParms);
  auto at = [](int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
  std::vector<double> dense((size_t)(n * n));
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) dense[(size_t)(i * n + j)] = s->covbPrint[at(i, j)];
  for (int64_t i = 1; i < L; i++)
    for (int64_t j = 0; j < n; j++) dense[(size_t)(i * n + j)] += dense[(size_t)((i - 1) * n + j)];
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 1; j < L; j++) dense[(size_t)(i * n + j)] += dense[(size_t)(i * n + j - 1)];
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) s->covbPrint[at(i, j)] = dense[(size_t)(i * n + j)];
  // The derivatives over the thresholds: g D and D' H D, with D the
  // increments' differences of the thresholds.
  if (TvlParmBlock* pb = s->parmBlock)
    if (pb->prevGradient)
      for (int64_t i = 0; i + 1 < L; i++) pb->prevGradient[i] -= pb->prevGradient[i + 1];
  if (s->fitHessian && s->fitHessianOrder == n) tvlcitm(s, s->fitHessian);
}

}  // namespace

void tvlFitStatistics(TvlProcState* s) {
  TvlDistTable* t = s->distTable;
  if (!t) return;
  s->pearsonChiSqTotal = 0;
  const bool R = (s->distCode == 1 || s->distCode == 11) && s->reml;
  const bool combined = s->byobsDistSymbol != nullptr;
  const int32_t last = t->count + (combined ? 1 : 0);
  TvlDistSummary* total = combined ? &t->summaries[t->count] : nullptr;
  if (total) total->logLik = total->pearson = total->weightedSsr = total->weightSum = 0;
  double meanSum = 0;
  for (int32_t i = 0; i < last; i++) {
    TvlDistSummary& r = t->summaries[i];
    const bool isTotal = total && i == t->count;
    // The combined record holds the per-distribution sums: its Pearson
    // statistic is not counted a second time.
    if (!isTotal && !missing(r.pearson)) s->pearsonChiSqTotal += r.pearson;
    int32_t k;
    if (r.distCode == 14) {
      const int32_t K = categories(s);
      k = s->cumulative ? s->rank + K - 2 : (K - 1) * s->rank;
    } else {
      k = s->rank + (r.scaleFlag && !r.scaleHeld ? 1 : 0);
    }
    r.paramCount = k;
    const double n = r.freqSum - (R ? s->rank : 0);
    if (total && !isTotal) {
      total->logLik += r.logLik;
      if (!missing(r.pearson)) total->pearson += r.pearson;
      total->weightedSsr += r.weightedSsr * r.freqSum;
      total->weightSum += r.weightSum;
      meanSum += r.responseSum * r.weightSum;
    }
    r.aic = r.logLik + k;
    r.aicc = n >= k + 2 ? r.logLik + n * k / (n - 1 - k) : r.logLik + (double)k * (k + 2);
    r.hqic = n > 1 ? r.logLik + k * std::log(std::log(n)) : qorMissing();
    if (n >= 1) {
      r.bic = r.logLik + 0.5 * k * std::log(n);
      r.caic = r.logLik + 0.5 * (std::log(n) + 1) * k;
    } else {
      r.bic = r.caic = qorMissing();
    }
  }
  if (total && total->freqSum > 0) {
    total->responseVariance = total->weightedSsr / total->freqSum;
    total->responseSum = total->weightSum > 0 ? meanSum / total->weightSum : qorMissing();
  }
}

namespace {

// The fit without random effects runs in centered and scaled columns when
// the data pass found their means: the point goes into that form before the
// run and back after it, so that what follows the run (the covariance, the
// tables, the post-fit statements) sees the columns' own units.
bool centeredRun(const TvlProcState* s) {
  return s->noRandomEffects && s->centering && s->standardization && s->distCode != 14 &&
         s->transformRandomEntries <= 0;
}

// The fixed effects of a point over the non-singular columns, into the
// centered form or back.
void centerFixedEffects(TvlProcState* s, double* point, bool toCentered) {
  const int16_t packed = s->packedFixed;
  s->packedFixed = 1;
  if (toCentered) tvllitv(s, point);
  else tvlltv(s, point);
  s->packedFixed = packed;
}

// The packed position of the intercept among the non-singular columns.
int64_t interceptParm(const TvlProcState* s) {
  int64_t k = 0;
  for (int64_t j = 0; j < s->interceptColumn; j++)
    if (present(s, j)) k++;
  return k;
}

// A normal identity fit whose response is far from 0 runs on the response
// less its mean (the loader subtracts the state's shift, the starting fit
// sums the shifted rows); the family's own programs only, as a program of
// the user's may read the response for what it is.
bool shiftedFit(const TvlProcState* s) {
  const TvlUserProgramFlags* prog = s->userProgramFlags;
  return s->noRandomEffects && s->linkCode == 1 &&
         !(prog && (prog->assignsMu || prog->assignsVariance || prog->assignsLogl));
}

// The power of two of a parameter of the point: the fixed effects are in
// the response's units, the scales in its square.
double parmUnit(const TvlProcState* s, int64_t i, double c) { return i < s->rank ? c : c * c; }

// A fit of the response in a power of two c: the point, the solution, the
// covariance, the gradient and the Hessian take c back (exact), the
// objective's share the log of c for each of its observations (less the rank
// with REML), the Pearson statistic c squared; the fit statistics follow.
void unscale(TvlProcState* s) {
  const double c = s->responseScale;
  s->responseScale = 1;
  if (!(c > 0) || c == 1) return;
  s->varianceUnit = c * c;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t n = pb ? pb->parmCount : 0;
  for (int64_t i = 0; s->curParms && i < n; i++) s->curParms[i] *= parmUnit(s, i, c);
  for (int64_t j = 0; s->fixedSolution && j < s->xColumns; j++) s->fixedSolution[j] *= c;
  if (pb && pb->point) {
    for (int64_t i = 0; i < n; i++) pb->point[i] *= parmUnit(s, i, c);
    tvlSetRunIterate(s, pb->point);
  }
  for (double* g : {pb ? pb->prevGradient : nullptr, pb ? pb->gradient : nullptr})
    for (int64_t i = 0; g && i < n; i++) g[i] /= parmUnit(s, i, c);
  for (int64_t i = 0; s->covbPrint && i < n; i++)
    for (int64_t j = 0; j <= i; j++) s->covbPrint[i * (i + 1) / 2 + j] *= parmUnit(s, i, c) * parmUnit(s, j, c);
  if (s->fitHessian && s->fitHessianOrder == n)
    for (int64_t i = 0; i < n; i++)
      for (int64_t j = 0; j <= i; j++) s->fitHessian[i * (i + 1) / 2 + j] /= parmUnit(s, i, c) * parmUnit(s, j, c);
  if (TvlDistTable* t = s->distTable) {
    TvlDistSummary& r = t->summaries[0];
    const bool R = s->reml != 0;
    r.logLik += (r.freqSum - (R ? s->rank : 0)) * std::log(c);
    if (!missing(r.pearson)) r.pearson *= c * c;
    r.weightedSsr *= c * c;
    // A fit that ended before its statistics has none to restate.
    if (s->hessianDone) {
      tvlFitStatistics(s);
      tvlFitStatisticsRecords(s);
    }
  }
}

// The intercept of the point, the solution and the run's iterate takes the
// shift back, and the rows load the response itself again.
void unshift(TvlProcState* s) {
  if (s->noRandomEffects) unscale(s);
  const double c = s->responseShift;
  if (c == 0 || !s->noRandomEffects) return;
  s->responseShift = 0;
  TvlParmBlock* pb = s->parmBlock;
  const int64_t k = interceptParm(s);
  if (s->curParms) s->curParms[k] += c;
  if (s->fixedSolution) s->fixedSolution[s->interceptColumn] += c;
  if (pb && pb->point && k < pb->parmCount) {
    pb->point[k] += c;
    tvlSetRunIterate(s, pb->point);
  }
}

}  // namespace

TvlParmBlock* tvlUnpackEstimates(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int64_t p = s->xColumns, r = s->rank;
  const bool fullRank = r == p;
  if (!s->covbKind || (fullRank && s->distCode != 14)) {
    if (s->covbPrint && s->mme) std::copy(s->covbPrint, s->covbPrint + p * (p + 1) / 2, s->mme);
    if (s->fixedSolution) std::copy(s->curParms, s->curParms + std::min<int64_t>(p, pb ? pb->parmCount : p), s->fixedSolution);
    if (s->mme) s->covbPrint = s->mme;
    s->covbKind = 0;
    return nullptr;
  }
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  if (!mask || !pb || !pb->prevGradient || !s->covbPrint || !s->mme || !s->fixedSolution) return nullptr;
  const TvlDistTable* t = s->distTable;
  const int32_t scales = t ? t->scaleParameterCount : 0;
  double* G = nullptr;
  if (s->distCode != 14) {
    for (int64_t j = 0, k = 0; j < p; j++)
      if (mask[j] == '1') s->fixedSolution[j] = s->curParms[k++];
    G = tvlNew<double>(p + scales);
    for (int64_t j = 0, k = 0; j < p; j++)
      if (mask[j] == '1') G[j] = pb->prevGradient[k++];
    if (s->scaleOptimized)
      for (int32_t k = 0; k < scales; k++) G[p + k] = pb->prevGradient[r + k];
    expand(s->covbPrint, s->mme, p, mask);
  } else {
    TvlMultinomialRec* m = static_cast<TvlMultinomialRec*>(s->multinomialRec);
    const int32_t K = m->categories;
    const int64_t order = m->fullOrder;
    char* full = tvlNew<char>(order + 1);
    G = tvlNew<double>(order + 1);
    if (m->cumulative) {
      const int32_t L = K - 1;
      for (int64_t i = 0; i < order; i++) full[i] = i < L || mask[i - L + 1] == '1' ? '1' : '0';
      for (int64_t i = 0, k = 0; i < order; i++)
        if (full[i] == '1') {
          s->fixedSolution[i] = s->curParms[k];
          G[i] = pb->prevGradient[k++];
        }
    } else {
      for (int64_t i = 0; i < order; i++) full[i] = mask[i % p];
      for (int64_t i = 0, k = 0; i < order; i++)
        if (full[i] == '1') {
          s->fixedSolution[i] = s->curParms[k];
          G[i] = pb->prevGradient[k++];
        }
    }
    if (!m->allColumns) {
      expand(s->covbPrint, s->mme, order, full);
      double* own = tvlNew<double>(order * (order + 1) / 2);
      expand(m->ownHessian, own, order, full);
      std::copy(own, own + order * (order + 1) / 2, m->ownHessian);
    }
  }
  pb->prevGradient = G;
  s->covbPrint = s->mme;
  s->covbKind = 0;
  return pb;
}

extern "C" int32_t tvltarn(TvlProcState* s) {
  // 1. Entry.
  s->noRandomEffects = s->method == TVL_METHOD_NONE ? 1 : 0;
  s->fixedFitMode = s->noRandomEffects ? 0 : 1;
  s->hessianDone = 0;
  s->qlCase = 0;
  s->scaleRescaleAllowed = 1;
  s->extraScaleStart = 1.0;
  s->varianceUnit = 1;
  // A normal mixed model of a response of too small a spread for the
  // covariance parameters' tolerances is refused.
  double spread = 0;
  if (tvlNarrowMixedResponse(s, &spread)) {
    xpmlog(839, 1471, spread);
    tvlRaise(s, QOR_RC_ERROR);
    return 1;
  }
  // The iteration history counts the evaluations of this fit (BY group).
  s->fitEvaluations = 0;
  // SCORING= n: the expected information for the first n iterations.
  s->expectedHessian = s->scoringFlag && s->scoring > 0 ? 1 : 0;
  s->scoringLeft = s->expectedHessian ? s->scoring : 0;
  s->savedExpectedHessian = s->expectedHessian;
  if (s->distCode == 14) tvlMultiSetup(s);
  degreesOfFreedom(s);
  // 2. PARMS.
  parmsStarts(s);
  // 3. The optimizer set-up and the bounds.
  const int32_t ret = tvlStages.optr ? tvlStages.optr(s, -1, 0) : 1;
  if (ret == 16) {
    tvlstrt(s);
    if (!s->noRandomEffects) {
      s->keepStart = 1;
      return -2;
    }
    xpmlog(839, 86);
    stop(s);
  }
  if (ret != 0) return ret;
  TvlParmBlock* pb = s->parmBlock;
  bounds(s, pb);
  // 4. The starting fit and the run.
  if (s->noRandomEffects) {
    const int32_t technique = s->nloBridge ? s->nloBridge->technique : 0;
    if (technique < 2 || technique > 4) {
      s->savedExpectedHessian = s->expectedHessian = 0;
      s->scoringLeft = 0;
      pb->scoringStopIter = -1;
    }
    tvloutm(s, 16);
    s->singleRunFit = 1;
  } else {
    s->singleRunFit = 0;
  }
  // A response far from 0: the fit of the shifted rows ends with the step at
  // the latest.
  if (s->noRandomEffects) {
    s->responseShift = shiftedFit(s) ? tvlFarResponseMean(s) : 0;
    s->responseScale = shiftedFit(s) && s->fixedXpx ? tvlResponseScale(s) : 1;
  }
  struct ShiftEnd {
    TvlProcState* s;
    ~ShiftEnd() { unshift(s); }
  } shiftEnd{s};
  if (tvlstrt(s) != 0) {
    xpmlog(839, 42);
    return 1;
  }
  const bool run = s->noRandomEffects || !(((s->distCode == 1 || s->distCode == 11) && s->linkCode == 1) || s->keepStart);
  const bool centered = run && centeredRun(s);
  if (centered) {
    centerFixedEffects(s, s->curParms, true);
    s->rowsCentered = 1;
  }
  std::copy(s->curParms, s->curParms + pb->parmCount, pb->point);
  if (!s->noRandomEffects && run) s->expectedHessian = 0;
  const int32_t code = run ? runOperation(s, 1, -10) : 0;
  s->fitCode = code;
  if (centered) {
    s->rowsCentered = 0;
    centerFixedEffects(s, pb->point, false);
    std::copy(pb->point, pb->point + pb->parmCount, s->curParms);
    tvlSetRunIterate(s, pb->point);
    if (s->fixedSolution)
      for (int64_t j = 0, k = 0; j < s->xColumns && k < pb->parmCount; j++)
        s->fixedSolution[j] = present(s, j) ? s->curParms[k++] : 0;
  }
  if (!s->noRandomEffects) {
    if (run) separated(s, code, true);
    return preFitEnd(s, code);
  }
  // 5. The finish of a model without random effects: the scoring note, then
  // the run's convergence.
  if (s->savedExpectedHessian) tvlScoringNote(s, pb->iterTotal);
  // A run that stops on a small gradient far out along a direction that
  // raises the likelihood without end has no estimates to report.
  if (separated(s, code, false)) {
    tvlcfcNotConverged(s, 839, 1463);
  } else if (s->runReport && tvlcfc(s, s->runReport, code) != 0) {
  // How the run ended: its ConvergenceStatus, and a fit that stopped short
  // is a warning.
    tvlRaise(s, QOR_RC_WARNING);
    return 7;
  }
  if (code < 0) return 7;
  // The dispersion of an overdispersed model and of a quasi-likelihood fit
  // (a programmed variance without a log likelihood): the Pearson statistic
  // over its df, which scales the covariance of the estimates.
  const TvlUserProgramFlags* prog = s->userProgramFlags;
  const bool quasi = prog && prog->assignsVariance && !prog->assignsLogl;
  if ((s->modelType == 1 || quasi) && tvlStages.cpt) tvlStages.cpt(s, 3);
  tvlFitStatistics(s);
  tvlFitStatisticsRecords(s);
  if (s->distCode == 14 && runOperation(s, 10, 1) != 0) {
    xpmlog(839, 797);
    tvlRaise(s, QOR_RC_ERROR);
    return 1;
  }
  s->hessianDone = 1;
  if (s->nloBridge && s->nloBridge->resultVector)
    std::copy(s->nloBridge->resultVector, s->nloBridge->resultVector + pb->parmCount, pb->prevGradient);
  // The run's last gradient is in the centered columns; the one at the
  // solution in the columns' own units.
  if (centered && s->nloBridge && pb->gradient && pb->prevGradient && tvlgrd(s->nloBridge) == 0)
    std::copy(pb->gradient, pb->gradient + pb->parmCount, pb->prevGradient);
  if (!tvlStages.covp || tvlStages.covp(s) != 0) {
    xpmlog(839, 797);
    tvlRaise(s, QOR_RC_ERROR);
    return 1;
  }
  // The Gradient column: the gradient at the solution, evaluated again
  // (the bridge's result vector holds the covariance operation's work).
  if (s->requests && s->requests->gradient && s->requests->solution && s->nloBridge && pb && pb->gradient &&
      pb->prevGradient && tvlgrd(s->nloBridge) == 0)
    std::copy(pb->gradient, pb->gradient + pb->parmCount, pb->prevGradient);
  // Every evaluation is made: the estimates in the response's own units.
  unshift(s);
  // The optimizer moves the increments of the thresholds; the tables show
  // the thresholds.
  if (s->distCode == 14 && s->cumulative && pb) thresholdForm(s, pb->parmCount);
  if (s->requests && s->requests->hessian) tvloutm(s, 9);
  if (s->distCode != 14) {
    if (!tvlStages.df || tvlStages.df(s) != 0) {
      xpmlog(839, 588);
      return 1;
    }
    degreesOfFreedom(s);
  } else {
    // The tests make the df record of a multinomial group; a previous
    // group's, and its crossproduct, went with its pool.
    s->effectDf = nullptr;
    s->xzpxz = nullptr;
  }
  if (s->threads) tvlthrf(s);
  tvloutm(s, 12);
  s->optimizationCov = s->covbPrint;
  tvlUnpackEstimates(s);
  if (s->requests && s->requests->solution) tvloutm(s, 5);
  if (s->stdCoef) tvloutm(s, 10);
  // CovB over every design column, aliased rows zero.
  s->covB = s->covbPrint;
  if (s->requests && s->requests->covb) tvloutm(s, 6);
  if (tvlStages.test) tvlStages.test(s);
  tvlodds(s);
  if (s->requests && s->requests->covbi) tvloutm(s, 8);
  if (s->requests && s->requests->corrb) tvloutm(s, 7);
  return -1;
}
