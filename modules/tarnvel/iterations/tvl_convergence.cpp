// How a fit ended: the convergence status and reason of a bridge run or of
// a method driver's own loop, printed as the ConvergenceStatus table.
#include "iterations/tvl_convergence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "covariance/tvl_rgv.h"
#include "state/tvl_stages.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const int64_t kReasonCapacity = 512;

char* reasonBuffer(TvlProcState* s) {
  if (!s->convergenceReason) s->convergenceReason = tvlNew<char>(kReasonCapacity);
  return s->convergenceReason;
}

void setReason(TvlProcState* s, int64_t length) {
  s->convergenceReasonLength = (int32_t)std::max<int64_t>(0, std::min<int64_t>(length, kReasonCapacity - 1));
}

template <class... A>
void reasonFrom(TvlProcState* s, int32_t catalog, int32_t number, A... args) {
  char* r = reasonBuffer(s);
  setReason(s, xpmstr(r, kReasonCapacity, catalog, number, args...));
}

// The message-class prefixes the bridge's texts may start with.
void stripPrefix(TvlProcState* s) {
  const char* texts[3];
  int32_t count = 0;
  for (int32_t n : {95, 96, 97}) {
    const char* t = nullptr;
    int64_t length = 0;
    if (wkread(205, n, &t, &length) == 0 && t && length > 0) texts[count++] = t;
  }
  if (s->convergenceReason)
    setReason(s, tvlStripPrefix(s->convergenceReason, s->convergenceReasonLength, texts, count));
}

void printStatus(TvlProcState* s, int32_t status) {
  s->convergenceStatus = status;
  // A Laplace, quadrature or composite fit builds its G itself: whether G is positive
  // definite at the final parameters is found from its factor here (the
  // first storage set is rebuilt by its next user).
  TvlMatrixCache* c = s->matrixCache;
  const bool ownG = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD || s->method == TVL_METHOD_COMPOSITE;
  if (ownG && c && c->gBlockCount > 0 &&
      s->covParmVector) {
    c->gStateA = 17;
    tvlgc(s, 2);
    c->gStateA = 17;
  }
  tvloutm(s, 36);
}

// A run that stopped short with the optimizer's own message: a numbered
// warning with the reason, so that the step does not end as a success.
void warnStoppedShort(TvlProcState* s) {
  char text[kReasonCapacity];
  const int64_t n = s->convergenceReason ? std::min<int64_t>(s->convergenceReasonLength, kReasonCapacity - 1) : 0;
  if (n > 0) std::memcpy(text, s->convergenceReason, (size_t)n);
  text[std::max<int64_t>(n, 0)] = 0;
  xpmlog(839, 1291, text);
  tvlRaise(s, QOR_RC_WARNING);
}

// One optimizer run is the whole fit; the composite fit of a linear model
// still alternates runs with the solves of its equations.
bool linearRun(const TvlProcState* s) {
  return (s->linearModel && s->method != TVL_METHOD_COMPOSITE) || s->method == TVL_METHOD_LAPLACE ||
         s->method == TVL_METHOD_QUAD;
}

}  // namespace

int64_t tvlStripPrefix(char* text, int64_t length, const char* const* prefixes, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    const int64_t n = (int64_t)std::strlen(prefixes[i]);
    if (n == 0 || length < n + 2 || std::strncmp(text, prefixes[i], (size_t)n) != 0) continue;
    std::memmove(text, text + n + 2, (size_t)(length - n - 2));
    return length - n - 2;
  }
  return length;
}

int32_t tvlcfc(TvlProcState* s, const TvlRunReport* r, int32_t rc) {
  if (!r->fromRun) {
    tvloutm(s, 36);
    // A driver's loop that ended short (its outer limit, a failure) is a
    // warning like a run that did.
    if (rc < 0) {
      warnStoppedShort(s);
      return 7;
    }
    if (s->convergenceReason) xpslog("%3z%*s", (int64_t)s->convergenceReasonLength, s->convergenceReason);
    return 0;
  }
  if (rc >= 0) {
    if (rc == TVL_RUN_STOPPED || rc == TVL_RUN_STOPPED_USER) {
      // One table for a stopped run: the point is usable, the fit did not converge.
      reasonFrom(s, 839, 697);
      printStatus(s, 3);
      return 0;
    }
    if (r->noteFlag) {
      reasonFrom(s, 722, 7, r->noteArgument ? r->noteArgument : "");
      stripPrefix(s);
      printStatus(s, 0);
      return 0;
    }
    if (r->message && r->messageLength >= 1) {
      char* b = reasonBuffer(s);
      const int64_t n = std::min<int64_t>(r->messageLength, kReasonCapacity - 1);
      std::memcpy(b, r->message, (size_t)n);
      setReason(s, n);
      stripPrefix(s);
      printStatus(s, 1);
      warnStoppedShort(s);
      return 7;
    }
    if (r->criterionMet) {
      reasonFrom(s, 856, 103, r->criterion ? r->criterion : "");
      printStatus(s, 0);
      return 0;
    }
    if (r->technique == 1) return 0;
    reasonFrom(s, 856, 107);
    printStatus(s, 0);
    return 0;
  }
  bool fromMessage = false;
  if (rc == TVL_RUN_ABORTED || rc == -32) {
    const int32_t n = rc == -32 ? 358 : 359;
    xpmlog(839, n);
    reasonFrom(s, 839, n);
  } else if (rc >= -11) {
    if (r->message && r->messageLength >= 1) {
      char* b = reasonBuffer(s);
      const int64_t n = std::min<int64_t>(r->messageLength, kReasonCapacity - 1);
      std::memcpy(b, r->message, (size_t)n);
      setReason(s, n);
      fromMessage = true;
    } else {
      char why[kReasonCapacity];
      const int64_t n = std::min<int64_t>(xpmstr(why, sizeof why, 839, 361 - rc), kReasonCapacity - 1);
      why[std::max<int64_t>(n, 0)] = 0;
      if (r->iteration >= 0) {
        xpmlog(839, 360, (int64_t)r->iteration, why);
        reasonFrom(s, 839, 360, (int64_t)r->iteration, why);
      } else {
        xpmlog(839, 361, why);
        reasonFrom(s, 839, 361, why);
      }
    }
  }
  stripPrefix(s);
  printStatus(s, 2);
  if (fromMessage) warnStoppedShort(s);
  return 7;
}

void tvlcfcNotConverged(TvlProcState* s, int32_t catalog, int32_t number) {
  reasonFrom(s, catalog, number);
  printStatus(s, 3);
}

void tvlcnt(TvlProcState* s, int32_t iterations, int32_t converged, int32_t* rc, int32_t code,
            const TvlRunReport* r) {
  TvlParmBlock* pb = s->parmBlock;
  const bool linear = linearRun(s);
  const int32_t technique = r ? r->technique : 0;
  if (!converged) {
    if (pb) pb->iterTotal = std::max(0, iterations - 1);
    if (technique == 1) {
      if (linear) reasonFrom(s, 839, 694);
      else reasonFrom(s, 839, 695, (int64_t)iterations);
      s->convergenceStatus = 0;
    } else if (*rc == TVL_RUN_STOPPED || *rc == TVL_RUN_STOPPED_USER) {
      reasonFrom(s, 839, 697);
      s->convergenceStatus = 3;
    } else {
      reasonFrom(s, 839, 104);
      s->convergenceStatus = 1;
    }
    if (!linear && *rc != TVL_RUN_STOPPED_USER) *rc = technique == 1 ? 0 : -8;
    return;
  }
  const double objective = pb ? pb->objective : 0.0;
  if (objective < kTvlFailedObjective && code != 20) {
    s->convergenceStatus = 0;
    if (linear) reasonFrom(s, 839, 105);
    else if (pb && s->pconv <= pb->change)
      reasonFrom(s, 839, 103, s->absPconv);
    else reasonFrom(s, 839, 102);
    *rc = 0;
    return;
  }
  s->convergenceStatus = 2;
  reasonFrom(s, 839, 175);
  *rc = -32;
}

double tvlcpp(double threshold, const double* before, const double* after, int32_t n, int16_t* absolute) {
  if (!*absolute) {
    double largest = 0;
    bool any = false;
    for (int32_t i = 0; i < n; i++) {
      const double m = (std::fabs(before[i]) + std::fabs(after[i])) / 2;
      if (m > threshold) {
        any = true;
        largest = std::max(largest, std::fabs((before[i] - after[i]) / m));
      }
    }
    if (any) return largest;
  }
  double largest = 0;
  for (int32_t i = 0; i < n; i++) largest = std::max(largest, std::fabs(before[i] - after[i]));
  *absolute = 1;
  return largest;
}

int32_t tvlbdv(const double* point, const double* lower, const double* upper, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (point[i] < lower[i] || point[i] > upper[i]) return 17;
  return 0;
}

void tvlCriteria(double L, double k, double nAicc, double nOther, double* out) {
  const double n = nAicc <= 0 ? 1.0 : nAicc;
  const double m = nOther <= 0 ? 1.0 : nOther;
  out[0] = L;
  out[1] = L + 2 * k;
  out[2] = n < k + 2 ? L + 2 * k * (k + 2) : L + 2 * k * n / (n - k - 1);
  const double logn = std::log(m);
  out[3] = L + k * logn;
  out[4] = L + k * (logn + 1);
  out[5] = logn > 0 ? L + 2 * k * std::log(logn) : L;
  out[6] = k;
  out[7] = n;
}

int32_t tvlInsideBounds(const double* v, const double* lower, const double* upper, int32_t n, double tol) {
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++)
    if (lower[i] + tol < v[i] && v[i] < upper[i] - tol) k++;
  return k;
}

void tvlFitCriteriaOfFit(TvlProcState* s, double objective) {
  TvlParmBlock* pb = s->parmBlock;
  if (!pb || !pb->point || !pb->lower || !pb->upper) return;
  if (!s->fitStats) s->fitStats = tvlNew<double>(8);
  const bool restricted = s->reml != 0;
  const bool fixedProfiled = !s->fixedInPoint;
  double n = restricted ? s->residualDf : (double)s->usedFreqSum;
  if (n <= 0) n = 1;
  const int32_t f = s->fixedInPoint ? s->fixedInPointCount : 0;
  double k = tvlInsideBounds(pb->point + f, pb->lower + f, pb->upper + f, pb->parmCount - f, s->boundaryTol);
  if (s->scaleHandling == 2) k += 1;
  double nOther = n;
  if (!(restricted && fixedProfiled)) {
    // The fixed effects of the point (a multinomial response's thresholds
    // and slopes, or its category blocks), else the rank.
    k += s->fixedInPoint ? s->fixedInPointCount : s->rank;
    if (s->subjectCount >= 2) nOther = (double)s->subjectCount;
  }
  tvlCriteria(objective, k, n, nOther, s->fitStats);
}
