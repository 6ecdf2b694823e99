// The likelihood pass without random effects. It runs on the calling thread
// in file order, with or without workers: the sums are then the same to the
// bit whatever the thread count (sums split over worker slots came out in an
// order that changed from run to run), and the loading and the program runs,
// which only this thread can do, bound the pass anyway.
#include "fixed/tvl_fixed_likelihood.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "state/tvl_stages.h"
#include "families/tvl_exec.h"
#include "loader/tvl_loader.h"
#include "state/tvl_step.h"
#include "pl/tvl_quasi.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/gcb.h"
#include "records/tvl_subject_records.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const double kTiny = 1e-13;
const double kHuge = 1.3407807929943e154;
const double kFloor = -1e20;

double item(const TvlDerivative* d, int32_t k) {
  if (!d || !d->record.list || d->record.list->count <= k) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[k]->value);
}
double cell(const double* c, double absent) { return c ? *c : absent; }
bool missing(double v) { return qorIsMissing(v); }

// The pass-wide settings.
struct Pass {
  TvlProcState* s;
  TvlParmBlock* pb;
  bool expected;
  int32_t level;
  int32_t rank;
  int32_t parms;
  double tol;
  double* x;          // the non-singular design values of the observation
  bool quasi;         // a programmed variance without a log likelihood
  int32_t qlCase;     // its variance form in this pass (0: not yet seen)
};

// The program's values of the loaded observation.
struct Obs {
  int32_t code;
  TvlDistSummary* rec;
  int32_t scaleIndex;     // -1 when the scale is not estimated
  double y, w, f, mu, v, l, g1, g2, h11, h12, h22, d, t, scale;
  bool boundary;          // a quasi-likelihood term taken from its expansion
};

bool scaleEstimated(const TvlProcState* s, const TvlDistSummary* r) {
  return r && r->scaleFlag && s->scaleOptimized && !r->scaleHeld;
}

// The record and scale of distribution code c.
void lookUp(Pass& P, Obs& o, int32_t c) {
  TvlProcState* s = P.s;
  const TvlDistTable* t = s->distTable;
  o.code = c;
  o.rec = nullptr;
  o.scaleIndex = -1;
  if (!t || c < 1 || c > TVL_DIST_CODES) return;
  const int32_t r = t->summaryOf[c - 1];
  o.rec = r >= 0 ? &t->summaries[r] : &t->summaries[0];
  const int32_t k = t->scaleParameterOf[c - 1];
  if (k >= 0 && scaleEstimated(s, o.rec)) o.scaleIndex = P.rank + k;
  const bool assignsVariance = s->userProgramFlags && s->userProgramFlags->assignsVariance;
  const double parm = k >= 0 && s->curParms ? s->curParms[P.rank + k] : 1.0;
  switch (c) {
    case 1: case 11: o.scale = assignsVariance ? s->scaleUnit : s->scaleUnit * parm; break;
    case 5: case 6: case 7: case 10: case 12: o.scale = parm; break;
    default: o.scale = 1; break;
  }
}

void readValues(Pass& P, Obs& o) {
  TvlProcState* s = P.s;
  o.y = cell(s->cellY, qorMissing());
  o.t = cell(s->cellT, 1);
  if (s->eventsTrials) o.y /= o.t;
  o.w = cell(s->cellW, 1);
  o.f = cell(s->cellF, 1);
  o.mu = cell(s->cellMu, qorMissing());
  o.l = cell(s->cellLogl, qorMissing());
  o.g1 = item(s->dLogl[0], 0);
  o.g2 = item(s->dLogl[0], 1);
  o.h11 = item(s->dLogl[1], 0);
  o.h12 = item(s->dLogl[1], 2);
  o.h22 = item(s->dLogl[1], 3);
  o.d = item(s->dMu[0], 0);
  if (s->cellVariance) {
    o.v = *s->cellVariance;
    if (!missing(o.v) && std::fabs(o.v) <= 1.491668147e-154) o.v = 2 * P.tol;
  } else {
    switch (o.code) {
      case 2: o.v = o.mu; break;
      case 3: case 4: o.v = o.mu * (1 - o.mu); break;
      case 5: case 9: o.v = o.mu * o.mu; break;
      case 6: o.v = o.mu * o.mu * o.mu; break;
      case 8: o.v = o.mu + o.mu * o.mu; break;
      case 10: o.v = s->tDf / (s->tDf - 2); break;
      default: o.v = 1; break;
    }
  }
}

// The variance of the programmed model at mean t: the program runs again at
// the linear predictor of t (the re-run is not a new observation).
double varianceAt(void* data, double t) {
  TvlProcState* s = static_cast<TvlProcState*>(data);
  const double eta = tvletmu(s, 0, t);
  if (missing(eta) || !s->cellLinp) return NAN;
  *s->cellLinp = eta;
  if (s->symbolN) *s->symbolN -= 1;
  const int16_t level = s->runDerivLevel;
  s->runDerivLevel = 0;
  tvlexec(s);
  s->runDerivLevel = level;
  const double v = s->cellVariance ? *s->cellVariance : qorMissing();
  return missing(v) ? NAN : v;
}

// The negative quasi-likelihood q of an observation whose variance comes
// from the programming statements, as the log likelihood -w f q with its
// derivative by the linear predictor. False when mu or V cannot be used.
bool quasiTerm(Pass& P, Obs& o) {
  TvlProcState* s = P.s;
  const double eps = kTiny;
  if (missing(o.mu) || missing(o.v) || o.v < P.tol) return false;
  // The form is fixed by the first observation of the first pass that
  // finishes; an observation of another form, or of none, means the
  // numerical integral from then on.
  int32_t c = P.qlCase;
  if (c != TVL_QL_NUMERIC) {
    const int32_t here = tvlQlCase(o.v, o.mu);
    if (c == 0) c = here;
    else if (here != c) c = TVL_QL_NUMERIC;
    P.qlCase = c;
  }
  double q = 0, slope = 0;
  o.boundary = false;
  if (c != TVL_QL_NUMERIC) {
    q = tvlQlTerm(c, o.y, o.mu, eps, &slope, &o.boundary);
  } else {
    const double linp = s->cellLinp ? *s->cellLinp : qorMissing();
    const int32_t rc = tvlQlIntegral(varianceAt, s, o.y, o.mu, &q);
    if (s->cellLinp) *s->cellLinp = linp;
    if (rc != 0 || !std::isfinite(q)) return false;
    slope = -(o.y - o.mu) / o.v;
  }
  o.l = -o.w * o.f * q;
  o.g1 = missing(o.d) ? qorMissing() : -o.w * o.f * slope * o.d;
  return true;
}

// Steps 2 to 4 of an observation: the checks, the Pearson and residual
// sums and the log likelihood. False on a failure.
bool addSums(Pass& P, Obs& o) {
  TvlProcState* s = P.s;
  TvlDistSummary* R = o.rec;
  if (missing(o.mu) || std::fabs(o.mu) > kHuge) return false;
  if (s->cellVariance && missing(o.v)) return false;
  const double r2 = (o.y - o.mu) * (o.y - o.mu);
  if (o.code == 7) {
    if (!missing(R->pearson)) {
      const double q = o.mu + o.mu * o.mu * o.scale / o.w;
      if (q < kTiny) R->pearson = qorMissing();
      else R->pearson += o.f * r2 / q;
    }
  } else if (o.code == 12) {
    if (o.mu > kTiny && o.mu < 1 - kTiny) R->pearson += o.f * r2 / (o.mu * (1 - o.mu) / (1 + o.scale / o.w));
  } else {
    R->pearson += o.w * o.f * r2 / o.v;
  }
  R->weightedSsr += o.w * o.f * r2;
  if (missing(o.l)) return false;
  if (s->fitCriterion && o.l <= kFloor) o.l = tvlc1(s, o.code, o.f, o.w, o.y, o.mu, kTiny);
  R->logLik += o.l;
  return true;
}

// The expected weight e of an observation; false when it cannot be formed.
bool expectedWeight(const Obs& o, double* e) {
  switch (o.code) {
    case 1: case 5: case 6: case 11: *e = o.w / (o.scale * o.v); return true;
    case 7:
      if (o.mu < kTiny || o.scale < kTiny) return false;
      *e = 1 / o.mu - o.scale / (o.w + o.mu * o.scale);
      return true;
    default: *e = o.w / o.v; return true;
  }
}

int64_t rowStart(int64_t k) { return k * (k + 1) / 2; }

// Adds c times the design values to row k (columns before the rank) of a
// packed matrix.
void addRow(double* H, int64_t k, const double* x, int32_t rank, double c) {
  double* row = H + rowStart(k);
  for (int32_t j = 0; j < rank; j++) row[j] += c * x[j];
}

// The beta rule's outer-product factor and scale cross factor; false when a
// trigamma value fails.
bool betaTerms(const Obs& o, double* outer, double* cross) {
  const double z = o.scale / o.w;
  int32_t e1 = 0, e2 = 0;
  const double p1 = ztigama(&e1, o.mu * z), p2 = ztigama(&e2, (1 - o.mu) * z);
  if (e1 || e2) return false;
  *outer = o.f * o.scale * z * (p1 + p2) * o.d * o.d;
  *cross = o.f * o.d * z * (p2 * (1 - o.mu) - p1 * o.mu);
  return true;
}

// Steps 5 to 7: the gradient and Hessian terms. The observed Hessian skips
// terms of |h11| not above the tolerance.
bool addDerivatives(Pass& P, Obs& o, double* g, double* H) {
  TvlProcState* s = P.s;
  const double u = s->scaleUnit;
  if (P.level < 2) return true;
  if (missing(o.g1)) return false;
  for (int32_t j = 0; j < P.rank; j++) g[j] += o.g1 * P.x[j];
  if (o.scaleIndex >= 0) {
    if (missing(o.g2)) return false;
    g[o.scaleIndex] += u * o.g2;
  }
  if (P.level < 3) return true;
  const int64_t k = o.scaleIndex;
  if (!P.expected) {
    if (missing(o.h11)) return false;
    if (std::fabs(o.h11) > P.tol) zscp(P.x, P.rank, H, -o.h11);
    if (k >= 0) {
      if (missing(o.h12)) return false;
      addRow(H, k, P.x, P.rank, -u * o.h12);
      if (missing(o.h22)) return false;
      H[rowStart(k) + k] -= o.h22 * u * u;
    }
    return true;
  }
  if (missing(o.v) || o.v < 0 || missing(o.d)) return false;
  if (o.boundary) return true;
  if (o.code == 12) {
    double outer = 0, cross = 0;
    if (!betaTerms(o, &outer, &cross)) return false;
    zscp(P.x, P.rank, H, outer);
    if (k >= 0) addRow(H, k, P.x, P.rank, -u * cross);
  } else {
    double e = 0;
    if (!expectedWeight(o, &e)) return false;
    zscp(P.x, P.rank, H, o.f * e * o.d * o.d);
  }
  if (k >= 0) {
    if (missing(o.h22)) return false;
    H[rowStart(k) + k] -= o.h22 * u * u;
  }
  return true;
}

void packRow(Pass& P) {
  const TvlProcState* s = P.s;
  for (int64_t j = 0, r = 0; j < s->xColumns; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') P.x[r++] = s->subjX[j];
}

int32_t failed(TvlProcState* s, int32_t level) {
  if (s->parmBlock) s->parmBlock->objective = kHuge;
  return level >= 3 ? 14 : level == 2 ? 13 : 12;
}

int32_t observationCode(const TvlProcState* s) { return s->distCode == 15 ? s->obsDistCode : s->distCode; }

// The pass over the observations in file order: 0, or 1 on a failed
// observation.
int32_t observationPass(Pass& P) {
  TvlProcState* s = P.s;
  Obs o;
  std::memset(&o, 0, sizeof o);
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    s->obsIndex = r;
    if (tvlObsLoad(s, 0) != 0) return 1;
    const int32_t c = observationCode(s);
    // One distribution: its record and scale once; by observation, each time.
    if (r == 0 || s->byobsDistSymbol) lookUp(P, o, c);
    if (c == 14) {
      const double y = cell(s->cellY, -1);
      if (tvllikmi(s, (int32_t)y, P.level >= 3 ? P.pb->hessian : nullptr, cell(s->cellW, 1), cell(s->cellF, 1)) != 0)
        return 1;
      continue;
    }
    if (!o.rec) return 1;
    readValues(P, o);
    if (P.quasi && !quasiTerm(P, o)) return 1;
    if (!addSums(P, o)) return 1;
    packRow(P);
    if (!addDerivatives(P, o, P.pb->gradient, P.pb->hessian)) return 1;
  }
  return 0;
}

}  // namespace

extern "C" int32_t tvlliki(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t level = s->fitDerivLevel;
  if (!pb) return failed(s, level);
  const TvlUserProgramFlags* prog = s->userProgramFlags;
  Pass P;
  P.s = s;
  P.pb = pb;
  P.level = level;
  P.rank = s->rank;
  P.parms = pb->parmCount;
  P.tol = s->singular;
  P.expected = s->expectedHessian ||
               (prog && prog->assignsVariance && !prog->assignsLogl && s->method != TVL_METHOD_LAPLACE &&
                s->method != TVL_METHOD_QUAD);
  P.quasi = prog && prog->assignsVariance && !prog->assignsLogl;
  P.qlCase = s->qlCase;
  P.x = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (int64_t)(P.rank + 1), 0x3004));
  if (!P.x) return failed(s, level);
  const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
  s->obsLoadMode = 1;
  s->seqFileLoad = 0;
  tvlLoadPassBegin(s);
  const int32_t failure = observationPass(P);
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  s->seqFileLoad = savedSeq;
  vmfree_handler(qorGcb()->sessionPool, P.x, -1, 4);
  if (failure) return failed(s, level);
  if (P.quasi) s->qlCase = (int16_t)P.qlCase;
  return 0;
}
