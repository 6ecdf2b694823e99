// Type II and Type III hypothesis rows of one effect. Type II sweeps the
// crossproducts so that every effect not containing the tested one is
// adjusted for; Type III reduces the general form of the estimable functions
// through the model view.
#include <cmath>

#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/ss_model_view.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/perform_settings.h"
#include "qor/services.h"
#include "step_pool.h"

namespace {

// zlevss builds the hypothesis matrix of one effect, by two paths that treat the request
// differently. Type II is a sequence of calls: t = -1 allocates the sweep state, each effect then
// moves the shared matrix from the state the last one left, and t = effectCount releases it. Type
// III is one call per effect: it wraps the request in a view of callbacks, runs both zss modes and
// copies out the surviving rows. It leaves the request's matrix and flags overwritten, so neither
// holds its input afterwards.
SSRequest* RequestOf(SSBasisContext* v) { return static_cast<SSRequest*>(v->data); }
LevelizeModel* ModelOf(SSBasisContext* v) { return static_cast<LevelizeModel*>(v->model); }

int32_t* HActive(SSBasisContext* v) { return RequestOf(v)->flags; }
double HZeta(SSBasisContext* v) { return RequestOf(v)->tolerance; }
int32_t EfNumberOf(SSEffectView* e, int32_t selector) {
  const LevelizeEffect* x = static_cast<const LevelizeEffect*>(e->effect);
  return selector == SS_NUMBER_COLUMNS ? x->columnCount : selector == SS_NUMBER_FIRST ? x->firstColumn : 0;
}
const char* EfName(SSEffectView* e) { return static_cast<const LevelizeEffect*>(e->effect)->name; }
int32_t ModNumberOf(SSBasisContext* v, int32_t selector) {
  LevelizeModel* m = ModelOf(v);
  return selector == SS_MODEL_EFFECTS ? m->effectCount : selector == SS_MODEL_COLUMNS ? m->columnCount : 0;
}
int32_t ModOption(SSBasisContext* v, int32_t selector) {
  return selector == SS_OPTION_NO_INTERCEPT ? ((ModelOf(v)->flags & QOR_LEV_NO_INTERCEPT) ? 1 : 0) : 0;
}
int32_t ModEffCompare(SSBasisContext* v, int32_t i, int32_t j) { return zlevEffectCompareCached(ModelOf(v), i, j); }


// The two states are opposites because Type2 records a sweep by negating the entry.
enum : int32_t { kUnswept = 1, kSwept = -1 };

// work is three runs of p doubles: the current state of each column, the target state, and scratch
// for zsweep. Columns already flagged on entry start as swept, so the flags must match the matrix
// as it is handed over.
void Type2Setup(SSRequest* q) {
  MemPool* pool = qorHypStepPool();
  const int32_t p = q->model->columnCount;
  q->work = qorHypAlloc<double>(pool, 3 * (int64_t)(p > 0 ? p : 1));
  q->state = qorHypAlloc<char>(pool, p > 0 ? p : 1);
  for (int32_t c = 0; c < p; c++) {
    q->work[c] = q->flags[c] ? kSwept : kUnswept;
    q->state[c] = q->flags[c] ? '1' : '0';
  }
}

void Type2Teardown(SSRequest* q) {
  MemPool* pool = qorHypStepPool();
  const int32_t p = q->model->columnCount;
  qorHypFree(pool, q->work, 3 * (int64_t)(p > 0 ? p : 1));
  qorHypFree(pool, q->state, p > 0 ? p : 1);
  q->work = nullptr;
  q->state = nullptr;
}

// The tolerance passed on is relative to the column's present diagonal: a diagonal of 50 with
// tolerance 1e-8 gives 5e-7.
void SweepColumn(SSRequest* q, int32_t c) {
  const int32_t p = q->model->columnCount;
  double* A = q->matrix;
  zsweep(A, c, p, q->state, q->work + 2 * (int64_t)p, std::fabs(A[zisub(c, c)]) * q->tolerance);
}

LMatrix* Type2(SSRequest* q, int32_t t, MemPool* pool) {
  LevelizeModel* m = q->model;
  const int32_t p = m->columnCount;
  double* A = q->matrix;
  double* current = q->work;
  double* target = q->work + p;
  const double tol = q->tolerance;
  for (int32_t k = 0; k < m->effectCount; k++) {
    const LevelizeEffect& x = m->effects[k];
    // The tested effect and those that contain it stay out of the sweep, the others go in. With
    // effects A, B and A*B, testing A leaves A and A*B unswept and has B swept.
    const double want = k == t || zlevEffectCompareCached(m, k, t) == 1 ? kUnswept : kSwept;
    for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount; c++) target[c] = want;
  }
  bool again = true;
  // Sweeping one column changes the diagonals of the others, so a column refused for a small pivot
  // is tried again after a pass that made progress. A swept column matches its target and is not
  // touched again, which ends the loop. Column 0 asks for no new pass, since the rest are visited
  // after it in the same one.
  while (again) {
    again = false;
    for (int32_t c = 0; c < p; c++) {
      if (current[c] == target[c]) continue;
      // Undoing a sweep is done whatever the diagonal; only a new sweep needs a pivot of at least
      // tol.
      if (current[c] == kSwept || A[zisub(c, c)] >= tol) {
        SweepColumn(q, c);
        current[c] = -current[c];
        if (c != 0) again = true;
      } else {
        A[zisub(c, c)] = 0.0;
      }
    }
  }
  const LevelizeEffect& x = m->effects[t];
  int32_t* counted = qorHypAlloc<int32_t>(pool, x.columnCount > 0 ? x.columnCount : 1);
  int32_t n = 0;
  // The tested effect's own columns go in one at a time. A column that depends on those already
  // swept has a diagonal below tol by then and is left out, so n counts the independent ones. The
  // new states stay in current for the next effect.
  for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount; c++) {
    if (current[c] != kUnswept || A[zisub(c, c)] < tol) continue;
    SweepColumn(q, c);
    current[c] = kSwept;
    counted[n++] = c;
  }
  LMatrix* L = zlevLMatrixNew(pool, m, n);
  for (int32_t i = 0; L && i < n; i++) {
    const int32_t c = counted[i];
    double* row = L->values + (int64_t)i * p;
    // This runs after the whole effect is swept, so a row has 1 in its own column and 0 in the
    // other counted ones. For c = 1 and p = 3, where columns 0 and 2 are unswept, the row is
    // -A(1,0), 1, A(2,1).
    for (int32_t l = 0; l < p; l++) {
      if (l == c) row[l] = 1.0;
      else if (current[l] == kSwept) row[l] = 0.0;
      else row[l] = l < c ? -A[zisub(c, l)] : A[zisub(l, c)];
    }
  }
  qorHypFree(pool, counted, x.columnCount > 0 ? x.columnCount : 1);
  return L;
}

LMatrix* Type3(SSRequest* q, int32_t t, MemPool* pool) {
  LevelizeModel* m = q->model;
  const int32_t p = m->columnCount;
  SSBasisContext view;
  if (zlevSSViewInit(&view, q, pool) != 0) return nullptr;
  uint8_t threads = 0;
  int32_t cpus = 1;
  zquerythreads(&threads, &cpus);
  OrthoPuddle puddle{};
  // With a single processor the view keeps a null puddle, and zss uses its plain loop.
  if (threads && cpus > 1) {
    puddle.threads = cpus;
    puddle.rowThreshold = ORTHO_ROW_THRESHOLD;
    view.puddle = &puddle;
  }
  zss(ZSS_ELIMINATE, &view, t);
  zss(ZSS_ORTHOGONALIZE, &view, t);
  // This drops the row pointers and effect views but not the matrix, whose rows are still read
  // below.
  zlevSSViewFree(&view, pool);
  const LevelizeEffect& x = m->effects[t];
  int32_t n = 0;
  // Orthogonalization left flags set only within the tested effect, one for each row to copy; n
  // may be 0.
  for (int32_t c = x.firstColumn; c >= 0 && c < x.firstColumn + x.columnCount; c++) n += q->flags[c] ? 1 : 0;
  LMatrix* L = zlevLMatrixNew(pool, m, n);
  int32_t i = 0;
  for (int32_t c = x.firstColumn; L && c >= 0 && c < x.firstColumn + x.columnCount; c++) {
    if (!q->flags[c]) continue;
    for (int32_t l = 0; l < p; l++) L->values[(int64_t)i * p + l] = q->matrix[(int64_t)c * p + l];
    i++;
  }
  return L;
}

}  // namespace

extern "C" {

int32_t zlevSSViewInit(SSBasisContext* view, SSRequest* q, MemPool* pool) {
  LevelizeModel* m = q->model;
  const int32_t p = m->columnCount, E = m->effectCount;
  *view = SSBasisContext{};
  qorHypRegister<SSActiveFn>(&HActive, &view->HActive);
  qorHypRegister<SSZetaFn>(&HZeta, &view->HZeta);
  view->data = q;
  view->rows = qorHypAlloc<double*>(pool, p > 0 ? p : 1);
  view->effects = qorHypAlloc<SSEffectView>(pool, E > 0 ? E : 1);
  if (!view->rows || !view->effects) return 1;
  // The row pointers alias the request's matrix, so what zss does to a row is done to the matrix
  // itself.
  for (int32_t c = 0; c < p; c++) view->rows[c] = q->matrix + (int64_t)c * p;
  for (int32_t k = 0; k < E; k++) {
    qorHypRegister<SSEfNumberOfFn>(&EfNumberOf, &view->effects[k].EfNumberOf);
    qorHypRegister<SSEfNameFn>(&EfName, &view->effects[k].EfName);
    view->effects[k].effect = &m->effects[k];
  }
  qorHypRegister<SSModNumberOfFn>(&ModNumberOf, &view->ModNumberOf);
  qorHypRegister<SSModOptionFn>(&ModOption, &view->ModOption);
  qorHypRegister<SSModEffCompareFn>(&ModEffCompare, &view->ModEffCompare);
  view->model = m;
  return 0;
}

// Needs a view whose init returned 0: the block sizes come from view->model, which init sets last.
void zlevSSViewFree(SSBasisContext* view, MemPool* pool) {
  LevelizeModel* m = static_cast<LevelizeModel*>(view->model);
  qorHypFree(pool, view->rows, m->columnCount > 0 ? m->columnCount : 1);
  qorHypFree(pool, view->effects, m->effectCount > 0 ? m->effectCount : 1);
  view->rows = nullptr;
  view->effects = nullptr;
}

// The result comes from the caller's pool, the Type II work arrays from the step pool. A Type II
// effect asked for before the t = -1 call finds no work array and gets null.
LMatrix* zlevss(int32_t mode, int32_t t, SSRequest* request, MemPool* pool) {
  LevelizeModel* m = request->model;
  if (mode == ZLEV_SS_TYPE2) {
    if (t == -1) Type2Setup(request);
    else if (t == m->effectCount) Type2Teardown(request);
    else if (t >= 0 && t < m->effectCount && request->work) return Type2(request, t, pool);
    return nullptr;
  }
  // Other modes and effects are asked by no caller: no rows.
  if (mode == ZLEV_SS_TYPE3 && t >= 0 && t < m->effectCount) return Type3(request, t, pool);
  return nullptr;
}

}  // extern "C"
