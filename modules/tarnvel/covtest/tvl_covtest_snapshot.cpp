// The fitted state COVTEST saves before its refits and puts back after them,
// and the refit run itself, which leaves nothing of its own in the output.
#include <algorithm>
#include <cstring>

#include "covtest/tvl_covtest.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// A null source or a count of 0 leaves the vector empty, and an empty vector later means "nothing
// saved": copyBack writes nothing for it and sameBits accepts it.
template <class T>
void copyOut(const T* from, int64_t n, std::vector<T>* to) {
  if (from && n > 0) to->assign(from, from + n);
  else to->clear();
}

// Writes as many elements as were saved, so the target array must still be at least as long as it
// was at the take.
template <class T>
void copyBack(const std::vector<T>& from, T* to) {
  if (to && !from.empty()) std::copy(from.begin(), from.end(), to);
}

// Compares bytes, not values: 0.0 and -0.0 differ, while two NaNs with the same bits agree. A
// saved array whose live pointer is now null counts as different.
template <class T>
bool sameBits(const std::vector<T>& a, const T* b) {
  return a.empty() || (b && std::memcmp(a.data(), b, a.size() * sizeof(T)) == 0);
}

// The length of both the theta vector and its mask; the profiled parameters count only when
// scaleHandling is 2.
int64_t thetaCount(const TvlProcState* s) {
  return s->covParmCount + s->plScaleCount + (s->scaleHandling == 2 ? s->profiledParmCount : 0);
}

// Gives 0 for the other methods, so their solutions are neither saved, put back nor compared.
int64_t solutionCount(const TvlProcState* s) {
  const bool marginal = s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD;
  return marginal && s->ebeSolutions ? s->reNumTotal : 0;
}

}  // namespace

void tvlCovSnapshotTake(const TvlProcState* s, TvlCovSnapshot* out) {
  const TvlParmBlock* pb = s->parmBlock;
  const int64_t n = pb ? pb->parmCount : 0;
  copyOut(pb ? pb->point : nullptr, n, &out->point);
  copyOut(pb ? pb->lower : nullptr, n, &out->lower);
  copyOut(pb ? pb->upper : nullptr, n, &out->upper);
  copyOut(s->covParmVector, thetaCount(s), &out->theta);
  copyOut(s->fixedSolution, s->xColumns, &out->fixed);
  copyOut(s->ebeSolutions, solutionCount(s), &out->solutions);
  // The explicit count matters: the mask is copied at full length even if it holds zero bytes, and
  // a null mask is saved with length 0.
  out->mask.assign(s->covParmMask ? s->covParmMask : "", s->covParmMask ? (size_t)thetaCount(s) : 0);
  out->scale = s->currentScale;
  out->objective = pb ? pb->objective : 0;
  out->profiledForm = s->profiledForm;
}

void tvlCovSnapshotRestore(TvlProcState* s, const TvlCovSnapshot& snap) {
  TvlParmBlock* pb = s->parmBlock;
  if (pb) {
    copyBack(snap.point, pb->point);
    copyBack(snap.lower, pb->lower);
    copyBack(snap.upper, pb->upper);
    pb->objective = snap.objective;
  }
  copyBack(snap.theta, s->covParmVector);
  copyBack(snap.fixed, s->fixedSolution);
  copyBack(snap.solutions, s->ebeSolutions);
  if (s->covParmMask && !snap.mask.empty()) std::memcpy(s->covParmMask, snap.mask.data(), snap.mask.size());
  s->currentScale = snap.scale;
  s->profiledForm = snap.profiledForm;
  // Must follow the line above, since the cache's flag is taken from the profiledForm just put
  // back.
  if (s->matrixCache) s->matrixCache->covParmsDivided = s->profiledForm;
  // A refit that held a variance at 0 left its effects out of the Laplace rows.
  tvlLapRestoreAllEffects(s);
}

// True only when the saved arrays, mask, scale, objective and form all match bit for bit. The
// matrix cache's flag and the Laplace rows are not looked at.
bool tvlCovSnapshotEqual(const TvlProcState* s, const TvlCovSnapshot& snap) {
  const TvlParmBlock* pb = s->parmBlock;
  if (pb && (!sameBits(snap.point, pb->point) || !sameBits(snap.lower, pb->lower) ||
             !sameBits(snap.upper, pb->upper) ||
             std::memcmp(&snap.objective, &pb->objective, sizeof(double)) != 0))
    return false;
  if (!sameBits(snap.theta, s->covParmVector) || !sameBits(snap.fixed, s->fixedSolution) ||
      !sameBits(snap.solutions, s->ebeSolutions))
    return false;
  if (!snap.mask.empty() && (!s->covParmMask || std::memcmp(s->covParmMask, snap.mask.data(), snap.mask.size()) != 0))
    return false;
  return std::memcmp(&snap.scale, &s->currentScale, sizeof(double)) == 0 && snap.profiledForm == s->profiledForm;
}

// Saves and restores no estimates itself: the caller brackets it with tvlCovSnapshotTake and
// tvlCovSnapshotRestore. The -10 return comes before anything is changed; otherwise the
// optimizer's own code is passed on.
int32_t tvlCovRefitRun(TvlProcState* s) {
  if (!s->nloOps || !s->nloOps->slot[1] || !s->nloBridge) return -10;
  // The Laplace evaluations accept the held parameters' equal bounds; the
  // refit's iterations print no history (the fit's table is closed).
  const int16_t quiet = s->noItPrint;
  s->noItPrint = 1;
  if (s->lapWork) s->lapWork->heldCovParm = 1;
  const int32_t rc = s->nloOps->slot[1](s->nloBridge);
  // Runs whatever rc is, so a failed refit does not leave the held mode or the silenced history
  // behind.
  if (s->lapWork) s->lapWork->heldCovParm = 0;
  s->noItPrint = quiet;
  return rc;
}
