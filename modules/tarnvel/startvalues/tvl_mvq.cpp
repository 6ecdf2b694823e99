// Covariance-parameter starting values from the quadratic-form system of the
// linearized model, solved by a sweep over the free parameters.
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "state/tvl_exit.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

const int32_t kCatalog = 839;
const int32_t kNoSystem = 23;

inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }

// A residual VC block without SUBJECT= and GROUP= whose first parameter can
// carry the scale.
TvlRandomEffect* residualCarrier(TvlProcState* s) {
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    TvlRandomEffect* b = s->randomRecords + k;
    if (!b->lastOfStatement || !b->side || b->structure != TVL_COV_VC) continue;
    if (b->subjectIndex >= 0 || b->groupIndex >= 0) continue;
    if (s->covParmVector[b->firstParm] > s->epsTol) return b;
  }
  return nullptr;
}

}  // namespace

int32_t tvlmvq(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  TvlObjTerms* t = s->objTerms;
  const int16_t savedExpected = s->expectedHessian;
  const double savedObjective = pb->objective;
  double* const savedGradient = pb->gradient;
  double* const savedHessian = pb->hessian;
  s->unParmMode = 1;
  s->expectedHessian = 0;
  pb->gradient = t->spareGradient;
  pb->hessian = t->spareHessian;
  auto restore = [&] {
    s->unParmMode = 0;
    s->expectedHessian = savedExpected;
    pb->gradient = savedGradient;
    pb->hessian = savedHessian;
  };
  const bool profiled = s->scaleHandling == 2;
  const int64_t count = s->covParmCount;
  double* parms = s->covParmVector;
  if (profiled) {
    if (s->currentScale < s->epsTol) {
      s->currentScale = s->invScale = 1;
      parms[count] = 1;
    }
    if (!s->matrixCache->covParmsDivided) tvlLikeServices.scaleParms(s, count, 'r', 1, s->currentScale);
  }
  if (s->lastEvalPoint)
    for (int32_t k = 0; k < pb->parmCount; k++) s->lastEvalPoint[k] = -1.7976931348623157e308;

  // Held parameters are known parts of V: the pass forms their rows too, and
  // their terms go to the right-hand side with their values.
  char* const mask = s->covParmMask;
  s->covParmMask = nullptr;
  const int32_t rc = tvllikh(s);
  s->covParmMask = mask;
  if (rc != 0 || (profiled && !(t->quadForm > 0))) {
    restore();
    pb->objective = savedObjective;
    return kNoSystem;
  }

  // The system over the free parameters (then the scale), right side last.
  // An R without a parameter is the last component of the Hessian: a known
  // part of V, its row tr(P V_k P R) goes to the right-hand side.
  const int64_t order = tvlHessOrder(s);
  const int64_t known = tvlFixedResidualComponent(s) ? order - 1 : -1;
  const int64_t unknowns = known >= 0 ? known : order;
  int64_t free = 0;
  for (int64_t k = 0; k < unknowns; k++)
    if (k >= count || !s->covParmMask || s->covParmMask[k] != '0') free++;
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  const int64_t size = rowAt(free + 1) + 3 * (free + 1) + order;
  double* S = static_cast<double*>(vmalcp_handler(pool, 8 * size, 0x3006));
  if (!S) tvlexit(1016, 0, s->compilerContext);
  std::memset(S, 0, 8 * (size_t)size);
  double* work = S + rowAt(free + 1);
  double* diag = work + (free + 1);
  char* status = reinterpret_cast<char*>(diag + (free + 1));
  std::memset(status, '0', (size_t)(free + 1));
  int64_t a = 0;
  for (int64_t i = 0; i < unknowns; i++) {
    if (i < count && s->covParmMask && s->covParmMask[i] == '0') continue;
    int64_t b = 0;
    for (int64_t j = 0; j <= i; j++) {
      if (j < count && s->covParmMask && s->covParmMask[j] == '0') continue;
      S[rowAt(a) + b] = t->spareHessian[rowAt(i) + j];
      b++;
    }
    double right = -t->gradQuad[i] - (known >= 0 ? t->spareHessian[rowAt(known) + i] : 0);
    for (int64_t h = 0; h < count && mask; h++)
      if (mask[h] == '0') right -= t->spareHessian[h > i ? rowAt(h) + i : rowAt(i) + h] * parms[h];
    S[rowAt(free) + a] = right;
    a++;
  }
  tvlswp(S, 0, (int32_t)free, (int32_t)free + 1, status, work, s->singular > 0 ? s->singular : 1.110223024625157e-12,
         diag, nullptr, 1);
  const double* solution = S + rowAt(free);
  a = 0;
  for (int64_t k = 0; k < count; k++)
    if (!s->covParmMask || s->covParmMask[k] != '0') parms[k] = solution[a++];
  const double scaleValue = profiled ? solution[a] : 0;
  // The optimized scale of a pseudo-likelihood point: a value at or below 0
  // becomes 1, and the variances solved beside it give up that unit.
  if (!profiled && s->plScaleCount > 0) {
    double v = solution[a];
    if (!(v > 0)) {
      v = 1;
      int64_t at = 0;
      for (const TvlCovParm* q = s->covParmList; q; q = q->next) {
        if (q->ordinal < 0 || q->ordinal >= count) continue;
        if (s->covParmMask && s->covParmMask[q->ordinal] == '0') continue;
        at = 0;
        for (int64_t k = 0; k < q->ordinal; k++)
          if (!s->covParmMask || s->covParmMask[k] != '0') at++;
        if (status[at] == '1' && (q->structCode == TVL_COV_VC || q->isVariance)) parms[q->ordinal] -= 1;
      }
    }
    parms[count] = v;
    s->currentScale = v;
    s->invScale = v > s->epsTol ? 1 / v : 1;
  }
  vmfree_handler(pool, S, -1, 4);

  if (profiled) {
    if (scaleValue == 0) {
      // A zero scale: a residual VC parameter carries it, else it is 1.
      if (residualCarrier(s)) s->scaleInResidual = 1;
      else xpmlog(kCatalog, 542);
      parms[count] = 1;
      s->currentScale = 1;
    } else if (scaleValue < s->epsTol) {
      parms[count] = 1;
      s->currentScale = 1;
    } else {
      parms[count] = scaleValue;
      s->currentScale = scaleValue;
    }
    s->invScale = 1 / s->currentScale;
    if (!s->unboundedScale) tvlrps(s);
    s->matrixCache->covParmsDivided = 0;
    tvlLikeServices.scaleParms(s, count, 'r', 1, s->currentScale);
  } else if (!s->unboundedScale) {
    tvlrps(s);
  }
  restore();
  return 0;
}
