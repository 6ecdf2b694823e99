#include "crossprod/nrv_sparse_mme.h"

#include <cmath>
#include <cstring>

#include "memory/nrv_area.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/mempool.h"
#include "qor/numerics/sparse_symmetric.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "state/sparse_mme.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

// One walk over the ranges of a row serves the reservation (count only) and
// the accumulation (products into the ranges); both must step alike.
struct Walk {
  NrvContext* c;
  SparseMme* s;
  const LevelizeModel* fixed;
  const LevelizeModel* random;
  int32_t p;
};

bool IsRandom(const NrvCovStruct& d) { return !d.residualSide; }

// First column of every RANDOM descriptor in [X Z y].
int64_t DescriptorStart(const NrvContext* c, int32_t b) {
  int64_t md = c->nFixedColumns;
  for (int32_t k = 0; k < b; k++)
    if (IsRandom(c->covStructs[k])) md += c->covStructs[k].nColumns;
  return md;
}

int64_t SubjectFactor(const Walk& w, const LevelizeEffect* a, const NrvCovStruct& d) {
  if (d.subjectEntry < 0 || !w.c->randomSubjects) return 1;
  return EFNonZero(a, w.random, w.c->randomSubjects->effectIndex[d.subjectEntry], nullptr, nullptr);
}

// A later descriptor shares rows with d unless both split one GROUP= entry.
bool Shares(const NrvCovStruct& d, const NrvCovStruct& e) {
  return e.groupEntry != d.groupEntry || e.groupLevel == d.groupLevel;
}

bool GroupMatches(const NrvCovStruct& d, const int32_t* rGroups) {
  const int32_t g = d.groupEntry >= 0 && rGroups ? rGroups[d.groupEntry] : 0;
  return g == d.groupLevel;
}

// Column of random effect k (position e in d's list) for the observation; -1 when it has none.
int64_t RandomColumn(const Walk& w, int32_t b, int32_t e, const int32_t* rSubjects) {
  const NrvCovStruct& d = w.c->covStructs[b];
  const int32_t k = d.effects[e];
  const LevelizeEffect& x = w.random->effects[k];
  const int64_t level = w.random->effectValues[k].level;
  if (level < 0 || level >= x.columnCount) return -1;
  int64_t r = 0;
  if (d.subjectEntry >= 0) r = rSubjects ? rSubjects[d.subjectEntry] : 0;
  if (r < 0 || r >= d.blockSubjects) return -1;
  int64_t col = DescriptorStart(w.c, b) + (int64_t)d.dim * r;
  for (int32_t j = 0; j < e; j++) col += w.random->effects[d.effects[j]].columnCount;
  return col + level;
}

// w x y without the factors that are 1, so that unit values add exactly.
inline double Product(double w, double x, double y) {
  double r = 1.0;
  if (w != 1.0) r *= w;
  if (x != 1.0) r *= x;
  if (y != 1.0) r *= y;
  return r;
}

// Adds v at column col within [start, start + count) of the row.
void AddInRange(NrvContext* c, SparseMme* s, int64_t start, int64_t count, int64_t col, double v) {
  for (int64_t k = start; k < start + count; k++) {
    if (s->index[k] == col || s->index[k] == 0) {
      s->index[k] = col;
      s->value[k] += v;
      return;
    }
  }
  // The reservation gave every distinct column a slot; a column without one
  // would lose a product, so the group cannot go on.
  xpmlog(337, 907);
  nrvEndStep(c, QOR_RC_ERROR);
}

void AddAt(SparseMme* s, int64_t k, int64_t col, double v) {
  s->index[k] = col;
  s->value[k] += v;
}

// The row of fixed effect e. With obs, the observation's products go in.
struct Obs {
  double y, w;
  const int32_t* rSubjects;
  const int32_t* rGroups;
};

int64_t FixedRow(const Walk& w, int32_t e, const Obs* obs, int64_t row) {
  NrvContext* c = w.c;
  const LevelizeEffect& a = w.fixed->effects[e];
  const bool one = a.columnCount == 1;
  int64_t pos = obs ? w.s->index[row] : 0;
  const double xe = obs ? w.fixed->effectValues[e].value : 0;
  for (int32_t f = e + 1; f < w.fixed->effectCount; f++) {
    const int64_t n = EFNonZero(&a, w.fixed, f, nullptr, nullptr);
    if (obs) {
      const LevelizeEffect& x = w.fixed->effects[f];
      const int64_t l = w.fixed->effectValues[f].level;
      if (l >= 0 && l < x.columnCount) {
        const double v = Product(obs->w, xe, w.fixed->effectValues[f].value);
        if (one && n == x.columnCount) AddAt(w.s, pos + l, x.firstColumn + l, v);
        else AddInRange(c, w.s, pos, n, x.firstColumn + l, v);
      }
    }
    pos += n;
  }
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    const NrvCovStruct& d = c->covStructs[b];
    if (!IsRandom(d)) continue;
    const bool match = obs && GroupMatches(d, obs->rGroups);
    if (one) {
      if (match) {
        const int64_t md = DescriptorStart(c, b);
        for (int32_t j = 0; j < d.nEffects; j++) {
          const int64_t col = RandomColumn(w, b, j, obs->rSubjects);
          if (col >= 0)
            AddAt(w.s, pos + (col - md), col, Product(obs->w, xe, w.random->effectValues[d.effects[j]].value));
        }
      }
      pos += d.nColumns;
      continue;
    }
    for (int32_t j = 0; j < d.nEffects; j++) {
      const int64_t n = EFNonZero(&a, w.random, d.effects[j], nullptr, nullptr) * SubjectFactor(w, &a, d);
      if (match) {
        const int64_t col = RandomColumn(w, b, j, obs->rSubjects);
        if (col >= 0) AddInRange(c, w.s, pos, n, col, Product(obs->w, xe, w.random->effectValues[d.effects[j]].value));
      }
      pos += n;
    }
  }
  if (obs) AddAt(w.s, pos, c->nColsMme, Product(obs->w, xe, obs->y));
  return pos + 1 - (obs ? w.s->index[row] : 0);
}

// The row of random effect j (in d's list) of descriptor b.
int64_t RandomRow(const Walk& w, int32_t b, int32_t j, const Obs* obs, int64_t row) {
  NrvContext* c = w.c;
  const NrvCovStruct& d = c->covStructs[b];
  const LevelizeEffect& a = w.random->effects[d.effects[j]];
  const bool one = a.columnCount == 1;
  int64_t pos = obs ? w.s->index[row] : 0;
  const double xk = obs ? w.random->effectValues[d.effects[j]].value : 0;
  for (int32_t j2 = j + 1; j2 < d.nEffects; j2++) {
    const int32_t k2 = d.effects[j2];
    const int64_t n = EFNonZero(&a, w.random, k2, nullptr, nullptr);
    if (obs) {
      const int64_t col = RandomColumn(w, b, j2, obs->rSubjects);
      const LevelizeEffect& x = w.random->effects[k2];
      if (col >= 0) {
        const double v = Product(obs->w, xk, w.random->effectValues[k2].value);
        if (one && n == x.columnCount) AddAt(w.s, pos + w.random->effectValues[k2].level, col, v);
        else AddInRange(c, w.s, pos, n, col, v);
      }
    }
    pos += n;
  }
  for (int32_t b2 = b + 1; b2 < c->nCovStructs; b2++) {
    const NrvCovStruct& d2 = c->covStructs[b2];
    if (!IsRandom(d2) || !Shares(d, d2)) continue;
    const bool match = obs && GroupMatches(d2, obs->rGroups);
    for (int32_t j2 = 0; j2 < d2.nEffects; j2++) {
      const int32_t k2 = d2.effects[j2];
      const int64_t n = EFNonZero(&a, w.random, k2, nullptr, nullptr) * SubjectFactor(w, &a, d2);
      if (match) {
        const int64_t col = RandomColumn(w, b2, j2, obs->rSubjects);
        if (col >= 0) AddInRange(c, w.s, pos, n, col, Product(obs->w, xk, w.random->effectValues[k2].value));
      }
      pos += n;
    }
  }
  if (obs) AddAt(w.s, pos, c->nColsMme, Product(obs->w, xk, obs->y));
  return pos + 1 - (obs ? w.s->index[row] : 0);
}

void* TakePool(NrvContext* c, MemPool* pool, double count, int32_t elem) {
  nrvCheckCount(c, count * elem / 8.0, QOR_RC_ERROR);
  if (!(count > 0)) return nullptr;
  void* p = pool ? pool->allocate(pool, (int64_t)count * elem, QOR_ALLOC_ZERO) : nullptr;
  if (!p) nrvNoMemory(c, count * elem);
  return p;
}

}  // namespace

void nrvSparseReserve(NrvContext* ctx, SparseMme* s) {
  NrvContext* c = ctx;
  const int64_t N = c->nColsMmeY;
  const double n6 = 6.0 * (double)N;
  nrvCheckCount(c, n6, QOR_RC_ERROR);
  s->order = N;
  s->work = static_cast<int64_t*>(nrvTake(c, c->workPool, n6, 8, NRV_AREA_CLEAR));
  int64_t* counted = s->work + 5 * N;
  Walk w{c, s, c->levelizer.model, c->randomModel, c->nFixedColumns};
  int64_t pos = N + 1, row = 0;
  for (int32_t e = 0; w.fixed && e < w.fixed->effectCount; e++)
    for (int32_t k = 0; k < w.fixed->effects[e].columnCount; k++) {
      counted[row++] = pos;
      pos += FixedRow(w, e, nullptr, 0);
    }
  for (int32_t b = 0; b < c->nCovStructs && w.random; b++) {
    const NrvCovStruct& d = c->covStructs[b];
    if (!IsRandom(d)) continue;
    for (int32_t sb = 0; sb < d.blockSubjects; sb++)
      for (int32_t j = 0; j < d.nEffects; j++)
        for (int32_t k = 0; k < w.random->effects[d.effects[j]].columnCount; k++) {
          counted[row++] = pos;
          pos += RandomRow(w, b, j, nullptr, 0);
        }
  }
  // The walk must give every row of the order its pointer.
  if (row != N - 1) {
    xpmlog(337, 907);
    nrvEndStep(c, QOR_RC_ERROR);
  }
  counted[row] = pos;  // the response row: no entry
  s->length = pos;
  nrvCheckCount(c, (double)s->length, QOR_RC_ERROR);
  s->value = nrvTakeDoubles(c, c->workPool, (double)s->length, NRV_AREA_CLEAR);
  s->index = static_cast<int64_t*>(nrvTake(c, c->workPool, (double)s->length, 8, NRV_AREA_CLEAR));
  std::memcpy(s->index, counted, sizeof(int64_t) * (size_t)N);
  s->index[N] = s->index[N - 1];
  s->value[N] = (double)(s->index[N - 1] - s->index[0]);
  s->status = reinterpret_cast<char*>(nrvTakeBytes(c, c->workPool, (double)s->length, NRV_AREA_CLEAR));
}

void nrvSparseAccumulate(NrvContext* ctx, SparseMme* s, double y, double w, const int32_t* rSubjects,
                         const int32_t* rGroups) {
  NrvContext* c = ctx;
  LevelizeHandle* h = &c->levelizer;
  Walk wk{c, s, h->model, c->randomModel, c->nFixedColumns};
  const int64_t yCol = c->nColsMme;
  bool designOk = true;
  // The random model's effect values of this observation, from the values
  // the fixed model's read left (no variable is read again).
  if (wk.random) {
    LevelizeModel* rm = c->randomModel;
    LevelizeModel* fixed = h->model;
    const int32_t classCount = rm->classCount, contCount = rm->contCount;
    rm->classCount = rm->contCount = 0;
    h->model = rm;
    designOk = zlevrgd(h, nullptr, nullptr, nullptr) == 0;
    h->model = fixed;
    rm->classCount = classCount;
    rm->contCount = contCount;
  }
  if (designOk) {
    const Obs obs{y, w, rSubjects, rGroups};
    for (int32_t e = 0; wk.fixed && e < wk.fixed->effectCount; e++) {
      const LevelizeEffect& x = wk.fixed->effects[e];
      const int64_t l = wk.fixed->effectValues[e].level;
      if (l < 0 || l >= x.columnCount) continue;
      const int64_t ce = x.firstColumn + l;
      const double xe = wk.fixed->effectValues[e].value;
      s->value[ce] += Product(w, xe, xe);
      FixedRow(wk, e, &obs, ce);
    }
    for (int32_t b = 0; wk.random && b < c->nCovStructs; b++) {
      const NrvCovStruct& d = c->covStructs[b];
      if (!IsRandom(d) || !GroupMatches(d, rGroups)) continue;
      for (int32_t j = 0; j < d.nEffects; j++) {
        const int64_t ck = RandomColumn(wk, b, j, rSubjects);
        if (ck < 0) continue;
        const double xk = wk.random->effectValues[d.effects[j]].value;
        s->value[ck] += Product(w, xk, xk);
        RandomRow(wk, b, j, &obs, ck);
      }
    }
  }
  s->value[yCol] += Product(w, y, y);
  if (w != 1.0) c->logWeightSum += std::log(w);
}

void nrvSparseCompact(NrvContext* ctx, SparseMme* s) {
  const int64_t N = s->order;
  if (ctx->logNote) xpmlog(337, 902);
  if (ctx->nColsMme <= 0) return;
  // One pass: every kept entry moves down to the next free position.
  int64_t to = s->index[0];
  for (int64_t i = 0; i < N; i++) {
    const int64_t from = s->index[i], end = s->index[i + 1];
    s->index[i] = to;
    for (int64_t k = from; k < end; k++) {
      if (s->value[k] == 0.0) continue;
      s->index[to] = s->index[k];
      s->value[to] = s->value[k];
      to++;
    }
  }
  s->index[N] = to;
  s->value[N] = (double)(to - s->index[0]);
  s->length = to;
  if (ctx->logNote) xpmlog(337, 903);
}

namespace {

// The ordering's two list arrays, doubled in place of a fresh start when
// the room runs out (the entries written so far are kept).
struct OrderLists {
  MemPool* pool;
  int64_t wanted;  // the size a failed growth asked for
};

int32_t GrowOrderLists(void* context, int64_t used, int64_t least, int64_t** listA, int64_t** listB,
                       int64_t* capacity) {
  OrderLists* lists = static_cast<OrderLists*>(context);
  int64_t cap = *capacity;
  while (cap < least) cap *= 2;
  lists->wanted = cap;
  if (cap > ((int64_t)1 << 53)) return 1;  // the driver reports the size
  int64_t* a = static_cast<int64_t*>(lists->pool->allocate(lists->pool, cap * 8, 0));
  int64_t* b = a ? static_cast<int64_t*>(lists->pool->allocate(lists->pool, cap * 8, 0)) : nullptr;
  if (!b) {
    if (a) lists->pool->free(lists->pool, a, cap * 8, 0);
    return 1;
  }
  std::memcpy(a, *listA, (size_t)(used + 1) * 8);
  std::memcpy(b, *listB, (size_t)(used + 1) * 8);
  lists->pool->free(lists->pool, *listA, *capacity * 8, 0);
  lists->pool->free(lists->pool, *listB, *capacity * 8, 0);
  *listA = a;
  *listB = b;
  *capacity = cap;
  return 0;
}

}  // namespace

void nrvSparseOrder(NrvContext* ctx, SparseMme* s) {
  NrvContext* c = ctx;
  const int64_t N = s->order;
  MemPool* pool = c->groupPool;
  int64_t* w1 = s->work;
  int64_t *w2 = w1 + N, *w4 = w1 + 3 * N, *w5 = w1 + 4 * N;
  int64_t cap = s->length;
  int64_t *listA = nullptr, *listB = nullptr;
  int64_t factorLength = 0;
  // The minimum-degree order of all rows; then the same elimination with the
  // fixed-effect rows and the response moved last in their own order, so
  // that the fixed effects are eliminated after the random ones and in
  // column order: a column that depends on earlier ones is dropped as the
  // sweep of the dense equations drops it (the same generalized inverse).
  for (int32_t given = 0; given < 2; given++) {
    if (given == 1) {
      const int64_t p = c->nFixedColumns;
      int64_t to = 0;
      for (int64_t k = 0; k < N; k++)
        if (w1[k] >= p && w1[k] != N - 1) w1[to++] = w1[k];
      for (int64_t j = 0; j < p; j++) w1[to++] = j;
      w1[to] = N - 1;
      pool->free(pool, listA, cap * 8, 0);
      pool->free(pool, listB, cap * 8, 0);
      cap = s->length;
    }
    // Twice the matrix's index array to start; the lists double each time
    // they run out, and the ordering goes on with the entries it has.
    cap *= 2;
    listA = static_cast<int64_t*>(TakePool(c, pool, (double)cap, 8));
    listB = static_cast<int64_t*>(TakePool(c, pool, (double)cap, 8));
    OrderLists lists{pool, 0};
    if (zslumdgGrowing(N, &cap, &factorLength, s->index, w1, w2, w4, w5, &listA, &listB, given, GrowOrderLists,
                       &lists) != 0) {
      nrvCheckCount(c, (double)lists.wanted, QOR_RC_ERROR);
      nrvNoMemory(c, 8.0 * (double)lists.wanted);
    }
  }
  if (c->logNote) xpmlog(337, 904);
  s->factorIndex = static_cast<int64_t*>(TakePool(c, pool, (double)factorLength, 8));
  int64_t length = factorLength;
  // The ordering counted the factor's entries (and n to spare); a failure
  // here is an internal error, never a short factor.
  if (zslussf(N, &length, w1, w2, w4, w5, listA, listB, s->factorIndex) != 0) {
    xpmlog(337, 907);
    nrvEndStep(c, QOR_RC_ERROR);
  }
  pool->free(pool, listA, cap * 8, 0);
  pool->free(pool, listB, cap * 8, 0);
  s->factorLength = length;
  nrvCheckCount(c, (double)s->length + 1, QOR_RC_ERROR);
  s->valueWork = nrvTakeDoubles(c, c->workPool, (double)s->length + 1);
  s->factorValues = nrvTakeDoubles(c, c->workPool, 4.0 * (double)s->factorLength);
  nrvCheckCount(c, (double)N, QOR_RC_ERROR);
  s->vector = nrvTakeDoubles(c, c->workPool, (double)N);
}

int32_t nrvSparseSetUp(NrvContext* ctx) {
  ctx->sparseEquations = SparseMme{};
  nrvSparseReserve(ctx, &ctx->sparseEquations);
  ctx->sparseLength = ctx->sparseEquations.length;
  return 0;
}

void nrvSparseAdd(NrvContext* ctx, double y, double w, const int32_t* rSubjects, const int32_t* rGroups) {
  nrvSparseAccumulate(ctx, &ctx->sparseEquations, y, w, rSubjects, rGroups);
}

// Hands the equations, their order and symbolic factor to the fit, which
// factors them numerically at every evaluation (the likelihood's sparse
// form). The order array is the first work array, the elimination step of
// every row the second; the third is free after the ordering and serves as
// the cursor of the numeric factor. The four factor arrays are the factor,
// its adjoint, the tangent and the companion of the derivative sweeps.
void nrvSparseBindFit(NrvContext* ctx, SparseMme* s) {
  const int64_t N = s->order, L = s->factorLength;
  ctx->sparseMme = 1;
  // The factor gives the fixed-effects terms too (log det X'V^-1X, the rank,
  // the residual quadratic form): there is no [X y]'V^-1[X y] to sweep.
  ctx->skipXpxSweep = 1;
  ctx->spIndex = s->index;
  ctx->spOrigValues = s->value;
  ctx->spNnz = s->length;
  ctx->spValues = s->valueWork;
  ctx->spStepRow = s->work;
  ctx->spPosition = s->work + N;
  ctx->spCursor = s->work + 2 * N;
  ctx->spFactorIndex = s->factorIndex;
  ctx->spFactorValues = s->factorValues;
  ctx->spAdjoint = s->factorValues + L;
  ctx->spTangent = s->factorValues + 2 * L;
  ctx->spCompanion = s->factorValues + 3 * L;
  ctx->spAdjointCount = L;
  ctx->mmeWork = s->vector;
}

int32_t nrvSparseFinish(NrvContext* ctx) {
  nrvSparseCompact(ctx, &ctx->sparseEquations);
  nrvSparseOrder(ctx, &ctx->sparseEquations);
  ctx->sparseLength = ctx->sparseEquations.length;
  nrvSparseBindFit(ctx, &ctx->sparseEquations);
  return 0;
}
