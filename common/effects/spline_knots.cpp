// Knots of spline constructed effects: equal spacing, multiscale, lists of
// values or range fractions, percentiles of the sorted data and full knot
// vectors; B-spline boundary knots just outside the data range.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "qor/effects/spline_control.h"
#include "qor/effects/spline_knots.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// Turns a spline effect's settings and the data range of its covariates into knot vectors, and
// evaluates the B-spline basis on such vectors. zlevTPFSplineKnots and zlevBSplineKnots serve the
// two bases: both walk the effect's covariates, store knots and counts per variable in the shared
// SplineControl record, then size the columns and work storage from them. Percentile knots come
// from the sorted files through SortedReader. Knots must be laid before any evaluation, because
// zmaopb takes a finished vector and its work arrays from the caller. A return of 1 from either
// set-up function means a message was logged and the record is incomplete.
const double kEpsilon = 1.110223024625157e-13;

void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

bool Missing(double d) { return d != d; }

struct Range {
  double lo, hi;
};
Range DataRange(const LevelizeModel* m, int32_t var) {
  const LevelizeClassVar& v = m->contVars[var];
  return Range{v.center - v.halfRange, v.center + v.halfRange};
}

int32_t NameLength(const LevelizeModel* m, int32_t var) {
  const QorVarDesc* d = m->contVars[var].hostVar;
  return d ? d->nameLength : 0;
}
const char* Name(const LevelizeModel* m, int32_t var) {
  const QorVarDesc* d = m->contVars[var].hostVar;
  return d ? d->name : "";
}

// Reads the sorted values of one variable. Without frequencies a value is
// found by positioning; with them the records are read forward once, each
// value standing for as many units as its frequency.
struct SortedReader {
  void* file;
  bool frequencies;
  double units;        // N
  double current = 0;  // value of the last record read
  double currentEnd = 0;  // units up to and including that record
  double previous = 0;
  double previousEnd = 0;
  bool atEnd = false;

  // Returns the value of the given sorted observation, counted from 1 and clamped to 1..units.
  // With records (5, frequency 2) and (7, frequency 3), unit 3 reads the second record and gives
  // 7; asking for unit 2 next is still within previousEnd = 2 and gives 5.
  double ValueAt(double unit) {
    if (unit < 1) unit = 1;
    if (unit > units) unit = units;
    if (!frequencies) {
      double x = 0;
      xcpntd(file, 8.0 * (unit - 1));
      xcread(file, &x, 8);
      return x;
    }
    while (currentEnd < unit && !atEnd) {
      double record[2];
      if (xcread(file, record, 16) != 0) {
        atEnd = true;
        break;
      }
      previous = current;
      previousEnd = currentEnd;
      current = record[0];
      currentEnd += record[1];
    }
    // The positions asked for never fall back by more than one unit, so the
    // record before the current one is all that must be kept.
    return unit <= previousEnd ? previous : current;
  }
};

// The percentile knots of a variable into knots[0 .. count - 1]. With
// frequencies the rule is the one without them applied to the values
// repeated as often as their frequencies say.
void PercentileKnots(const SplineControl* s, SortedValueFiles* files, int32_t var, int32_t count, double* knots) {
  SortedReader r;
  r.file = files->sortedFiles[files->fileOfVariable[var]];
  r.frequencies = files->sumFreq != 0;
  r.units = r.frequencies ? files->sumFreq : files->obsCount;
  // ValueAt only reads forward here, so a file left further on by an earlier variable has to be
  // rewound first.
  if (r.frequencies) xcpntd(r.file, 0);
  const double N = r.units;
  for (int32_t k = 0; k < count; k++) {
    // Mode 2 spaces the percentiles evenly: three knots give 25, 50 and 75 percent.
    const double p = s->percentileMode == 2 ? (double)(k + 1) / (count + 1) : s->percentiles[k] / 100.0;
    const double pos = p * N;
    // The tolerance catches products that rounding leaves just under a whole number: 29 percent of
    // 100 units computes as 28.999999999999996 and counts as exactly 29. An exact position
    // averages two neighbours, any other takes the next value up, so with N = 10 the 50 percent
    // knot is the mean of values 5 and 6 and the 25 percent knot is value 3.
    const double j = std::floor(pos + kEpsilon);
    const bool exact = std::fabs(pos - j) <= kEpsilon;
    if (j <= 0) {
      knots[k] = r.ValueAt(1);
    } else if (j > N) {
      knots[k] = r.ValueAt(N);
    } else if (exact) {
      const double a = r.ValueAt(j);
      // At 100 percent j + 1 passes N and is clamped, so the average is the largest value itself.
      knots[k] = (a + r.ValueAt(j + 1)) / 2;
    } else {
      knots[k] = r.ValueAt(j + 1);
    }
  }
}

// The margin that moves a boundary knot just outside the data: large enough
// for the basis of the degree to stay in the normal range, and to change x.
double Margin(int32_t d, double x, bool below) {
  double delta = kEpsilon;
  if (d >= 1) {
    // Degrees 1 to 11 keep the starting delta, whose logarithm is already above q. At degree 12 q
    // is about -29.5, and one step raises delta to 1.1e-11.
    const double q = -708.3964185322641 / (2.0 * d);
    if (q > -29.829045290694964) {
      do delta *= 100; while (std::log(delta) < q);
    }
  }
  while (below ? !(x - delta < x) : !(x + delta > x)) delta *= 10;
  // The loop has by now grown a delta that rounding would swallow: near 1e6 doubles lie about
  // 1.2e-10 apart, so 1.1e-13 ends up as 1.1e-10.
  return delta;
}

// Arrays made earlier, such as those from option parsing, are kept as they are, so they need a
// slot for each variable walked here.
void EnsureKnotArrays(SplineControl* s, int32_t variables, MemPool* pool) {
  if (!s->knotCounts) s->knotCounts = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)variables));
  if (!s->knots) s->knots = static_cast<double**>(Alloc(pool, sizeof(double*) * (int64_t)variables));
}

}  // namespace

extern "C" {

// Lays interior knots only, with none outside the data range, and derives the column count from
// them.
int32_t zlevTPFSplineKnots(LevelizeEft* eft, LevelizeModel* m, MemPool* pool, SortedValueFiles* files) {
  SplineControl* s = eft->spline;
  const int32_t n = s->knotCount;
  const int32_t d = s->degree;
  EnsureKnotArrays(s, eft->contCount, pool);
  s->totalKnots = 0;
  for (int32_t v = 0; v < eft->contCount; v++) {
    const int32_t var = eft->contVars[v];
    const Range r = DataRange(m, var);
    double* t;
    if (s->knotMethod == QOR_KNOT_VALUES) {
      // The list is in ascending order, so its two ends stand for all entries. The same list is
      // stored for each variable without copying; it must fit every range, and a change through
      // one variable's pointer shows in the others.
      if (n > 0 && (s->knotList[0] < r.lo || s->knotList[n - 1] > r.hi)) {
        xpmlog(174, 63, NameLength(m, var), Name(m, var));
        qorLevRaiseStatus(m, 112);
        return 1;
      }
      t = s->knotList;
    } else {
      t = static_cast<double*>(Alloc(pool, 8 * (int64_t)n));
      if (s->knotMethod == QOR_KNOT_FRACTIONS) {
        for (int32_t k = 0; k < n; k++) t[k] = r.lo + s->knotList[k] * (r.hi - r.lo);
      } else if (s->knotMethod == QOR_KNOT_PERCENTILES) {
        PercentileKnots(s, files, var, n, t);
      } else {
        // n knots cut the range into n + 1 equal parts: 0 to 10 with n = 4 gives 2, 4, 6 and 8.
        const double h = (r.hi - r.lo) / (n + 1);
        for (int32_t k = 0; k < n; k++) t[k] = r.lo + (k + 1) * h;
      }
    }
    s->knots[v] = t;
    s->knotCounts[v] = n;
    s->totalKnots += n;
  }
  const int32_t p = s->polynomialPart;
  if (s->natural) {
    // Five natural knots give 3 columns plus up to 2 polynomial ones; five ordinary cubic knots
    // give 5 plus up to 4.
    const int32_t base = n > 2 ? n - 2 : 0;
    s->columnsPerVariable = base + (p == 0 ? 0 : p == 1 ? 1 : 2);
  } else {
    s->columnsPerVariable = n + (p == 0 ? 0 : p == 1 ? d : d + 1);
  }
  // Ties among natural-spline knots would divide by zero.
  if (s->natural && n > 2)
    for (int32_t v = 0; v < eft->contCount; v++)
      for (int32_t k = 1; k < n; k++)
        if (s->knots[v][k] == s->knots[v][k - 1]) {
          // Option parsing tests listed values and fractions only, so ties from percentiles of
          // repeated data are first caught here.
          xpmlog(174, 89);
          return 1;
        }
  s->basisValues = static_cast<double*>(Alloc(pool, 8 * (int64_t)s->columnsPerVariable));
  return 0;
}

// Each generated vector holds d knots below the data, c inside and e above. With d = 3, c = 4,
// data from 0 to 10 and equal spacing it is -4, -2, just under 0, then 2, 4, 6, 8, then just over
// 10, 12, 14: ten knots and eight columns.
int32_t zlevBSplineKnots(LevelizeEft* eft, LevelizeModel* m, MemPool* pool, SortedValueFiles* files) {
  SplineControl* s = eft->spline;
  const int32_t d = s->degree;
  const int32_t c = s->scale ? (int32_t)1 << *s->scale : s->knotCount;
  // Degree 0 still needs one knot above the data to close its last interval.
  const int32_t e = d > 1 ? d : 1;
  const bool generatedSpacing = (s->knotMethod == QOR_KNOT_EQUAL || s->knotMethod == QOR_KNOT_MULTISCALE) &&
                                !s->repeatBoundaryKnots;
  EnsureKnotArrays(s, eft->contCount, pool);
  s->totalKnots = 0;
  int32_t K = 0;
  for (int32_t v = 0; v < eft->contCount; v++) {
    const int32_t var = eft->contVars[v];
    const Range r = DataRange(m, var);
    if (s->knotMethod == QOR_KNOT_FULL_VECTOR) {
      K = c;
      // Entries d to last are the interior of the user's vector and must lie in the data range;
      // the d before and e after them are free to lie outside.
      const int32_t last = c - e - 1;
      if (d >= c || last < 0 || s->knotList[d] < r.lo || s->knotList[last] > r.hi) {
        xpmlog(174, 91, NameLength(m, var), Name(m, var));
        qorLevRaiseStatus(m, 112);
        return 1;
      }
      s->knots[v] = s->knotList;
      s->knotCounts[v] = K;
      s->totalKnots += K;
      continue;
    }
    K = d + c + e;
    double* t = static_cast<double*>(Alloc(pool, 8 * (int64_t)K));
    const double a = r.lo - Margin(d, r.lo, true);
    const double b = r.hi + Margin(d, r.hi, false);
    const double g = (r.hi - r.lo) / (c + 1);
    // Lower block.
    if (d > 0) {
      const double L = s->lowerBound;
      // A bound counts only if it lies beyond the margin knot; otherwise the block is built as if
      // none were given. Degree 1 is split off because the spacing divides by d - 1.
      if (!Missing(L) && a > L) {
        if (d == 1) {
          t[0] = L;
        } else {
          const double w = (a - L) / (d - 1);
          for (int32_t i = 0; i < d - 1; i++) t[i] = L + i * w;
          t[d - 1] = a;
        }
      } else if (generatedSpacing) {
        for (int32_t i = 0; i < d - 1; i++) t[i] = r.lo - (d - 1 - i) * g;
        t[d - 1] = a;
      } else {
        for (int32_t i = 0; i < d; i++) t[i] = a;
      }
    }
    // Interior block.
    double* inner = t + d;
    switch (s->knotMethod) {
      case QOR_KNOT_VALUES:
        if (c > 0 && (s->knotList[0] < r.lo || s->knotList[c - 1] > r.hi)) {
          xpmlog(174, 63, NameLength(m, var), Name(m, var));
          qorLevRaiseStatus(m, 112);
          return 1;
        }
        std::memcpy(inner, s->knotList, 8 * (size_t)c);
        break;
      case QOR_KNOT_FRACTIONS:
        for (int32_t k = 0; k < c; k++) inner[k] = r.lo + s->knotList[k] * (r.hi - r.lo);
        break;
      case QOR_KNOT_PERCENTILES:
        PercentileKnots(s, files, var, c, inner);
        break;
      default:
        for (int32_t k = 0; k < c; k++) inner[k] = r.lo + (k + 1) * g;
        break;
    }
    // Upper block.
    double* upper = inner + c;
    const double U = s->upperBound;
    if (!Missing(U) && U > b) {
      if (d < 2) {
        upper[0] = U;
      } else {
        const double w = (U - b) / (d - 1);
        upper[0] = b;
        for (int32_t i = 1; i < d - 1; i++) upper[i] = b + i * w;
        upper[d - 1] = U;
      }
    } else if (generatedSpacing) {
      upper[0] = b;
      for (int32_t i = 1; i < e; i++) upper[i] = r.hi + i * g;
    } else {
      for (int32_t i = 0; i < e; i++) upper[i] = b;
    }
    s->knots[v] = t;
    s->knotCounts[v] = K;
    s->totalKnots += K;
  }
  // K is the same for every variable, so the last one's value serves for all.
  s->columnsPerVariable = d >= 1 ? K + 1 - d : K;
  s->basisValues = static_cast<double*>(Alloc(pool, 8 * (int64_t)(d + 1)));
  s->basisWork = d > 0 ? static_cast<double*>(Alloc(pool, 16 * (int64_t)d)) : nullptr;
  eft->levelCount = s->columnsPerVariable * eft->contCount;
  return 0;
}

// Evaluates the k + 1 basis functions of degree k that can be nonzero at x, into values[0..k]. The
// position only moves forward, so x must arrive in ascending order, and it must be at least k once
// the search ends, or left would read before the first knot. An x outside the boundary knots is
// evaluated at the nearer one and reported as -1 or 1.
int32_t zmaopb(int32_t k, int32_t n, int32_t* position, const double* knots, double* values, double* right,
               double x, double* left) {
  const int32_t L = n - (k > 1 ? k : 1);
  int32_t i = *position;
  while (i < L && knots[i] <= x) *position = ++i;
  const double t = knots[i];
  int32_t result = 0;
  double z = x;
  if (x > t) {
    result = 1;
    z = t;
  } else if (k > 0 && x < knots[k - 1]) {
    result = -1;
    z = knots[k - 1];
  }
  values[0] = 1.0;
  if (k <= 0) return result;
  const int32_t base = *position - 1;
  // Each pass raises the degree by one in place, with saved carrying the share that moves to the
  // next function. For k = 1, knots 0 and 2 and x = 0.5, right is 1.5 and left 0.5, giving values
  // 0.75 and 0.25.
  for (int32_t j = 0; j < k; j++) {
    right[j] = knots[base + 1 + j] - z;
    left[j] = z - knots[base - j];
    double saved = 0;
    for (int32_t r = 0; r <= j; r++) {
      const double den = right[r] + left[j - r];
      const double term = den == 0 ? 0.0 : values[r] / den;  // coincident knots add nothing
      values[r] = saved + right[r] * term;
      saved = left[j - r] * term;
    }
    values[j + 1] = saved;
  }
  return result;
}

}  // extern "C"
