// Satterthwaite and Kenward-Roger df of the rows of an inference record,
// through the common approximations. Tarnvel clamps a df above the maximum
// df to it whatever that maximum is. Covariance parameters that are all
// known (every one held, so that W is 0) leave the covariance of the fixed
// effects without variance of its own: its df are infinite, the maximum df
// after the clamp, and F is not scaled.
#include <cstring>

#include "inference/tvl_inference.h"
#include "inference/tvl_work.h"
#include "qor/hypotheses/ddf_approx.h"

namespace {

DdfView viewOf(TvlInference* r, double* gradient) {
  DdfView v;
  std::memset(&v, 0, sizeof v);
  v.rowCount = r->rowCount < 1 ? 1 : r->rowCount;
  v.fixedCount = r->fixedCount;
  v.covParmCount = r->covParmCount;
  v.clampAlways = 1;
  v.lRows = r->lRows;
  v.rowVariance = r->varianceOut;
  v.modelCov = r->modelCov ? r->modelCov : r->solutionCov;
  v.derivs = r->covDerivatives;
  v.covParmCov = r->covParmCov;
  v.gradient = gradient;
  v.tolerance = r->tolerance;
  v.maxDf = r->maxDf;
  return v;
}

}  // namespace

bool tvlCovParmsKnown(const double* W, int32_t m) {
  if (!W || m <= 0) return false;
  for (int64_t i = 0; i < (int64_t)m * (m + 1) / 2; i++)
    if (W[i] != 0) return false;
  return true;
}

extern "C" double Satterthwaite(TvlInference* r) {
  if (tvlCovParmsKnown(r->covParmCov, r->covParmCount)) return r->maxDf;
  TvlWork gradient(r->gradientWork ? 0 : r->covParmCount + 1);
  DdfView v = viewOf(r, r->gradientWork ? r->gradientWork : gradient.data);
  TvlWork work(ddfSatterthwaiteWork(v.rowCount, v.fixedCount));
  return ddfSatterthwaite(&v, work.data);
}

extern "C" double KenwardRoger(TvlInference* r) {
  if (tvlCovParmsKnown(r->covParmCov, r->covParmCount)) {
    r->fScale = 0;
    return r->maxDf;
  }
  TvlWork gradient(r->gradientWork ? 0 : r->covParmCount + 1);
  DdfView v = viewOf(r, r->gradientWork ? r->gradientWork : gradient.data);
  TvlWork work(ddfKenwardRogerWork(v.rowCount, v.covParmCount));
  TvlWork status(r->sweepStatus && r->statusCapacity >= v.rowCount ? 0 : v.rowCount / 8 + 1);
  char* st = r->sweepStatus && r->statusCapacity >= v.rowCount ? r->sweepStatus : reinterpret_cast<char*>(status.data);
  return ddfKenwardRoger(&v, work.data, st, &r->fScale);
}
