// The control record of a spline constructed effect in a store
// ("SplineControl" in the effect's directory under "EftVars"): its sizes,
// its option bytes, the knot values, fractions or percentiles it was given,
// and the knots of each variable placed from the data, so that a restored
// spline computes its columns as the fit did.
#include <cmath>
#include <cstring>

#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/spline_control.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"
#include "store/osk_store_eft_controls.h"

namespace {

constexpr int32_t kMaxDegree = 1 << 10;

// A "*d" record item of n doubles.
QorStatus writeDoubles(void* parent, const char* name, const double* v, int32_t n) {
  void* item = nullptr;
  QorStatus s = oskOpenItem(parent, &item, name, 16, 2);
  if (s != 0) return s;
  s = xyswrit(item, "*d", n, v);
  xysclos(item, 0);
  return s;
}

// A "*d" vector whose count the record must hold, into a new array of the
// pool (none for a count of 0); false when it does not fit.
bool readCounted(OskContext* b, MemPool* pool, void* item, int32_t* count, double** out) {
  const int64_t n = oskReadCheckedCount(item, 8);
  if (n < 0) return false;
  *count = (int32_t)n;
  *out = static_cast<double*>(oskAlloc(b, pool, 8 * (n > 0 ? n : 1), 8196));
  return n == 0 || xysread(item, "*d", (int32_t)n, *out) == 0;
}

// An optional "*d" record of exactly n values.
int32_t readList(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, const char* name, int32_t n,
                 double** out) {
  void* item = nullptr;
  if (oskOpenItem(dir, &item, name, 16, 1) != 0) return 0;
  int32_t count = 0;
  const bool ok = readCounted(b, pool, item, &count, out) && count == n;
  xysclos(item, 0);
  return ok ? 0 : oskStoreDamaged(h, "SplineControl");
}

}  // namespace

bool oskStoresSplineControl(const LevelizeEft* e) { return e->type == QOR_EFT_SPLINE && e->spline; }

QorStatus oskWriteSplineControl(OskStoreHandle*, void* parent, const LevelizeEft* e) {
  const SplineControl* sc = e->spline;
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, "SplineControl", 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  if ((s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    s = xyswrit(item, "iiiiiidd", sc->startScale, sc->endScale, sc->knotCount, sc->totalKnots, sc->degree,
                sc->columnsPerVariable, sc->lowerBound, sc->upperBound);
    xysclos(item, 0);
  }
  // Byte 1 would mark one knot set for all variables: every variable's set is stored.
  if (s == 0 && (s = oskOpenItem(dir, &item, "Flags", 16, 2)) == 0) {
    s = xyswrit(item, "ccccccccc", (int)sc->natural, 0, (int)sc->knotMethod, (int)sc->basis, (int)sc->polynomialPart,
                (int)sc->repeatBoundaryKnots, (int)sc->split, (int)sc->separatePieces, (int)sc->percentileMode);
    xysclos(item, 0);
  }
  const bool listed = sc->knotMethod != QOR_KNOT_PERCENTILES && sc->knotMethod != QOR_KNOT_EQUAL &&
                      sc->knotMethod != QOR_KNOT_MULTISCALE;
  if (s == 0 && listed && sc->knotList && sc->knotCount > 0)
    s = writeDoubles(dir, "knotValList", sc->knotList, sc->knotCount);
  if (s == 0 && sc->knotMethod == QOR_KNOT_PERCENTILES && sc->percentiles && sc->knotCount > 0)
    s = writeDoubles(dir, "percentileList", sc->percentiles, sc->knotCount);
  if (s == 0 && sc->scale && (s = oskOpenItem(dir, &item, "multiLevel", 16, 2)) == 0) {
    s = xyswrit(item, "i", *sc->scale);
    xysclos(item, 0);
  }
  // The knots placed from the data, one set per variable.
  if (s == 0 && !e->isContinuation && sc->knotCounts && sc->knots && e->contCount > 0 &&
      (s = oskOpenItem(dir, &item, "KnotsForVar", 16, 2)) == 0) {
    s = xyswrit(item, "i", e->contCount);
    for (int32_t v = 0; s == 0 && v < e->contCount; v++) s = xyswrit(item, "*d", sc->knotCounts[v], sc->knots[v]);
    xysclos(item, 0);
  }
  xysclos(dir, 0);
  return s;
}

int32_t oskReadSplineControl(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, LevelizeEft* e) {
  void* item = nullptr;
  int32_t z[6] = {};
  double bounds[2] = {};
  if (oskOpenItem(dir, &item, "Sizes", 16, 1) != 0) return oskStoreDamaged(h, "SplineControl");
  const bool sized = xysread(item, "6i", z) == 0 && xysread(item, "2d", bounds) == 0;
  xysclos(item, 0);
  char f[9] = {};
  if (!sized || oskOpenItem(dir, &item, "Flags", 16, 1) != 0) return oskStoreDamaged(h, "SplineControl");
  const bool flagged = xysread(item, "9c", f) == 0;
  xysclos(item, 0);
  const int32_t degree = z[4], per = z[5];
  const uint8_t method = (uint8_t)f[2], basis = (uint8_t)f[3];
  // A spline's columns are its variables' blocks. The pieces of a split
  // spline (one column each) are in no model a procedure stores.
  const bool fits = !e->isContinuation && (int64_t)per * e->contCount == e->columnCount && e->contCount > 0;
  if (!flagged || !fits || degree < 0 || degree > kMaxDegree || per < 0 || z[2] < 0 || z[3] < 0 ||
      (basis != QOR_BASIS_BSPLINE && basis != QOR_BASIS_TPF) || method < QOR_KNOT_EQUAL ||
      method > QOR_KNOT_FULL_VECTOR || (uint8_t)f[4] > 2 ||
      (method == QOR_KNOT_MULTISCALE && (z[0] < 0 || z[1] < z[0] || z[1] > 30)))
    return oskStoreDamaged(h, "SplineControl");
  SplineControl* sc = static_cast<SplineControl*>(oskAlloc(b, pool, sizeof(SplineControl), 8198));
  std::memset(sc, 0, sizeof *sc);
  sc->startScale = z[0];
  sc->endScale = z[1];
  sc->knotCount = z[2];
  sc->totalKnots = z[3];
  sc->degree = degree;
  sc->columnsPerVariable = per;
  sc->lowerBound = bounds[0];
  sc->upperBound = bounds[1];
  sc->natural = (uint8_t)f[0];
  sc->knotMethod = method;
  sc->basis = basis;
  sc->polynomialPart = (uint8_t)f[4];
  sc->repeatBoundaryKnots = (uint8_t)f[5];
  sc->split = (uint8_t)f[6];
  sc->separatePieces = (uint8_t)f[7];
  sc->percentileMode = (uint8_t)f[8];
  int32_t rc = readList(b, h, dir, pool, "knotValList", sc->knotCount, &sc->knotList);
  if (rc == 0) rc = readList(b, h, dir, pool, "percentileList", sc->knotCount, &sc->percentiles);
  if (rc == 0 && oskOpenItem(dir, &item, "multiLevel", 16, 1) == 0) {
    sc->scale = static_cast<int32_t*>(oskAlloc(b, pool, 4, 8196));
    if (xysread(item, "i", sc->scale) != 0) rc = oskStoreDamaged(h, "SplineControl");
    xysclos(item, 0);
  }
  if (rc != 0) return rc;
  // The knots of each variable: without them the columns cannot be made.
  if (oskOpenItem(dir, &item, "KnotsForVar", 16, 1) != 0) return oskStoreDamaged(h, "KnotsForVar");
  int32_t m = -1;
  bool ok = xysread(item, "i", &m) == 0 && m == e->contCount;
  if (ok) {
    sc->knotCounts = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (int64_t)m, 8196));
    sc->knots = static_cast<double**>(oskAlloc(b, pool, 8 * (int64_t)m, 8198));
    for (int32_t v = 0; ok && v < m; v++) {
      ok = readCounted(b, pool, item, &sc->knotCounts[v], &sc->knots[v]);
      // A B-spline's recursion spans degree + 1 knots at the least.
      if (ok && basis == QOR_BASIS_BSPLINE) ok = sc->knotCounts[v] > degree;
      for (int32_t k = 0; ok && k < sc->knotCounts[v]; k++) ok = !std::isnan(sc->knots[v][k]);
    }
  }
  xysclos(item, 0);
  if (!ok) return oskStoreDamaged(h, "KnotsForVar");
  // The work of the column computation: the basis values and the
  // recursion's 2 * degree doubles.
  const int64_t values = basis == QOR_BASIS_BSPLINE ? (int64_t)degree + 1 : per;
  sc->basisValues = static_cast<double*>(oskAlloc(b, pool, 8 * (values > 0 ? values : 1), 8196));
  if (degree > 0) sc->basisWork = static_cast<double*>(oskAlloc(b, pool, 16 * (int64_t)degree, 8196));
  e->spline = sc;
  return 0;
}

int32_t oskCheckSplinePieces(OskStoreHandle* h, const LevelizeModel* m) {
  for (int32_t i = 0; i < m->eftCount; i++) {
    const LevelizeEft& e = m->efts[i];
    if (e.type != QOR_EFT_SPLINE || !e.spline) continue;
    const int32_t V = e.variableCount > 0 ? e.variableCount : e.contCount;
    if (e.pieceCount < 2) {
      // One constructed effect for all its variables.
      if (V > e.contCount) return oskStoreDamaged(h, "SplineControl");
      continue;
    }
    // One piece per variable and scale, each of one variable, following
    // the first, which owns the statement's data.
    const SplineControl* s = e.spline;
    const int64_t scales = s->knotMethod == QOR_KNOT_MULTISCALE ? (int64_t)s->endScale - s->startScale + 1 : 1;
    bool ok = e.isPiece && e.contCount == 1 && V >= 1 && scales * V == e.pieceCount;
    if (ok && e.ownsData) {
      ok = (int64_t)i + e.pieceCount <= m->eftCount;
      for (int32_t k = 1; ok && k < e.pieceCount; k++) {
        const LevelizeEft& p = m->efts[i + k];
        ok = p.type == QOR_EFT_SPLINE && p.spline && p.pieceCount == e.pieceCount && p.contCount == 1 &&
             !p.ownsData && p.spline->knotMethod == s->knotMethod;
      }
    }
    if (!ok) return oskStoreDamaged(h, "SplineControl");
  }
  return 0;
}
