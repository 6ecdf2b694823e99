// The PARMS statement of a model with covariance parameters: its value lists
// (a grid, the last parameter stepping fastest) or its PDATA= points are
// evaluated, listed in ParmSearch, and the fit starts from the best point.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "state/tvl_exit.h"
#include "fit/tvl_callbacks.h"
#include "laplace/tvl_lap_multinomial.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "params/tvl_pdata.h"
#include "params/tvl_transforms.h"
#include "state/tvl_step.h"
#include "qor/optimize/grid_odometer.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// ThetaParms runs the search: points come either from PointSource, which reads them observation by
// observation, or from the ranges valueLists cuts, which ThetaUpdate steps through. Each point is
// written into the shared state (covariance vector, scale, optimizer point), put into profiled
// form by tvlsth and evaluated by tvlobj. The state then holds the last point tried, so the lowest
// one is kept in local copies and written back after the loop. A statement that cannot be used
// ends the step through stop, while a search without a result comes back as a return code.
const double kBig = std::numeric_limits<double>::max();

[[noreturn]] void stop(TvlProcState* s) { tvlexit(QOR_RC_ERROR, 0, s->compilerContext); }

// For these two methods the random-effect solutions are reset before each evaluation and saved
// with the best point.
bool marginal(const TvlProcState* s) { return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD; }

// The points of a PDATA= data set in the current BY group: a variable
// Estimate (or Est) with n rows per point, or CovP1 to CovPn, one row each.
struct PointSource {
  PointSource(TvlProcState* state, int32_t count) : s(state), n(count) {}
  TvlProcState* s;
  int32_t n;
  QorReadGroup* group = nullptr;
  QorDataReader* reader = nullptr;
  // One entry when the values come as rows of Estimate or Est, otherwise n entries in CovP order.
  std::vector<int32_t> numbers;
  // The addresses of these elements are handed to xvgetd and the values are read back from here,
  // so the vector must not be resized once open has run.
  std::vector<double> cells;
  bool rows = false;
  int32_t points = 0;     // complete points read
  int16_t incomplete = 0;

  // Estimate is tried first, then Est, and the CovP variables only when neither exists. In that
  // last case all n must be there: with n = 3, a data set holding just CovP1 and CovP2 ends the
  // step.
  void open(QorDataSet* D) {
    int32_t estimate = tvlPdataVariable(s, D, "Estimate");
    if (!estimate) estimate = tvlPdataVariable(s, D, "Est");
    rows = estimate != 0;
    if (rows) {
      numbers.push_back(estimate);
    } else {
      for (int32_t j = 0; j < n; j++) {
        char name[16];
        std::snprintf(name, sizeof name, "CovP%d", j + 1);
        const int32_t k = tvlPdataVariable(s, D, name);
        if (!k) {
          xpmlog(839, 91, (int64_t)n);
          stop(s);
        }
        numbers.push_back(k);
      }
    }
    cells.assign(numbers.size(), 0.0);
    // The chain stops at its first failing call, and a failure anywhere ends the step below.
    bool ok = xvsele(D) == 0 && xvgeti(D, (int64_t)numbers.size(), &group) == 0;
    for (size_t k = 0; ok && k < numbers.size(); k++) ok = xvgetd(group, numbers[k], 0, &cells[k], 8, 8, 0, 0) == 0;
    if (ok) ok = xvgete(group) == 0;
    // The points have to come from the BY group being fitted, so a missing input data set counts
    // as a failure too.
    if (!ok || !s->inputData || xbysync(s->inputData, D) != 0) {
      xpmlog(839, 92, "PDATA=");
      stop(s);
    }
    reader = xoreadr(D);
  }

  bool next() { return reader && xybyget(reader) == 0 && xyvget(group, nullptr) == 0; }

  // The next point into v; false at the end of the data (a point cut short
  // is reported and marks the source incomplete).
  bool read(double* v) {
    // In the CovP form one observation is a whole point, so a point cannot be cut short; only a
    // group without any observation is incomplete.
    if (!rows) {
      if (!next()) {
        if (points == 0) {
          xpmlog(839, 95, "PDATA=");
          incomplete = 1;
        }
        return false;
      }
      std::copy(cells.begin(), cells.end(), v);
      points++;
      return true;
    }
    for (int32_t i = 0; i < n; i++) {
      if (!next()) {
        // Running out on the first value of a further point is the normal end of the data.
        if (i == 0 && points > 0) return false;
        // With n = 3 and 7 rows, two points are complete and the third fails at i = 1: the message
        // gives 2 values lacking and 2 * 3 + 1 = 7 read. A group without rows arrives here with i
        // = 0 and reports all n as lacking.
        if (points == 0) xpmlog(839, 550, (int64_t)(n - i));
        else xpmlog(839, 96, (int64_t)(n - i), (int64_t)(points * n + i));
        incomplete = 1;
        return false;
      }
      v[i] = cells[0];
    }
    points++;
    return true;
  }

  void close() {
    if (group) xvgett(group);
    group = nullptr;
  }
};

// The value lists: the start and end of every parameter's list.
void valueLists(TvlProcState* s, ParsedStatement* p, int32_t n, std::vector<int32_t>* from, std::vector<int32_t>* to) {
  // End positions are used when the values were grouped or there is a single parameter. Without
  // them each value is a list of its own, so the number of values must equal n.
  const bool grouped = tvlBit(p, TVL_PAB_GROUPED) || n == 1;
  const int32_t count = tvlCount(p, TVL_PA_VALUES);
  const int32_t lists = grouped && tvlCount(p, TVL_PA_ENDS) > 0 ? tvlCount(p, TVL_PA_ENDS) : count;
  if (lists != n) {
    xpmlog(839, 93, (int64_t)n, (int64_t)lists);
    stop(s);
  }
  from->assign((size_t)n, 0);
  to->assign((size_t)n, 0);
  for (int32_t j = 0, start = 0; j < n; j++) {
    const int32_t end = grouped && tvlCount(p, TVL_PA_ENDS) > 0 ? (int32_t)tvlItem(p, TVL_PA_ENDS, j) : j + 1;
    // Ends are exclusive and must rise. Ends 2 and 5 give the ranges [0, 2) and [2, 5); a repeated
    // end would leave a parameter without values.
    if (end <= start) {
      xpmlog(839, 94, (int64_t)j + 1);
      stop(s);
    }
    (*from)[(size_t)j] = start;
    (*to)[(size_t)j] = end;
    start = end;
  }
}

}  // namespace

int32_t tvlPdataVariable(TvlProcState* s, QorDataSet* D, const char* name) {
  int32_t number = 0;
  // Absence is an ordinary answer here, since PointSource::open probes several names in turn.
  if (xvfind(D, name, (int64_t)std::strlen(name), &number, 0) != 0) return 0;
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  if (xvname(D, number, &d) != 0 || d.type != QOR_VAR_NUMERIC) {
    xpmlog(839, 90, (int32_t)std::strlen(name), name, "PDATA=");
    stop(s);
  }
  return number;
}

// Returns 22 when there is nothing to search, 18 when needed state is absent or the search yields
// no usable start, and 0 once the best point is in place.
extern "C" int32_t ThetaParms(TvlProcState* s) {
  ParsedStatement* p = nullptr;
  if (!tvlfst("PARMS", &p) || !p) return 22;
  QorDataSet* D = static_cast<QorDataSet*>(tvlRef(p, TVL_PA_DATA));
  if (tvlCount(p, TVL_PA_VALUES) == 0 && !D) return 22;
  TvlParmBlock* pb = s->parmBlock;
  if (!pb || !s->covParmVector || !s->nloBridge) return 18;
  // n: the covariance parameters and optimized scales of the point, then a
  // profiled scale.
  const bool profiled = s->scaleHandling == 2;
  const int32_t c = (int32_t)s->covParmCount;
  const int32_t f = s->fixedInPoint ? s->fixedInPointCount : 0;
  // With c = 3, f = 2 and parmCount = 6, optimized is 4. A profiled scale makes n = 5: v[0] to
  // v[2] are covariance parameters, v[3] an optimized scale and v[4] the profiled one.
  const int32_t optimized = std::max(c, pb->parmCount - f);
  const int32_t n = optimized + (profiled ? 1 : 0);
  s->noBookkeeping = 1;
  std::vector<int32_t> from, to, at;
  std::vector<double> values, grid((size_t)n);
  PointSource source(s, n);
  if (D) source.open(D);
  else {
    valueLists(s, p, n, &from, &to);
    // at holds each parameter's position in values and grid the value found there; the search
    // starts at the head of every list.
    at = from;
    for (int32_t k = 0; k < tvlCount(p, TVL_PA_VALUES); k++) values.push_back(tvlItem(p, TVL_PA_VALUES, k));
    for (int32_t j = 0; j < n; j++) grid[(size_t)j] = values[(size_t)from[(size_t)j]];
  }
  // The table.
  std::vector<double> row((size_t)n + 1, 0.0);
  const bool table = !tvlBit(p, TVL_PAB_NOPRINTING);
  TvlTableBuilder* b = tvlMainBuilder(s);
  if (table) {
    tvltsu(b, "Parameter Search", 0, "ParmSearch", 0);
    // The table is given the addresses of row's elements, so row is refilled for each point and
    // never resized.
    for (int32_t j = 0; j < n; j++) {
      char name[16];
      std::snprintf(name, sizeof name, "CovP%d", j + 1);
      tvltadg(b, &row[(size_t)j], nullptr, 256, j + 1, name, "CovP");
    }
    tvltad(b, &row[(size_t)n], 257, "Objective");
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.ParmSearch");
  }
  // The fixed effects lead a Laplace or quadrature point (a multinomial
  // response's thresholds and slopes, or its category blocks).
  if (f > 0 && s->distCode == 14)
    tvlLapMultinomialStart(s, pb->point);
  else if (f > 0)
    for (int64_t j = 0, k = 0; j < s->xColumns && k < f; j++)
      if (!s->pivotFlags || s->pivotFlags[j] == '1') pb->point[k++] = s->fixedSolution ? s->fixedSolution[j] : 0.0;
  double best = kBig;
  std::vector<double> v((size_t)n), bestPoint, bestSolutions;
  double bestScale = 1.0;
  int32_t evaluated = 0;
  bool missingNoted = false;
  for (bool more = true; more;) {
    if (D) {
      if (!source.read(v.data())) break;
    } else {
      v = grid;
    }
    // The row shows the values as supplied, before the scale is divided out. Its objective stays
    // missing unless the evaluation succeeds, so rejected points are listed as well.
    std::copy(v.begin(), v.end(), row.begin());
    row[(size_t)n] = qorMissing();
    bool usable = true;
    for (double x : v)
      if (qorIsMissing(x)) usable = false;
    if (!usable && !missingNoted) {
      xpmlog(839, 97, "PDATA=");
      tvlRaise(s, QOR_RC_WARNING);
      missingNoted = true;
    }
    const double phi = profiled && usable ? v[(size_t)optimized] : 1.0;
    // Written as a negation so that a NaN is refused too; phi is used as a divisor just below.
    if (usable && profiled && !(phi >= s->boundaryTol)) usable = false;
    if (usable) {
      // The undivided values must be in place before tvlsth, which divides them by phi or its root
      // and copies them into the point. With phi = 4, a parameter of 8 becomes 2 if it scales with
      // phi and 4 if it scales with the root.
      for (int32_t j = 0; j < c; j++) s->covParmVector[j] = v[(size_t)j];
      s->currentScale = phi;
      s->invScale = 1 / phi;
      tvlsth(s, n, 'r', 1, phi);
      // Optimized scales lie behind the covariance vector, so they go into the point directly,
      // after tvlsth has made its copy.
      for (int32_t j = c; j < optimized && f + j < pb->parmCount; j++) pb->point[f + j] = v[(size_t)j];
      // Zeroed so that the solutions of one point do not carry over into the next.
      if (marginal(s) && s->ebeSolutions) std::fill(s->ebeSolutions, s->ebeSolutions + s->reNumTotal, 0.0);
      if (tvlobj(s->nloBridge) == 0 && !qorIsMissing(pb->objective) && pb->objective < kTvlFailedObjective) {
        row[(size_t)n] = pb->objective;
        evaluated++;
        // A tie goes to the later point: objectives 210.4, 208.1, 208.1 keep the third. The first
        // successful evaluation always passes, so bestPoint is filled whenever evaluated is above
        // 0.
        if (pb->objective <= best) {
          best = pb->objective;
          bestPoint.assign(pb->point, pb->point + pb->parmCount);
          bestScale = phi;
          if (marginal(s) && s->ebeSolutions) bestSolutions.assign(s->ebeSolutions, s->ebeSolutions + s->reNumTotal);
        }
      }
    }
    if (table) tvltput(b);
    if (!D) more = ThetaUpdate(n - 1, grid.data(), at.data(), to.data(), values.data()) != 0;
  }
  if (table) tvltcls(b);
  source.close();
  s->noBookkeeping = 0;
  // A cut-short point fails the whole search, even if earlier points were evaluated.
  if (source.incomplete) {
    tvlRaise(s, s->byVarCount ? 108 : 1008);
    return 18;
  }
  if (evaluated == 0) {
    xpmlog(839, 89);
    tvlRaise(s, s->byVarCount ? 108 : 1008);
    return 18;
  }
  std::copy(bestPoint.begin(), bestPoint.end(), pb->point);
  if (!bestSolutions.empty()) std::copy(bestSolutions.begin(), bestSolutions.end(), s->ebeSolutions);
  // The saved point holds values already divided by its scale, so they are copied back without
  // another call to tvlsth.
  for (int32_t j = 0; j < c; j++) s->covParmVector[j] = pb->point[f + j];
  s->currentScale = bestScale;
  s->invScale = 1 / bestScale;
  // Overwritten so that it no longer matches the last point of the search.
  if (s->lastEvalPoint)
    for (int32_t k = 0; k < pb->parmCount; k++) s->lastEvalPoint[k] = kBig;
  // Until here this was the objective of the last point tried, not of the best.
  pb->objective = best;
  return 0;
}
