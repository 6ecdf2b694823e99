// What the files of the mixed-model-equation pass share: packed
// indexing with the storage-limit check, the per-call flags, and the steps
// that serve the solutions, the tables, the full equations and the sparse
// factorization.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "state/nrv_cross_form.h"
#include "crossprod/nrv_lead_store.h"

struct NrvContext;

// The flags one call of nrvw derives from the context; held for the call only.
struct MmeCallFlags {
  bool useMme;        // the random effects go through the mixed model equations
  bool sweepHere;     // nrvw sweeps the fixed effects itself
  bool solutionPass;  // final pass at the estimates: solutions are formed
  bool keepUnswept;   // the unswept [X y]'V^-1[X y] must survive the call
  bool mNeeded;       // M (then M^-1) is formed in mMatrix
  bool saveM;         // M^-1 goes to the work file
};

// Offset of packed row k, k(k+1)/2, formed in floating point: an offset past
// 2^53 cannot be represented and ends the step (337/349).
int64_t mmePackedRow(int64_t k);

inline double& mmePacked(double* a, int64_t i, int64_t j) {
  return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
}
inline double mmePacked(const double* a, int64_t i, int64_t j) {
  return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
}

// The form C keeps its entries in: the data pass's record's when C is that
// record, the packed triangle otherwise.
NrvCrossForm mmeFormOf(const NrvContext* ctx, const double* C);

// Where C's response row starts (it is held whole).
int64_t mmeYRowOf(const NrvContext* ctx, const double* C);

// C(i, j) of either triangle, held in the record.
inline double& mmeCrossEntry(const NrvCrossForm& f, double* C, int64_t i, int64_t j) {
  return i >= j ? C[nrvCrossAt(f, i, j)] : C[nrvCrossAt(f, j, i)];
}

// Random-effect row i of C over the random columns 0..i into z, zeros where
// the row is short.
inline void mmeCrossZRow(const NrvCrossForm& f, const double* C, int64_t p, int64_t i, double* z) {
  const double* row = C + nrvCrossRowZ(f, p + i) + p;
  const int64_t g = nrvCrossFirst(f, p + i) - p;
  for (int64_t j = 0; j < g && j <= i; ++j) z[j] = 0.0;
  for (int64_t j = g; j <= i; ++j) z[j] = row[j];
}

// The first j in [from, to) whose element is not zero (of either sign), or
// to: runs of zeros are passed over eight elements at a time.
inline int64_t mmeNextNonzero(const double* row, int64_t from, int64_t to) {
  int64_t j = from;
  for (; j + 8 <= to; j += 8) {
    uint64_t bits[8], any = 0;
    std::memcpy(bits, row + j, sizeof bits);
    for (int k = 0; k < 8; ++k) any |= bits[k] << 1;
    if (any) break;
  }
  while (j < to && row[j] == 0.0) ++j;
  return j;
}

// The subject's crossproduct as nrvw reads it.
double* mmeSource(NrvContext* ctx);

// Solutions and prediction-error matrices.
void mmeCrossBlocks(NrvContext* ctx, const double* C);
void mmeVBasedProducts(NrvContext* ctx);
// Returns 0, or nonzero when the work file could not be written (the step is
// then ended by the caller).
int32_t mmeFormM(NrvContext* ctx, const MmeCallFlags& f, const double* C);
int32_t mmeWriteWorkRecord(NrvContext* ctx);
void mmeTail(NrvContext* ctx, const MmeCallFlags& f, const double* C);
void mmeSuppliedEffects(NrvContext* ctx, const MmeCallFlags& f);

// G and V tables of the final pass, and the closing note.
void mmeTables(NrvContext* ctx);
void mmeEndNote(NrvContext* ctx);

// Dense full equations and Kenward-Roger matrices of the final pass.
void mmeFullFixedPart(NrvContext* ctx, const double* C);
// The final [X Z]'R^-1[X Z] of all data, without G^-1, in xpxBuffer: the
// ranks of the random effects and the residual variance's derivative read it.
void mmeKeepCrossproduct(NrvContext* ctx, const double* C, bool reloaded);
void mmeClearDerivMatrices(NrvContext* ctx);
void mmeFixedDerivMatrices(NrvContext* ctx, const MmeCallFlags& f);
void mmeFullRandomPart(NrvContext* ctx, const MmeCallFlags& f, const double* C);

// The sparse factorization of the equations of all data.
void mmeSparse(NrvContext* ctx);

// The combinations the sparse equations cannot evaluate: the ordinary
// likelihood (the factor always carries log det X'V^-1X) and a G that is not
// diagonal (the sparse path reads q variances). Logs 337/98 and ends the
// step; returns 0 when the set-up can be evaluated.
int32_t mmeSparseRefused(NrvContext* ctx);

// Eliminates the random-effect pivots first..q-1 of C (diagonal G) together,
// over the rows and columns lo..mmeOrderY-1, adding the log pivots to
// *logDet. Returns false, C untouched, when a pivot falls below the singular
// tolerance: the caller then goes on pivot by pivot.
bool mmeEliminateDenseTail(NrvContext* ctx, double* C, int64_t first, int64_t lo, bool addFixedRows,
                           double* logDet);

// The random-effect columns of the block form: the leading effect's run
// first..first+count-1 (first is 0, or a nested effect's run behind the
// effect it is nested in) and the tail, the other columns in index order.
struct MmeBlockColumns {
  int64_t first, count;
  int64_t tailColumn(int64_t t) const { return t < first ? t : t + count; }
  int64_t tailIndex(int64_t j) const { return j < first ? j : j - count; }
};

// The lead store, held in C, at whose entries alone the rows of the block
// form's nested run hold nonzeros over its columns (null: not known).
const NrvLeadStore* mmeLeadCrossStore(const NrvContext* ctx);

// Visits H, the tail rows over the leading columns, as fn(a, t, value) for
// the nonzeros (a leading, t tail index): first the tail columns in front of
// the run, whose entries sit in the run's rows, by leading column, then the
// tail rows behind the run; for each leading column the tail rows come
// ascending.
// While C lacks them they come from the lead store (its rows, in the same
// order).
template <class Fn>
void mmeVisitLeadCross(NrvContext* ctx, const double* C, int64_t p, int64_t q, const MmeBlockColumns& lead, Fn fn) {
  const int64_t na = lead.count, a0 = lead.first;
  if (const NrvLeadStore* s = nrvLeadStoreApart(ctx)) {
    for (int64_t t = 0; t < s->m; ++t)
      for (int64_t z = s->rowStart[t]; z < s->rowStart[t + 1]; ++z)
        if (s->hw[z] != 0.0) fn((int64_t)s->col[z], t, s->hw[z]);
    return;
  }
  const NrvCrossForm F = mmeFormOf(ctx, C);
  // The run's rows over the store's columns: at the store's entries only.
  const NrvLeadStore* s = mmeLeadCrossStore(ctx);
  const int64_t from = s && a0 >= s->na && s->m >= q - s->na ? s->na : 0;
  if (a0 > 0)
    for (int64_t a = 0; a < na; ++a) {
      const double* row = C + nrvCrossRowZ(F, p + a0 + a) + p;
      if (from > 0) {
        const int64_t r = a0 + a - s->na;
        for (int64_t z = s->rowStart[r]; z < s->rowStart[r + 1]; ++z)
          if (row[s->col[z]] != 0.0) fn(a, (int64_t)s->col[z], row[s->col[z]]);
      }
      for (int64_t t = mmeNextNonzero(row, from, a0); t < a0; t = mmeNextNonzero(row, t + 1, a0)) fn(a, t, row[t]);
    }
  for (int64_t t = a0; t < q - na; ++t) {
    const double* row = C + nrvCrossRowZ(F, p + t + na) + p + a0;
    for (int64_t a = mmeNextNonzero(row, 0, na); a < na; a = mmeNextNonzero(row, a + 1, na)) fn(a, t, row[a]);
  }
}

// With the pivots of the leading random effect (the columns lead, whose
// block is diagonal) eliminated, eliminates the
// remaining random-effect pivots together over the fixed and response
// columns only, reduces the fixed and response rows over the leading columns
// and sets the remaining rows over the fixed and response columns; the
// leading rows keep what the leading pivots left (their diagonal E, the tail
// rows over them H), the remaining rows' own block is left as it was and the
// factor of the tail's Schur complement S stays in mmeTailFactor: the
// derivatives read Z'V^-1Z through these pieces. Returns false, C untouched,
// as mmeEliminateDenseTail does.
bool mmeEliminateBlockTail(NrvContext* ctx, double* C, const MmeBlockColumns& lead, double* logDet);

// The factor L L' of the m x m column-major A (lower triangle) in place, and
// S^-1 (both triangles) from L in its place: from a large order on by blocks
// of a size fixed by m alone, shared out over the threads with the same bits
// whatever their number (the Blocked forms whatever the order). false: A is
// not positive definite.
bool mmeTailCholesky(double* A, int64_t m, int32_t threads);
void mmeTailInverse(double* A, int64_t m, int32_t threads);
bool mmeTailCholeskyBlocked(double* A, int64_t m, int32_t threads);
void mmeTailInverseBlocked(double* A, int64_t m, int32_t threads);

// What the elimination hands its leading block's pivots (columns p .. p +
// na - 1, none dropped, M not swept alongside, the pivots in index order).
struct MmeLeadPass {
  NrvContext* ctx;
  const NrvCrossForm* F;
  double* C;
  NrvLeadStore* apart;  // the lead store while C lacks its entries, else null
  int64_t p, q, nY, lo, na;
  const double* Gi;
  double tol;
  bool gSingular;
  std::vector<std::vector<int64_t>>* below;  // the rows below each random column
  std::vector<int64_t>* lead;                // each row's first nonzero column at or after p
  int64_t* belowCount;
  int64_t belowBudget;
};
// The leading block's pivots on the threads, with the bits of the pivot-by-
// pivot loop: L takes their log pivots, the fill goes to below, lead and
// belowCount, lastNonzeros is the last pivot's count of nonzeros. false, C
// untouched, when one thread serves, the block is small, a pivot would be
// dropped or the fill could pass the budget: the loop then runs.
bool mmeEliminateLeadThreaded(const MmeLeadPass& s, int32_t threads, double* L, int64_t* lastNonzeros);
// The fewest leading pivots shared out over the threads; test hook: the
// eliminations that shared them out.
extern int64_t nrvLeadThreadsMin;
extern int64_t nrvLeadThreadedTestRuns;

// The columns of the random effect whose columns start at first when the
// equations of this call are eliminated in the block form with it leading
// (0: the whole block is reduced).
int64_t mmeLeadBlockColumns(NrvContext* ctx, const MmeCallFlags& f, int64_t first);

// The G-side derivative terms of nrvwd from the block form's pieces
// (mmeLeadFirst, mmeLeadBlock set by the elimination): the gradient and Hessian
// accumulators as the whole reduced block would give them.
void mmeBlockDerivTerms(NrvContext* ctx, const double* C, const double* wzr, const double* wxz, bool quad,
                        bool quad2, bool residX, bool reml);
// The diagonal of W = Z'V^-1Z (q values into w) from the block form's pieces.
void mmeBlockWDiagonal(NrvContext* ctx, const double* C, double* w);

// The final pass's rows of the random-effect solution into blockRandomRows,
// from C as the elimination left it (Z'V^-1[X y] on the random-effect rows):
// G Z'V^-1X, G Z'V^-1y and the diagonal of (Z'Z + G^-1)^-1 = G - G W G.
void mmeBlockRandomRows(NrvContext* ctx, const double* C);

// Tests: non-zero makes the Hessian's traces of the block form come from the
// dense tile pairs however sparse H is; the count of those formed from the
// rows of S^-1 H.
extern int32_t nrvBlockTracesTestDense;
extern std::atomic<int64_t> nrvBlockTracesTestSparse;

// The pivot order of the elimination with a diagonal G. pivots empty: index
// order. Else the positions 0..runCount-1 take the run of columns
// runFirst..runFirst+runCount-1, which hold no nonzero between each other,
// and the positions from indexFrom on hold their own index.
struct MmePivotOrder {
  std::vector<int64_t> pivots;
  int64_t runFirst, runCount, indexFrom;
};

// From the Z block of the subject's crossproduct: rowLast[t] is the last
// column u < t with a nonzero in row t (-1 when none), degree[t] the number
// of nonzeros off the diagonal in row and column t. The largest run of
// columns without nonzeros between them goes first when it is a nested
// effect's (each of its columns touches at most two others).
void mmePivotOrder(const std::vector<int64_t>& rowLast, const std::vector<int64_t>& degree, MmePivotOrder* out);
