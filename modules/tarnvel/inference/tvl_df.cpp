// The df pass: the crossproduct of the design, the rank of the fixed-effect
// part and the residual df, for the tests, contrasts and estimates to take
// their denominator df from.
#include "inference/tvl_df.h"

#include <cmath>
#include <cstring>

#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_work.h"
#include "qor/gcb.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

namespace {

template <typename T>
T* groupArray(TvlProcState* s, int64_t count) {
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  void* p = vmalcp_handler(pool, (int64_t)sizeof(T) * (count > 0 ? count : 1), 0x3006);
  if (!p) tvlexit(1016, 0, nullptr);
  std::memset(p, 0, sizeof(T) * (size_t)(count > 0 ? count : 1));
  return static_cast<T*>(p);
}

}  // namespace

extern "C" int32_t tvlRankOf(const double* xpx, int64_t n, double tol, double* L) {
  std::memcpy(L, xpx, 8 * (size_t)(n * (n + 1) / 2));
  int32_t rank = 0;
  for (int64_t j = 0; j < n; j++) {
    double* Lj = L + j * (j + 1) / 2;
    const double d = Lj[j];
    const double t = d != 0 ? tol * std::fabs(d) : tol;
    for (int64_t k = 0; k < j; k++) {
      const double* Lk = L + k * (k + 1) / 2;
      if (Lk[k] == 0) {
        Lj[k] = 0;
        continue;
      }
      double v = Lj[k];
      for (int64_t i = 0; i < k; i++) v -= Lj[i] * Lk[i];
      Lj[k] = v / Lk[k];
    }
    double v = d;
    for (int64_t k = 0; k < j; k++) v -= Lj[k] * Lj[k];
    if (v > t) {
      Lj[j] = std::sqrt(v);
      ++rank;
    } else {
      std::memset(Lj, 0, 8 * (size_t)(j + 1));
    }
  }
  return rank;
}

extern "C" int32_t tvldf(TvlProcState* s) {
  // The pass over subjects with random effects comes with the fit of the
  // covariance parameters.
  if (s->randomRecordCount > 0) return tvlStageNotAvailable(s, "degrees of freedom");
  if (Buildxzpxz(s) != 0) return 1;
  const int64_t p = s->xColumns, packed = p * (p + 1) / 2;
  if (OskContext* b = s->oskContext) {
    if (!s->serviceUnused && b->ops && b->ops->zoskreg) {
      double* copy = groupArray<double>(s, packed);
      std::memcpy(copy, s->xzpxz, 8 * (size_t)packed);
      b->ops->zoskreg(b, OSK_XPX, copy, 'C');
    }
  }
  TvlEffectDf* df = groupArray<TvlEffectDf>(s, 1);
  df->statusLength = p + s->q + 1;
  df->sweepStatus = groupArray<char>(s, df->statusLength);
  s->effectDf = df;
  TvlWork work(packed);
  const int32_t rank = tvlRankOf(s->xzpxz, p, s->singular, work.data);
  const double residual = s->usedFreqSum - rank;
  df->residualDf = residual > 0 ? residual : 0;
  s->residualDf = df->residualDf;
  return 0;
}
