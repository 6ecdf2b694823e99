// The knots of every smoother of a BY group (tvlsmk) and the equally spaced
// knots of radial smoothers and P-splines (GetEqualKnots).
#include <algorithm>
#include <cstring>

#include "state/tvl_utility_files.h"
#include "state/tvl_stages.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_knot_data.h"
#include "smoothers/tvl_pspline.h"
#include "smoothers/tvl_smooth_util.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace {

bool penaltyWanted(const TvlProcState* s) { return !s->noSmootherPenalty || s->outdesign; }

int32_t psplineKnots(TvlProcState* s, TvlRandomEffect* lead) {
  TvlPSpline* ps = lead->pspline;
  const TvlSmoothInfo* info = s->smoothers;
  const int32_t j = tvlSmoothFirstVariable(s, lead);
  const int32_t p = ps->degree;
  ps->knots = tvlSmoothDoubles(s, nullptr, ps->knotCount);
  ps->transform = tvlSmoothDoubles(s, nullptr, (int64_t)ps->basisCount * ps->columnCount);
  // psplineRow divides this area: one double for the first basis index, p + 1 basis values and two
  // work areas of p + 1. With p = 3 that is 13 doubles, the parts starting at 0, 1, 5 and 9.
  ps->basisWork = tvlSmoothDoubles(s, nullptr, 1 + 3 * (int64_t)(p + 1));
  tvlPSplineKnots(ps, info->lower[j], info->upper[j]);
  s->currentSmoother = lead;
  if (ps->knotInfo) tvloutm(s, 34);
  if (!penaltyWanted(s)) return 0;
  return tvlPSplineTransform(s, ps);
}

int32_t radialKnots(TvlProcState* s, TvlRandomEffect* lead) {
  TvlRSmooth* rs = lead->radial;
  const TvlSmoothInfo* info = s->smoothers;
  const int32_t j = tvlSmoothFirstVariable(s, lead);
  const int32_t d = rs->dim;
  const double* lower = info->lower + j;
  const double* upper = info->upper + j;
  int64_t K = 1;
  // The knots form the full grid, so counts of 3 and 4 give 12 knots.
  for (int32_t k = 0; k < d; k++) K *= rs->equalCounts[k];
  rs->knotCount = K;
  rs->knots = tvlSmoothDoubles(s, nullptr, K * d);
  if (d == 1) {
    // Both ends of the range become knots: 5 knots on 0 to 10 have step 2.5 and lie at 0, 2.5, 5,
    // 7.5 and 10.
    const double step = (upper[0] - lower[0]) / (double)(K - 1);
    for (int64_t i = 0; i < K; i++) rs->knots[i] = (double)i * step + lower[0];
  } else {
    // A counter per dimension, the last one running fastest.
    int32_t* counter = static_cast<int32_t*>(tvlSmoothBytes(s, nullptr, 4 * (int64_t)d));
    for (int64_t i = 0; i < K; i++) {
      for (int32_t k = 0; k < d; k++) {
        const double step = (upper[k] - lower[k]) / (rs->equalCounts[k] - 1);
        rs->knots[i * d + k] = counter[k] * step + lower[k];
      }
      // Finds the last dimension that can still advance, advances it and restarts those behind it.
      // Counts of 2 and 3 run 00, 01, 02, 10, 11, 12; then no dimension is left and the loop ends.
      int32_t k = d - 1;
      while (k >= 0 && counter[k] >= rs->equalCounts[k] - 1) k--;
      if (k < 0) break;
      counter[k]++;
      for (int32_t l = k + 1; l < d; l++) counter[l] = 0;
    }
  }
  return tvlRadialKnotsDone(s, lead, nullptr, false);
}

}  // namespace

int32_t GetEqualKnots(TvlProcState* s, TvlRandomEffect* lead, TvlRandomEffect*) {
  return lead->structure == TVL_COV_PSPLINE ? psplineKnots(s, lead) : radialKnots(s, lead);
}

int32_t tvlsmk(TvlProcState* s) {
  TvlSmoothInfo* info = s->smoothers;
  if (!info) return 0;
  if (!info->lower || !info->upper || !info->scale || !info->valueIndex) {
    xebug("The data pass left no ranges for the smoother variables.");
    return 37;
  }
  info->totalColumns = 0;
  if (!s->utilFiles) s->utilFiles = static_cast<TvlUtilFiles*>(tvlSmoothBytes(s, nullptr, sizeof(TvlUtilFiles)));
  TvlUtilFiles* files = s->utilFiles;
  // The member is about to be filled with zeros, so tvlrsz must compute rows and not read them
  // back.
  files->rowsCached = 0;
  if (tvlutOpenMember(&files->smootherRows, "UTRSM") != 0) return 37;
  TvlRandomEffect* lead = nullptr;
  int64_t widest = 1;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    TvlRandomEffect* r = s->randomRecords + i;
    if (r->firstOfStatement) lead = r;
    // A statement may span several records. The lead holds its smoother data, and the work is done
    // once, at the last record; blocks with a nonzero side and implicit residuals have no smoother
    // columns here.
    if (!r->lastOfStatement || r->side != 0 || r->implicitResidual || !lead) continue;
    if (r->structure == TVL_COV_RSMOOTH) {
      TvlRSmooth* rs = lead->radial;
      int32_t rc;
      // Knot data take precedence over the knot method; the k-d tree is used when neither is set.
      if (rs->knotData) rc = tvlKnotsFromData(s, lead, r);
      else if (rs->knotMethod != 0) rc = GetEqualKnots(s, lead, r);
      else rc = GetKnotsFromKD(s, lead, r);
      if (rc != 0) return 37;
      // Smoothers lie side by side in a row: widths 10 and 7 start at columns 0 and 10 and make 17
      // in total.
      rs->firstColumn = info->totalColumns;
      info->totalColumns += rs->knotCount;
      r->smootherCols = (int32_t)rs->knotCount;  // the block's Z columns
      // The same buffer carries the point's coordinates into radialRow and the columns out, so it
      // must hold the larger of the two counts.
      widest = std::max<int64_t>(widest, std::max<int64_t>(rs->knotCount, rs->dim));
    } else if (r->structure == TVL_COV_PSPLINE) {
      if (GetEqualKnots(s, lead, lead) != 0) return 37;
      TvlPSpline* ps = lead->pspline;
      ps->firstColumn = info->totalColumns;
      info->totalColumns += ps->columnCount;
      r->smootherCols = ps->columnCount;
      widest = std::max<int64_t>(widest, ps->columnCount);
    }
  }
  info->rowBuffer = tvlSmoothDoubles(s, nullptr, widest);
  // One zero row per observation record; the row builder overwrites them.
  const int64_t perBlock = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, info->totalColumns));
  // Limits the zero block to about 65536 doubles but at least one row. With 100 columns it has 655
  // rows, and 2000 observations take three full writes and one of 35 rows.
  const int64_t rows = std::min<int64_t>(perBlock, std::max<int64_t>(1, s->nObsUsed));
  double* zeros = tvlSmoothDoubles(s, nullptr, rows * info->totalColumns);
  for (int64_t done = 0; done < s->nObsUsed && info->totalColumns > 0;) {
    const int64_t n = std::min<int64_t>(rows, s->nObsUsed - done);
    if (xcwrite(files->smootherRows, zeros, 8 * n * info->totalColumns) < 0) return 37;
    done += n;
  }
  return 0;
}
