// The number of quadrature points: the rule and grid of n points, the
// adaptive choice at the starting values, and the check after the fit.
#include <cmath>
#include <cstring>

#include "laplace/tvl_laplace.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// Up to this value a double holds every whole number exactly. A cell count that passes the test
// against it also converts to int64_t without overflow.
const double k2p53 = 9007199254740992.0;

// The settings of METHOD=QUAD, with the defaults where the statements gave none.
struct QuadSettings {
  double tolerance = 1e-4;
  // The increment applies only from 10 points on (see next). A requested count of 0 leaves the
  // choice to the adaptive search, which starts at minimum and may try maximum itself.
  int32_t increment = 10, maximum = 31, minimum = 1, requested = 0;
  int16_t check = 0;
};

QuadSettings settingsOf(const TvlProcState* s) {
  QuadSettings q;
  const TvlQuadRecord* r = s->likeControl ? s->likeControl->quad : nullptr;
  if (!r) return q;
  // Only positive values replace the defaults, so the divisor guard in SetQuadPoints stays above 0
  // and the counts tried there always rise.
  if (r->tolerance > 0) q.tolerance = r->tolerance;
  if (r->factor > 0) q.increment = r->factor;
  if (r->maxPoints > 0) q.maximum = r->maxPoints;
  if (r->minPoints > 0) q.minimum = r->minPoints;
  q.requested = r->points;
  q.check = r->check;
  return q;
}

// With the defaults the counts run 1, 3, 5, 7, 9, 11, 21, 31; from a minimum of 2 they run 2, 4,
// 6, 8, 10, 20, 30.
int32_t next(int32_t n, int32_t increment) { return n < 10 ? n + 2 : n + increment; }

// The objective at the parameter block's point, every subject solved again:
// the code of the evaluation.
int32_t evaluate(TvlProcState* s, double* objective) {
  const int16_t standalone = s->standaloneEval;
  const int32_t level = s->fitDerivLevel;
  // Both fields belong to the caller's state and are put back after the call, whatever its code.
  // The objective is copied even when the code is not 0, so callers test the code and the value.
  s->standaloneEval = 1;
  s->fitDerivLevel = 1;
  const int32_t rc = tvllp(s);
  s->standaloneEval = standalone;
  s->fitDerivLevel = level;
  *objective = s->parmBlock->objective;
  return rc;
}

}  // namespace

bool tvlQuadGridFits(double cells, int64_t m, int64_t q) {
  // Written as a negation so that a NaN is refused along with an infinite or too large power.
  if (!(cells <= k2p53)) return false;
  const double bytes = (double)(m + 1 + q) * 8.0 * cells;
  if (bytes > 8827055269646172.0) return false;
  int64_t kilobytes = 0;
  // bytes / 512 is twice the need in kilobytes. For 21 points, q = 3 and m = 5 the 9261 cells take
  // 666792 bytes, and a reported figure below about 1302 refuses them. Without a usable figure the
  // size limits alone decide.
  if (wmrlmem(&kilobytes, 0, 0) == 0 && kilobytes > 0 && (double)kilobytes < bytes / 512) return false;
  return true;
}

int32_t GetKnotsandMem(TvlProcState* s, int32_t n) {
  TvlLapWork* w = s->lapWork;
  QuadPoints* Q = w ? w->quad : nullptr;
  if (!Q || n < 1) return 35;
  const int64_t m = w->parmCount, q = w->q;
  // Taken in double because n^q can exceed int64_t; it becomes an integer only once the grid is
  // known to fit.
  const double cells = std::pow((double)n, (double)q);
  // FASTQUAD sums nested levels on grids of their own: a whole grid that
  // does not fit is then not held (gridSize 0), and only a subject whose
  // effects do not split needs it.
  const bool fits = tvlQuadGridFits(cells, m, q);
  if (!fits && !s->fastQuad) return 35;
  // The arrays only grow: a smaller rule reuses them, which lets the search and the check step
  // back to an earlier count.
  if (n > Q->capacity) {
    Q->nodes = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (int64_t)n, 0x3006));
    Q->logWeights = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (int64_t)n, 0x3006));
    if (!Q->nodes || !Q->logWeights) return 35;
    Q->capacity = n;
  }
  const int64_t grid = fits ? (int64_t)cells : 0;
  if (grid > Q->gridCapacity) {
    Q->logIntegrand = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * grid, 0x3006));
    Q->pointDerivs = static_cast<double*>(vmalcp_handler(s->byGroupPool, 8 * (m + q) * grid, 0x3006));
    if (!Q->logIntegrand || !Q->pointDerivs) {
      // One of the two arrays may be null now, so the capacity of 0 makes the next call that needs
      // a grid take both again.
      Q->gridCapacity = 0;
      return 35;
    }
    Q->gridCapacity = grid;
  }
  if (tvlGaussHermite(n, Q->nodes, Q->logWeights, 0) != 0) return 35;
  // Set last, so a failed call leaves the former point count and grid size in place.
  Q->points = n;
  Q->gridSize = grid;
  return 0;
}

int32_t SetQuadPoints(TvlProcState* s, int32_t forParms) {
  TvlLapWork* w = s->lapWork;
  if (!w || !w->quad) return 41;
  QuadPoints* Q = w->quad;
  const QuadSettings set = settingsOf(s);
  if (forParms) {
    if (GetKnotsandMem(s, 1) != 0) {
      xpmlog(839, 767, 1);
      return 35;
    }
    Q->noBookkeeping = 0;
    return 0;
  }
  if (set.requested > 0) {
    if (GetKnotsandMem(s, set.requested) != 0) {
      xpmlog(839, 767, set.requested);
      return 35;
    }
    return 0;
  }
  // Marks the trial evaluations; every exit from here on clears it again.
  Q->noBookkeeping = 1;
  int32_t result = 0;
  int32_t n = set.minimum;
  double objective = 0;
  if (GetKnotsandMem(s, n) != 0) {
    xpmlog(839, 767, n);
    Q->noBookkeeping = 0;
    return 35;
  }
  int32_t rc = evaluate(s, &objective);
  if (rc != 0 || objective >= kTvlFailedObjective) {
    xpmlog(839, n == 1 ? 769 : 770, n);
    Q->noBookkeeping = 0;
    return rc;
  }
  double base = 0, change = 0;
  int32_t previous = n;
  bool first = true;
  do {
    // The tolerance stands in for an objective near 0, which keeps the relative change below from
    // dividing by almost nothing.
    base = std::fabs(objective) >= set.tolerance ? objective : set.tolerance;
    previous = n;
    n = next(previous, set.increment);
    if (n > set.maximum) {
      xpmlog(839, 762, previous, change, set.tolerance);
      Q->noBookkeeping = 0;
      return 41;
    }
    if (GetKnotsandMem(s, n) != 0) {
      // Message 767 names the count that failed on the first enlargement; later, 768 names the
      // last count that fitted.
      if (first) xpmlog(839, 767, n);
      else xpmlog(839, 768, previous);
      Q->noBookkeeping = 0;
      return 35;
    }
    first = false;
    rc = evaluate(s, &objective);
    if (rc != 0 || objective >= kTvlFailedObjective) {
      xpmlog(839, 770, n);
      if (rc != 0) {
        Q->noBookkeeping = 0;
        return rc;
      }
      // Code 0 with a failure objective ends the search without an error: the previous count,
      // which did evaluate, is kept.
      break;
    }
    // Objectives 1000, 990 and 989.95 at 1, 3 and 5 points give changes 0.01 and about 0.00005. At
    // tolerance 0.0001 the loop ends there and 3 points are chosen, the smaller of the two counts
    // that agree.
    change = std::fabs(objective - base) / std::fabs(base);
  } while (change >= set.tolerance);
  // The sums kept from the last evaluation are those of n points: the fit
  // evaluates its first point again on the grid chosen.
  if (GetKnotsandMem(s, previous) == 0) s->parmBlock->objective = base;
  else result = 35;
  w->havePoint = 0;
  Q->noBookkeeping = 0;
  return result;
}

void tvlQuadCheck(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  if (!w || !w->quad || w->quad->checkDisabled) return;
  QuadPoints* Q = w->quad;
  const QuadSettings set = settingsOf(s);
  if (set.increment <= 0) return;
  // A call that arrives while the check is running returns at its first test.
  Q->checkDisabled = 1;
  Q->noBookkeeping = 1;
  const int32_t inUse = Q->points;
  const double converged = s->parmBlock->objective;
  TvlTableBuilder* b = tvlMainBuilder(s);
  int32_t points = inUse;
  // The table columns are bound to these variables by address, so each row is made by assigning
  // them before tvltput. The first row is the converged fit, with both differences missing.
  double objective = converged, toConverged = qorMissing(), toPrevious = qorMissing();
  tvltsu(b, nullptr, 209, "QuadCheck", -1);
  tvltai(b, &points, 976, "QuadPoints");
  tvltad(b, &objective, 476, "Objective");
  tvltad(b, &toConverged, 977, "RelDiffConv");
  tvltad(b, &toPrevious, 978, "RelDiffPrev");
  tvltini(b);
  tvltout(b, "Anvo.Tarnvel.QuadCheck");
  tvltput(b);
  int32_t rows = 0;
  double previous = converged;
  for (int32_t n = next(inUse, set.increment); n <= set.maximum; n = next(n, set.increment)) {
    points = n;
    toConverged = toPrevious = qorMissing();
    // A count whose grid does not fit still gets a row, with all its values missing, and the
    // larger counts are tried after it.
    if (GetKnotsandMem(s, n) != 0) {
      objective = qorMissing();
      tvltput(b);
      rows++;
      continue;
    }
    double value = 0;
    const int32_t rc = evaluate(s, &value);
    objective = value;
    if (rc == 0 && value < kTvlFailedObjective) {
      // The differences are signed. From 500 at convergence, 499.5 gives -0.001 in both columns;
      // 499.4 next gives about -0.0002 to the previous value and -0.0012 to the converged one. A
      // failed count leaves previous alone, so the next difference spans it.
      toPrevious = (value - previous) / std::fabs(previous);
      toConverged = (value - converged) / std::fabs(converged);
      previous = value;
    }
    tvltput(b);
    rows++;
  }
  tvltcls(b);
  // The converged row is not counted, so 0 means that the first larger count already exceeds the
  // maximum, as with 21 points in use, increment 10 and maximum 30.
  if (rows == 0) xpmlog(839, 765, set.maximum, inUse, set.increment);
  // The rule arrays and the subjects' sums are those of the last count tried. The rule in use is
  // rebuilt first, then the point is evaluated on it, still under both flags, to bring back the
  // fit's own solutions and objective.
  GetKnotsandMem(s, inUse);
  double value = 0;
  evaluate(s, &value);
  Q->noBookkeeping = 0;
  Q->checkDisabled = 0;
}
