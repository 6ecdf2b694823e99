// After the data pass: the rank and log determinant of the fixed-effect
// crossproduct, the log-likelihood constants, the random-effect set-up and
// the tables of the group's data (NObs, ResponseProfile, Dimensions).
#include <cmath>
#include <cstring>

#include "composite/tvl_composite.h"
#include "state/tvl_data_records.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_state.h"

namespace {

const double kHalfLog2Pi = 0.91893853320467274;

double* groupDoubles(TvlProcState* s, int64_t n) {
  void* p = vmalcp_handler(s->byGroupPool, 8 * (n > 0 ? n : 1), 0x3006);
  if (!p) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
  return static_cast<double*>(p);
}

// The means and scales of the design columns over the used observations.
// Centring needs a constant column to carry the means: without a non-singular
// one the means are 0 and the columns are only scaled (839/34).
void standardize(TvlProcState* s) {
  const int64_t p = s->xColumns;
  const double* sums = s->columnSums;
  if (!(s->centering || s->stdCoef) || !sums || p <= 0) return;
  const double S = s->usedFreqSum;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  const int64_t extra = s->subjectsTimesQ > 0 ? s->subjectsTimesQ : 0;
  double* v = groupDoubles(s, 2 * (p + extra));
  double* mean = v;
  double* scale = v + p + extra;
  for (int64_t j = 0; j < extra; j++) {
    mean[p + j] = 0;
    scale[p + j] = 1;
  }
  int64_t intercept = s->centering ? -1 : 0;
  s->logScaleSum = 0;
  for (int64_t j = 0; j < p; j++) {
    const bool nonSingular = !s->pivotFlags || s->pivotFlags[j] == '1';
    const double variance = S > 0 ? sums[p + j] - sums[j] * sums[j] / S : 0;
    if (variance < tol) {
      mean[j] = 0;
      scale[j] = 1;
      if (intercept < 0 && nonSingular) intercept = j;
      continue;
    }
    mean[j] = sums[j] / S;
    scale[j] = std::sqrt(variance);
    if (nonSingular) s->logScaleSum -= std::log(scale[j]);
  }
  s->noIntercept = 0;
  if (intercept < 0) {
    for (int64_t j = 0; j < p; j++) mean[j] = 0;
    s->noIntercept = 1;
    xpmlog(839, 34, (int64_t)1);
  }
  s->interceptColumn = intercept;
  s->standardization = v;
}

}  // namespace

int32_t tvlPackedRankLogDet(const double* packed, int32_t n, double tolerance, double* logDet, double* work) {
  // Cholesky by columns over the columns kept so far: work holds the factor
  // rows of the kept columns (n x n, by rows).
  int32_t rank = 0;
  double sum = 0;
  int32_t* kept = reinterpret_cast<int32_t*>(work + (int64_t)n * n);
  for (int32_t j = 0; j < n; j++) {
    const double* rowj = packed + (int64_t)j * (j + 1) / 2;
    const double diag = rowj[j];
    double* Lj = work + (int64_t)j * n;
    double d = diag;
    for (int32_t a = 0; a < rank; a++) {
      const int32_t c = kept[a];
      const double* Lc = work + (int64_t)c * n;
      double x = rowj[c];
      for (int32_t b = 0; b < a; b++) x -= Lj[b] * Lc[b];
      Lj[a] = x / Lc[a];
      d -= Lj[a] * Lj[a];
    }
    if (!(diag > 0) || d <= tolerance * diag) continue;
    Lj[rank] = std::sqrt(d);
    kept[rank++] = j;
    sum += std::log(d);
  }
  *logDet = sum;
  return rank;
}

void tvlKeepWTransform(TvlProcState* s) {
  // The W transform folds G into crossproducts weighted by an R that is the
  // residual scale alone: it needs G-side blocks, no covariance parameters
  // of the R side and a scale that is profiled or absent.
  const bool fits =
      s->gSideStatementCount > 0 && s->rSideParms == 0 && (s->scaleHandling == 0 || s->scaleHandling == 2);
  if ((s->likeStrategy == 1 || s->likeStrategy == 3) && !fits) {
    s->likeStrategy = 0;
    s->strategySubCode = 0;
  }
}

void tvlLikeStrategy(TvlProcState* s) {
  const int32_t m = s->method;
  if (m == TVL_METHOD_NONE) {
    s->likeStrategy = -1;
    s->strategySubCode = 9;
    return;
  }
  // Composite likelihood: W where the residual side allows it (the
  // strategy of its driver, settled here so the areas fit it).
  if (m == TVL_METHOD_COMPOSITE) {
    tvlCompositeStrategy(s);
    return;
  }
  if (m != TVL_METHOD_LAPLACE && m != TVL_METHOD_PL && m != TVL_METHOD_QUAD) return;
  const TvlSubjectIndex* x = s->subjectIndex;
  const bool primary = x && x->primary >= 0;
  s->strategySubCode = 0;
  if (s->noSubSubjects) {
    s->likeStrategy = 0;
  } else if (s->subSubjectMode) {
    // Sub-subjects are whitened one at a time (the QW transform) unless a
    // strategy request asks otherwise.
    if ((s->strategyRequest && !s->strategyRequestExcept) || (s->strategyCode2 & ~2)) {
      s->likeStrategy = 0;
      s->subSubjectMode = 0;
    } else if (s->altCrossproduct) {
      s->likeStrategy = 4;
      s->strategySubCode = x && x->byKey ? 7 : 8;
    } else {
      s->likeStrategy = 2;
      s->strategySubCode = primary ? 3 : 4;
    }
  } else if (s->transformOption == 0) {
    s->likeStrategy = 0;
  } else {
    if (s->altCrossproduct) {
      s->likeStrategy = 3;
      s->strategySubCode = primary ? 5 : 6;
    } else {
      s->likeStrategy = 1;
      s->strategySubCode = primary ? 1 : 2;
    }
    if (m == TVL_METHOD_PL) s->subSubjectMode = 0;
  }
}

int32_t tvlDataSummaries(TvlProcState* s) {
  const int64_t p = s->xColumns;
  // Rank and log determinant of X'VX over the columns in order.
  if (p > 0 && s->fixedXpx && s->distCode != 14) {
    double* work = groupDoubles(s, p * p + p / 2 + 1);
    std::memset(work, 0, sizeof(double) * (size_t)(p * p + p / 2 + 1));
    const double tolerance = s->singular > 0 ? s->singular : 1e-12;
    s->rank = tvlPackedRankLogDet(s->fixedXpx, (int32_t)p, tolerance, &s->logDet, work);
    // The pivot flags: '1' for a column kept, '0' for one its predecessors span.
    s->pivotFlags = static_cast<int8_t*>(vmalcp_handler(s->byGroupPool, p + 1, 0x3006));
    if (!s->pivotFlags) tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
    std::memset(s->pivotFlags, '0', (size_t)(p + 1));
    const int32_t* kept = reinterpret_cast<const int32_t*>(work + p * p);
    for (int32_t a = 0; a < s->rank; a++) s->pivotFlags[kept[a]] = '1';
    vmfree_handler(s->byGroupPool, work, -1, 4);
  } else if (s->distCode == 14) {
    // The multinomial fit ranks the group's design itself; a previous
    // group's flags are not this group's.
    s->pivotFlags = nullptr;
  }
  s->residualDf = s->usedFreqSum - (p > 0 && s->fixedXpx && s->distCode != 14 ? s->rank : 0);
  // The log-likelihood constants: the data-pass terms, with the Gaussian
  // term of the normal and lognormal distributions. The residual likelihood
  // is not available for them when the distribution comes by observation.
  const TvlDistTable* t = s->distTable;
  bool reml = s->reml != 0;
  if (reml && s->byobsDistSymbol && s->method == TVL_METHOD_NONE) {
    bool gaussian = false;
    for (int32_t i = 0; t && i < t->count; i++)
      if (t->summaries[i].distCode == 1 || t->summaries[i].distCode == 11) {
        char name[64];
        xpmlog(839, 506, tvlDistributionName(t->summaries[i].distCode, name, sizeof name));
        gaussian = true;
      }
    if (gaussian) reml = false;
  }
  double constant = 0;
  for (int32_t i = 0; t && i < t->count; i++) {
    const TvlDistSummary& d = t->summaries[i];
    constant += d.loglConstant;
    if (d.distCode == 1 || d.distCode == 11) constant -= d.freqSum * kHalfLog2Pi;
  }
  s->logLikeConstant = constant;
  const double S = s->usedFreqSum;
  if (S > 0 && reml && (s->distCode == 1 || s->distCode == 11)) {
    const double r = s->rank;
    s->logLikeConstantReml = -(S - r) * kHalfLog2Pi - 0.5 * s->logDet + r * s->logWeightSum / (2 * S);
    s->remlFac = 1 - r / S;
  }
  // Without a primary subject effect the data are one subject.
  if (!s->subjectInfo || s->subjectInfo->processingIndex < 0) {
    s->oneSubject = 1;
    s->subjectCount = s->nonEmptySubjects = 1;
    s->maxSubjectSize = s->maxSubSubjectSize = s->nObsUsed;
    s->maxSubjectFreq = s->maxSubSubjectFreq = s->haveFreq ? s->usedFreqSum : (double)s->nObsUsed;
  }
  tvlLikeStrategy(s);
  // A strategy that does without sub-subjects reads whole subjects.
  if (s->subjectInfo && !s->subSubjectMode) {
    s->subjectInfo->subSubjecting = 0;
    s->subjectInfo->subCounts = nullptr;
  }
  // The smoother knots, then the blocks, which take the smoothers' columns.
  if (s->smoothers && s->smoothers->values && tvlsmk(s) != 0) return 1;
  // The empirical estimator needs more than one subject.
  s->groupEmpirical = s->empirical;
  if (s->empirical && s->method != TVL_METHOD_NONE && s->subjectCount == 1) {
    xpmlog(839, 549);
    s->groupEmpirical = 0;
  }
  // Under pseudo-likelihood and composite likelihood the distributions'
  // scale parameters multiply R (the covariance blocks decide from it
  // whether a "Residual" parameter stands for the scale); the Laplace and
  // quadrature fits keep the scale in the point beside the fixed effects.
  const bool scaleInCovariance = s->method == TVL_METHOD_PL || s->method == TVL_METHOD_COMPOSITE;
  s->scaleInR = scaleInCovariance && s->scaleHandling != 0 && s->distTable ? s->distTable->scaleParameterCount : 0;
  if (tvlfst("RANDOM", nullptr) > 0) {
    if (RandSet(s) != 0) return 1;
    s->q = s->subjectRandomColumns;
  }
  tvlKeepWTransform(s);
  standardize(s);
  tvloutm(s, 2);
  if (s->levelledResponse) tvloutm(s, 3);
  tvloutm(s, 4);
  return 0;
}
