// The conditional and marginal variances of an observation for the OUTPUT
// statistics.
#include "covariance/tvl_obs_variance.h"

#include "covariance/tvl_cov.h"
#include "state/tvl_stages.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {

// Computes four variances for one observation and stores them in the state's obsOutput record. The
// squared stdPseudo and the variance function are first multiplied by the distribution's scale
// where it applies, then by the residual scale or a summed R-side covariance, which gives the
// conditional pair. The marginal pair starts from those results and adds z'Gz over the G blocks,
// so the conditional part must be finished first.
const int32_t kNegativeBinomial = 7;
const int32_t kBeta = 12;

inline double times(double v, double f) { return qorIsMissing(v) ? v : v * f; }

// z'Gz of G block b for the loaded subject's row.
double blockForm(const TvlMatrixCache* cache, int32_t b) {
  // Rows kept by their nonzeros: the block's own area holds the row built last.
  const double* z = cache->loadedZ ? cache->gBlockRecords[b]->zRows : cache->zBlocks[b];
  const double* G = cache->gSet2Blocks[b];
  const int32_t columns = cache->gBlockDims[b];
  // A block flagged in gDiagStored holds just its diagonal, one value per column: z = (1, 2) and G
  // = (3, 0.5) give 3 + 2 = 5.
  if (!cache->gDiagStored[b]) return zmxq1(z, G, columns, 1);
  double sum = 0;
  for (int32_t k = 0; k < columns; k++) sum += z[k] * z[k] * G[k];
  return sum;
}

}  // namespace

void tvlobsv(TvlProcState* s, const TvlOutputObs* obs) {
  TvlObsVariance* out = s->obsOutput;
  const double missing = qorMissing();
  double v = qorIsMissing(obs->stdPseudo) ? missing : obs->stdPseudo * obs->stdPseudo;
  double w = obs->varFunction;
  double phi = 1;
  if (s->scaleInR) {
    tvldss(s, out->distCode);
    phi = s->curScale ? *s->curScale : 1;
    if (phi != 1 && s->distCode != kNegativeBinomial && s->distCode != kBeta) {
      // A scale not above floorTol counts as 0 here, but phi itself keeps its value for the
      // division of r below.
      const double f = phi > s->floorTol ? phi : 0;
      v = times(v, f);
      w = times(w, f);
    }
  }
  if (s->rSideStatementCount == 0 || s->covKind == 1) {
    out->condVar = times(v, s->residualScale);
    out->condDataVar = times(w, s->residualScale);
  } else if (qorIsMissing(v) && qorIsMissing(w)) {
    out->condVar = out->condDataVar = missing;
  } else {
    double r = 0;
    bool contributed = false, allVc = true;
    for (int32_t k = 0; k < s->randomRecordCount; k++) {
      TvlRandomEffect* rec = s->randomRecords + k;
      // Each record that passes adds the covariance of the observation with itself, hence the
      // repeated position and row. If none passes, r stays 0 and so do the variances that are not
      // missing.
      if (rec->side != 1 || !rec->lastOfStatement) continue;
      const double* theta = tvlBlockTheta(s, rec, out->groupLevels[k]);
      const int32_t position = out->positions[k];
      r += tvlcov(s, rec, theta, position, position, out->row, out->row, 0, 1);
      contributed = true;
      if (rec->structure != TVL_COV_VC) allVc = false;
    }
    // Where v and w already carry phi, this division cancels it: v = 2, phi = 4 and r = 8 become 8
    // and 2, and the product is again 16.
    if (contributed && (allVc || s->residualMode == 2) && s->scaleInR && phi != 1) r /= phi;
    out->condVar = times(v, r);
    out->condDataVar = times(w, r);
  }
  if (s->method == TVL_METHOD_LAPLACE) {
    out->margVar = out->margDataVar = missing;
    return;
  }
  const TvlMatrixCache* cache = s->matrixCache;
  if (!cache || cache->gBlockCount == 0) {
    out->margVar = out->condVar;
    out->margDataVar = out->condDataVar;
    return;
  }
  if (qorIsMissing(out->condVar)) {
    out->margVar = missing;
  } else {
    // G held in profiled form is G over the residual scale.
    const double g = cache->covParmsDivided && s->scaleHandling == 2 && s->residualScale > 0 ? s->residualScale : 1;
    double m = out->condVar;
    for (int32_t b = 0; b < cache->gBlockCount; b++) m += g * blockForm(cache, b);
    out->margVar = m;
  }
  // The data-scale marginal variance is a copy of margVar for link code 1; other links get missing
  // even when condDataVar is known.
  out->margDataVar = s->linkCode == 1 ? out->margVar : missing;
}
