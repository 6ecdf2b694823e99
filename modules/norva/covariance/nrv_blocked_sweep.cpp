// The sweep of the leading pivots of a large packed matrix by blocks: the
// swept block A = U'U is factored, U inverted and A^-1 = U^-1 U^-T formed,
// all at level-3 rate, with the border rows B (the rows after the pivots)
// carried along: they end as B'A^-1 and the corner as D - B'A^-1 B, which is
// what the pivot-by-pivot sweep leaves.
//
// A pivot is kept by the test of that sweep: its value when it is reached
// (the diagonal of the Schur complement of the kept pivots before it) must
// exceed tol times its diagonal element at entry (tol itself when that is at
// or below tol). A pivot that fails is left out: its row and column of U are
// those of the identity, so that it takes no part in what follows, and its
// row and column of the result are zero, as the sweep leaves them.
//
// The work is split into tiles fixed by the sizes alone; each tile is one
// serial BLAS call, and the tiles of a step are shared out over the threads,
// so the result does not depend on the number of threads.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "covariance/nrv_sweep.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/numerics/la_status.h"
#include "state/nrv_context.h"

extern "C" void dtrtri_(const char* uplo, const char* diag, const int* n, double* a, const int* lda, int* info);

namespace {

constexpr int64_t kBlock = 192;  // pivots factored together
constexpr int64_t kTile = 256;   // side of the tiles of the updates
// The largest order swept by blocks: the square of order n it holds beside
// the packed matrix stays within 2 GiB; beyond it the pivots go one at a time.
constexpr int64_t kMaxOrder = 16384;

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// The upper triangle of the matrix, column-major with leading dimension n
// (its strict lower part stays zero, so that square tiles of U and of U^-1
// may be multiplied as they stand).
struct Work {
  double* F;
  int64_t n, dim;
  double* out;  // the packed matrix that takes the result
};

inline double* at(const Work& w, int64_t i, int64_t j) { return w.F + i + j * w.n; }

enum TaskKind { kPanelSolve, kTrailing, kInvertRows, kInvertScale, kProduct, kBorder };

struct Task {
  const Work* w;
  TaskKind kind;
  int64_t a0, a1, b0, b1, k0, k1;
  double* buffer;  // kInvertRows: the rows of the column block being formed
};

void panelSolve(const Task& t) {
  // U11' X = A12 over the columns b0..b1-1 of the block rows k0..k1-1.
  const int m = (int)(t.k1 - t.k0), cols = (int)(t.b1 - t.b0), ld = (int)t.w->n;
  const double one = 1.0;
  dtrsm_("L", "U", "T", "N", &m, &cols, &one, at(*t.w, t.k0, t.k0), &ld, at(*t.w, t.k0, t.b0), &ld);
}

void trailing(const Task& t) {
  // A(a, b) -= U12(:, a)' U12(:, b) for a tile at or above the diagonal.
  const int ma = (int)(t.a1 - t.a0), mb = (int)(t.b1 - t.b0), kk = (int)(t.k1 - t.k0), ld = (int)t.w->n;
  const double one = 1.0, minus = -1.0;
  if (t.a0 == t.b0)
    dsyrk_("U", "T", &ma, &kk, &minus, at(*t.w, t.k0, t.a0), &ld, &one, at(*t.w, t.a0, t.a0), &ld);
  else
    dgemm_("T", "N", &ma, &mb, &kk, &minus, at(*t.w, t.k0, t.a0), &ld, at(*t.w, t.k0, t.b0), &ld, &one,
           at(*t.w, t.a0, t.b0), &ld);
}

// Inversion of U by block columns (k0..k1-1), the leading block already
// inverted: the rows a0..a1-1 of X11 U12 into the buffer (rows k0 apart).
void invertRows(const Task& t) {
  const int ma = (int)(t.a1 - t.a0), nb = (int)(t.k1 - t.k0), kk = (int)(t.k0 - t.a0), ld = (int)t.w->n;
  const double one = 1.0, zero = 0.0;
  const int ldb = (int)t.k0;
  dgemm_("N", "N", &ma, &nb, &kk, &one, at(*t.w, t.a0, t.a0), &ld, at(*t.w, t.a0, t.k0), &ld, &zero,
         t.buffer + t.a0, &ldb);
}

// Then those rows times -U22^-1, back into U12's place.
void invertScale(const Task& t) {
  const int ma = (int)(t.a1 - t.a0), nb = (int)(t.k1 - t.k0), ld = (int)t.w->n, ldb = (int)t.k0;
  const double minus = -1.0;
  dtrsm_("R", "U", "N", "N", &ma, &nb, &minus, at(*t.w, t.k0, t.k0), &ld, t.buffer + t.a0, &ldb);
  for (int64_t j = t.k0; j < t.k1; ++j)
    std::memcpy(at(*t.w, t.a0, j), t.buffer + t.a0 + (j - t.k0) * t.k0, sizeof(double) * (size_t)ma);
}

// A tile (a, b), a <= b, of X X' (X = U^-1, upper): the sum runs from b0 on.
void product(const Task& t) {
  const Work& w = *t.w;
  const int ma = (int)(t.a1 - t.a0), mb = (int)(t.b1 - t.b0), kk = (int)(w.dim - t.b0), ld = (int)w.n;
  const double one = 1.0, zero = 0.0;
  std::vector<double> T((size_t)ma * mb);
  dgemm_("N", "T", &ma, &mb, &kk, &one, at(w, t.a0, t.b0), &ld, at(w, t.b0, t.b0), &ld, &zero, T.data(), &ma);
  for (int64_t j = t.b0; j < t.b1; ++j) {
    double* row = w.out + j * (j + 1) / 2;
    const double* col = T.data() + (j - t.b0) * ma;
    const int64_t last = std::min(t.a1, j + 1);
    for (int64_t i = t.a0; i < last; ++i) row[i] = col[i - t.a0];
  }
}

// The border rows over the pivots a0..a1-1: (X Z)' with Z = U^-T B.
void border(const Task& t) {
  const Work& w = *t.w;
  const int ma = (int)(t.a1 - t.a0), r = (int)(w.n - w.dim), kk = (int)(w.dim - t.a0), ld = (int)w.n;
  const double one = 1.0, zero = 0.0;
  std::vector<double> T((size_t)ma * r);
  dgemm_("N", "N", &ma, &r, &kk, &one, at(w, t.a0, t.a0), &ld, at(w, t.a0, w.dim), &ld, &zero, T.data(), &ma);
  for (int64_t c = 0; c < r; ++c) {
    double* row = w.out + (w.dim + c) * (w.dim + c + 1) / 2;
    for (int64_t i = t.a0; i < t.a1; ++i) row[i] = T[(size_t)(c * ma + i - t.a0)];
  }
}

void runTask(void*, void* item) {
  const Task& t = *static_cast<Task*>(item);
  switch (t.kind) {
    case kPanelSolve: panelSolve(t); break;
    case kTrailing: trailing(t); break;
    case kInvertRows: invertRows(t); break;
    case kInvertScale: invertScale(t); break;
    case kProduct: product(t); break;
    case kBorder: border(t); break;
  }
}

// Runs the tasks of one step, on the puddle when there is one.
void runAll(ThreadPuddle* puddle, std::vector<Task>& tasks) {
  if (puddle && tasks.size() > 1) {
    for (Task& t : tasks) zpudenq(puddle, &t);
    zpudwt(puddle);
  } else {
    for (Task& t : tasks) runTask(nullptr, &t);
  }
  tasks.clear();
}

// The pivots k0..k1-1 one at a time within their block. Returns the count kept.
int factorBlock(const Work& w, int64_t k0, int64_t k1, const double* limit, char* status, double* logDet) {
  int kept = 0;
  for (int64_t i = k0; i < k1; ++i) {
    double* dii = at(w, i, i);
    const double d = *dii;
    if (!(d > limit[i])) {
      status[i] = '0';
      std::memset(at(w, 0, i), 0, sizeof(double) * (size_t)i);
      *dii = 1.0;
      for (int64_t j = i + 1; j < w.n; ++j) *at(w, i, j) = 0.0;
      continue;
    }
    status[i] = '1';
    ++kept;
    if (logDet) *logDet += std::log(d);
    const double s = std::sqrt(d);
    *dii = s;
    for (int64_t j = i + 1; j < k1; ++j) *at(w, i, j) /= s;
    for (int64_t b = i + 1; b < k1; ++b) {
      const double ub = *at(w, i, b);
      if (ub == 0.0) continue;
      double* col = at(w, 0, b);
      for (int64_t a = i + 1; a <= b; ++a) col[a] -= *at(w, i, a) * ub;
    }
  }
  return kept;
}

void addTiles(std::vector<Task>& tasks, const Work* w, TaskKind kind, int64_t from, int64_t to, int64_t k0,
              int64_t k1) {
  for (int64_t b0 = from; b0 < to; b0 += kTile)
    tasks.push_back(Task{w, kind, 0, 0, b0, std::min(to, b0 + kTile), k0, k1, nullptr});
}

}  // namespace

int nrvBlockedSweep(NrvContext* ctx, double* A, int dim, int n, char* status, double tol, double* logDet) {
  if (logDet) *logDet = 0.0;
  if (dim <= 0) return 0;
  double* F = (int64_t)n <= kMaxOrder ? static_cast<double*>(std::calloc((size_t)n * (size_t)n, sizeof(double)))
                                      : nullptr;
  if (!F) {
    std::vector<double> work((size_t)n), diag((size_t)n);
    return nrvhkswp(ctx, A, 0, dim, n, status, tol, work.data(), diag.data(), logDet, 1);
  }
  const Work w{F, n, dim, A};
  // Column j of the upper triangle is packed row j.
  for (int64_t j = 0; j < n; ++j) std::memcpy(F + j * (int64_t)n, A + j * (j + 1) / 2, sizeof(double) * (size_t)(j + 1));
  std::vector<double> limit((size_t)dim);
  for (int64_t i = 0; i < dim; ++i) {
    const double d = std::fabs(A[packedAt(i, i)]);
    limit[(size_t)i] = d > tol ? d * tol : tol;
  }

  zlinalgBlasSerialBegin();
  ThreadPuddle pool{};
  const int32_t threads = std::max<int32_t>(1, ctx ? ctx->threadCount : 1);
  const bool threaded = threads > 1 && n > kTile && zpudi(&pool, threads, 0, runTask) == 0;
  ThreadPuddle* puddle = threaded ? &pool : nullptr;
  std::vector<Task> tasks;

  int kept = 0;
  for (int64_t k0 = 0; k0 < dim; k0 += kBlock) {
    const int64_t k1 = std::min<int64_t>(dim, k0 + kBlock);
    kept += factorBlock(w, k0, k1, limit.data(), status, logDet);
    if (k1 == n) break;
    addTiles(tasks, &w, kPanelSolve, k1, n, k0, k1);
    runAll(puddle, tasks);
    for (int64_t b0 = k1; b0 < n; b0 += kTile)
      for (int64_t a0 = k1; a0 <= b0; a0 += kTile)
        tasks.push_back(Task{&w, kTrailing, a0, std::min<int64_t>(n, a0 + kTile), b0, std::min<int64_t>(n, b0 + kTile),
                             k0, k1, nullptr});
    runAll(puddle, tasks);
  }

  // U^-1 in place, block column by block column.
  std::vector<double> buffer;
  for (int64_t k0 = 0; k0 < dim; k0 += kBlock) {
    const int64_t k1 = std::min<int64_t>(dim, k0 + kBlock);
    if (k0 > 0) {
      buffer.assign((size_t)(k0 * (k1 - k0)), 0.0);
      for (int64_t a0 = 0; a0 < k0; a0 += kTile)
        tasks.push_back(Task{&w, kInvertRows, a0, std::min(k0, a0 + kTile), 0, 0, k0, k1, buffer.data()});
      runAll(puddle, tasks);
      for (int64_t a0 = 0; a0 < k0; a0 += kTile)
        tasks.push_back(Task{&w, kInvertScale, a0, std::min(k0, a0 + kTile), 0, 0, k0, k1, buffer.data()});
      runAll(puddle, tasks);
    }
    const int nb = (int)(k1 - k0), ld = n;
    int info = 0;
    dtrtri_("U", "N", &nb, at(w, k0, k0), &ld, &info);
  }

  // A^-1 = X X', the border rows (X Z)' and the corner D - Z'Z.
  for (int64_t b0 = 0; b0 < dim; b0 += kTile)
    for (int64_t a0 = 0; a0 <= b0; a0 += kTile)
      tasks.push_back(Task{&w, kProduct, a0, std::min<int64_t>(dim, a0 + kTile), b0,
                           std::min<int64_t>(dim, b0 + kTile), 0, 0, nullptr});
  if (n > dim)
    for (int64_t a0 = 0; a0 < dim; a0 += kTile)
      tasks.push_back(Task{&w, kBorder, a0, std::min<int64_t>(dim, a0 + kTile), 0, 0, 0, 0, nullptr});
  runAll(puddle, tasks);
  if (threaded) zpudt(&pool);
  zlinalgBlasSerialEnd();

  for (int64_t j = dim; j < n; ++j)
    for (int64_t i = dim; i <= j; ++i) A[j * (j + 1) / 2 + i] = *at(w, i, j);
  for (int64_t i = 0; i < dim; ++i)
    if (status[i] != '1') A[packedAt(i, i)] = 0.0;
  std::free(F);
  return kept;
}
