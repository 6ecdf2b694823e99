// Spline options of an EFFECT statement: defaults, conflicting options and
// knot lists resolved into the spline's control record.
#include <cstring>

#include "qor/effects/effect_statement_node.h"
#include "qor/effects/effect_statements.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Resolves the parsed options of a spline into its SplineControl record. parseSpline does the work
// for two entry points: qorLevProbeSpline runs it silently and zlevParseSpline runs it with
// messages and model status. Its order matters: basis and knot method are settled first, then the
// degree, and only then the knot lists, whose pruning depends on the degree. Conflicts that can be
// resolved raise status 4 and parsing goes on with a replacement setting; unusable input raises
// 1012 and gives a nonzero return. Storage comes from the session pool, or from a null pool
// argument when there is no session record.
void* zalloc(int64_t bytes) {
  Gcb* g = qorGcb();
  void* p = vmalcp_handler(g ? g->sessionPool : nullptr, bytes > 0 ? bytes : 1, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}

void warn(LevelizeModel* m) { qorLevRaiseStatus(m, 4); }

bool given(const ParsedStatement* s, int32_t k) { return qorEfstItem(s, k) != nullptr; }

}  // namespace

// Shell sort with halving gaps (4, 2, 1 for five values), then a pass that keeps at most keep
// copies of equal values and returns the new count. With keep = 2, the values 2, 1, 2, 2 become 1,
// 2, 2 and the result is 3. Entries past the returned count are leftovers.
int32_t qorLevSortAndPrune(double* v, int32_t n, int32_t keep) {
  int32_t p = 1;
  while (p < n) p *= 2;
  for (int32_t gap = p / 2; gap > 0; gap /= 2)
    for (int32_t i = gap; i < n; i++)
      for (int32_t j = i - gap; j >= 0 && v[j] > v[j + gap]; j -= gap) {
        double t = v[j];
        v[j] = v[j + gap];
        v[j + gap] = t;
      }
  int32_t kept = 0, run = 0;
  for (int32_t i = 0; i < n; i++) {
    run = (kept > 0 && v[kept - 1] == v[i]) ? run + 1 : 1;
    if (run <= keep) v[kept++] = v[i];
  }
  return kept;
}

// Checks, sorts and prunes the percentile list inside the statement itself, so the caller has to
// read mode, count and list again afterwards. Returns 3 for an entry outside 0 to 100, otherwise
// 0.
int32_t qorLevCleanPercentiles(LevelizeModel* m, ParsedStatement* s, int32_t degree, const char* name,
                               int32_t nameLength) {
  if (qorEfstNumber(s, QOR_EFST_PERCENTILE_MODE, 0) == 2) return 0;
  OptionSlot* list = s->slots + QOR_EFST_KNOT_LIST;
  int32_t n = qorEfstListCount(s, QOR_EFST_KNOT_LIST);
  double* v = n > 0 ? static_cast<double*>(list->items) : nullptr;
  if (n == 0 || !v) {
    xpmlog(174, 95);
    warn(m);
    OptionSlot* mode = s->slots + QOR_EFST_PERCENTILE_MODE;
    OptionSlot* count = s->slots + QOR_EFST_KNOT_COUNT;
    std::memset(mode, 0, sizeof *mode);
    // With no list the statement is rewritten to three evenly spaced percentiles, which
    // PercentileKnots places at 25, 50 and 75.
    mode->present = 1, mode->kind = 1, mode->form = QOR_SLOT_NUMBER, mode->value = 2;
    std::memset(count, 0, sizeof *count);
    count->present = 1, count->kind = 1, count->form = QOR_SLOT_NUMBER, count->value = 3;
    return 0;
  }
  // Written as a negated range test so that a missing value, which fails both comparisons, is
  // rejected too.
  for (int32_t i = 0; i < n; i++)
    if (!(v[i] >= 0 && v[i] <= 100)) {
      xpmlog(174, 96, v[i]);
      qorLevRaiseStatus(m, 1012);
      return 3;
    }
  int32_t kept = qorLevSortAndPrune(v, n, degree + 1);
  if (kept < n) {
    xpmlog(174, 62, nameLength, name, degree + 1);
    warn(m);
  }
  // The array was compacted in place; without the lower count the leftovers at its end would be
  // read as knots.
  list->list.count = kept;
  return 0;
}

namespace {

// Messages and status only when report is set: the first pass reads the options silently.
int32_t parseSpline(LevelizeModel* m, SplineControl* sc, int32_t variableCount, ParsedStatement* s,
                   const char* name, int32_t nameLength, bool report) {
  sc->natural = qorStatementBit(s, QOR_EFST_BIT_NATURAL) ? 1 : 0;
  sc->split = (qorStatementBit(s, QOR_EFST_BIT_SPLIT) || (m->flags2 & QOR_LEV2_SPLIT_SPLINES)) ? 1 : 0;
  sc->separatePieces = (qorStatementBit(s, QOR_EFST_BIT_SEPARATE) || sc->split) ? 1 : 0;

  sc->degree = (int32_t)qorEfstNumber(s, QOR_EFST_DEGREE, 3);
  sc->basis = (uint8_t)qorEfstNumber(s, QOR_EFST_BASIS, QOR_BASIS_AUTOMATIC);
  const bool bounds = given(s, QOR_EFST_KNOT_MIN) || given(s, QOR_EFST_KNOT_MAX);
  sc->lowerBound = qorEfstNumber(s, QOR_EFST_KNOT_MIN, qorMissing());
  sc->upperBound = qorEfstNumber(s, QOR_EFST_KNOT_MAX, qorMissing());
  sc->knotMethod = (uint8_t)qorEfstNumber(s, QOR_EFST_KNOT_METHOD, QOR_KNOT_EQUAL);
  // Natural splines exist here only in the other basis, so the request is overridden before the
  // automatic choice is made.
  if (sc->basis == QOR_BASIS_BSPLINE && sc->natural) {
    if (report) xpmlog(174, 88, nameLength, name);
    if (report) warn(m);
    sc->basis = QOR_BASIS_TPF;
  }
  if (sc->basis == QOR_BASIS_AUTOMATIC) sc->basis = sc->natural ? QOR_BASIS_TPF : QOR_BASIS_BSPLINE;

  // 2 keeps intercept and powers, 1 the powers alone, 0 neither. If both bits are set, the later
  // test wins and the result is 0.
  sc->polynomialPart = 2;
  if (qorStatementBit(s, QOR_EFST_BIT_POWERS_ONLY)) sc->polynomialPart = 1;
  if (qorStatementBit(s, QOR_EFST_BIT_NO_POLYNOMIAL)) sc->polynomialPart = 0;
  sc->repeatBoundaryKnots = qorStatementBit(s, QOR_EFST_BIT_DATA_BOUNDARY) ? 1 : 0;

  if (sc->basis == QOR_BASIS_TPF) {
    if (sc->knotMethod == QOR_KNOT_MULTISCALE) {
      if (report) xpmlog(174, 26);
      if (report) warn(m);
      sc->knotMethod = QOR_KNOT_EQUAL;
    }
    // Bounds and repeated boundary knots are reported but left in the record; zlevTPFSplineKnots
    // reads neither.
    if (bounds) {
      if (report) xpmlog(174, 27);
      if (report) warn(m);
    }
    if (sc->repeatBoundaryKnots) {
      if (report) xpmlog(174, 28);
      if (report) warn(m);
    }
    if (sc->knotMethod == QOR_KNOT_FULL_VECTOR) {
      if (report) xpmlog(174, 60);
      if (report) warn(m);
      sc->knotMethod = QOR_KNOT_VALUES;
    }
  } else if (bounds && (sc->repeatBoundaryKnots || sc->knotMethod == QOR_KNOT_FULL_VECTOR)) {
    if (report) xpmlog(174, sc->repeatBoundaryKnots ? 29 : 68);
    if (report) warn(m);
    // Repeated boundary knots or a full vector already fix the outer knots, so both bounds go back
    // to missing, which zlevBSplineKnots treats as not given.
    sc->lowerBound = sc->upperBound = qorMissing();
  }
  // This has to precede the knot lists: they keep degree + 1 copies of a value, and a stale degree
  // would prune to the wrong number.
  if (sc->natural && sc->degree != 3) {
    if (report) xpmlog(174, 87, nameLength, name);
    if (report) warn(m);
    sc->degree = 3;
  }

  const int32_t slots = sc->separatePieces ? 1 : (variableCount > 0 ? variableCount : 1);
  sc->knotCounts = static_cast<int32_t*>(zalloc(4 * (int64_t)slots));
  sc->knots = static_cast<double**>(zalloc(8 * (int64_t)slots));
  const int32_t n = qorEfstListCount(s, QOR_EFST_KNOT_LIST);
  double* list = n > 0 ? static_cast<double*>(s->slots[QOR_EFST_KNOT_LIST].items) : nullptr;
  switch (sc->knotMethod) {
    case QOR_KNOT_EQUAL:
      sc->knotCount = (int32_t)qorEfstNumber(s, QOR_EFST_KNOT_COUNT, 3);
      break;
    case QOR_KNOT_MULTISCALE:
      sc->startScale = (int32_t)qorEfstNumber(s, QOR_EFST_START_SCALE, 0);
      sc->endScale = (int32_t)qorEfstNumber(s, QOR_EFST_END_SCALE, 7);
      sc->separatePieces = 1;
      break;
    case QOR_KNOT_PERCENTILES: {
      // Cleaning logs messages and edits the statement, so the silent pass skips it and takes the
      // list as it stands.
      if (report && qorLevCleanPercentiles(m, s, sc->degree, name, nameLength) != 0) return 3;
      sc->percentileMode = (uint8_t)qorEfstNumber(s, QOR_EFST_PERCENTILE_MODE, 0);
      if (sc->percentileMode == 2) {
        sc->knotCount = (int32_t)qorEfstNumber(s, QOR_EFST_KNOT_COUNT, 3);
      } else {
        sc->knotCount = qorEfstListCount(s, QOR_EFST_KNOT_LIST);
        sc->percentiles = static_cast<double*>(zalloc(8 * (int64_t)sc->knotCount));
        std::memcpy(sc->percentiles, s->slots[QOR_EFST_KNOT_LIST].items, 8 * (size_t)sc->knotCount);
      }
      break;
    }
    default: {  // values, range fractions, full knot vector
      // Sorting works on a copy, so the statement's list stays as entered and a second pass gets
      // the same result.
      sc->knotList = static_cast<double*>(zalloc(8 * (int64_t)n));
      if (n > 0) std::memcpy(sc->knotList, list, 8 * (size_t)n);
      sc->knotCount = qorLevSortAndPrune(sc->knotList, n, sc->degree + 1);
      if (sc->knotCount < n) {
        if (report) xpmlog(174, 62, nameLength, name, sc->degree + 1);
        if (report) warn(m);
      }
      break;
    }
  }
  // A full vector includes the knots on both sides of the data, degree many each, so a cubic needs
  // at least 6.
  if (sc->knotMethod == QOR_KNOT_FULL_VECTOR && sc->basis == QOR_BASIS_BSPLINE &&
      sc->knotCount < 2 * sc->degree) {
    if (report) xpmlog(174, 61, sc->degree, 2 * sc->degree);
    if (report) qorLevRaiseStatus(m, 1012);
    return 1;
  }
  // Pruning still lets four equal knots through for a cubic, while natural splines need strictly
  // rising ones. Percentile knots are unknown until the data are read and are tested in
  // zlevTPFSplineKnots.
  if (sc->natural && (sc->knotMethod == QOR_KNOT_VALUES || sc->knotMethod == QOR_KNOT_FRACTIONS))
    for (int32_t i = 1; i < sc->knotCount; i++)
      if (!(sc->knotList[i] > sc->knotList[i - 1])) {
        if (report) xpmlog(174, 90, nameLength, name);
        if (report) qorLevRaiseStatus(m, 1012);
        return 1;
      }
  return 0;
}

}  // namespace

int32_t zlevParseSpline(LevelizeModel* m, SplineControl* sc, int32_t variableCount, ParsedStatement* s,
                        const char* name, int32_t nameLength) {
  return parseSpline(m, sc, variableCount, s, name, nameLength, true);
}

// Fills the record and returns the same kind of result code, but raises no status and logs nothing
// itself.
int32_t qorLevProbeSpline(LevelizeModel* m, SplineControl* sc, int32_t variableCount, ParsedStatement* s) {
  return parseSpline(m, sc, variableCount, s, "", 0, false);
}
