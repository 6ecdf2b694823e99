// The control record of a polynomial constructed effect in a store
// ("PolyControl" in the effect's directory under "EftVars"): its sizes, its
// option bytes, its term vectors and the centres and scales it standardizes
// with, so that a restored polynomial computes its columns as the fit did.
// A polynomial whose terms were separated into constructed effects of their
// own is stored without one and refused on restore.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/poly_control.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"
#include "store/osk_store_eft_controls.h"

namespace {

constexpr int32_t kMaxDegree = 1 << 10;

// The length of the term-variable list: a term of degree k lists k variables.
int64_t termVarLength(const int32_t* termsPerDegree, int32_t degree) {
  int64_t n = 0;
  for (int32_t k = 1; k <= degree; k++) n += (int64_t)k * termsPerDegree[k - 1];
  return n;
}

// n integers of the record into a new array of the pool, sized only once the
// record is known to hold them; null when it does not.
int32_t* readInts(OskContext* b, MemPool* pool, void* item, int64_t n) {
  if (n < 0 || n > oskRecordLeft(item) / 4) return nullptr;
  int32_t* v = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (n > 0 ? n : 1), 8196));
  if (n == 0) return v;
  char format[32];
  std::snprintf(format, sizeof format, "%lldi", (long long)n);
  return xysread(item, format, v) == 0 ? v : nullptr;
}

// A "*d" vector of exactly n doubles.
bool readDoubles(OskContext* b, MemPool* pool, void* item, int32_t n, double** out) {
  if (oskReadCheckedCount(item, 8) != n) return false;
  *out = static_cast<double*>(oskAlloc(b, pool, 8 * (int64_t)n, 8196));
  return xysread(item, "*d", n, *out) == 0;
}

}  // namespace

QorStatus oskWriteInts(OskStoreHandle* h, void* item, const int32_t* v, int64_t n) {
  if (n <= 0) return 0;
  std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%lldi", (long long)n);
  return xyswrit(item, h->textBuffer, v);
}

bool oskStoresPolyControl(const LevelizeEft* e) {
  return e->type == QOR_EFT_POLYNOMIAL && e->poly && !e->isContinuation && e->poly->degree > 0 &&
         e->poly->termsPerDegree && e->poly->cumulativeTerms && e->poly->termStarts && e->poly->termVars;
}

QorStatus oskWritePolyControl(OskStoreHandle* h, void* parent, const LevelizeEft* e) {
  const PolyControl* pc = e->poly;
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, "PolyControl", 4, 2);
  if (s != 0) return s;
  const int32_t d = pc->degree, N = pc->variableCount;
  void* item = nullptr;
  if ((s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    s = xyswrit(item, "iiiii", N, d, pc->powerLimit, pc->termCount, (int32_t)termVarLength(pc->termsPerDegree, d));
    xysclos(item, 0);
  }
  // The first byte marks the terms kept in one constructed effect.
  if (s == 0 && (s = oskOpenItem(dir, &item, "Flags", 16, 2)) == 0) {
    s = xyswrit(item, "cccccc", e->isPiece ? 0 : 1, (int)pc->standardizeForm, (int)pc->powerForm, (int)pc->expandedForm,
                (int)pc->noPrefix, (int)pc->standardizeMethod);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(dir, &item, "Vectors", 16, 2)) == 0) {
    // The cumulative term counts from degree 0.
    int32_t* cumulative = static_cast<int32_t*>(std::calloc((size_t)d + 1, 4));
    if (!cumulative) s = (QorStatus)-1;
    else std::memcpy(cumulative + 1, pc->cumulativeTerms, 4 * (size_t)d);
    if (s == 0) s = oskWriteInts(h, item, pc->termsPerDegree, d);
    if (s == 0) s = oskWriteInts(h, item, cumulative, (int64_t)d + 1);
    if (s == 0) s = oskWriteInts(h, item, pc->termStarts, (int64_t)d * N);
    if (s == 0) s = oskWriteInts(h, item, pc->termVars, termVarLength(pc->termsPerDegree, d));
    std::free(cumulative);
    xysclos(item, 0);
  }
  if (s == 0 && pc->standardizeForm != QOR_STD_NONE && N > 0 &&
      (s = oskOpenItem(dir, &item, "CenterScale", 16, 2)) == 0) {
    if (pc->standardizeForm & QOR_STD_CENTER) s = xyswrit(item, "*d", N, pc->centers);
    if (s == 0 && (pc->standardizeForm & QOR_STD_SCALE)) s = xyswrit(item, "*d", N, pc->scales);
    xysclos(item, 0);
  }
  xysclos(dir, 0);
  return s;
}

int32_t oskReadPolyControl(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, LevelizeEft* e) {
  void* item = nullptr;
  int32_t z[5] = {};
  if (oskOpenItem(dir, &item, "Sizes", 16, 1) != 0) return oskStoreDamaged(h, "PolyControl");
  const bool sized = xysread(item, "5i", z) == 0;
  xysclos(item, 0);
  const int32_t N = z[0], d = z[1], terms = z[3];
  // The polynomial's variables are the effect's own and its terms its
  // columns, or those of its separated terms, the first term of degree 1.
  const bool piece = e->isPiece != 0;
  const bool fits = piece ? e->pieceCount == terms && e->contCount == 1 && e->columnCount == 1 && e->levelCount == 1
                          : N == e->contCount && terms == e->columnCount && terms == e->levelCount;
  if (!sized || !fits || N <= 0 || d <= 0 || d > kMaxDegree || terms <= 0 || z[4] < terms ||
      z[4] > (int64_t)d * terms)
    return oskStoreDamaged(h, "PolyControl");
  char f[6] = {};
  if (oskOpenItem(dir, &item, "Flags", 16, 1) != 0) return oskStoreDamaged(h, "PolyControl");
  const bool flagged = xysread(item, "6c", f) == 0;
  xysclos(item, 0);
  if (!flagged || f[0] != (piece ? 0 : 1) || (uint8_t)f[1] > QOR_STD_BOTH || (uint8_t)f[5] > QOR_STD_RANGE)
    return oskStoreDamaged(h, "PolyControl");
  PolyControl* pc = static_cast<PolyControl*>(oskAlloc(b, pool, sizeof(PolyControl), 8198));
  std::memset(pc, 0, sizeof *pc);
  pc->variableCount = N;
  pc->degree = d;
  pc->powerLimit = z[2];
  pc->termCount = terms;
  pc->standardizeForm = (uint8_t)f[1];
  pc->powerForm = (uint8_t)f[2];
  pc->expandedForm = (uint8_t)f[3];
  pc->noPrefix = (uint8_t)f[4];
  pc->standardizeMethod = (uint8_t)f[5];
  if (oskOpenItem(dir, &item, "Vectors", 16, 1) != 0) return oskStoreDamaged(h, "PolyControl");
  pc->termsPerDegree = readInts(b, pool, item, d);
  int32_t* cumulative = pc->termsPerDegree ? readInts(b, pool, item, (int64_t)d + 1) : nullptr;
  bool ok = cumulative != nullptr;
  // Every count fits the terms, and the cumulative counts are their sums.
  int64_t sum = 0;
  for (int32_t k = 0; ok && k < d; k++) {
    ok = pc->termsPerDegree[k] >= 0 && pc->termsPerDegree[k] <= terms && cumulative[k] == sum;
    sum += ok ? pc->termsPerDegree[k] : 0;
  }
  ok = ok && cumulative[d] == sum && sum == terms && termVarLength(pc->termsPerDegree, d) == z[4];
  if (ok) {
    pc->termStarts = readInts(b, pool, item, (int64_t)d * N);
    ok = pc->termStarts != nullptr;
    for (int64_t k = 0; ok && k < (int64_t)d * N; k++)
      ok = pc->termStarts[k] >= 0 && pc->termStarts[k] <= pc->termsPerDegree[k / N];
  }
  if (ok) {
    pc->termVars = readInts(b, pool, item, z[4]);
    ok = pc->termVars != nullptr;
    for (int32_t k = 0; ok && k < z[4]; k++) ok = pc->termVars[k] >= 0 && pc->termVars[k] < N;
  }
  xysclos(item, 0);
  if (!ok) return oskStoreDamaged(h, "PolyControl");
  pc->cumulativeTerms = cumulative + 1;
  if (pc->standardizeForm != QOR_STD_NONE) {
    if (oskOpenItem(dir, &item, "CenterScale", 16, 1) != 0) return oskStoreDamaged(h, "PolyControl");
    ok = (!(pc->standardizeForm & QOR_STD_CENTER) || readDoubles(b, pool, item, N, &pc->centers)) &&
         (!(pc->standardizeForm & QOR_STD_SCALE) || readDoubles(b, pool, item, N, &pc->scales));
    xysclos(item, 0);
    if (!ok) return oskStoreDamaged(h, "PolyControl");
    pc->standardizedValues = static_cast<double*>(oskAlloc(b, pool, 8 * (int64_t)N, 8196));
  }
  e->poly = pc;
  e->variableCount = N;
  return 0;
}

int32_t oskLinkPolynomialTerms(OskStoreHandle* h, LevelizeModel* m) {
  for (int32_t i = 0; i < m->eftCount; i++) {
    LevelizeEft& e = m->efts[i];
    if (e.type != QOR_EFT_POLYNOMIAL || !e.isPiece) continue;
    if (!e.isContinuation) {
      if (e.groupFirstEft != i) return oskStoreDamaged(h, "PolyControl");
      continue;
    }
    // The first term of the group comes before, holds the record, and this
    // term is one of its terms.
    const int32_t first = e.groupFirstEft, t = i - first;
    const LevelizeEft* g = first >= 0 && first < i ? &m->efts[first] : nullptr;
    if (!g || g->type != QOR_EFT_POLYNOMIAL || !g->isPiece || g->isContinuation || !g->poly || !g->columns ||
        t >= g->poly->termCount || !e.isPiece || e.pieceCount != g->pieceCount || e.columnCount != 1 ||
        e.levelCount != 1 || e.contCount < 1 || e.contCount > g->poly->degree)
      return oskStoreDamaged(h, "PolyControl");
    e.poly = g->poly;
    e.variableCount = g->variableCount;
    e.columns = g->columns + t;
  }
  return 0;
}
