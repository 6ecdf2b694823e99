// The inference record: its set-up from the model state, the reset of its
// results before each row, the single estimate of effect plots and the rules
// for a line whose variance is missing, negative or zero.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "inference/osk_linear_internal.h"
#include "inference/osk_links.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/gcb.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"

namespace osklin {

double missing() { return qorMissing(); }
bool present(double x) { return !qorIsMissing(x); }

// Expects fStat and, on the t scale, DenDF to be set. The two-sided p-value comes from the squared
// statistic, as t squared is F with 1 and DenDF df. For z = 1.96 the square is 3.8416 and p is
// about 0.05.
void singleTest(OskLinear* lin) {
  // A missing fScale counts as set, as the product then is missing too.
  if (lin->fScale != 0) lin->fStat *= lin->fScale;
  lin->waldStat = lin->fStat * lin->fStat;
  double p;
  if (lin->tMode) {
    p = lin->DenDF == 0 ? missing() : zprbf(lin->waldStat, 1, lin->DenDF);
  } else {
    // The two-sided z p-value is the chi-square(1) tail, 2 Phi(-|z|), under
    // every df method; one-sided forms come only from the sidedness.
    p = zpgx2(1, lin->waldStat);
  }
  if (present(p) && p < 0) p = missing();
  lin->pRaw = p;
  // The one-sided p is half the two-sided one when the statistic points the tested way, else one
  // minus that half. With z = 1.96 the upper test gives about 0.025 and the lower 0.975. At 0 both
  // give 0.5. The result replaces pRaw as well as filling Probt.
  if (present(lin->pRaw) && !(lin->tMode && lin->DenDF == 0)) {
    const double h = lin->pRaw / 2;
    if (lin->sidedness == -1) lin->pRaw = lin->fStat < 0 ? h : 1 - h;
    else if (lin->sidedness == 1) lin->pRaw = lin->fStat > 0 ? h : 1 - h;
  }
  lin->tValue = lin->fStat;
  lin->Probt = lin->pRaw;
}

double limitQuantile(OskLinear* lin) {
  // An Alpha outside (0, 1) is replaced in the record itself, so later readers see 0.05 too. The
  // level is then 0.975 for two-sided limits and 0.95 for one-sided ones.
  if (!(lin->Alpha > 0 && lin->Alpha < 1)) lin->Alpha = 0.05;
  lin->level = lin->sidedness != 0 ? 1 - lin->Alpha : 1 - lin->Alpha / 2;
  if (lin->tMode) {
    double q = 0;
    return zqt(&q, lin->level, lin->DenDF) == 0 ? q : missing();
  }
  return zprobit(lin->level);
}

void predictionLimits(OskLinear* lin, double e, double v, double q) {
  double r;
  // The ratio r is the variance of the estimate in units of the residual variance. A residual
  // variance at or below the tolerance gives 0, which avoids dividing by it.
  if (!present(lin->scaleVar)) r = missing();
  else r = lin->scaleVar > lin->tolerance ? v / lin->scaleVar : 0;
  if (!present(r) || !present(q) || !(lin->newObsCount > 0)) {
    lin->LowerPred = lin->UpperPred = missing();
    return;
  }
  // The root equals sqrt(scaleVar / newObsCount + v). With v = 1, scaleVar = 4 and one new
  // observation it is sqrt(5), about 2.24; with four it is sqrt(2), about 1.41.
  const double w2 = q * std::sqrt((1 + r * lin->newObsCount) * lin->scaleVar / lin->newObsCount);
  lin->LowerPred = e - w2;
  lin->UpperPred = e + w2;
}

}  // namespace osklin

using namespace osklin;

namespace {

// The derivative information of the model, in the names of the exchange
// record: q covariance parameters, m-element derivative vectors, W, the first
// and second derivatives, the work matrix, the vector whose first m doubles
// are the Kenward-Roger covariance (then 2m of scratch) and the q-double work.
void copyDerivatives(OskLinear* lin, const OskKRSatInfo* kr) {
  // Only pointers are taken over, so the arrays stay owned by the model state and must outlive the
  // use of this record. With 3 parameters derivLength is 6, and the scratch starts at element 6 of
  // krVector.
  lin->covParmCount = (int32_t)kr->covParmCount;
  lin->derivLength = kr->derivLength;
  lin->covParmCov = kr->w;
  lin->firstDer = kr->firstDer;
  lin->secondDer = kr->secondDer;
  lin->krWork = kr->bWork;
  lin->adjCovB = kr->krVector;
  lin->krScratch = kr->krVector ? kr->krVector + kr->derivLength : nullptr;
  lin->dfWork = kr->qWork;
}

}  // namespace

int32_t zlmlini(OskContext* ctx, OskLinear* lin) {
  // Everything the caller had set is lost here, including estBuffer, varBuffer, hypothesis and the
  // limit flags, so those must be set after this call. A null context is accepted and leaves the
  // defaults below.
  std::memset(lin, 0, sizeof *lin);
  const OskModelState* s = ctx ? static_cast<const OskModelState*>(ctx->modelState) : nullptr;
  const OskStores* st = ctx ? ctx->stores : nullptr;
  if (s) {
    lin->covB = s->covariance;
    lin->parmCount = (int32_t)s->parameterCount;
    lin->beta = s->estimates;
    // The model state's codes 5 and 4 map to the record's own constants, and any other code means
    // the df are supplied.
    lin->dfMethod = s->dfMethod == 5 ? OSK_DF_KENWARD_ROGER : s->dfMethod == 4 ? OSK_DF_SATTERTHWAITE : OSK_DF_GIVEN;
  }
  lin->dfCap = st && st->fitStats ? st->fitStats->stats[4] : missing();
  lin->sweepStatus = nullptr;
  lin->tolerance = st ? st->tolerances[8] : 1.110223024625157e-12;  // the fourth 1.1e-12 tolerance
  lin->sidedness = 0;
  lin->scaleVar = 1.0;
  lin->newObsCount = 1.0;
  lin->offset = 0;
  lin->TestValue = 0;
  if (s && s->krInfo) copyDerivatives(lin, s->krInfo);
  // The results need this second pass because the zeros left by memset would read as real values:
  // DenDF = 0 and Alpha = 0 are treated differently from missing ones.
  zlmlinm(lin);
  return 0;
}

// Resets results but keeps pointers, flags, dfMethod and NumDF. DenDF and Alpha are among the
// fields cleared, so a caller that works row by row has to set both again after each call.
void zlmlinm(OskLinear* lin) {
  const double m = missing();
  double* fields[] = {&lin->DenDF,  &lin->Alpha,     &lin->Estimate, &lin->linPred, &lin->residual, &lin->Mu,
                      &lin->ExpEstimate, &lin->StdErr, &lin->StdErrMu, &lin->StdErrExp, &lin->waldStat,
                      &lin->fStat,  &lin->tValue,    &lin->FValue,   &lin->ChiSq,   &lin->stat2,    &lin->pRaw,
                      &lin->Probt,  &lin->ProbF,     &lin->prob2,    &lin->Adjp,    &lin->ProbChiSq, &lin->ziProb,
                      &lin->Lower,  &lin->LowerPred, &lin->LowerPredMu, &lin->AdjLower, &lin->LowerMu,
                      &lin->AdjLowerMu, &lin->LowerExp, &lin->AdjLowerExp, &lin->Upper, &lin->UpperPred,
                      &lin->UpperPredMu, &lin->AdjUpper, &lin->UpperMu, &lin->AdjUpperMu, &lin->UpperExp,
                      &lin->AdjUpperExp, &lin->plotSlots[0]};
  for (double* f : fields) *f = m;
  if (lin->plotFlag) lin->plotSlots[1] = m;
  if (lin->percentileCount > 0) {
    for (double* a : {lin->percentiles, lin->expPercentiles, lin->muPercentiles, lin->oddsPercentiles})
      if (a)
        for (int32_t i = 0; i < lin->percentileCount; i++) a[i] = m;
  }
}

void zlmlife(OskLinear* lin, int32_t row) {
  double* est = lin->estBuffer;
  double* var = lin->varBuffer;
  // With row >= 0 the estimate and variance come from the model; a negative row uses what the
  // caller left in the two buffers. The estimate passes through estBuffer either way, and without
  // that buffer Estimate keeps its value. In the packed covariance, row 2 has its variance at 2 *
  // 5 / 2 = 5, the last of the first six elements.
  if (row >= 0) {
    if (lin->beta && est) *est = lin->beta[row];
    // The variance of parameter row is element (row, row) of covB.
    var = lin->covB ? lin->covB + (int64_t)row * (row + 3) / 2 : nullptr;
  }
  if (est) lin->Estimate = *est;
  if (!var || !present(*var)) {
    MissZOSKLine(lin, var);
    return;
  }
  const double e = lin->Estimate, v = *var;
  // A variance from 0 up to the tolerance counts as zero: the standard error is 0, requested
  // limits collapse onto the estimate and no test is made, which avoids dividing by a near-zero
  // error.
  if (!(v > lin->tolerance)) {
    if (v >= 0) {
      lin->StdErr = 0;
      if (lin->limitsWanted) lin->Lower = lin->Upper = e;
      if (lin->predLimitsWanted) lin->LowerPred = lin->UpperPred = e;
    }
    return;
  }
  lin->StdErr = std::sqrt(v);
  lin->fStat = e / lin->StdErr;
  // Computed df must be in place before singleTest and limitQuantile, which both read DenDF. On
  // the z scale none are needed.
  if (lin->dfMethod != OSK_DF_GIVEN && lin->tMode)
    lin->DenDF = lin->dfMethod == OSK_DF_KENWARD_ROGER ? KenwardRoger(lin) : satterthwaiteDf(lin);
  singleTest(lin);
  if (!lin->limitsWanted && !lin->predLimitsWanted) return;
  // This check has to come before limitQuantile, which would turn the missing Alpha into 0.05 and
  // produce limits nobody asked for. The test results stay.
  if (!present(lin->Alpha)) {
    lin->Lower = lin->Upper = missing();
    return;
  }
  const double q = limitQuantile(lin);
  if (!present(q) && lin->tMode) {
    lin->Lower = lin->Upper = lin->LowerPred = lin->UpperPred = missing();
    return;
  }
  // With estimate 10, variance 4 and quantile 1.96 the half-width is 3.92, so the limits are 6.08
  // and 13.92.
  const double w = present(q) ? q * lin->StdErr : missing();
  if (lin->limitsWanted) {
    lin->Lower = present(w) ? e - w : missing();
    lin->Upper = present(w) ? e + w : missing();
  }
  if (lin->predLimitsWanted) predictionLimits(lin, e, v, q);
}

// The comparison is exact, so it recognizes just the stored constants; a limit that was scaled or
// shifted after being opened passes through as an ordinary number.
double zlmlinShownLimit(double v) {
  const Gcb* g = qorGcb();
  if (v == g->largestDouble) return qorPlusInfinity();
  if (v == g->mostNegativeDouble) return qorMinusInfinity();
  return v;
}

void zlmlinShowOpenLimits(OskLinear* lin) {
  for (double* f : {&lin->Lower, &lin->Upper, &lin->AdjLower, &lin->AdjUpper, &lin->LowerMu, &lin->UpperMu,
                    &lin->AdjLowerMu, &lin->AdjUpperMu, &lin->LowerExp, &lin->UpperExp, &lin->AdjLowerExp,
                    &lin->AdjUpperExp})
    *f = zlmlinShownLimit(*f);
}

void MissZOSKLine(OskLinear* lin, double* v) {
  const double m = missing();
  const double E = lin->Estimate;
  // The test is on the address, not the value: a variance is looked at only when it sits in
  // varBuffer. For any other pointer V stays missing and the atBuffer branches are passed by.
  const bool atBuffer = v && v == lin->varBuffer;
  const double V = atBuffer ? *v : m;
  auto clearStatistics = [&] {
    lin->waldStat = lin->fStat = lin->tValue = lin->FValue = lin->ChiSq = lin->stat2 = m;
  };
  auto clearProbabilities = [&] { lin->pRaw = lin->Probt = lin->ProbF = lin->prob2 = m; };
  // No test is possible without an estimate and df, and an estimate within the tolerance of zero
  // gives no direction. A negative variance in the buffer leaves DenDF as it was here.
  if (!present(E) || !present(lin->DenDF) || std::fabs(E) < lin->tolerance) {
    lin->StdErr = lin->waldStat = lin->fStat = lin->pRaw = lin->ProbF = m;
    lin->tValue = lin->FValue = lin->ChiSq = lin->stat2 = m;
    if (atBuffer && (!present(V) || V >= 0)) lin->DenDF = m;
  } else if (atBuffer && (!present(V) || V < 0)) {
    lin->StdErr = lin->waldStat = lin->fStat = lin->pRaw = lin->ProbF = m;
    lin->tValue = lin->FValue = lin->ChiSq = lin->stat2 = m;
    lin->DenDF = m;
  } else if (atBuffer && V == 0 && E == 0) {
    lin->StdErr = 0;
    lin->DenDF = m;
    clearStatistics();
    clearProbabilities();
  } else {
    lin->StdErr = 0;
    if (lin->DenDF == 0) {
      clearStatistics();
      clearProbabilities();
    } else {
      // A clearly nonzero estimate without error gives an unbounded statistic, held as the host's
      // extreme value, and p = 0. For E = 3, V = 0 and DenDF = 12, StdErr is 0 and tValue the
      // largest double.
      const double s = E > 0 ? oskHostLargest() : oskHostMostNegative();
      lin->waldStat = lin->fStat = lin->tValue = lin->FValue = lin->ChiSq = lin->stat2 = s;
      lin->pRaw = lin->Probt = lin->ProbF = lin->prob2 = 0;
    }
  }
  // All branches end here, so such a line never carries limits. Alpha is cleared as well and must
  // be set again before the next line that wants them.
  lin->Alpha = lin->ProbChiSq = m;
  for (double* f : {&lin->Lower, &lin->LowerPred, &lin->LowerPredMu, &lin->AdjLower, &lin->LowerMu, &lin->AdjLowerMu,
                    &lin->LowerExp, &lin->AdjLowerExp, &lin->Upper, &lin->UpperPred, &lin->UpperPredMu,
                    &lin->AdjUpper, &lin->UpperMu, &lin->AdjUpperMu, &lin->UpperExp, &lin->AdjUpperExp})
    *f = m;
  if (!present(E)) lin->residual = m;
}
