// Containment of model effects: variable lists for plain effects, the numeric
// span test on the crossproducts for effects with constructed components, and
// the shared information record with its cache of codes.
#include "qor/hypotheses/containment.h"

#include <cmath>

#include "qor/effects/item_lists.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/services.h"
#include "step_pool.h"

namespace {

// Serves both as a relative factor on a column's original diagonal and as an absolute floor, so
// columns with a zero or tiny crossproduct still get a usable tolerance.
const double kSpanTol = 1.110223024625157e-9;

// The last argument is the element size in bytes. Callers read 0 as equal lists and -1 as the
// first list lying inside the second.
int32_t Mul(const int32_t* a, int32_t na, const int32_t* b, int32_t nb) { return zlstcmpMul(a, na, b, nb, 4); }
int32_t Set(const int32_t* a, int32_t na, const int32_t* b, int32_t nb) { return zlstcmp(a, na, b, nb, 4); }

const LevelizeEft* Component(const LevelizeEffect* x, int32_t i) { return &x->eftTable->efts[x->efts[i]]; }

// The components of `big` that `small` lacks are all collections without continuous members.
bool ExtraAreClassCollections(const LevelizeEffect* small, const LevelizeEffect* big) {
  for (int32_t i = 0; i < big->eftCount; i++) {
    // zlstmem gives the position of a match, so a result below the count means that `small` has
    // this component too and it needs no check.
    if (zlstmem(small->efts, small->eftCount, &big->efts[i], 4) < small->eftCount) continue;
    const LevelizeEft* c = Component(big, i);
    if (c->type != QOR_EFT_COLLECTION || c->contCount != 0) return false;
  }
  return true;
}

// Tries the span test in both directions. EFTContain only reports whether its first effect spans
// its second, so a 1 from the swapped call means that b contains a, and it is turned into -1 to
// keep the code in terms of a.
int32_t Numeric(const LevelizeEffect* a, const LevelizeEffect* b, const EftContainInfo* info) {
  const int32_t r = EFTContain(a, b, info);
  if (r == 0 || r == 1) return r;
  const int32_t r2 = EFTContain(b, a, info);
  return r2 == 1 ? -1 : r2;
}

// Handles a pair where exactly one effect, R, has components and the other, S, is plain. List
// comparisons settle the cases they can, and the rest goes to the numeric test. Shortcuts can only
// find that R contains S; the opposite direction comes from Numeric alone.
int32_t OneConstructed(const LevelizeEffect* a, const LevelizeEffect* b) {
  const bool aIsR = a->eftCount > 0;
  const LevelizeEffect* R = aIsR ? a : b;
  const LevelizeEffect* S = aIsR ? b : a;
  // R and S may be swapped relative to a and b, so the sign is fixed here: 1 when a is the
  // constructed effect, -1 when b is. Numeric needs no such correction because it still receives a
  // and b in their own order.
  const int32_t contains = aIsR ? 1 : -1;
  if (!R->eftTable) return ZLEV_UNRELATED;
  // The record comes from R because zlevefi attaches one only to effects with components.
  const EftContainInfo* info = R->containInfo;
  if (R->eftCount == 1) {
    const LevelizeEft* C = Component(R, 0);
    if (S->contCount > 0) {
      // The continuous variables of S must equal either those of the component or those that R
      // carries beside it. If they match neither list, the effects are unrelated without looking
      // at any columns.
      if (Mul(S->contVars, S->contCount, C->contVars, C->contCount) != 0 &&
          Mul(S->contVars, S->contCount, R->contVars, R->contCount) != 0)
        return ZLEV_UNRELATED;
      if (S->classCount > 0) return Numeric(a, b, info);
      if (C->contCount == 0 && R->contCount == 0) return ZLEV_UNRELATED;
      if (R->contCount > 0 && C->type == QOR_EFT_COLLECTION && C->classCount > 0 && C->contCount == 0 &&
          Mul(S->contVars, S->contCount, R->contVars, R->contCount) == 0)
        return contains;
      return Numeric(a, b, info);
    }
    // S has no CLASS and no continuous variables and no components here, which leaves the
    // intercept.
    if (S->classCount == 0) {
      // The spline case (basis code 1) needs the spline settings record; it
      // takes the numeric test here.
      if ((C->type == QOR_EFT_COLLECTION && C->classCount > 0) ||
          (C->type == QOR_EFT_MULTIMEMBER && C->classCount == 1) || C->type == QOR_EFT_LAG)
        return contains;
      return Numeric(a, b, info);
    }
    // S consists of CLASS variables only from here on, so an R without any CLASS variable cannot
    // contain it.
    if (C->classCount == 0 && R->classCount == 0) return ZLEV_UNRELATED;
    if (R->classCount > 0 && R->contCount == 0 && C->classCount > 0 && C->contCount == 0 &&
        Mul(S->classVars, S->classCount, R->classVars, R->classCount) == 0)
      return contains;
    return Numeric(a, b, info);
  }
  // With several components, only the totals matter for the shortcuts: k CLASS members, m
  // continuous members, and how many components are collections.
  int32_t k = 0, m = 0, collections = 0;
  for (int32_t i = 0; i < R->eftCount; i++) {
    const LevelizeEft* C = Component(R, i);
    k += C->classCount;
    m += C->contCount;
    if (C->type == QOR_EFT_COLLECTION) collections++;
  }
  if (k == 0 && S->contCount == 0 && S->classCount > 0 && R->classCount == 0) return ZLEV_UNRELATED;
  if (m == 0) {
    if (S->classCount > 0 && S->contCount == 0 && R->classCount > 0 && R->contCount == 0 &&
        Mul(S->classVars, S->classCount, R->classVars, R->classCount) == 0)
      return contains;
    // Covers S with continuous variables. Its continuous list must equal the one R carries outside
    // its components, and its CLASS list must equal R's or lie inside it. With x and A in S, an R
    // of x, A, B and two CLASS collections therefore contains S.
    if (collections == R->eftCount && S->contCount > 0 && R->contCount > 0 &&
        Mul(S->contVars, S->contCount, R->contVars, R->contCount) == 0) {
      const int32_t c = Mul(S->classVars, S->classCount, R->classVars, R->classCount);
      if (c == 0 || c == -1) return contains;
    }
  }
  return Numeric(a, b, info);
}

}  // namespace

extern "C" {

// Returns the code from a's side: 1 when a contains b, -1 when b contains a, 0 for equal effects,
// or the unrelated code. Plain pairs are decided by their variable lists, while pairs with
// components may need the crossproducts that zlevefi attaches.
int32_t zlevefc(const LevelizeEffect* a, const LevelizeEffect* b) {
  if (a == b) return ZLEV_SAME;
  if (a->eftCount == 0 && b->eftCount == 0) {
    // Containment between plain effects requires identical continuous parts. A is inside A*B, but
    // x*A and A are unrelated whatever their CLASS lists say.
    if (Mul(a->contVars, a->contCount, b->contVars, b->contCount) != 0) return ZLEV_UNRELATED;
    return Set(a->classVars, a->classCount, b->classVars, b->classCount);
  }
  if (a->eftCount > 0 && b->eftCount > 0) {
    const bool contEqual = Mul(a->contVars, a->contCount, b->contVars, b->contCount) == 0;
    // With the same components and the same continuous variables, the two effects differ at most
    // in their CLASS variables, so that list decides.
    if (contEqual && Mul(a->efts, a->eftCount, b->efts, b->eftCount) == 0)
      return Set(a->classVars, a->classCount, b->classVars, b->classCount);
    if (contEqual) {
      const int32_t cab = Mul(a->classVars, a->classCount, b->classVars, b->classCount);
      // b contains a when b has a's CLASS variables or more, strictly more components, and each
      // added component is a collection without continuous members. The block below is the same
      // test with the roles exchanged.
      if ((cab == 0 || cab == -1) && Mul(a->efts, a->eftCount, b->efts, b->eftCount) == -1 && a->eftTable &&
          ExtraAreClassCollections(a, b))
        return ZLEV_CONTAINED;
      const int32_t cba = Mul(b->classVars, b->classCount, a->classVars, a->classCount);
      if ((cba == 0 || cba == -1) && Mul(b->efts, b->eftCount, a->efts, a->eftCount) == -1 && b->eftTable &&
          ExtraAreClassCollections(b, a))
        return ZLEV_CONTAINS;
    }
    return Numeric(a, b, a->containInfo);
  }
  return OneConstructed(a, b);
}

// Tests whether the columns of b lie in the span of the columns of a. It sweeps a's columns out of
// the joint crossproducts; what then remains on b's diagonal is the part of each column that a
// cannot reproduce.
int32_t EFTContain(const LevelizeEffect* a, const LevelizeEffect* b, const EftContainInfo* info) {
  if (!info || !info->crossproducts) return ZLEV_UNRELATED;
  const int32_t m = a->columnCount, q = b->columnCount, N = m + q;
  if (a->firstColumn < 0 || b->firstColumn < 0 || N == 0) return ZLEV_UNRELATED;
  MemPool* pool = qorHypStepPool();
  // Lower triangle of the N by N matrix: 2 columns in a and 1 in b give N = 3 and 6 elements.
  const int64_t packed = (int64_t)N * (N + 1) / 2;
  double* W = qorHypAlloc<double>(pool, packed);
  // The first N places keep the original diagonals and the second N are working space for zsweep.
  double* d = qorHypAlloc<double>(pool, 2 * (int64_t)N);
  char* state = qorHypAlloc<char>(pool, N);
  int32_t* column = qorHypAlloc<int32_t>(pool, N);
  for (int32_t i = 0; i < N; i++) {
    column[i] = i < m ? a->firstColumn + i : b->firstColumn + (i - m);
    state[i] = '0';
  }
  // The sweep overwrites its matrix, so it works on an extract and the shared crossproducts stay
  // intact for later pairs.
  for (int32_t i = 0; i < N; i++)
    for (int32_t j = 0; j <= i; j++) W[zisub(i, j)] = info->crossproducts[zisub(column[i], column[j])];
  // Taken before any sweep, because sweeping one column changes the diagonals of the others and
  // the tolerance must refer to the original size.
  for (int32_t i = 0; i < N; i++) d[i] = W[zisub(i, i)];
  // The result if no column of b fails. Column counts, not ranks, separate 0 from 1: 3 against 3
  // gives 0, and 3 against 2 gives 1.
  int32_t result = m == q ? 0 : 1;
  for (int32_t i = 0; i < N; i++) {
    // All of a's columns come first in the ordering, so they are all swept before the first column
    // of b is examined.
    if (i < m) {
      // A diagonal of 4 gives a tolerance of about 4.4e-9, and a diagonal of 0 gives the floor
      // itself.
      const double tol = std::fabs(d[i]) > kSpanTol ? std::fabs(d[i]) * kSpanTol : kSpanTol;
      zsweep(W, i, N, state, d + N, tol);
    } else if (std::fabs(W[zisub(i, i)]) > kSpanTol) {
      result = ZLEV_UNRELATED;
      break;
    }
  }
  qorHypFree(pool, W, packed);
  qorHypFree(pool, d, 2 * (int64_t)N);
  qorHypFree(pool, state, N);
  qorHypFree(pool, column, N);
  return result;
}

// Gives the constructed effects that have no record yet one shared record, created when the first
// such effect is met. Returns 0 on success and 1 when n gives an empty matrix or an allocation
// fails. Plain effects get none.
int32_t zlevefi(LevelizeModel* model, const double* packedCrossproducts, int32_t n, int32_t buildMaps,
                MemPool* pool) {
  // The constructed level maps belong to the constructed-effect set-up, which
  // builds them with the columns; buildMaps asks for nothing further here.
  (void)buildMaps;
  if (!pool) pool = qorHypStepPool();
  const int32_t E = model->effectCount;
  EftContainInfo* shared = nullptr;
  for (int32_t e = 0; e < E; e++) {
    LevelizeEffect& x = model->effects[e];
    if (x.eftCount == 0 || x.containInfo) continue;
    if (!shared) {
      const int64_t size = (int64_t)n * (n + 1) / 2;
      if (size <= 0) return 1;
      EftContainInfo* r = qorHypAlloc<EftContainInfo>(pool, 1);
      if (!r) return 1;
      r->pool = pool;
      r->columns = n;
      r->effects = E;
      r->crossproducts = qorHypAlloc<double>(pool, size);
      r->cache = qorHypAlloc<int32_t*>(pool, E);
      bool ok = r->crossproducts && r->cache;
      for (int32_t i = 0; ok && i < E; i++) {
        r->cache[i] = qorHypAlloc<int32_t>(pool, E);
        ok = r->cache[i] != nullptr;
        // The marker tells a pair not yet compared from one whose stored code is 0 or unrelated.
        for (int32_t j = 0; ok && j < E; j++) r->cache[i][j] = ZLEV_CONTAIN_UNKNOWN;
      }
      if (!ok) return 1;  // the pool keeps what was had; nothing is attached
      // The record holds its own copy, so later span tests do not depend on the caller's array.
      for (int64_t k = 0; k < size; k++) r->crossproducts[k] = packedCrossproducts[k];
      shared = r;
    }
    x.containInfo = shared;
  }
  return 0;
}

// Without a pool argument it borrows the pool of the first containment record it finds, and frees
// nothing if there is none. Sizes are recomputed from the component's counts, so these must still
// be what they were at allocation.
void zleveftmap(MemPool* pool, LevelizeModel* model) {
  if (!pool) {
    for (int32_t e = 0; e < model->effectCount && !pool; e++)
      if (model->effects[e].containInfo) pool = model->effects[e].containInfo->pool;
    if (!pool) return;
  }
  for (int32_t k = 0; k < model->eftCount; k++) {
    LevelizeEft& c = model->efts[k];
    if (c.type == QOR_EFT_MULTIMEMBER && c.inverseMaps) {
      qorHypFree(pool, c.inverseMaps, (int64_t)c.classCount * c.levelCount);
      c.inverseMaps = nullptr;
    }
    if (c.type == QOR_EFT_COLLECTION && c.columnLevels) {
      qorHypFree(pool, c.columnLevels, (int64_t)c.classCount * (c.levelCount - c.contCount));
      c.columnLevels = nullptr;
    }
  }
}

void zleveft(LevelizeModel* model) {
  // Must run before the loop below clears the record pointers, since with a null pool the maps
  // find their pool through them.
  zleveftmap(nullptr, model);
  EftContainInfo* r = nullptr;
  for (int32_t e = 0; e < model->effectCount; e++) {
    if (!r) r = model->effects[e].containInfo;
    model->effects[e].containInfo = nullptr;
  }
  if (!r) return;
  MemPool* pool = r->pool;
  // The cache size comes from the record, not from the model's present effect count. Rows go
  // before the table that points to them, and the record goes last because it supplies the sizes.
  for (int32_t i = 0; i < r->effects; i++) qorHypFree(pool, r->cache[i], r->effects);
  qorHypFree(pool, r->cache, r->effects);
  qorHypFree(pool, r->crossproducts, (int64_t)r->columns * (r->columns + 1) / 2);
  qorHypFree(pool, r, 1);
}

int32_t zlevEffectCompareCached(LevelizeModel* model, int32_t i, int32_t j) {
  const LevelizeEffect* a = &model->effects[i];
  const LevelizeEffect* b = &model->effects[j];
  // Either effect may be the constructed one. Two plain effects have no record, so their code is
  // worked out again on each call.
  EftContainInfo* r = a->containInfo ? a->containInfo : b->containInfo;
  if (r && r->cache[i][j] != ZLEV_CONTAIN_UNKNOWN) return r->cache[i][j];
  const int32_t code = zlevefc(a, b);
  if (r) {
    r->cache[i][j] = code;
    // Fills the mirrored pair as well. Containment changes sign, so a 1 at (2,5) is stored as -1
    // at (5,2); the other codes read the same both ways.
    r->cache[j][i] = code == 1 || code == -1 ? -code : code;
  }
  return code;
}

}  // extern "C"
