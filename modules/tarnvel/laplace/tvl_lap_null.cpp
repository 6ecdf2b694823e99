// Random effects whose variances are 0 at the point (held there by PARMS
// HOLD= or COVTEST, or a free variance on its lower bound): G is singular
// there, so u'G^-1 u cannot be formed. Such an effect is identically 0, and
// the point is evaluated for the model without it: its Z column masked and
// its G diagonal set to 1, so that it integrates out exactly (a standard
// normal with no data) and adds nothing to the Laplace or quadrature
// objective, which is its limit as the variance goes to 0. The derivative of
// a free variance there is not that of the masked G: under Laplace a free
// variance component's is the one-sided derivative from above
// (`tvlLapFreeNullVariance`), otherwise the gradient callback takes it by a
// forward difference of the objective.
#include <cstring>

#include "covariance/tvl_cov.h"
#include "state/tvl_cov_codes.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// Whether row j of G is 0 (a G held by its diagonal: its diagonal element).
bool zeroGRow(const TvlLapWork* w, int64_t j) {
  if (w->gByDiagonal) return w->gFull[j] == 0.0;
  bool zero = true;
  for (int64_t k = 0; k < w->q && zero; k++) zero = w->gFull[lapAt(j, k)] == 0.0;
  return zero;
}

bool heldAt(const TvlProcState* s, const TvlLapWork* w, int32_t k) {
  const TvlParmBlock* pb = s->parmBlock;
  const int32_t at = w->fixedCount + k;
  const bool bounds = pb && pb->lower && pb->upper && at < pb->parmCount && pb->lower[at] == pb->upper[at];
  return bounds || (s->covParmMask && s->covParmMask[k] == '0');
}

// The compact form: the index of the effects kept (the rows are not held).
void leaveOutCompact(TvlProcState* s, int32_t count) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q, n = w->observations;
  if (!w->nullEffect) w->nullEffect = static_cast<char*>(vmalcp_handler(s->byGroupPool, q, 0x3006));
  if (!w->zMaskStart) {
    const int64_t all = w->zLoadStart[n];
    w->zMaskStart = static_cast<int64_t*>(vmalcp_handler(s->byGroupPool, 8 * (n + 1), 0x3006));
    w->zMaskColumn = static_cast<int32_t*>(vmalcp_handler(s->byGroupPool, 4 * (all > 0 ? all : 1), 0x3006));
    w->zMaskValue = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (all > 0 ? all : 1), 0x3006));
    if (!w->zMaskStart || !w->zMaskColumn || !w->zMaskValue) w->zMaskStart = nullptr;
  }
  if (!w->nullEffect || !w->zMaskStart) {
    w->nullEffect = nullptr;
    return;  // G stays singular: the point fails
  }
  for (int64_t j = 0; j < q; j++) {
    const bool zero = zeroGRow(w, j);
    w->nullEffect[j] = zero ? 1 : 0;
    if (zero) w->gFull[tvlLapGDiagAt(w, j)] = 1.0;
  }
  int64_t kept = 0;
  for (int64_t o = 0; o < n; o++) {
    w->zMaskStart[o] = kept;
    for (int64_t e = w->zLoadStart[o]; e < w->zLoadStart[o + 1]; e++)
      if (!w->nullEffect[w->zLoadColumn[e]]) {
        w->zMaskColumn[kept] = w->zLoadColumn[e];
        w->zMaskValue[kept++] = w->zLoadValue[e];
      }
  }
  w->zMaskStart[n] = kept;
  w->nullCount = count;
}

}  // namespace

void tvlLapLeaveOutNullEffects(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  const int64_t q = w->q;
  if (w->zRowsAll) w->zRows = w->zRowsAll;
  w->nullCount = 0;
  int32_t count = 0;
  for (int64_t j = 0; j < q; j++) {
    const bool zero = zeroGRow(w, j);
    count += zero ? 1 : 0;
  }
  if (count == 0) return;
  if (w->zCompact) {
    leaveOutCompact(s, count);
    return;
  }
  if (!w->nullEffect || !w->zRowsMasked) {
    // (The flags may exist already: a singular G's root marks its own.)
    if (!w->nullEffect) w->nullEffect = static_cast<char*>(vmalcp_handler(s->byGroupPool, q, 0x3006));
    w->zRowsMasked = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * w->observations * q, 0x3006));
    if (!w->nullEffect || !w->zRowsMasked) {
      w->nullEffect = nullptr;
      return;  // G stays singular: the point fails
    }
  }
  if (!w->zRowsAll) w->zRowsAll = w->zRows;
  for (int64_t j = 0; j < q; j++) {
    const bool zero = zeroGRow(w, j);
    w->nullEffect[j] = zero ? 1 : 0;
    if (zero) w->gFull[tvlLapGDiagAt(w, j)] = 1.0;
  }
  for (int64_t o = 0; o < w->observations; o++) {
    const double* from = w->zRowsAll + o * q;
    double* to = w->zRowsMasked + o * q;
    for (int64_t j = 0; j < q; j++) to[j] = w->nullEffect[j] ? 0.0 : from[j];
  }
  w->zRows = w->zRowsMasked;
  w->nullCount = count;
}

const double* tvlLapPinHeldZeros(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  const TvlParmBlock* pb = s->parmBlock;
  if (!pb || !pb->lower || !pb->upper || w->covCount <= 0) return nullptr;
  double* saved = nullptr;
  for (int32_t k = 0; k < w->covCount; k++) {
    const int32_t at = w->fixedCount + k;
    if (at >= pb->parmCount || pb->lower[at] != 0.0 || pb->upper[at] != 0.0 || s->covParmVector[k] == 0.0) continue;
    if (!saved) {
      if (!w->pinned) w->pinned = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * w->covCount, 0x3006));
      if (!w->pinned) return nullptr;
      saved = w->pinned;
      std::memcpy(saved, s->covParmVector, 8 * (size_t)w->covCount);
    }
    s->covParmVector[k] = 0.0;
  }
  return saved;
}

void tvlLapUnpinHeldZeros(TvlProcState* s, const double* saved) {
  if (saved) std::memcpy(s->covParmVector, saved, 8 * (size_t)s->lapWork->covCount);
}

void tvlLapRestoreAllEffects(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!w) return;
  if (w->zRowsAll) w->zRows = w->zRowsAll;
  w->nullCount = 0;
  w->prepared = 0;
}

bool tvlLapIsNullEffect(const TvlProcState* s, int64_t j) {
  const TvlLapWork* w = s->lapWork;
  return w && w->nullCount > 0 && w->nullEffect && w->nullEffect[j];
}

bool tvlLapFreeNullVariance(const TvlProcState* s, const TvlCovParm* c, int32_t k) {
  // The bound need not be set yet (a PARMS point is evaluated before the
  // run): below 0 the G of a variance is not positive definite anyway.
  // At a singular G the left-out effects are those of its root.
  return s->method == TVL_METHOD_LAPLACE && !s->lapWork->singularG && c && c->structCode == TVL_COV_VC && !c->residual && c->block &&
         s->covParmVector[k] == 0.0 && !heldAt(s, s->lapWork, k);
}
