// Default starting values and bounds of the covariance parameters, by the
// covariance structure of each RANDOM block.
#include "params/tvl_theta.h"

#include <algorithm>
#include <cmath>

#include "state/tvl_cov_codes.h"
#include "state/tvl_exit.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Each covariance structure fixes how a block's parameters are laid out, and two switches over it
// turn that layout into starting values (ThetaInit) and limits (structureBounds). ThetaInit works
// on one group's slice, while tvlBlockBounds repeats the limits for every group of a block.
// ThetaBound then works on the whole vector in an order that matters: structure limits, user
// limits, pinning of held values, and last the clipping of theta and its copy into the optimizer's
// point. The layouts in the two switches must agree, so a changed parameter order has to be made
// in both.
const double kMax = 1.7976931348623157e308;
// Just below 1, which keeps correlations strictly inside (-1, 1).
const double kCorr = 0.9999999999999999;

// Without a mask every parameter counts as unset.
inline bool unset(const char* mask, int32_t i) { return !mask || mask[i] != '1'; }

// Diagonal positions of a packed q x q triangle starting at offset.
template <class F>
void diagonal(int32_t q, int32_t offset, F f) {
  // With q = 3 and offset 0 this visits 0, 2 and 5.
  for (int32_t i = 0; i < q; i++) f(offset + i * (i + 1) / 2 + i);
}

// Writes past end are dropped, so a structure may name a position its slice lacks without touching
// the next group's bounds.
struct Range {
  double* lower;
  double* upper;
  int32_t end;  // one past the group's last parameter
  void set(int32_t i, double lo, double hi) {
    if (i >= end) return;
    lower[i] = lo;
    upper[i] = hi;
  }
  void low(int32_t i, double lo) {
    if (i < end) lower[i] = lo;
  }
};

// Expects the defaults of tvlBlockBounds, 0 below and kMax above, to be in place, and changes only
// what differs. Here d is the group's first parameter, and f skips a leading variance where there
// is one.
void structureBounds(const TvlRandomEffect* b, int32_t d, Range r, double boundaryTol) {
  const int32_t f = b->hasVariance ? 1 : 0;
  const int32_t q = b->dim, sub = b->order;
  switch (b->structure) {
    case TVL_COV_VC:
    case TVL_COV_RSMOOTH:
    case TVL_COV_PSPLINE:
      r.low(d, b->side == 1 ? boundaryTol : 0.0);
      break;
    case TVL_COV_CS:
    case 10:
      r.low(d + f, -kMax);
      break;
    case TVL_COV_UN:
    case TVL_COV_CHOL:
      // Elements sub or more places off the diagonal are fixed at 0. With q = 3 and sub = 2 that
      // is element (2, 0), at d + 3; the other off-diagonal ones lose their lower bound.
      for (int32_t i = 0, k = d; i < q; i++)
        for (int32_t j = 0; j <= i; j++, k++) {
          if (i == j) r.low(k, 0.0);
          else if (i - j < sub) r.low(k, -kMax);
          else r.set(k, 0.0, 0.0);
        }
      break;
    case TVL_COV_AR:
    case TVL_COV_SP: {
      const bool corr = sub == 1 || sub == 8 || sub == 11;
      if (corr) r.set(d + f, -kCorr, kCorr);
      // The further parameters take the limits just set at d + f. The loop only runs if d + f + 1
      // is inside the slice, so the direct read at d + f is in range.
      if (sub == 8)
        for (int32_t i = d + f + 1; i < r.end; i++) r.set(i, r.lower[d + f], r.upper[d + f]);
      else if (sub == 9)
        for (int32_t i = d + f + 1; i < r.end; i++) r.low(i, 0.0);
      else if (sub == 10 || sub == 11)
        r.low(d + f + 1, 0.001);
      else if (sub >= 12 && sub <= 14) {
        // The second parameter after the variance is kept off 0, while the third may take any
        // value.
        r.low(d + f + 1, 1e-5);
        r.set(d + f + 2, -kMax, kMax);
      }
      break;
    }
    case TVL_COV_ARH:
    case TVL_COV_CSH:
      r.set(d + q, -kCorr, kCorr);
      break;
    case TVL_COV_TOEP:
      // With a leading variance the other parameters may take any sign and size; without one all
      // of them are limited as correlations.
      if (f)
        for (int32_t i = d + 1; i < r.end; i++) r.low(i, -kMax);
      else
        for (int32_t i = d; i < r.end; i++) r.set(i, -kCorr, kCorr);
      break;
    case 8:
    case 9:
    case 11:
      for (int32_t i = d + f; i < r.end; i++) r.low(i, -kMax);
      break;
    case TVL_COV_ARMA:
      r.set(d + f, -kCorr, kCorr);
      r.set(d + f + 1, -kCorr, kCorr);
      break;
    case TVL_COV_FA: {
      // Row k of the loading triangle: its k elements before the diagonal.
      int32_t k = d;
      // With sub = 2, d and d + 2 are diagonal and keep the lower bound 0, while d + 1 is freed.
      // Everything from d + 3 on is freed by the loop after this one.
      for (int32_t row = 0; row < sub && k < r.end; row++) {
        for (int32_t j = 0; j < row; j++) r.low(k++, -kMax);
        k++;
      }
      for (; k < r.end; k++) r.low(k, -kMax);
      break;
    }
    case TVL_COV_LIN:
      for (int32_t i = 0; i < sub; i++) r.low(d + i, -kMax);
      break;
    case TVL_COV_TOEPH:
    case TVL_COV_UNR:
      // The first q parameters keep the default bounds; those behind them are limited as
      // correlations.
      for (int32_t i = d + q; i < r.end; i++) r.set(i, -kCorr, kCorr);
      break;
    case TVL_COV_ARMAH:
      r.set(d + q, -kCorr, kCorr);
      r.low(d + q + 1, -kMax);
      break;
    case TVL_COV_ANTE:
      for (int32_t i = 0; i < q - 1; i++) r.set(d + q + i, -kCorr, kCorr);
      break;
    case TVL_COV_UN_AR:
    case TVL_COV_UN_CS:
    case TVL_COV_UN_UN: {
      // Walks a packed n x n triangle from its first position and frees the elements off the
      // diagonal; the diagonal keeps its lower bound of 0.
      auto offDiagonal = [&](int32_t n, int32_t from) {
        for (int32_t i = 0, k = from; i < n; i++)
          for (int32_t j = 0; j <= i; j++, k++)
            if (i != j) r.low(k, -kMax);
      };
      const int32_t a = b->kronDimA, c = b->kronDimB;
      offDiagonal(a, d);
      // The second triangle starts right behind the first: with a = 2 it begins at d + 3.
      if (b->structure == TVL_COV_UN_UN) offDiagonal(c, d + a * (a + 1) / 2);
      else r.set(d, -kCorr, kCorr);
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Positions that no branch writes keep what the caller left in theta, so the slice must hold
// sensible values on entry.
int32_t ThetaInit(const TvlRandomEffect* b, const char* mask, double* theta, int32_t count) {
  const int32_t L = b->hasVariance ? 1 : 0;
  const int32_t q = b->dim, sub = b->order;
  // Replaces a value whatever the mask says, and ignores positions outside the slice.
  auto put = [&](int32_t i, double v) {
    if (i >= 0 && i < count) theta[i] = v;
  };
  // Leaves a value carried over from the earlier fit alone.
  auto putUnset = [&](int32_t i, double v) {
    if (unset(mask, i)) put(i, v);
  };
  switch (b->structure) {
    case TVL_COV_VC:
      for (int32_t i = 0; i < count; i++) putUnset(i, 1.0);
      break;
    case TVL_COV_CS:
      // Without a leading variance the covariance moves up to position 0.
      if (L) {
        putUnset(0, 1.0);
        put(1, 0.0);
      } else {
        put(0, 0.0);
      }
      break;
    case TVL_COV_UN:
    case TVL_COV_CHOL:
      // Only the diagonal is written; the off-diagonal elements stay as the caller set them.
      diagonal(q, 0, [&](int32_t k) { putUnset(k, 1.0); });
      break;
    case TVL_COV_AR:
    case TVL_COV_ARMA:
      if (L) put(0, 1.0);
      break;
    case TVL_COV_ARH:
    case TVL_COV_CSH:
      for (int32_t i = 0; i < q; i++) put(i, 1.0);
      put(q, 0.0);
      break;
    case TVL_COV_TOEP:
      if (L) putUnset(0, 1.0);
      break;
    case TVL_COV_SP:
      if (sub == 9) {
        // All ranges start at the same value, smaller the more there are: with count = 4 and a
        // leading variance, ranges is 3 and each gets 141.9565 / 4, about 35.49.
        const int32_t ranges = count - L;
        for (int32_t i = 0; i < ranges; i++) put(L + i, 141.9565425786768 / (ranges + 1));
      } else if (sub == 10) {
        put(L, 0.5);
      } else if (sub == 11) {
        const double* range = b->learRange;
        // The start is the width of the interval, so limits of 2 and 10 give 8. Without an
        // interval the position is left alone.
        if (range) put(L, range[1] - range[0]);
      } else if (sub >= 12 && sub <= 14) {
        put(0, 1.0);
        put(1, 0.5);
        put(2, 0.0);
      } else if (L) {
        putUnset(0, 1.0);
      }
      break;
    case 8:
      put(0, 0.0);
      break;
    case 9:
    case 11:
      // The zeros come first, since the next line puts the leading variance back to 1.
      for (int32_t i = 0; i < count; i++) put(i, 0.0);
      if (L) put(0, 1.0);
      break;
    case 10:
      put(0, 0.0);
      if (L) put(0, 1.0);
      break;
    case TVL_COV_FA:
      for (int32_t i = 0; i < count; i++) put(i, 0.0);
      // Without leading parameters: the diagonal loadings of the triangle.
      for (int32_t row = 0, k = 0; row < sub && k < count; row++) {
        // Skips the elements before the diagonal in this row; with sub = 3 the ones land on 0, 2
        // and 5.
        k += row;
        putUnset(k, 1.0);
        k++;
      }
      break;
    case TVL_COV_LIN:
      for (int32_t i = 0; i < sub; i++) put(i, 1.0);
      break;
    case TVL_COV_HF:
      // Runs through q inclusive, because this structure has one parameter more than its
      // dimension.
      for (int32_t i = 0; i <= q; i++) put(i, 1.0);
      break;
    case TVL_COV_TOEPH:
      for (int32_t i = 0; i < q; i++) put(i, 1.0);
      // At most q - 1 positions follow the variances: q = 4 with sub = 2 writes position 4 alone,
      // and a sub above 4 writes 4 to 6.
      for (int32_t i = 0; i < std::min(q, sub) - 1; i++) put(q + i, 0.0);
      break;
    case TVL_COV_ARMAH:
      for (int32_t i = 0; i < q; i++) put(i, 1.0);
      put(q, 0.0);
      put(q + 1, 0.0);
      break;
    case TVL_COV_ANTE:
      for (int32_t i = 0; i < q; i++) put(i, 1.0);
      for (int32_t i = 0; i < q - 1; i++) put(q + i, 0.0);
      break;
    case TVL_COV_UNR:
      for (int32_t i = 0; i < count; i++) put(i, i < q ? 1.0 : 0.0);
      break;
    case TVL_COV_UN_AR:
    case TVL_COV_UN_CS:
    case TVL_COV_UN_UN: {
      const int32_t a = b->kronDimA;
      diagonal(a, 0, [&](int32_t k) { put(k, 1.0); });
      // With both dimensions 2 the second triangle starts at 3, so the ones stand at 0, 2, 3 and
      // 5.
      if (b->structure == TVL_COV_UN_UN) diagonal(b->kronDimB, a * (a + 1) / 2, [&](int32_t k) { put(k, 1.0); });
      break;
    }
    default:
      break;
  }
  return 0;
}

void tvlBlockBounds(const TvlRandomEffect* b, double* lower, double* upper, int32_t count, int32_t noBound,
                    double boundaryTol) {
  // A block without groups counts as one. With count = 6 and 3 groups, the slices start at 0, 2
  // and 4.
  const int32_t g = std::max(1, b->groupLevels);
  const int32_t per = count / g;
  for (int32_t grp = 0; grp < g; grp++) {
    const int32_t d = grp * per;
    for (int32_t i = d; i < d + per; i++) {
      lower[i] = noBound ? -kMax : 0.0;
      upper[i] = kMax;
    }
    // Without bounds the structure's limits are skipped altogether, those on correlations
    // included.
    if (noBound) continue;
    structureBounds(b, d, Range{lower, upper, d + per}, boundaryTol);
  }
}

// Does nothing unless the bound arrays and the covariance vector exist.
void ThetaBound(TvlProcState* s, int32_t apply) {
  TvlParmBlock* pb = s->parmBlock;
  double* theta = s->covParmVector;
  if (!pb || !pb->lower || !pb->upper || !theta) return;
  const int32_t f = s->fixedInPoint ? s->fixedInPointCount : 0;
  // The fixed effects lead the point, so the bounds are shifted by f to share theta's index.
  double* lower = pb->lower + f;
  double* upper = pb->upper + f;
  const int64_t n = s->covParmCount + s->plScaleCount;
  // An optimized scale behind the covariance parameters stays positive.
  for (int64_t i = s->covParmCount; i < n; i++) lower[i] = s->noBound ? lower[i] : s->boundaryTol;
  // 1. The structures' bounds, block by block.
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* b = &s->randomRecords[i];
    // A block without parameters, or one reaching beyond the vector, is passed over.
    if (b->parmCount <= 0 || b->firstParm < 0 || b->firstParm + b->parmCount > n) continue;
    tvlBlockBounds(b, lower + b->firstParm, upper + b->firstParm, b->parmCount, s->noBound, s->boundaryTol);
  }
  // 2. LOWERB= and UPPERB=.
  ParsedStatement* p = nullptr;
  tvlfst("PARMS", &p);
  if (apply && p) {
    for (int32_t i = 0; i < n; i++) {
      // A missing entry keeps the structure's bound. The limits are compared after both
      // replacements, so a user's lower limit above the structure's upper one also ends the step.
      if (i < tvlCount(p, TVL_PA_LOWERB) && !qorIsMissing(tvlItem(p, TVL_PA_LOWERB, i)))
        lower[i] = tvlItem(p, TVL_PA_LOWERB, i);
      if (i < tvlCount(p, TVL_PA_UPPERB) && !qorIsMissing(tvlItem(p, TVL_PA_UPPERB, i)))
        upper[i] = tvlItem(p, TVL_PA_UPPERB, i);
      if (lower[i] > upper[i]) {
        xpmlog(839, 100);
        tvlexit(QOR_RC_ERROR, 0, s->compilerContext);
      }
    }
  }
  // 3. Held parameters sit on their values; so does every one of a Laplace
  // or quadrature run without iterations.
  const bool pinAll = s->noIteration && (s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD);
  for (int64_t i = 0; i < n; i++) {
    const bool held = s->covParmMask && s->covParmMask[i] == '0';
    // Taken from theta before the clipping, so a held value wins over any bound: -0.5 in a range
    // starting at 0 gets both limits set to -0.5 and survives unchanged.
    if (held || pinAll) lower[i] = upper[i] = theta[i];
  }
  // 4. The starting values inside their bounds, and into the point.
  s->freeCovParms = (int32_t)(n + (s->scaleHandling == 2 ? s->profiledParmCount : 0));
  // A start of 0 with a lower bound of 0.001 becomes 0.001.
  for (int64_t i = 0; i < n; i++) theta[i] = std::min(std::max(theta[i], lower[i]), upper[i]);
  // The point must receive the clipped values, so this copy comes last.
  if (pb->point) std::copy(theta, theta + n, pb->point + f);
}
