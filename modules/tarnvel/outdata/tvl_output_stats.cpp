// The statistics of one OUTPUT row: predicted values, standard errors,
// limits, residuals, Studentized and Pearson residuals and variances, on the
// linear and the mean scale, without (PA) and with the random effects.
#include <cmath>

#include "covariance/tvl_obs_variance.h"
#include "covariance/tvl_packed.h"
#include "inference/tvl_inference.h"
#include "links/tvl_links.h"
#include "outdata/tvl_outdata.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

bool missing(double v) { return qorIsMissing(v); }

const char* const kSlotNames[TVL_OUT_SLOTS] = {
    "PredPA",     "Pred",      "PredMuPA",     "PredMu",     "StdErrPA",    "StdErr",     "StdErrMuPA",
    "StdErrMu",   "ResidPA",   "Resid",        "ResidMuPA",  "ResidMu",     "LCLPA",      "LCL",
    "LCLMuPA",    "LCLMu",     "UCLPA",        "UCL",        "UCLMuPA",     "UCLMu",      "StudentPA",
    "Student",    "StudentMuPA", "StudentMu",  "PearsonPA",  "Pearson",     "PearsonMuPA", "PearsonMu",
    "VariancePA", "Variance",  "Variance_DepPA", "Variance_Dep", "", "", "", ""};

}  // namespace

double tvlOutPredictionVariance(TvlOutPass* P, const double* x) {
  TvlProcState* s = P->s;
  if (!P->covariance) return qorMissing();
  if (!P->compact) return tvlq1(x, P->covariance, (int32_t)(P->columns > 0 ? P->columns : s->xColumns), 1.0);
  int32_t n = 0;
  for (int64_t j = 0; j < s->xColumns; j++)
    if (!P->mask || P->mask[j] != '0') P->packedX[n++] = x[j];
  return tvlq1(P->packedX, P->covariance, n, 1.0);
}

namespace {

double predictionVariance(TvlOutPass* P, const double* x) { return tvlOutPredictionVariance(P, x); }

// The record's linear-scale limits of estimate e with variance v.
void limits(TvlOutPass* P, double e, double v) {
  TvlInference* r = P->record;
  r->estimatesOut[0] = e;
  r->varianceOut[0] = missing(v) ? 0 : v;
  r->denDf = P->df;
  r->tMode = missing(P->df) ? 0 : 1;
  r->zMode = r->tMode ? 0 : 1;
  r->limitsRequested = 1;
  r->alpha = P->alpha;
  tvllife(r, 0);
  // An infinite prediction variance leaves the limits unbounded: the host
  // writes those as its special missing values .M and .I.
  if (std::isinf(r->lower)) r->lower = r->lower < 0 ? qorMinusInfinity() : qorPlusInfinity();
  if (std::isinf(r->upper)) r->upper = r->upper < 0 ? qorMinusInfinity() : qorPlusInfinity();
}

// Mean and |d mean / d eta| at eta, with the variance terms of the record.
void meanAt(TvlOutPass* P, double eta, bool withLimits) {
  TvlInference* r = P->record;
  r->estimate = eta;
  tvlmust(P->s, r, 1, withLimits ? 1 : 0);
}

// V0 to V3 of the observation at the record's current mean.
void observationVariances(TvlOutPass* P, const TvlOutRow* row, double* v) {
  TvlProcState* s = P->s;
  TvlObsVariance* out = s->obsOutput;
  if (!row->varValid || !out) {
    v[0] = v[1] = v[2] = v[3] = qorMissing();
    return;
  }
  TvlOutputObs obs{P->record->meanScaleRatio, P->record->meanVariance};
  tvlobsv(s, &obs);
  v[0] = out->condVar;
  v[1] = out->margVar;
  v[2] = out->margDataVar;
  v[3] = out->condDataVar;
  // A linearized mixed model's G blocks are not at hand here: its marginal
  // variances stay missing rather than wrong.
  if (P->noMarginalVariance) v[1] = v[2] = qorMissing();
}

double ratio(double r, double v, double tol) { return missing(r) || missing(v) || !(v > tol) ? qorMissing() : r / std::sqrt(v); }

// The exchange of mean-scale limits that an inverted or one-sided mapping leaves.
void orderMeanLimits(double* lo, double* hi, double mu) {
  const bool l = !missing(*lo), h = !missing(*hi);
  bool swap = (l && h && *lo > *hi) || (l && !h && !missing(mu) && *lo > mu) || (!l && h && !missing(mu) && *hi < mu);
  if (qorMissingLetter(*lo) == 'I' || qorMissingLetter(*hi) == 'M') swap = true;
  if (swap) {
    const double t = *lo;
    *lo = *hi;
    *hi = t;
  }
}

// The statistics of one side of a row at its linear predictor eta with the
// prediction variance q: side 0 the marginal slots (PA), 1 the conditional
// ones. Marginal residuals are scaled by the marginal variances V1 and V2,
// conditional ones by V0 and V3.
void sideStatistics(TvlOutPass* P, const TvlOutRow* row, double* st, int32_t side, double eta, double q,
                    bool wantSe, bool wantStudent) {
  TvlInference* r = P->record;
  const double tolS = P->tolS, tolR = P->tolR, y = row->y;
  double lo = qorMissing(), hi = qorMissing();
  if (P->needLimits) {
    limits(P, eta, q);
    lo = r->lower;
    hi = r->upper;
  } else {
    r->lower = r->upper = qorMissing();
  }
  st[TVL_S_PRED_PA + side] = eta;
  meanAt(P, eta, P->needMeanLimits);
  const double mu = r->mean, dmu = r->meanDeriv;
  const double muLo = r->meanLower, muHi = r->meanUpper;
  double V[4] = {qorMissing(), qorMissing(), qorMissing(), qorMissing()};
  if (P->needObsVariance) observationVariances(P, row, V);
  const double pseudoVar = side ? V[0] : V[1], dataVar = side ? V[3] : V[2];
  if (P->needObsVariance) {
    st[TVL_S_VAR_PA + side] = pseudoVar;
    st[TVL_S_VARDEP_PA + side] = dataVar;
  }
  st[TVL_S_PREDMU_PA + side] = mu;
  if (!missing(y) && !missing(mu) && !missing(dmu) && dmu > tolS) {
    double pseudo = (y - mu) / dmu + eta;
    if (row->offset != 0 && !missing(row->offset)) pseudo -= row->offset;
    st[TVL_S_PSEUDO_PA + side] = pseudo;
  }
  if (wantSe) {
    st[TVL_S_STDERR_PA + side] = !missing(q) && q > tolS ? std::sqrt(q) : qorMissing();
    st[TVL_S_STDERRMU_PA + side] = missing(dmu) || missing(q) || q < tolS ? qorMissing() : std::sqrt(q) * std::fabs(dmu);
  }
  if (!missing(y)) {
    const double rm = missing(mu) ? qorMissing() : y - mu;
    st[TVL_S_RESIDMU_PA + side] = rm;
    st[TVL_S_PEARSONMU_PA + side] = ratio(rm, dataVar, tolR);
    if (!missing(dmu) && !missing(rm)) {
      const double rl = dmu > tolS ? rm / dmu : qorMissing();
      st[TVL_S_RESID_PA + side] = rl;
      st[TVL_S_PEARSON_PA + side] = ratio(rl, pseudoVar, tolR);
      if (wantStudent) {
        const double d = missing(pseudoVar) || missing(q) ? qorMissing() : pseudoVar - q;
        st[TVL_S_STUDENT_PA + side] = dmu < tolS ? qorMissing() : ratio(rl, d, tolR);
        st[TVL_S_STUDENTMU_PA + side] = st[TVL_S_STUDENT_PA + side];
      }
    }
  }
  if (P->needLimits) {
    st[TVL_S_LCL_PA + side] = lo;
    st[TVL_S_UCL_PA + side] = hi;
    double a = muLo, b = muHi;
    orderMeanLimits(&a, &b, mu);
    st[TVL_S_LCLMU_PA + side] = a;
    st[TVL_S_UCLMU_PA + side] = b;
  }
}

// CPSEUDO: the marginal residuals from the conditional pseudo-data,
// r = (y - mu_c) / mu'_c + z'u, scaled by the marginal variance at mu_c.
void conditionalPseudoResiduals(TvlOutPass* P, const TvlOutRow* row, double* st, double qm) {
  const double y = row->y;
  st[TVL_S_RESID_PA] = st[TVL_S_PEARSON_PA] = st[TVL_S_STUDENT_PA] = st[TVL_S_STUDENTMU_PA] = qorMissing();
  if (missing(y)) return;
  meanAt(P, row->etaM + row->zGamma, false);
  const double mu = P->record->mean, dmu = P->record->meanDeriv;
  if (missing(mu) || missing(dmu) || !(dmu > P->tolS)) return;
  const double rp = (y - mu) / dmu + row->zGamma;
  st[TVL_S_RESID_PA] = rp;
  double V[4] = {qorMissing(), qorMissing(), qorMissing(), qorMissing()};
  if (P->needObsVariance) observationVariances(P, row, V);
  st[TVL_S_PEARSON_PA] = ratio(rp, V[1], P->tolR);
  const double d = missing(V[1]) || missing(qm) ? qorMissing() : V[1] - qm;
  st[TVL_S_STUDENT_PA] = st[TVL_S_STUDENTMU_PA] = ratio(rp, d, P->tolR);
}

}  // namespace

const char* tvlOutSlotName(int32_t slot) { return slot >= 0 && slot < TVL_OUT_SLOTS ? kSlotNames[slot] : ""; }

void tvlOutRowStatistics(TvlOutPass* P, const TvlOutRow* row, double* st) {
  if (!row->lpValid || missing(row->etaM)) return;
  const int16_t* req = P->requested;
  // Marginal statistics; outside BLUP mode they also stand for the
  // conditional ones that are requested.
  const bool wantSe = req[TVL_S_STDERR_PA] || req[TVL_S_STDERRMU_PA] ||
                      (!P->blupMode && (req[TVL_S_STDERR] || req[TVL_S_STDERRMU]));
  const bool wantStudent = req[TVL_S_STUDENT_PA] || req[TVL_S_STUDENTMU_PA] ||
                           (!P->blupMode && (req[TVL_S_STUDENT] || req[TVL_S_STUDENTMU]));
  const double qm = P->needLimits || wantSe || wantStudent ? predictionVariance(P, row->x) : qorMissing();
  sideStatistics(P, row, st, 0, row->etaM, qm, wantSe, wantStudent);
  // Conditional statistics: without the random effects, the marginal ones.
  if (!P->blupMode) {
    for (int32_t k = 0; k < 32; k += 2) st[k + 1] = st[k];
    st[TVL_S_PSEUDO] = st[TVL_S_PSEUDO_PA];
    st[TVL_S_RESPONSE] = st[TVL_S_RESPONSE_PA];
    return;
  }
  if (!row->blupValid || missing(row->zGamma)) return;
  if (P->cpseudo) conditionalPseudoResiduals(P, row, st, qm);
  const bool seC = req[TVL_S_STDERR] || req[TVL_S_STDERRMU], studentC = req[TVL_S_STUDENT] || req[TVL_S_STUDENTMU];
  double qc = qorMissing();
  if ((P->needLimits || seC || studentC) && P->conditionalVariance) qc = P->conditionalVariance(P, row);
  sideStatistics(P, row, st, 1, row->etaM + row->zGamma, qc, seC, studentC);
}
