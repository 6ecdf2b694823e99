// Default starting values. With the residual variance profiled they only
// matter as the point of the first derivative pass (whose MIVQUE0 solution
// replaces them) and as the start of fits without MIVQUE0.
#include "estimation/nrv_start_values.h"

#include <algorithm>

#include "state/nrv_context.h"

namespace {

// Both ends are inclusive, so a run with to < from writes nothing. The callers rely on this: TOEP
// without a variance and with min(n, q) = 1 gives to = -1.
void fill(double* p, int from, int to, double value) {
  for (int i = from; i <= to; ++i) p[i] = value;
}

// Diagonal of a packed lower triangle of order n set to 1.
void unitDiagonal(double* p, int n) {
  // Row i of the packed triangle ends at i(i+3)/2: 0, 2, 5, 9 for the first four rows. The
  // off-diagonal elements are not touched and stay 0 only if the caller cleared them before.
  for (int i = 0; i < n; ++i) p[i * (i + 3) / 2] = 1.0;
}

// The effects must agree in number and order. A structure without effects matches nothing, not
// even itself.
bool sameEffect(const NrvCovStruct* a, const NrvCovStruct* b) {
  if (!a->effects || !b->effects || a->nEffects != b->nEffects || a->nEffects <= 0) return false;
  for (int i = 0; i < a->nEffects; ++i)
    if (a->effects[i] != b->effects[i]) return false;
  return true;
}

}  // namespace

int32_t ThetaInit(const NrvCovStruct* cs, double* theta) {
  double* p = theta + cs->parmOffset;
  const int v = cs->hasVariance ? 1 : 0;
  const int n = cs->dim;
  const int q = cs->order;
  switch (cs->code) {
    case NRV_COV_VC:
      p[0] = 1.0;
      break;
    case NRV_COV_CS:
      // With a variance the run is (variance, covariance) = (1, 0); without one its single element
      // is the covariance.
      if (v) {
        p[0] = 1.0;
        p[1] = 0.0;
      } else {
        p[0] = 0.0;
      }
      break;
    case NRV_COV_UN:
      unitDiagonal(p, n);
      break;
    case NRV_COV_AR1:
    case NRV_COV_SP:
    case NRV_COV_ARMA11:
      // The correlation or range behind the variance is not written, so it keeps what
      // nrvSetDefaults put there: 0, 0.001 with the sparse equations, or a spatial default.
      if (v) p[0] = 1.0;
      if (cs->code == NRV_COV_SP && q == NRV_SP_LEAR && cs->learWork)
        p[v + 1] = cs->learWork[1] - cs->learWork[0];
      break;
    case NRV_COV_ARH1:
    case NRV_COV_CSH:
      fill(p, 0, n - 1, 1.0);
      p[n] = 0.0;
      break;
    case NRV_COV_TOEP:
      // The band count includes the diagonal: n = 4, q = 3 with a variance fills p[0] to p[2]. The
      // fill covers p[0] too, so the variance has to be set after it.
      fill(p, 0, v + std::min(n, q) - 2, 0.0);
      if (v) p[0] = 1.0;
      break;
    case NRV_COV_LOCAL_ADD:
      p[0] = 0.0;
      break;
    case NRV_COV_LOCAL_EXP:
    case NRV_COV_LOCAL_QUAD:
      fill(p, 0, n + v - 1, 0.0);
      if (v) p[0] = 1.0;
      break;
    case NRV_COV_POM:
      p[v] = 0.0;
      if (v) p[0] = 1.0;
      break;
    case NRV_COV_FA:
      fill(p, 0, cs->nParms - 1, 0.0);
      // A leading block of faKind variances starts at 1 and the loadings behind it stay 0. Without
      // such a block the run starts with the packed loadings, whose diagonal becomes 1 so that the
      // start is not all zero.
      if (cs->faKind > 0 && cs->faKind != NRV_UNBANDED)
        fill(p, 0, cs->faKind - 1, 1.0);
      else
        unitDiagonal(p, q);
      break;
    case NRV_COV_LIN:
      fill(p, 0, q - 1, 1.0);
      break;
    case NRV_COV_HF:
      fill(p, 0, n, 1.0);
      break;
    case NRV_COV_TOEPH:
      fill(p, 0, n - 1, 1.0);
      // The n variances come first, then min(n, q) - 1 correlations: n = 4, q = 3 puts them in
      // p[4] and p[5].
      fill(p, n, n + std::min(n, q) - 2, 0.0);
      break;
    case NRV_COV_ARMAH11:
      fill(p, 0, n - 1, 1.0);
      p[n] = 0.0;
      p[n + 1] = 0.0;
      break;
    case NRV_COV_ANTE1:
      fill(p, 0, n - 1, 1.0);
      fill(p, n, 2 * n - 2, 0.0);
      break;
    case NRV_COV_UNR:
      fill(p, 0, n - 1, 1.0);
      fill(p, n, cs->nParms - 1, 0.0);
      break;
    case NRV_COV_UN_AR1:
    case NRV_COV_UN_CS:
      unitDiagonal(p, cs->dimA);
      break;
    case NRV_COV_UN_UN:
      unitDiagonal(p, cs->dimA);
      // The second triangle starts right behind the first: dimA = 2 and dimB = 3 set p[0] and
      // p[2], then p[3], p[5] and p[8].
      unitDiagonal(p + cs->dimA * (cs->dimA + 1) / 2, cs->dimB);
      break;
    default:
      break;
  }
  return 0;
}

// The steps overwrite each other, so their order counts: zeros, spatial defaults, the sparse
// value, then the residual-side structures. theta needs nCovParms + 1 elements, the last for the
// residual variance.
int32_t nrvSetDefaults(const NrvStartInput* in, double* theta) {
  const int n = in->nCovParms;
  fill(theta, 0, n - 1, 0.0);
  theta[n] = 1.0;

  for (int s = 0; s < in->nStructs; ++s) {
    const NrvCovStruct* cs = &in->structs[s];
    if (cs->code != NRV_COV_SP) continue;
    double* p = theta + cs->parmOffset;
    const int v = cs->hasVariance ? 1 : 0;
    switch (cs->order) {
      case NRV_SP_EXPA:
        // one range per coordinate, spread over the coordinates
        fill(p, v, v + cs->nCoords - 1, 141.9565425786768 / (cs->nCoords + 1));
        break;
      case NRV_SP_MATERN:
      case NRV_SP_MATHSW:
        p[v + 1] = 0.5;
        break;
      case NRV_SP_EXPGA:
      case NRV_SP_GAUGA:
      case NRV_SP_SPHGA:
        p[v] = 1.0;
        p[v + 1] = 0.5;
        p[v + 2] = 0.0;
        // The caller gets an address inside theta, not a value. With several such structures the
        // address from the last one stays.
        if (in->anisotropy) *in->anisotropy = &p[v];
        break;
      default:
        break;
    }
  }

  // This replaces the spatial defaults just set but leaves theta[n] at 1.
  if (in->sparseMme) fill(theta, 0, n - 1, 0.001);
  if (in->profileMode >= 2) return 0;

  // Residual-side structures: per GROUP= id the structure that carries the
  // residual decides which blocks get their defaults.
  const int passes = in->nGroups > 0 ? in->nGroups : 1;
  for (int g = 0; g < passes; ++g) {
    const int id = in->nGroups > 0 ? in->groups[g] : -1;
    const NrvCovStruct* found = nullptr;
    for (int s = 0; s < in->nStructs && !found; ++s) {
      const NrvCovStruct* cs = &in->structs[s];
      if (!cs->residualSide || cs->groupEntry != id) continue;
      // The first structure that qualifies wins. The last structure of the list qualifies whatever
      // its size, so a smaller one in that place can still be chosen.
      if (cs->isResidualEffect || cs->dim >= in->maxSubjBlockRows || s == in->nStructs - 1) found = cs;
    }
    if (!found) continue;
    // A LOCAL structure gets its own defaults alone; structures that share its effect are not
    // visited. The range test depends on the order of the enumerators.
    if (found->code >= NRV_COV_LOCAL_ADD && found->code <= NRV_COV_LOCAL_QUAD) {
      ThetaInit(found, theta);
      continue;
    }
    for (int s = 0; s < in->nStructs; ++s) {
      const NrvCovStruct* cs = &in->structs[s];
      // The identity test is needed beside sameEffect, which rejects a structure without effects
      // even against itself.
      if (cs->residualSide && cs->groupEntry == id && (cs == found || sameEffect(cs, found))) ThetaInit(cs, theta);
    }
  }
  return 0;
}

int32_t nrvset(NrvContext* ctx) {
  if (!ctx->theta) return 0;
  // The residual side's GROUP= ids, in structure order.
  int16_t ids[64];
  int nIds = 0;
  for (int s = 0; s < ctx->nCovStructs; ++s) {
    const NrvCovStruct* cs = &ctx->covStructs[s];
    if (!cs->residualSide || cs->groupEntry < 0) continue;
    bool seen = false;
    for (int k = 0; k < nIds; ++k) seen = seen || ids[k] == cs->groupEntry;
    if (!seen && nIds < 64) ids[nIds++] = (int16_t)cs->groupEntry;
  }
  double* aniso = nullptr;
  NrvStartInput in{};
  in.structs = ctx->covStructs;
  in.nStructs = ctx->nCovStructs;
  in.nCovParms = ctx->nCovParms;
  in.profileMode = ctx->residualMethod;
  in.sparseMme = ctx->sparseOption;
  in.maxSubjBlockRows = ctx->maxObsPerRSubject;
  in.groups = ids;
  in.nGroups = nIds;
  in.anisotropy = &aniso;
  nrvSetDefaults(&in, ctx->theta);
  // The stored address points into ctx->theta, so it holds only as long as that array stays where
  // it is.
  if (aniso && ctx->anisoWork) *(double**)ctx->anisoWork = aniso;
  return 0;
}
