// The df pass: the crossproduct of the design, the rank of the fixed-effect
// part and the residual df, for the tests, contrasts and estimates to take
// their denominator df from.
#include "inference/tvl_df.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "state/tvl_exit.h"
#include "state/tvl_stages.h"
#include "inference/tvl_df_random.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_smoother_df.h"
#include "inference/tvl_sparse_crossproduct.h"
#include "state/tvl_cov_codes.h"
#include "qor/effects/levelize_model.h"
#include "random/tvl_random.h"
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
  // A model without columns has no crossproduct to copy.
  if (n <= 0 || !xpx) return 0;
  std::memcpy(L, xpx, 8 * (size_t)(n * (n + 1) / 2));
  std::vector<char> status((size_t)(n > 0 ? n : 1));
  tvlRankByColumn(L, n, tol, status.data());
  int32_t rank = 0;
  for (int64_t j = 0; j < n; j++) rank += status[(size_t)j] == '1';
  return rank;
}

namespace {

// The copy of the crossproduct the post-fit service keeps.
void registerCrossproduct(TvlProcState* s, int64_t packed) {
  OskContext* b = s->oskContext;
  if (!b || s->serviceUnused || !b->ops || !b->ops->zoskreg) return;
  double* copy = groupArray<double>(s, packed);
  std::memcpy(copy, s->xzpxz, 8 * (size_t)packed);
  b->ops->zoskreg(b, OSK_XPX, copy, 'C');
}

// The pass of a model with random effects: ranks by column of [X Z] (of X
// alone but for containment), the containment df of every G-side record
// when containment is the method.
int32_t randomDf(TvlProcState* s) {
  LevelizeModel* fm = s->levelizer.model;
  const int32_t E = fm ? fm->effectCount : 0;
  const int64_t p = s->xColumns;
  TvlEffectDf* df = groupArray<TvlEffectDf>(s, 1);
  df->effectCount = E;
  df->randomCount = s->randomRecordCount;
  df->withinFlag = groupArray<int32_t>(s, E);
  df->withinDf = groupArray<double>(s, E);
  df->containmentDf = groupArray<double>(s, s->randomRecordCount);
  // Only containment needs the ranks the random effects add: the other
  // methods take X'X alone, of order p instead of p + q S.
  TvlSparseCrossproduct random;
  TvlRandomDfPass pass{0, 0, 0, df->withinFlag, df->withinDf, s->ddfMethod != 0, &random};
  if (tvlRandomCrossproducts(s, &pass) != 0) return 1;
  // A multinomial response's observations are not in the linearized
  // model's rows that pass loads (its tests then say the df are not there).
  if (s->ddfMethod >= 4 && s->dfRecord && s->distCode != 14 && tvlkrst(s) != 0) return 1;
  const int64_t n = pass.extended;
  // The service takes X'X (the leading block of [X Z]'[X Z]).
  registerCrossproduct(s, p * (p + 1) / 2);
  df->statusLength = p + s->q + 1;
  df->sweepStatus = groupArray<char>(s, df->statusLength);
  s->effectDf = df;
  TvlWork statusWork(n / 8 + 1);
  char* status = reinterpret_cast<char*>(statusWork.data);
  tvlRankByColumnSparse(s->xzpxz, &random, s->singular, status);
  int64_t rank = 0;
  for (int64_t j = 0; j < p; j++) rank += status[j] == '1';
  df->fixedRank = (double)rank;
  df->subjectCount = (double)pass.subjects;
  double residual = s->usedFreqSum - (double)rank;
  if (s->ddfMethod == 0) {
    for (int32_t r = 0; r < s->randomRecordCount; r++) {
      if (s->randomRecords[r].side != 0) continue;
      const TvlRecordColumns cols = tvlRandomRecordColumns(s, r);
      double added = 0;
      for (int64_t subject = 0; subject < pass.subjects; subject++)
        for (int64_t c = cols.first; c < cols.first + cols.width; c++)
          if (cols.owns(c) && status[p + subject * pass.q + c] == '1') added += 1;
      df->containmentDf[r] = added;
      residual -= added;
    }
    // A smoother's own df: N less the trace of the smoother matrix.
    const double trace = tvlHasSmoother(s) ? tvlSmootherTrace(s) : -1;
    if (trace >= 0)
      for (int32_t r = 0; r < s->randomRecordCount; r++) {
        const TvlRandomEffect& e = s->randomRecords[r];
        if (e.side == 0 && (e.structure == TVL_COV_RSMOOTH || e.structure == TVL_COV_PSPLINE))
          df->containmentDf[r] = std::fmax(0.0, s->usedFreqSum - trace);
      }
  }
  // The record's residual df takes off the ranks the random effects add;
  // the state's stays N - rank X, the restricted likelihood's count that
  // later evaluations of the objective (COVTEST's refits) still read.
  df->residualDf = residual > 0 ? residual : 0;
  return 0;
}

}  // namespace

extern "C" int32_t tvldf(TvlProcState* s) {
  s->krParmCov = nullptr;
  if (s->randomRecordCount > 0) return randomDf(s);
  if (Buildxzpxz(s) != 0) return 1;
  const int64_t p = s->xColumns, packed = p * (p + 1) / 2;
  registerCrossproduct(s, packed);
  TvlEffectDf* df = groupArray<TvlEffectDf>(s, 1);
  df->statusLength = p + s->q + 1;
  df->sweepStatus = groupArray<char>(s, df->statusLength);
  s->effectDf = df;
  TvlWork work(packed);
  const int32_t rank = tvlRankOf(s->xzpxz, p, s->singular, work.data);
  df->fixedRank = rank;
  const double residual = s->usedFreqSum - rank;
  df->residualDf = residual > 0 ? residual : 0;
  s->residualDf = df->residualDf;
  return 0;
}
