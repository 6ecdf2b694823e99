// The likelihood of one subject through the mixed model equations: G^-1 is
// added to the random-effect block of the subject's [X Z y]'R^-1[X Z y] and
// that block is eliminated by Cholesky steps. What remains of the fixed and
// response part is [X y]'V^-1[X y]; the pivots give log det M, and
// log det V = log det R + log det G + log det M.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_mme_internal.h"
#include "memory/nrv_pass_areas.h"
#include "tables/nrv_listings.h"
#include "qor/hkswp.h"
#include "qor/services.h"
#include "reload/nrv_load.h"
#include "memory/nrv_area.h"
#include "state/nrv_context.h"

namespace {

// The fewest remaining pivots worth a factorization of their own.
constexpr int64_t kDenseTailMin = 48;

// The missing value that marks a log determinant that could not be formed.
double missingValue() {
  const uint64_t bits = 0xFFFFFE0000000000ull;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool fixedSweepMode(const NrvContext* ctx, const MmeCallFlags& f) {
  return ctx->skipXpxSweep || f.sweepHere || ctx->noFixedXpx;
}

// xpxV += the fixed and response part of the packed crossproduct C.
void addFixedPart(NrvContext* ctx, const double* C) {
  const int64_t p = ctx->nFixedColumns, xyRow = ctx->xpxYRow;
  double* v = ctx->xpxV;
  for (int64_t k = 0; k < xyRow; ++k) v[k] += C[k];
  for (int64_t j = 0; j < p; ++j) v[xyRow + j] += C[mmeYRowOf(ctx, C) + j];
  v[xyRow + p] += C[mmeYRowOf(ctx, C) + ctx->mmeOrderY - 1];
}

void copyFixedPart(NrvContext* ctx, const double* C) {
  const int64_t p = ctx->nFixedColumns, xyRow = ctx->xpxYRow;
  double* v = ctx->xpxV;
  std::memcpy(v, C, sizeof(double) * xyRow);
  for (int64_t j = 0; j < p; ++j) v[xyRow + j] = C[mmeYRowOf(ctx, C) + j];
  v[xyRow + p] = C[mmeYRowOf(ctx, C) + ctx->mmeOrderY - 1];
}

// Sweeps C on its fixed-effect pivots: residDf, sweepLogDet, sweptResidSs.
void sweepFixed(NrvContext* ctx, double* C) {
  const int32_t p = ctx->nFixedColumns, n = ctx->mmeOrderY;
  if (C == ctx->crossprod && nrvRecordCompact(ctx)) nrvRefuseCompactRecord(ctx);
  for (int32_t k = p; k < n; ++k) ctx->sweepStatus[k] = '0';
  int swept = nrvhkswp(ctx, C, 0, p, n, ctx->sweepStatus, ctx->singularTol, ctx->empiricalRow, ctx->mmeRow,
                       &ctx->sweepLogDet, 1);
  ctx->residDf = ctx->nObsUsed - swept;
  ctx->sweptResidSs = C[mmeYRowOf(ctx, C) + ctx->mmeOrderY - 1];
}

// The fixed-effects-only pass (no random effects, or G taken as zero).
void fixedOnlyPass(NrvContext* ctx, const MmeCallFlags& f, double* C) {
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  if (ctx->qDetail) nrvpsym("wi", C, ctx->mmeOrderY);
  if (!ctx->accumulateLike) return;
  if (fixedSweepMode(ctx, f)) {
    // Without a sweep here, sweptResidSs is what an earlier call left.
    if (f.sweepHere || ctx->noFixedXpx) sweepFixed(ctx, C);
    const double s = ctx->sweptResidSs;
    ctx->p1 += ctx->sweepLogDet;
    ctx->p2 += s;
    if (q == 0) {
      int32_t nstar = ctx->estMethod != 0 ? ctx->nObsUsed : ctx->residDf;
      ctx->sigma2 = nstar != 0 ? C[mmeYRowOf(ctx, C) + ctx->mmeOrderY - 1] / nstar : 0.0;
      for (int32_t j = 0; j < p; ++j) ctx->fixedSolution[j] = C[mmeYRowOf(ctx, C) + j];
      if (ctx->estMethod == 1) ctx->p1 = 0.0;
    }
  }
  if (!ctx->skipXpxSweep) {
    if (!(f.sweepHere || ctx->noFixedXpx) || f.keepUnswept) addFixedPart(ctx, C);
  } else if (q != 0 && f.keepUnswept) {
    copyFixedPart(ctx, ctx->xpxBuffer);
  }
}

// Where the record C holds values at or past the packed position from, as
// ascending [begin, end) pairs, when the reload keeps its pieces: outside
// them C is zero. found is false when it does not.
struct RecordSpans {
  bool found = false;
  std::vector<std::pair<int64_t, int64_t>> spans;
};

RecordSpans recordSpans(const NrvContext* ctx, int64_t from) {
  RecordSpans r;
  if (!nrvRecordPiecesKept(ctx)) return r;
  struct Collect {
    RecordSpans* r;
    int64_t from;
  } c{&r, from};
  nrvHeldRecordPieces(ctx,
                      [](void* data, int64_t at, const double*, int64_t n) {
                        Collect& c = *static_cast<Collect*>(data);
                        if (at + n > c.from) c.r->spans.emplace_back(at, at + n);
                      },
                      &c);
  r.found = true;
  return r;
}

// Elimination of the random-effect block of C by Cholesky steps, pivot by
// pivot; mMatrix is swept alongside when M^-1 is wanted. Returns the sum of
// the log pivots. reloaded: C is as the reload left it, whose kept pieces
// tell where it holds values; the leading rows it kept at the first random
// column hold zeros over the random columns left of their diagonal.
double eliminate(NrvContext* ctx, const MmeCallFlags& f, double* C, bool reloaded) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, nY = ctx->mmeOrderY;
  const int64_t zeroLead = reloaded && ctx->rawLeadFirst == 0 ? ctx->rawLeadRows : 0;
  const bool diag = ctx->gDiagonal != 0;
  const bool shortRows = ctx->skipXpxSweep && !ctx->finalPass;
  const bool addFixedRows = ctx->skipXpxSweep && ctx->finalPass;
  double* rows = ctx->mmeZRows;
  double* M = ctx->mMatrix;
  const double tol = ctx->singularTol;
  // The rows behind the leading effect over its columns, held apart from C
  // while the block form reduces them; any other course reads C whole.
  NrvLeadStore* apart = nrvLeadStoreApart(ctx);
  // C is the record less the store's entries: a nested run taken first
  // fills nothing in its rows, which then hold nonzeros over the store's
  // columns only at its entries, wherever these go.
  const bool crossInStore = reloaded && apart;
  if (apart && (!diag || shortRows || addFixedRows)) {
    nrvLeadStoreToC(ctx, C);
    apart = nullptr;
  }
  auto toC = [&]() {
    if (!apart) return;
    nrvLeadStoreToC(ctx, C);
    apart = nullptr;
  };
  const NrvCrossForm F = mmeFormOf(ctx, C);
  // The entry of C(k, p + i) (k below the leading rows) in the store.
  auto inStore = [&](int64_t k, int64_t i) {
    return apart && i < apart->na && k >= p + apart->na && k < p + q;
  };
  if (!diag) {
    for (int64_t i = 0; i < q; ++i)
      for (int64_t j = 0; j < nY; ++j) rows[i * nY + j] = mmeCrossEntry(F, C, p + i, j);
  } else if (ctx->gMatrixForm != 2) {
    nrvgi(ctx);
  }
  if (ctx->qDetail) nrvpsym("w0i", C, (int32_t)nY);
  const double* Gi = ctx->gMatrix;
  const int64_t lo = shortRows ? p : 0;  // first row and column taking part
  // A large M is swept on the threaded sweep pool, pivot by pivot in step
  // with the elimination.
  HkswpSweeper* sweeper = nullptr;
  if (f.mNeeded && ctx->sweepExtension && q >= ctx->threadedSweepMin) {
    HkswpSettings& st = ctx->sweepSettings;
    st.tolerance = tol;
    st.callbackData = nullptr;
    st.callback = nullptr;
    st.last = 0;
    sweeper = ctx->sweepExtension->ops->createSweeper(ctx->sweepExtension, 0, &st);
    if (sweeper) {
      HkswpBlock block{};
      block.n = q;
      block.matrix = M;
      block.status = ctx->sweepStatus;
      sweeper->ops->describeBlocks(sweeper, 0, 1, &block, 0, 0);
    }
  }
  double L = 0.0;
  double* r = ctx->mmeRow;
  std::vector<int64_t> nonzero((size_t)(nY - lo));
  int64_t belowCount = 0, belowBudget = 0;
  // With a diagonal G, the rows below the diagonal that hold a nonzero in
  // each random-effect column, so that a pivot column is read without a walk
  // down every later packed row. Fill adds to them; past a budget they are
  // dropped and the columns are walked.
  std::vector<std::vector<int64_t>> below;
  // With them, each random-effect row's first nonzero column at or after p
  // (kept through fill), so that a pivot row is read from there.
  std::vector<int64_t> lead;
  // The Z block's pattern, for the pivot order.
  std::vector<int64_t> rowLast, degree;
  bool useBelow = false;
  if (diag && q > 0) {
    lead.assign((size_t)nY, p);
    const int64_t budget = std::max<int64_t>(64 * nY, q * q / 16);
    int64_t count = 0;
    below.resize((size_t)q);
    rowLast.assign((size_t)q, -1);
    degree.assign((size_t)q, 0);
    useBelow = true;
    // Rows known to be empty there start at their diagonal.
    const int64_t scanFrom = std::max<int64_t>(p + 1, p + std::min(zeroLead, q));
    for (int64_t k = p + 1; k < scanFrom; ++k) lead[(size_t)k] = k;
    // C as the reload left it: the rows are read only where the record holds
    // values (a nested factor's rows are mostly zeros up to their diagonal).
    // C lacks what the record lacks: the store's entries while it is apart.
    const bool asRecord = reloaded && ctx->rawLeadRows > 0 && (!ctx->leadStore || apart);
    const RecordSpans held = asRecord ? recordSpans(ctx, nrvCrossRowStart(F, scanFrom)) : RecordSpans{};
    size_t span = 0;
    for (int64_t k = scanFrom; k < nY && useBelow; ++k) {
      // Row k past its X part: column j at row[j].
      const int64_t rowAt = nrvCrossRowZ(F, k);
      const double* row = C + rowAt;
      const int64_t end = std::min(k, p + q);
      int64_t first = end;
      // Takes the nonzero of column j; false past the budget.
      auto take = [&](int64_t j) {
        if (first == end) first = j;
        below[(size_t)(j - p)].push_back(k);
        if (k < p + q) {
          rowLast[(size_t)(k - p)] = j - p;
          ++degree[(size_t)(k - p)];
          ++degree[(size_t)(j - p)];
        }
        return ++count <= budget;
      };
      // A row behind the leading effect: its leading columns, while C lacks
      // them, from the lead store.
      int64_t from = p;
      if (inStore(k, 0)) {
        const int64_t t = k - p - apart->na;
        for (int64_t z = apart->rowStart[t]; z < apart->rowStart[t + 1] && useBelow; ++z)
          if (apart->hw[z] != 0.0 && !take(p + apart->col[z])) useBelow = false;
        from = p + apart->na;
      }
      from = std::max(from, nrvCrossFirst(F, k));
      if (!useBelow) {
      } else if (held.found) {
        const int64_t r0 = rowAt + from, r1 = rowAt + end;
        while (span < held.spans.size() && held.spans[span].second <= r0) ++span;
        for (size_t s = span; s < held.spans.size() && held.spans[s].first < r1 && useBelow; ++s) {
          const int64_t hi = std::min(held.spans[s].second, r1);
          for (int64_t x = std::max(held.spans[s].first, r0); x < hi; ++x)
            if (row[x - rowAt] != 0.0 && !take(x - rowAt)) {
              useBelow = false;
              break;
            }
        }
      } else {
        for (int64_t j = mmeNextNonzero(row, from, end); j < end; j = mmeNextNonzero(row, j + 1, end))
          if (!take(j)) {
            useBelow = false;
            break;
          }
      }
      // Row k's diagonal entry is beyond end: a row empty before it starts
      // at end.
      if (useBelow) lead[(size_t)k] = first;
    }
    belowCount = count;
    belowBudget = budget;
    if (!useBelow) std::vector<std::vector<int64_t>>().swap(below);
  }
  // The block form: the leading effect's pivots one by one (its block is
  // diagonal: no row of it below the diagonal holds a leading column), then
  // the rest together without the leading rows.
  int64_t leadBlock = useBelow ? mmeLeadBlockColumns(ctx, f, 0) : 0, leadFirst = 0;
  for (int64_t j = 0; j < leadBlock; ++j)
    for (int64_t k : below[(size_t)j])
      if (k < p + leadBlock) {
        leadBlock = 0;
        break;
      }
  // Without M swept alongside (it is swept in index order) a nested effect's
  // run of columns may go first. It fills nothing, where the block form
  // behind an outer effect in front of it would leave the whole inner effect
  // as its dense tail: the longer of the two goes first. When the run is one
  // effect's columns it leads the block form itself, the effects in front of
  // it joining the tail.
  MmePivotOrder order{{}, 0, 0, 0};
  if (useBelow && !f.mNeeded) {
    mmePivotOrder(rowLast, degree, &order);
    if (order.runCount > leadBlock) {
      leadBlock = mmeLeadBlockColumns(ctx, f, order.runFirst) == order.runCount ? order.runCount : 0;
      leadFirst = order.runFirst;
    } else {
      order = MmePivotOrder{{}, 0, 0, 0};
    }
  }
  const bool reordered = !order.pivots.empty();
  if (apart && (leadBlock != apart->na || leadFirst != 0)) toC();
  std::vector<char> pivoted;
  if (reordered) pivoted.assign((size_t)q, 0);
  std::vector<int64_t>().swap(rowLast);
  std::vector<int64_t>().swap(degree);
  // The dense tail serves the diagonal G without M swept alongside; it takes
  // the pivots behind the current one, so only where the order is the index
  // order.
  const bool tailAllowed = diag && !f.mNeeded;
  bool tailTried = leadBlock > 0;
  // The leading block's pivots on the threads where they serve; the loop
  // then goes on as from its last leading pivot.
  int64_t startPos = 0;
  bool finished = false;
  if (leadBlock > 0 && !reordered && leadFirst == 0 && useBelow && !f.mNeeded && !addFixedRows) {
    const MmeLeadPass pass{ctx, &F, C, apart, p, q, nY, lo, leadBlock, Gi, tol, ctx->gSingular != 0,
                           &below, &lead, &belowCount, belowBudget};
    int64_t nz = 0;
    if (mmeEliminateLeadThreaded(pass, std::max<int32_t>(1, ctx->threadCount), &L, &nz)) {
      startPos = leadBlock;
      ctx->mmeLeadCrossInStore = 0;
      if (mmeEliminateBlockTail(ctx, C, MmeBlockColumns{leadFirst, leadBlock}, &L)) {
        ctx->mmeLeadBlock = leadBlock;
        ctx->mmeLeadFirst = leadFirst;
        finished = true;
      } else {
        const int64_t i = startPos - 1;
        leadBlock = 0;
        toC();
        if (tailAllowed && i >= order.indexFrom && i + 1 < q && q - i - 1 >= kDenseTailMin && 4 * nz > nY - lo) {
          tailTried = true;
          finished = mmeEliminateDenseTail(ctx, C, i + 1, lo, addFixedRows, &L);
        } else {
          tailTried = false;
        }
      }
    }
  }
  for (int64_t pos = startPos; !finished && pos < q; ++pos) {
    const int64_t i = reordered ? order.pivots[(size_t)pos] : pos;
    if (reordered) pivoted[(size_t)i] = 1;
    double m = diag ? C[nrvCrossAt(F, p + i, p + i)] + Gi[i] : M[mmePackedRow(i) + i];
    bool dropped = tol > m || (ctx->gSingular && diag && tol > Gi[i]);
    if (dropped) {
      if (pos < leadBlock) leadBlock = 0, tailTried = false, toC();
      if (f.mNeeded) {
        double* Mi = M + mmePackedRow(i);
        for (int64_t j = 0; j <= i; ++j) Mi[j] = 0.0;
        for (int64_t k = i + 1; k < q; ++k) M[mmePackedRow(k) + i] = 0.0;
      }
      continue;
    }
    L += std::log(m);
    const double s = 1.0 / std::sqrt(m);
    // Only the nonzero entries of the pivot row change C; adding a zero
    // product leaves an entry as it was, so skipping them changes no bit.
    int64_t nz = 0;
    if (diag && useBelow) {
      const double* Cx = C + nrvCrossRowStart(F, p + i);
      const double* Ci = C + nrvCrossRowZ(F, p + i);
      for (int64_t j = lo; j < p; ++j) {
        const double v = Cx[j] * s;
        if (v != 0.0) r[j] = v, nonzero[nz++] = j;
      }
      // A column of the run taken first has no nonzero left of its diagonal
      // inside the run (nothing fills there while the run is eliminated).
      const bool inRun = reordered && pos < order.runCount;
      const int64_t zEnd = inRun ? p + order.runFirst : p + i + 1;
      const int64_t zFrom = std::max(std::max(lo, lead[(size_t)(p + i)]), nrvCrossFirst(F, p + i));
      for (int64_t j = mmeNextNonzero(Ci, zFrom, zEnd); j < zEnd;
           j = mmeNextNonzero(Ci, j + 1, zEnd)) {
        const double v = Ci[j] * s;
        if (v != 0.0) r[j] = v, nonzero[nz++] = j;
      }
      if (inRun) {
        const double v = Ci[p + i] * s;
        if (v != 0.0) r[p + i] = v, nonzero[nz++] = p + i;
      }
      std::vector<int64_t>& rowsBelow = below[(size_t)i];
      std::sort(rowsBelow.begin(), rowsBelow.end());
      rowsBelow.erase(std::unique(rowsBelow.begin(), rowsBelow.end()), rowsBelow.end());
      for (int64_t k : rowsBelow) {
        const double v = (inStore(k, i) ? *nrvLeadStoreSlot(ctx, k - p - apart->na, i) : C[nrvCrossRowZ(F, k) + p + i]) * s;
        if (v != 0.0) r[k] = v, nonzero[nz++] = k;
      }
      std::vector<int64_t>().swap(rowsBelow);
    } else {
      if (diag) {
        for (int64_t j = lo; j < nY; ++j) r[j] = mmeCrossEntry(F, C, p + i, j) * s;
      } else {
        double* ri = rows + i * nY;
        for (int64_t j = lo; j < nY; ++j) ri[j] *= s;
        r = ri;
      }
      for (int64_t j = lo; j < nY; ++j)
        if (r[j] != 0.0) nonzero[nz++] = j;
    }
    // The nonzeros come in ascending columns: the first nx are X's.
    int64_t nx = 0;
    while (nx < nz && nonzero[nx] < p) ++nx;
    for (int64_t a = 0; a < nz; ++a) {
      const int64_t k = nonzero[a];
      double* Cx = C + nrvCrossRowStart(F, k);
      double* Ck = C + nrvCrossRowZ(F, k);
      const double rk = r[k];
      const int64_t bx = a < nx ? a + 1 : nx;
      if (addFixedRows && k < p) {
        for (int64_t b = 0; b <= a; ++b) Cx[nonzero[b]] += rk * r[nonzero[b]];
      } else if (useBelow) {
        for (int64_t b = 0; b < bx; ++b) Cx[nonzero[b]] -= rk * r[nonzero[b]];
        // An entry below the diagonal of a column still to be pivoted that
        // fills in joins its column's rows.
        for (int64_t b = bx; b <= a; ++b) {
          const int64_t j = nonzero[b];
          double& e = j == p + i && inStore(k, i) ? *nrvLeadStoreSlot(ctx, k - p - apart->na, i) : Ck[j];
          const bool wasZero = e == 0.0;
          e -= rk * r[j];
          if (wasZero && e != 0.0) {
            if (j >= p && j < lead[(size_t)k]) lead[(size_t)k] = j;
            const bool ahead = reordered ? j >= p && j < p + q && !pivoted[(size_t)(j - p)] : j > p + i;
            if (ahead && j < k && j < p + q) {
              below[(size_t)(j - p)].push_back(k);
              ++belowCount;
            }
          }
        }
        if (belowCount > belowBudget) {
          useBelow = false;
          std::vector<std::vector<int64_t>>().swap(below);
          toC();
        }
      } else {
        for (int64_t b = 0; b < bx; ++b) Cx[nonzero[b]] -= rk * r[nonzero[b]];
        for (int64_t b = bx; b <= a; ++b) Ck[nonzero[b]] -= rk * r[nonzero[b]];
      }
    }
    if (pos + 1 == leadBlock) {
      ctx->mmeLeadCrossInStore = crossInStore && leadFirst > 0 ? 1 : 0;
      if (mmeEliminateBlockTail(ctx, C, MmeBlockColumns{leadFirst, leadBlock}, &L)) {
        ctx->mmeLeadBlock = leadBlock;
        ctx->mmeLeadFirst = leadFirst;
        break;
      }
      leadBlock = 0;
      tailTried = false;
      toC();
    }
    // Rows that have filled in: the remaining pivots go together at level-3
    // rate when none of them is to be dropped.
    if (tailAllowed && !tailTried && pos >= order.indexFrom && i + 1 < q && q - i - 1 >= kDenseTailMin &&
        4 * nz > nY - lo) {
      tailTried = true;
      if (mmeEliminateDenseTail(ctx, C, i + 1, lo, addFixedRows, &L)) break;
    }
    if (!diag) {
      for (int64_t j = i + 1; j < q; ++j) {
        const double mult = M[mmePackedRow(j) + i] * s;
        if (mult == 0.0) continue;
        double* rj = rows + j * nY;
        for (int64_t c = lo; c < nY; ++c) rj[c] -= mult * r[c];
      }
      r = ctx->mmeRow;
    }
    if (f.mNeeded) {
      if (sweeper)
        sweeper->ops->sweepPivot(sweeper, 0, i);
      else
        zsweep(M, (int32_t)i, (int32_t)q, ctx->sweepStatus, ctx->mmeRow, tol);
    }
  }
  if (sweeper) sweeper->ops->destroy(sweeper);
  // The fixed-effects sweep of nrvl reads sweepStatus for the rows it does not
  // pivot on: leave no marks of M's pivots behind.
  if (f.mNeeded)
    for (int64_t i = 0; i < q; ++i) ctx->sweepStatus[i] = '0';
  return L;
}

// Accumulation, the fixed sweep when nrvw does it, and the log determinants.
void afterElimination(NrvContext* ctx, const MmeCallFlags& f, double* C, double L) {
  const int32_t p = ctx->nFixedColumns;
  if (ctx->accumulateLike) {
    if (!ctx->skipXpxSweep) {
      if (!(f.sweepHere || ctx->noFixedXpx) || f.keepUnswept) addFixedPart(ctx, C);
      if (ctx->printXpx) {
        char caption[32];
        std::snprintf(caption, sizeof caption, "is = %d", ctx->currentSubject);
        nrvpsym(caption, ctx->xpxV, p + 1);
      }
    } else if (f.keepUnswept) {
      copyFixedPart(ctx, ctx->xpxBuffer);
      // xpxV -= R' M^-1 R over the rows Z_i'[X y] of the unreduced buffer.
      const int64_t q = ctx->nColsZ;
      const double* B = ctx->xpxBuffer;
      double* R = ctx->mmeZRows;
      for (int64_t i = 0; i < q; ++i) {
        for (int64_t j = 0; j < p; ++j) R[i * (p + 1) + j] = mmePacked(B, p + i, j);
        R[i * (p + 1) + p] = mmePacked(B, p + q, p + i);
      }
      for (int64_t a = 0; a <= p; ++a)
        for (int64_t b = 0; b <= a; ++b) {
          double s = 0.0;
          for (int64_t i = 0; i < q; ++i)
            for (int64_t j = 0; j < q; ++j) s += R[i * (p + 1) + a] * mmePacked(ctx->mMatrix, i, j) * R[j * (p + 1) + b];
          ctx->xpxV[mmePackedRow(a) + b] -= s;
        }
    }
  }
  if (f.sweepHere || ctx->noFixedXpx) sweepFixed(ctx, C);
  if (!ctx->accumulateLike) return;
  L += ctx->p1;
  if (!ctx->gSingular || ctx->gDiagonal) L = std::isnan(ctx->logDetG) ? missingValue() : L + ctx->logDetG;
  if (!fixedSweepMode(ctx, f)) {
    ctx->p1 = L;
    return;
  }
  ctx->p1 = L + ctx->sweepLogDet;
  ctx->p2 += C[mmeYRowOf(ctx, C) + ctx->mmeOrderY - 1];
  if (ctx->finalPass || ctx->noFixedXpx) {
    for (int32_t j = 0; j < p; ++j) ctx->fixedSolution[j] = C[mmeYRowOf(ctx, C) + j];
    double* dst = f.keepUnswept ? ctx->xpxRoot : ctx->xpxV;
    std::memcpy(dst, C, sizeof(double) * ctx->xpxYRow);
    std::memcpy(dst + ctx->xpxYRow, ctx->fixedSolution, sizeof(double) * p);
    dst[ctx->xpxYRow + p] = ctx->p2;
  }
}

// M := L M L' with L the root of G in gMatrix (rows limited by gRootExtent).
void rootSandwich(NrvContext* ctx) {
  const int64_t q = ctx->nColsZ;
  const double* Lr = ctx->gMatrix;
  double* M = ctx->mMatrix;
  double* T = ctx->gDeriv2;  // q x q: L M
  for (int64_t i = 0; i < q; ++i) {
    int64_t first = ctx->gRootExtent[i] == 1 ? i : 0;
    for (int64_t j = 0; j < q; ++j) {
      double s = 0.0;
      for (int64_t k = first; k <= i; ++k) s += Lr[mmePackedRow(i) + k] * mmePacked(M, k, j);
      T[i * q + j] = s;
    }
  }
  for (int64_t i = 0; i < q; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      int64_t first = ctx->gRootExtent[j] == 1 ? j : 0;
      double s = 0.0;
      for (int64_t k = first; k <= j; ++k) s += T[i * q + k] * Lr[mmePackedRow(j) + k];
      M[mmePackedRow(i) + j] = s;
    }
  }
}

}  // namespace

int64_t mmePackedRow(int64_t k) {
  double x = std::floor(0.5 * (double)k * (double)(k + 1) + 0.5);
  if (x > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
  return (int64_t)x;
}

double* mmeSource(NrvContext* ctx) { return ctx->skipXpxSweep ? ctx->xpxBuffer : ctx->mmeXpx; }

int64_t mmeYRowOf(const NrvContext* ctx, const double* C) {
  const NrvCrossForm F = mmeFormOf(ctx, C);
  return nrvCrossRowStart(F, F.h);
}

NrvCrossForm mmeFormOf(const NrvContext* ctx, const double* C) {
  if (C && C == ctx->crossprod) return nrvRecordForm(ctx);
  return NrvCrossForm{ctx->nFixedColumns, 0, (int64_t)ctx->nFixedColumns + ctx->nColsZ};
}

extern "C" int32_t nrvw(NrvContext* ctx) {
  const int32_t q = ctx->nColsZ;
  double* C = mmeSource(ctx);
  const bool form2 = ctx->fitForm == 2;
  ctx->mmeLeadBlock = ctx->mmeLeadFirst = 0;
  ctx->mmeLeadCrossInStore = 0;
  if (ctx->iterNotes && ctx->accumulateLike && ctx->currentSubject == 0 && !form2) xpmlog(337, 352, ctx->iteration);
  const bool finalAcc = ctx->accumulateLike && ctx->finalPass;
  // C as the reload of this subject's record left it; nothing vouches for it
  // once this pass has begun to change it.
  const bool reloaded = ctx->crossprodAsRecord && C == ctx->crossprod && ctx->crossprodRecordKey == ctx->currentSubject;
  ctx->crossprodAsRecord = 0;
  if (finalAcc) mmeTables(ctx);
  if (ctx->posteriorSampling && ctx->postSubjectCross && ctx->currentSubject >= 0 &&
      ctx->currentSubject < ctx->nSubjects)
    std::memcpy(ctx->postSubjectCross + (int64_t)ctx->currentSubject * ctx->mmeyPackedSize, C,
                sizeof(double) * ctx->mmeyPackedSize);
  if (finalAcc) {
    mmeFullFixedPart(ctx, C);
    if (!ctx->influenceRun && !ctx->posteriorSampling) mmeKeepCrossproduct(ctx, C, reloaded);
    mmeClearDerivMatrices(ctx);
  }

  if (ctx->currentSubject == 0) {
    if (ctx->sparseMme && mmeSparseRefused(ctx)) return 1;
    if (ctx->accumulateLike && !form2) {
      ctx->p1 = ctx->p2 = ctx->p3 = 0.0;
      if (!ctx->skipXpxSweep && ctx->xpxSize > 0) std::memset(ctx->xpxV, 0, sizeof(double) * ctx->xpxSize);
    }
    if (ctx->mivque0Pending) {
      int64_t n = ctx->gDiagonal ? q : ctx->gPackedSize;
      if (n > 0) std::memset(ctx->gMatrix, 0, sizeof(double) * n);
    } else if (form2) {
      if (ctx->gDiagonal || ctx->gPosDef) {
        if (ctx->gMatrixForm != 2) nrvgi(ctx);
      } else if (ctx->gMatrixForm != 0) {
        nrvg(ctx);
      }
    } else {
      nrvgi(ctx);
      if (ctx->accumulateLike && ctx->givenResiduals && (!ctx->bdata || ctx->gPosDef)) ctx->p2 = ctx->p2Offset;
    }
  }

  MmeCallFlags f{};
  const bool diagShortcut = ctx->gDiagonal && !ctx->noBound;
  f.useMme = diagShortcut || ctx->gPosDef || ctx->mivque0Pending;
  if (ctx->xSweepByPd == 1 && !diagShortcut) {
    const bool here = ctx->gPosDef && !ctx->mivque0Pending;
    ctx->skipXpxSweep2 = here ? 1 : 0;
    ctx->remlTerm = here ? 0 : 1;
  }
  f.sweepHere = ctx->skipXpxSweep2 != 0;
  f.solutionPass = ctx->finalAfterEval && ctx->finalPass && ctx->accumulateLike;
  f.keepUnswept = f.solutionPass || ((ctx->printMmeq || (ctx->printMmeqSol && !ctx->denseMmeSolution) ||
                                      ctx->scoringSign) &&
                                     (ctx->skipXpxSweep || f.sweepHere || ctx->noFixedXpx));
  f.mNeeded = !ctx->sparseMme && (form2 || !ctx->gDiagonal || f.keepUnswept);
  f.saveM = false;
  if (ctx->keepSubjectM && ctx->finalPass && !ctx->influenceRun) {
    f.saveM = ctx->fitForm != 0;
    if (ctx->fitForm != 0) f.mNeeded = true;
  }

  // The block form's fit took no areas over the whole equations: a course
  // that reads them takes them now.
  if (ctx->wholeFormDeferred && (f.mNeeded || f.keepUnswept || !f.useMme || form2 || !ctx->gDiagonal))
    nrvWholeFormAreas(ctx);

  // The combined form's derivative pass with the equations per subject reads
  // this subject's cross blocks too (nrvqd, nrvqwd).
  if (f.useMme && (f.solutionPass || form2)) mmeCrossBlocks(ctx, C);

  // Only the block form of the elimination (and the derivatives of MIVQUE0,
  // which eliminate nothing) read the lead store: any other course (and the
  // whole equations of the final pass) reads C whole.
  if (NrvLeadStore* s = nrvLeadStoreApart(ctx))
    if (!f.useMme || ctx->sparseMme || ctx->denseMmeSolution || q == 0 ||
        (!ctx->mivque0Pending && mmeLeadBlockColumns(ctx, f, 0) != s->na))
      nrvLeadStoreToC(ctx, C);

  // What the reload vouches for in the leading rows holds while C is only
  // read: the pass that eliminates nothing and sweeps nothing here.
  const bool readOnly = (ctx->mivque0Pending || q == 0) && !ctx->sparseMme && C == ctx->crossprod &&
                        !(ctx->accumulateLike && (f.sweepHere || ctx->noFixedXpx));
  if (!readOnly) ctx->leadRowsClear = 0;
  if ((ctx->mivque0Pending || q == 0) && !ctx->sparseMme) {
    fixedOnlyPass(ctx, f, C);
    return 0;
  }

  int32_t status = 0;
  if (!f.useMme) {
    if (!form2) {
      status = nrvq(ctx);
      if (status && ((!ctx->iterate && ctx->iteration != 0 && ctx->finalAfterEval) || ctx->finalPass)) status = 0;
    }
    if (f.solutionPass) {
      mmeVBasedProducts(ctx);
      f.mNeeded = true;
    } else {
      f.mNeeded = false;
    }
  }

  if (finalAcc) {
    mmeFixedDerivMatrices(ctx, f);
    mmeFullRandomPart(ctx, f, C);
  }

  if (f.mNeeded && mmeFormM(ctx, f, C)) return 1;

  if (f.useMme) {
    if (!ctx->sparseMme) {
      double L = eliminate(ctx, f, C, reloaded);
      if (finalAcc && ctx->blockRandomRows && ctx->printRandomSolution && !ctx->influenceRun)
        mmeBlockRandomRows(ctx, C);
      if (f.saveM && f.mNeeded && mmeWriteWorkRecord(ctx)) return 1;
      afterElimination(ctx, f, C, L);
      if (form2 && (ctx->accumulateLike || !ctx->mmePerSubject) && !ctx->gDiagonal && ctx->gSingular)
        rootSandwich(ctx);
      if (ctx->qDetail) nrvpsym("wi", C, ctx->mmeOrderY);
    } else {
      mmeSparse(ctx);
    }
  }

  mmeTail(ctx, f, C);
  return status;
}
