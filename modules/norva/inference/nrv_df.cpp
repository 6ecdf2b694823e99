// After the covariance-parameter fit: the copy of the final fixed-effects
// crossproduct for the later tests and the post-fit service, the residual
// variance's entries of the derivative record, and the ranks that set the
// residual degrees of freedom.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "crossprod/nrv_lead_store.h"
#include "driver/nrv_stages.h"
#include "inference/nrv_row_panels.h"
#include "likelihood/nrv_likelihood.h"
#include "memory/nrv_area.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/factorizations.h"
#include "qor/numerics/la_status.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"

namespace {

const int32_t kOskXpx = 7;
// Rows factored together, and the largest order whose factor is copied into
// a square for the block solves.
constexpr int64_t kRowBlock = 96;
constexpr int64_t kBlockedOrderMax = 6144;

}  // namespace

// Past this order (kBlockedOrderMax unless a test lowers it) the rows are
// factored by panels in their own area, where it is large enough.
int64_t nrvDfSquareOrderMax = kBlockedOrderMax;

namespace {

void copyCrossproduct(NrvContext* ctx, const double* from, int64_t count) {
  nrvCheckCount(ctx, (double)count, 1012);
  ctx->fixedCrossCopy = nrvTakeDoubles(ctx, ctx->workPool, (double)count);
  if (from && ctx->fixedCrossCopy) std::memcpy(ctx->fixedCrossCopy, from, (size_t)count * sizeof(double));
}

double pivotTolerance(const NrvContext* ctx, const double* diag, int64_t i) {
  const double d = diag[i] < 0 ? -diag[i] : diag[i];
  return d != 0.0 ? ctx->singcholTol * d : ctx->singcholTol;
}

// Rows [first, end) of the row-wise Cholesky factor of the packed A (rows
// before first already factored), a block of rows at a time: the columns
// before the block by one triangular solve with the factor so far, the
// block's own part after one symmetric update, then row by row as zchol
// does (a pivot at or below its tolerance gives a zero row, later rows a zero
// in its column). Returns the pivots above their tolerance.
int32_t factorRowsBlocked(NrvContext* ctx, double* A, int64_t first, int64_t end, const double* diag) {
  const int64_t nb = kRowBlock;
  int32_t r = 0;
  // T: the factor so far, column-major with leading dimension end; a zero
  // pivot row is stored as a unit row, its column of the result cleared.
  std::vector<double> T((size_t)(end * end), 0.0), X, S;
  for (int64_t j = 0; j < first; ++j) {
    const double* Lj = A + j * (j + 1) / 2;
    if (Lj[j] == 0.0) T[(size_t)(j + j * end)] = 1.0;
    else
      for (int64_t m = 0; m <= j; ++m) T[(size_t)(j + m * end)] = Lj[m];
  }
  const double one = 1.0, minusOne = -1.0;
  zlinalgBlasSerialBegin();
  for (int64_t i0 = first; i0 < end; i0 += nb) {
    const int64_t i1 = std::min(end, i0 + nb);
    const int kb = (int)(i1 - i0), w = (int)i0, ldt = (int)end;
    X.assign((size_t)(kb * i0), 0.0);
    if (i0 > 0) {
      for (int64_t k = i0; k < i1; ++k) {
        const double* Ak = A + k * (k + 1) / 2;
        for (int64_t m = 0; m < i0; ++m) X[(size_t)((k - i0) + m * kb)] = Ak[m];
      }
      dtrsm_("R", "L", "T", "N", &kb, &w, &one, T.data(), &ldt, X.data(), &kb);
      for (int64_t m = 0; m < i0; ++m)
        if (A[m * (m + 3) / 2] == 0.0)
          for (int64_t a = 0; a < kb; ++a) X[(size_t)(a + m * kb)] = 0.0;
      for (int64_t k = i0; k < i1; ++k) {
        double* Ak = A + k * (k + 1) / 2;
        for (int64_t m = 0; m < i0; ++m) Ak[m] = X[(size_t)((k - i0) + m * kb)];
      }
    }
    S.assign((size_t)(kb * kb), 0.0);
    for (int64_t k = i0; k < i1; ++k)
      for (int64_t j = i0; j <= k; ++j) S[(size_t)((k - i0) + (j - i0) * kb)] = A[k * (k + 1) / 2 + j];
    if (i0 > 0) dsyrk_("L", "N", &kb, &w, &minusOne, X.data(), &kb, &one, S.data(), &kb);
    for (int64_t k = i0; k < i1; ++k) {
      double* Lk = A + k * (k + 1) / 2;
      for (int64_t j = i0; j <= k; ++j) {
        const double* Lj = A + j * (j + 1) / 2;
        double s = S[(size_t)((k - i0) + (j - i0) * kb)];
        for (int64_t m = i0; m < j; ++m) s -= Lk[m] * Lj[m];
        if (j < k) {
          Lk[j] = Lj[j] == 0.0 ? 0.0 : s / Lj[j];
          continue;
        }
        const double tol = pivotTolerance(ctx, diag, k);
        Lk[k] = s > tol ? std::sqrt(s) : 0.0;
        if (s > tol) ++r;
      }
      if (Lk[k] == 0.0) T[(size_t)(k + k * end)] = 1.0;
      else
        for (int64_t m = 0; m <= k; ++m) T[(size_t)(k + m * end)] = Lk[m];
    }
  }
  zlinalgBlasSerialEnd();
  return r;
}

// Pivots of rows [first, end) of the packed matrix A above their tolerance;
// A holds capacity doubles (0: the packed rows alone).
int32_t factorRows(NrvContext* ctx, double* A, int32_t first, int32_t end, const double* diag, int64_t capacity = 0) {
  if (end - first >= kRowBlock && (int64_t)end <= nrvDfSquareOrderMax) return factorRowsBlocked(ctx, A, first, end, diag);
  if (end - first >= kRowBlock && capacity >= nrvRowPanelsArea(end))
    return nrvFactorRowPanels(A, first, end, diag, ctx->singcholTol, std::max<int32_t>(1, ctx->threadCount));
  int32_t r = 0;
  for (int32_t i = first; i < end; ++i) {
    double tol = pivotTolerance(ctx, diag, i);
    if (zchol(i, A, tol) > tol) ++r;
  }
  return r;
}

// The rank of [X Z] grows block by block; rank([X Z1 .. Zk]) = rank(Zk) +
// rank([X Z1 .. Zk-1] | Zk) whatever the order of elimination. When one
// random effect's own crossproduct is diagonal (one indicator column per
// level) and wide, its columns are eliminated first, in proportion to their
// nonzeros, and the rows after it are factored on the much smaller Schur
// complement of the rest; the rows before it need only the leading rows.
constexpr int32_t kLeadingBlockMin = 32;
// Nonzeros below the block held for its elimination at most.
constexpr int64_t kGatherMax = int64_t(1) << 24;

struct LeadingBlockRanks {
  double* rest = nullptr;    // packed Schur complement over the columns outside the block
  int64_t restCap = 0;       // doubles held at rest
  std::vector<double> restOwn;  // rest, unless the block form's tail factor holds it
  std::vector<double> restDiag;
  int32_t start = 0;        // first column of the eliminated block
  int32_t width = 0;        // its columns
  int32_t blockRank = 0;    // its pivots above their tolerance
};

// The rows b0 + i for i below clear are known to hold zeros there.
bool diagonalBlock(const double* A, int32_t b0, int32_t w, int64_t clear) {
  for (int64_t i = std::max<int64_t>(1, clear); i < w; ++i) {
    const double* row = A + (int64_t)(b0 + i) * (b0 + i + 1) / 2 + b0;
    for (int64_t j = 0; j < i; ++j)
      if (row[j] != 0.0) return false;
  }
  return true;
}

// The area of the complement over the columns outside the block [b0, b0+w)
// of the order-n equations. The fit is over: the area of the block form's
// tail factor, which no step reads again without a pass that factors anew,
// holds it when it is large enough (it is m^2 for the complement's order
// p + m, room for the panels its factor takes past the square's order).
// Every entry of the complement is written by the caller.
void restArea(NrvContext* ctx, int32_t b0, int32_t w, int32_t n, LeadingBlockRanks* out) {
  const int64_t nR = n - w;
  out->start = b0;
  out->width = w;
  const int64_t restSize = nR * (nR + 1) / 2;
  if (ctx->mmeTailFactor && ctx->mmeTailFactorCap >= restSize) {
    out->rest = ctx->mmeTailFactor;
    out->restCap = ctx->mmeTailFactorCap;
    ctx->mmeTailInverted = 0;
  } else {
    out->restOwn.resize((size_t)(nR > nrvDfSquareOrderMax ? nrvRowPanelsArea(nR) : restSize));
    out->rest = out->restOwn.data();
    out->restCap = (int64_t)out->restOwn.size();
  }
  out->restDiag.resize((size_t)nR);
}

// The block's columns below it by column: start[i]..start[i+1] index the
// rows (of the complement) and values of column i.
struct BlockBelow {
  std::vector<int64_t> start, row;
  std::vector<double> value;
};

// From the lead store, which holds them by rows (the rows behind the block,
// the block at b0 of width w): the same entries in the same order.
void belowFromStore(const NrvLeadStore* apart, int32_t b0, int32_t w, BlockBelow* out) {
  out->start.assign((size_t)w + 1, 0);
  for (int64_t z = 0; z < apart->nnz; ++z)
    if (apart->h0[z] != 0.0) ++out->start[(size_t)apart->col[z] + 1];
  for (int64_t i = 0; i < w; ++i) out->start[(size_t)i + 1] += out->start[(size_t)i];
  out->row.resize((size_t)out->start[(size_t)w]);
  out->value.resize((size_t)out->start[(size_t)w]);
  std::vector<int64_t> fill(out->start.begin(), out->start.end() - 1);
  for (int64_t t = 0; t < apart->m; ++t)
    for (int64_t z = apart->rowStart[t]; z < apart->rowStart[t + 1]; ++z)
      if (apart->h0[z] != 0.0) {
        const int64_t at = fill[(size_t)apart->col[z]]++;
        out->row[(size_t)at] = b0 + t;
        out->value[(size_t)at] = apart->h0[z];
      }
}

// Eliminates the block's columns from the complement out->rest: lead(i, &d)
// gives the row of column b0 + i over the columns before b0 and sets d to
// its diagonal; the entries below come from below, or (null) from A's
// columns of the rows n > k >= b0 + w.
template <class LeadRow>
void eliminateColumns(NrvContext* ctx, const double* A, int32_t b0, int32_t w, int32_t n, const double* diag,
                      const BlockBelow* below, LeadRow lead, LeadingBlockRanks* out) {
  std::vector<int64_t> idx;
  std::vector<double> val;
  for (int64_t i = 0; i < w; ++i) {
    const int64_t c = b0 + i;
    double d = 0.0;
    const double* row = lead(i, &d);
    const double ad = diag[c] < 0 ? -diag[c] : diag[c];
    const double tol = ad != 0.0 ? ctx->singcholTol * ad : ctx->singcholTol;
    if (!(d > tol)) continue;
    ++out->blockRank;
    idx.clear();
    val.clear();
    for (int64_t j = 0; j < b0; ++j)
      if (row[j] != 0.0) idx.push_back(j), val.push_back(row[j]);
    if (below) {
      for (int64_t e = below->start[(size_t)i]; e < below->start[(size_t)i + 1]; ++e)
        idx.push_back(below->row[(size_t)e]), val.push_back(below->value[(size_t)e]);
    } else {
      for (int64_t k = b0 + w; k < n; ++k) {
        const double v = A[k * (k + 1) / 2 + c];
        if (v != 0.0) idx.push_back(k - w), val.push_back(v);
      }
    }
    const double inv = 1.0 / d;
    for (size_t a = 0; a < idx.size(); ++a) {
      double* to = out->rest + idx[a] * (idx[a] + 1) / 2;
      const double f = val[a] * inv;
      for (size_t b = 0; b <= a; ++b) to[idx[b]] -= f * val[b];
    }
  }
}

void eliminateBlock(NrvContext* ctx, const double* A, int32_t b0, int32_t w, int32_t n, const double* diag,
                    const NrvLeadStore* apart, LeadingBlockRanks* out) {
  restArea(ctx, b0, w, n, out);
  auto restIndex = [&](int64_t k) { return k < b0 ? k : k - w; };
  for (int64_t k = 0; k < n; ++k) {
    if (k >= b0 && k < b0 + w) continue;
    const double* row = A + k * (k + 1) / 2;
    double* to = out->rest + restIndex(k) * (restIndex(k) + 1) / 2;
    for (int64_t j = 0; j < b0 && j <= k; ++j) to[j] = row[j];
    for (int64_t j = b0 + w; j <= k; ++j) to[j - w] = row[j];
    out->restDiag[(size_t)restIndex(k)] = diag[k];
  }
  // The block's columns below it, gathered row by row (a walk down each
  // column of the packed triangle touches a cache line per row) while
  // their nonzeros are few enough to hold; A lacks them while the lead store
  // holds them.
  BlockBelow below;
  bool gathered = true;
  if (apart) {
    belowFromStore(apart, b0, w, &below);
  } else {
    below.start.assign((size_t)w + 1, 0);
    int64_t count = 0;
    for (int64_t k = b0 + w; k < n && gathered; ++k) {
      const double* row = A + k * (k + 1) / 2 + b0;
      for (int64_t i = 0; i < w; ++i)
        if (row[i] != 0.0) ++below.start[(size_t)i + 1], ++count;
      if (count > kGatherMax) gathered = false;
    }
    if (gathered) {
      for (int64_t i = 0; i < w; ++i) below.start[(size_t)i + 1] += below.start[(size_t)i];
      below.row.resize((size_t)below.start[(size_t)w]);
      below.value.resize((size_t)below.start[(size_t)w]);
      std::vector<int64_t> fill(below.start.begin(), below.start.end() - 1);
      for (int64_t k = b0 + w; k < n; ++k) {
        const double* row = A + k * (k + 1) / 2 + b0;
        for (int64_t i = 0; i < w; ++i)
          if (row[i] != 0.0) {
            const int64_t at = fill[(size_t)i]++;
            below.row[(size_t)at] = k - w;
            below.value[(size_t)at] = row[i];
          }
      }
    }
  }
  eliminateColumns(ctx, A, b0, w, n, diag, gathered ? &below : nullptr,
                   [&](int64_t i, double* d) {
                     const int64_t c = b0 + i;
                     *d = A[c * (c + 3) / 2];
                     return A + c * (c + 1) / 2;
                   },
                   out);
}

// The block eliminated first: the widest effect of the equations' first
// block whose crossproduct is diagonal (with several blocks, only the first
// effect, as the later blocks' rows read the whole width). In one block, a
// structure of one effect over many subjects (`random intercept /
// subject=b(a)` beside `random a`) is one run of columns and serves as a
// whole. Sets b0 and w, or w = 0 when no block serves.
// clearLead: the leading random-effect rows of A known to hold zeros left of
// their diagonal over the random columns.
void chooseBlock(const NrvContext* ctx, const double* A, int32_t n, bool oneBlock, int64_t clearLead, int32_t* b0,
                 int32_t* w) {
  const LevelizeModel* rm = ctx->randomModel;
  const int32_t nEffects = rm ? rm->effectCount : 0;
  const int32_t p = ctx->nFixedColumns;
  *w = 0;
  int32_t col = p;
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    const NrvCovStruct* cs = &ctx->covStructs[s];
    if (cs->residualSide) continue;
    if (cs->blockSubjects < 1 || cs->nEffects < 1) return;
    if (oneBlock && cs->nEffects == 1 && cs->blockSubjects > 1) {
      const int32_t eff = cs->effects[0];
      const int64_t span =
          (int64_t)((rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0) * cs->blockSubjects;
      if (col + span <= n && span >= kLeadingBlockMin && span > *w &&
          diagonalBlock(A, col, (int32_t)span, col == p ? clearLead : 0)) {
        *b0 = col;
        *w = (int32_t)span;
      }
    }
    for (int32_t sub = 0; sub < cs->blockSubjects; ++sub)
      for (int32_t e = 0; e < cs->nEffects; ++e) {
        const int32_t eff = cs->effects[e];
        const int32_t width = (rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0;
        if (col + width > n) return;
        if (width >= kLeadingBlockMin && width > *w && diagonalBlock(A, col, width, col == p ? clearLead : 0)) {
          *b0 = col;
          *w = width;
        }
        if (!oneBlock) return;
        col += width;
      }
  }
}

// The containment ranks of the block form's fit, which keeps no copy of
// the crossproduct, from what the reload keeps of the record (the rows
// before the leading ones, each leading row's part before them and its
// diagonal, the runs past the leading rows) and the lead store's rows: the
// same entries as the copy would hold, and the leading block eliminated in
// the same order. Serves when the copy's elimination would lead with the
// block of the kept leading rows: the first random effect's, whose rows
// behind it the store holds over its columns, or a nested effect's run
// behind it, the widest. fixed: the packed rows before the block (those of
// X without the ranks of Z). False (nothing formed) otherwise.
bool ranksFromRecord(NrvContext* ctx, bool zRank, std::vector<double>* fixed, std::vector<double>* diag,
                     LeadingBlockRanks* lead) {
  if (!ctx->wholeFormDeferred || !ctx->xpxBufferInRecord || ctx->xpxBuffer || ctx->sparseMme ||
      ctx->subjectCrossRows || ctx->rawLeadRows <= 0 || ctx->rawLeadSubject != 0 ||
      (ctx->rawRestRunCount < 0 && !nrvRecordCompact(ctx)) ||
      ctx->nSubjects > 1)
    return false;
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, na = ctx->rawLeadRows;
  const int64_t b0 = zRank ? p + ctx->rawLeadFirst : p;
  const NrvLeadStore* apart = ctx->xpxBufferLacksLead ? ctx->leadStore : nullptr;
  if (zRank && ctx->rawLeadFirst > 0) {
    // The widest run, which the copy's elimination would take; the record
    // lacks the store's entries exactly when the copy would.
    int64_t first = 0, width = 0;
    nrvWidestEffectRun(ctx, kLeadingBlockMin - 1, &first, &width);
    if (first != b0 || width != na || (ctx->leadStore && !apart)) return false;
  } else if (zRank) {
    // The copy's elimination would take the first effect's block: its rows
    // are the kept ones, the store holds the rows behind it over its
    // columns, and no effect behind it is wider.
    if (!apart || apart->na != na || na < kLeadingBlockMin || na >= q) return false;
    const LevelizeModel* rm = ctx->randomModel;
    const int32_t nEffects = rm ? rm->effectCount : 0;
    bool first = true;
    for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
      const NrvCovStruct* cs = &ctx->covStructs[s];
      if (cs->residualSide) continue;
      if (cs->blockSubjects != 1 || cs->nEffects < 1) return false;
      for (int32_t e = 0; e < cs->nEffects; ++e) {
        const int32_t eff = cs->effects[e];
        const int64_t width = (rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0;
        if (first ? width != na : width > na) return false;
        first = false;
      }
    }
  }
  const int64_t n = zRank ? p + q : p, w = zRank ? na : 0;
  fixed->assign((size_t)(b0 * (b0 + 1) / 2 + 1), 0.0);
  diag->assign((size_t)n + 1, 0.0);
  std::vector<double> leadRows(zRank ? (size_t)(na * (b0 + 1)) : 0);
  if (zRank) {
    restArea(ctx, (int32_t)b0, (int32_t)na, (int32_t)n, lead);
    std::memset(lead->rest, 0, sizeof(double) * (size_t)((n - w) * (n - w + 1) / 2));
  }
  // The entries of the rows behind the block over its columns, as they come
  // (row by row), when the store does not hold them.
  struct Below {
    int64_t col, row;
    double value;
  };
  // Each value at its row k and column j of the record.
  struct Route {
    int64_t p, b0, w, n;
    bool zRank, storeBelow;
    double *fixed, *diag, *leadRows, *rest;
    std::vector<Below>* below;
    bool foreign;
    void put(int64_t k, int64_t j, double x) {
      if (j == k) diag[k] = x;
      if (k < b0) {
        fixed[k * (k + 1) / 2 + j] = x;
        if (zRank) rest[k * (k + 1) / 2 + j] = x;
      } else if (k < b0 + w) {
        if (j < b0) leadRows[(k - b0) * (b0 + 1) + j] = x;
        else if (j == k) leadRows[(k - b0) * (b0 + 1) + b0] = x;
        else if (x != 0.0) foreign = true;
      } else {
        const int64_t t = k - w;
        double* to = rest + t * (t + 1) / 2;
        if (j < b0) to[j] = x;
        else if (j >= b0 + w) to[j - w] = x;
        else if (x == 0.0) {
        } else if (storeBelow) foreign = true;
        else below->push_back({j - b0, t, x});
      }
    }
  };
  std::vector<Below> below;
  Route route{p, b0, w, n, zRank, ctx->rawLeadFirst == 0, fixed->data(), diag->data(), leadRows.data(),
              zRank ? lead->rest : nullptr, &below, false};
  struct Walk {
    Route* r;
    int64_t k;
    NrvCrossForm f;  // where the record keeps its entries
  } walk{&route, 0, nrvRecordForm(ctx)};
  // The compact record's rows behind the leading ones are read from it
  // where the reload keeps no runs of them.
  nrvRecordPiecesRead(ctx, nrvCrossRowStart(walk.f, n),
                      [](void* data, int64_t at, const double* v, int64_t count) {
                        Walk& r = *static_cast<Walk*>(data);
                        for (int64_t e = 0; e < count; ++e) {
                          const int64_t o = at + e;
                          while (nrvCrossRowStart(r.f, r.k + 1) <= o) ++r.k;
                          const int64_t k = r.k, x0 = o - nrvCrossRowStart(r.f, k);
                          const int64_t j = x0 < std::min(k + 1, r.f.p) ? x0 : o - nrvCrossRowZ(r.f, k);
                          if (k >= r.r->n) return;
                          r.r->put(k, j, v[e]);
                        }
                      },
                      &walk);
  // A leading row with an entry off its diagonal, or a row behind the block
  // holding one of the store's: not the record the store was taken from.
  if (route.foreign) return false;
  if (!zRank) return true;
  // The store's entries of a nested run's rows and of the rows before it:
  // columns before the run's.
  if (ctx->rawLeadFirst > 0 && apart)
    for (int64_t t = 0; t < apart->m; ++t)
      for (int64_t z = apart->rowStart[t]; z < apart->rowStart[t + 1]; ++z)
        route.put(p + apart->na + t, p + apart->col[z], apart->h0[z]);
  for (int64_t k = 0; k < n; ++k)
    if (k < b0 || k >= b0 + na) lead->restDiag[(size_t)(k < b0 ? k : k - na)] = diag->data()[k];
  BlockBelow blockBelow;
  if (ctx->rawLeadFirst == 0) {
    belowFromStore(apart, (int32_t)p, (int32_t)na, &blockBelow);
  } else {
    // By column, each in the order of its rows, as the copy's gather.
    std::stable_sort(below.begin(), below.end(), [](const Below& x, const Below& y) { return x.col < y.col; });
    blockBelow.start.assign((size_t)na + 1, 0);
    for (const Below& e : below) {
      ++blockBelow.start[(size_t)e.col + 1];
      blockBelow.row.push_back(e.row);
      blockBelow.value.push_back(e.value);
    }
    for (int64_t i = 0; i < na; ++i) blockBelow.start[(size_t)i + 1] += blockBelow.start[(size_t)i];
  }
  eliminateColumns(ctx, nullptr, (int32_t)b0, (int32_t)na, (int32_t)n, diag->data(), &blockBelow,
                   [&](int64_t i, double* d) {
                     const double* row = leadRows.data() + i * (b0 + 1);
                     *d = row[b0];
                     return row;
                   },
                   lead);
  return true;
}

// A run of random-effect columns inside every subject's block: the columns
// of one effect of one structure.
struct ColumnRun {
  int32_t end;     // column after the run, within the subject's q
  int32_t effect;  // the random model's effect, or -1
};

std::vector<ColumnRun> subjectColumnRuns(const NrvContext* ctx) {
  const LevelizeModel* rm = ctx->randomModel;
  const int32_t nEffects = rm ? rm->effectCount : 0;
  std::vector<ColumnRun> runs;
  int32_t col = 0;
  for (int32_t s = 0; s < ctx->nCovStructs && col < ctx->nColsZ; ++s) {
    const NrvCovStruct* cs = &ctx->covStructs[s];
    if (cs->residualSide) continue;
    for (int32_t sub = 0; sub < cs->blockSubjects && col < ctx->nColsZ; ++sub)
      for (int32_t e = 0; e < cs->nEffects && col < ctx->nColsZ; ++e) {
        const int32_t eff = cs->effects[e];
        const int32_t width = (rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0;
        col = std::min(col + width, ctx->nColsZ);
        runs.push_back({col, eff >= 0 && eff < nEffects ? eff : -1});
      }
  }
  return runs;
}

// The random-effect ranks of block-diagonal equations, subject by subject in
// the order X, Z_1, ..., Z_S. With U_k(b) = X_k'Z_kb (Z_kb'Z_kb)^- Z_kb'X_k over
// the first b columns of subject k,
//   rank[X Z_1 .. Z_k(b)] = sum_{i<k} rank Z_i + rank Z_k(b) + rank(X'X - sum_{i<k} U_i - U_k(b)),
// so a run of columns adds its own rank less what the remainder over X lost.
// The remainder's pivots are judged against X'X's diagonal, and the sum of the
// U_i is kept compensated, so that a remainder that is zero in exact
// arithmetic stays below its tolerance over any number of subjects.
int32_t subjectWiseRanks(NrvContext* ctx, const double* xpx, int32_t rankX) {
  const int64_t p = ctx->nFixedColumns, q = ctx->nColsZ, P = p * (p + 1) / 2;
  const int64_t len = nrvSubjectCrossRowsLength(ctx), n = q + p;
  const std::vector<ColumnRun> runs = subjectColumnRuns(ctx);
  std::vector<double> xdiag((size_t)p + 1), sum((size_t)P + 1, 0.0), comp((size_t)P + 1, 0.0), rest((size_t)P + 1);
  std::vector<double> M((size_t)(n * (n + 1) / 2));
  for (int64_t a = 0; a < p; ++a) xdiag[(size_t)a] = xpx[a * (a + 3) / 2];
  auto at = [&](int64_t i, int64_t j) -> double& {
    return i >= j ? M[(size_t)(i * (i + 1) / 2 + j)] : M[(size_t)(j * (j + 1) / 2 + i)];
  };
  // Rank of X'X - sum - comp + W, W the remainder block of M (-U_k(b)).
  auto remainderRank = [&]() {
    for (int64_t a = 0; a < p; ++a)
      for (int64_t b = 0; b <= a; ++b) {
        const int64_t e = a * (a + 1) / 2 + b;
        rest[(size_t)e] = ((xpx[e] - sum[(size_t)e]) - comp[(size_t)e]) + at(q + a, q + b);
      }
    return factorRows(ctx, rest.data(), 0, (int32_t)p, xdiag.data());
  };
  int32_t total = 0, restRank = rankX;
  for (int32_t k = 0; k < ctx->nSubjects; ++k) {
    const double* rows = ctx->subjectCrossRows + (int64_t)k * len;
    // M over [Z_k X]: Z_k'Z_k, X_k'Z_k, and a zero remainder block.
    std::fill(M.begin(), M.end(), 0.0);
    for (int64_t i = 0; i < q; ++i) {
      const double* ri = rows + i * p + i * (i + 1) / 2;
      for (int64_t a = 0; a < p; ++a) at(q + a, i) = ri[a];
      for (int64_t j = 0; j <= i; ++j) at(i, j) = ri[p + j];
    }
    int32_t zRank = 0, j = 0;
    for (const ColumnRun& run : runs) {
      const int32_t zBefore = zRank;
      for (; j < run.end; ++j) {
        const double d = at(j, j), ad = std::fabs(rows[j * p + j * (j + 1) / 2 + p + j]);
        if (!(d > (ad != 0.0 ? ctx->singcholTol * ad : ctx->singcholTol))) continue;
        ++zRank;
        for (int64_t a = j + 1; a < n; ++a) {
          const double f = at(a, j) / d;
          if (f == 0.0) continue;
          for (int64_t b = j + 1; b <= a; ++b) at(a, b) -= f * at(b, j);
        }
      }
      const int32_t after = remainderRank();
      const int32_t found = (zRank - zBefore) - (restRank - after);
      restRank = after;
      total += found;
      if (run.effect >= 0) ctx->effectRankCounts[run.effect] += found;
    }
    // sum += U_k, compensated.
    for (int64_t a = 0; a < p; ++a)
      for (int64_t b = 0; b <= a; ++b) {
        const int64_t e = a * (a + 1) / 2 + b;
        const double u = -at(q + a, q + b), s0 = sum[(size_t)e], t = s0 + u;
        comp[(size_t)e] += std::fabs(s0) >= std::fabs(u) ? (s0 - t) + u : (u - t) + s0;
        sum[(size_t)e] = t;
      }
  }
  return total;
}

}  // namespace

extern "C" int32_t nrvdf(NrvContext* ctx) {
  bool anyRequest = ctx->htype1 || ctx->htype2 || ctx->htype3 || ctx->fixedCovRequest || ctx->randomCL ||
                    ctx->haveContrast || ctx->haveLsmeans || ctx->estMethod != 0;
  bool functions = ctx->printE1 || ctx->printE2 || ctx->printE3;
  bool zRank = anyRequest && ctx->nColsZ != 0 && ctx->ddfMethod == 0 && ctx->fitForm != 0;
  bool wholeSystem = ctx->havePrior && ctx->skipXpxSweep && ctx->denseMmeSolution;
  if (!anyRequest && !functions && !zRank && !wholeSystem && !ctx->oskContext) return 0;
  // The block form's fit reads the ranks' rows from the record's kept
  // pieces; otherwise the final crossproduct, where the final pass left it
  // in the record.
  std::vector<double> recordFixed, recordDiag;
  LeadingBlockRanks lead;
  const bool fromRecord = !wholeSystem && ranksFromRecord(ctx, zRank, &recordFixed, &recordDiag, &lead);
  int64_t clearLead = 0;
  if (fromRecord) ctx->xpxBufferInRecord = 0;
  else clearLead = nrvKeptCrossproductMaterialize(ctx);
  // The rows behind the leading random effect over its columns, where the
  // final pass kept them apart (only the containment ranks read them).
  const NrvLeadStore* leadApart = ctx->xpxBufferLacksLead && ctx->xpxBuffer ? ctx->leadStore : nullptr;
  if (leadApart && (wholeSystem || ctx->sparseMme || (zRank && ctx->subjectCrossRows))) {
    nrvLeadStorePutRecord(ctx, ctx->xpxBuffer);
    ctx->xpxBufferLacksLead = 0;
    leadApart = nullptr;
  }
  if (ctx->iterNotes) xpmlog(337, 37);
  int32_t p = ctx->nFixedColumns;

  // No crossproduct (the fit left none): nothing to copy or hand over.
  ctx->fixedCrossCopy = nullptr;
  if (!ctx->xpxBuffer && !fromRecord) {
  } else if (wholeSystem) {
    copyCrossproduct(ctx, ctx->xpxBuffer, ctx->solutionCovSize);
  } else if (ctx->htype2 || ctx->htype3 || ctx->printE2 || ctx->printE3 || ctx->fixedCovRequest ||
             ctx->haveContrast || ctx->haveLsmeans || ctx->oskContext || ctx->estMethod != 0) {
    // X'V^-1X, not the leading X'R^-1X block of the mixed model equations:
    // Type 1 and Type 2 hypotheses on unbalanced data depend on the weighting.
    copyCrossproduct(ctx, nrvFinalXtVinvX(ctx), ctx->xpxYRow);
    OskContext* b = ctx->oskContext;
    if (b && b->ops && b->ops->zoskreg) {
      // The service sizes the copy by the model's column count, which holds
      // the random columns as well here: the copy has the p fixed ones.
      LevelizeModel* fm = ctx->levelizer.model;
      const int32_t columns = fm ? fm->columnCount : 0;
      if (fm) fm->columnCount = p;
      b->ops->zoskreg(b, kOskXpx, ctx->fixedCrossCopy, 'C');
      if (fm) fm->columnCount = columns;
    }
  }
  if (!anyRequest && !functions && !zRank && !wholeSystem) return 0;

  // The residual variance's derivative: X'V^-1X scaled by the variance.
  NrvDfRecord* kr = ctx->dfRecord;
  int32_t ddfm = ctx->ddfMethod;
  bool krSat = ddfm == 2 || ddfm == 4 || ddfm == 5 || ctx->anovaF;
  // With the random columns subject by subject and matrices over the fixed
  // effects alone, the subjects' V gave the residual variance's entries.
  bool randomOk = !ctx->krWithRandomCols || (kr && kr->krOrder == ctx->nColsMme);
  int32_t c = ctx->nCovParms;
  if (krSat && ctx->fitForm == 1 && randomOk && ctx->sigma2 != 0.0 && kr && kr->krDerivs && c < kr->krCount &&
      ctx->xpxBuffer) {
    double s = ctx->sigma2;
    bool profiled = ctx->residualMethod > 1;
    double k = profiled ? 1.0 / (s * s) : 1.0 / s;
    // Over the whole equations when the matrices span the random columns.
    int64_t n = kr->krOrder == ctx->nColsMme && ctx->nColsZ != 0 ? ctx->solutionCovSize : ctx->fixedCovSize;
    if (n > kr->krSize) n = kr->krSize;
    if (kr->krDerivs[c])
      for (int64_t e = 0; e < n; ++e) kr->krDerivs[c][e] = k * ctx->xpxBuffer[e];
    if ((ddfm == 4 || ddfm == 5) && kr->krPairs) {
      double k2 = profiled ? 1.0 / (s * s * s) : 1.0 / (s * s);
      double* pair = kr->krPairs[(size_t)c * (c + 1) / 2 + c];
      if (pair)
        for (int64_t e = 0; e < n; ++e) pair[e] = k2 * ctx->xpxBuffer[e];
    }
  }

  if (!ctx->sparseMme && (ctx->xpxBuffer || fromRecord)) {
    const bool bySubject = zRank && ctx->subjectCrossRows;
    int32_t n = zRank && !bySubject ? ctx->nColsMme : p;
    double* diag = nrvTakeDoubles(ctx, ctx->workPool, (double)(n > 0 ? n : 1));
    for (int32_t i = 0; i < n; ++i) diag[i] = fromRecord ? recordDiag[(size_t)i] : ctx->xpxBuffer[(size_t)i * (i + 3) / 2];
    // The rows of X (and of the random effects in front of the record's
    // leading block): the copy's, or those of the record's kept pieces.
    double* fixedRows = fromRecord ? recordFixed.data() : ctx->xpxBuffer;
    std::vector<double> xpx;
    if (bySubject) xpx.assign(ctx->xpxBuffer, ctx->xpxBuffer + ctx->xpxYRow);
    const bool oneSystem = ctx->fitForm == 2 && !ctx->mmePerSubject;
    const int32_t blocks = oneSystem || ctx->nSubjects < 1 ? 1 : ctx->nSubjects;
    if (zRank && !bySubject && !fromRecord) {
      int32_t b0 = p, w = 0;
      chooseBlock(ctx, ctx->xpxBuffer, n, blocks == 1, clearLead, &b0, &w);
      // The kept crossproduct lacks the lead store's entries: the block
      // that leads the elimination takes them from the store; any other
      // order reads them in the crossproduct.
      if (leadApart && !(w > 0 && b0 == p && w == leadApart->na && n == p + ctx->nColsZ)) {
        nrvLeadStorePutRecord(ctx, ctx->xpxBuffer);
        ctx->xpxBufferLacksLead = 0;
        leadApart = nullptr;
      }
      if (w > 0) eliminateBlock(ctx, ctx->xpxBuffer, b0, w, n, diag, leadApart, &lead);
    }
    int32_t r = factorRows(ctx, fixedRows, 0, p, diag);
    ctx->residDf = ctx->nObsUsed - r;
    // The Type 1 rows come from the factor of X'V^-1X.
    double* xvx = nrvFinalXtVinvX(ctx);
    if (xvx && xvx != ctx->xpxBuffer && (ctx->htype1 || ctx->printE1)) {
      std::vector<double> xvxDiag((size_t)p + 1);
      for (int32_t i = 0; i < p; ++i) xvxDiag[(size_t)i] = xvx[(size_t)i * (i + 3) / 2];
      factorRows(ctx, xvx, 0, p, xvxDiag.data());
    }
    const LevelizeModel* rm = ctx->randomModel;
    const int32_t nEffects = rm ? rm->effectCount : 0;
    if (zRank)
      ctx->effectRankCounts =
          nrvTakeDoubles(ctx, ctx->workPool, (double)(nEffects > 0 ? nEffects : 1), NRV_AREA_CLEAR);
    if (bySubject) {
      ctx->residDf -= subjectWiseRanks(ctx, xpx.data(), r);
    } else if (zRank) {
      // The random-effect columns follow X block by block, structure by
      // structure, subject by subject, effect by effect.
      // One block per subject, as the final pass places each subject's
      // equations; one when the subject-wise form solves them as one system.
      int32_t col = p, before = r;  // before: rank of the columns before col
      for (int32_t blk = 0; blk < blocks && col < n; ++blk)
        for (int32_t s = 0; s < ctx->nCovStructs && col < n; ++s) {
          const NrvCovStruct* cs = &ctx->covStructs[s];
          if (cs->residualSide) continue;
          for (int32_t sub = 0; sub < cs->blockSubjects && col < n; ++sub)
            for (int32_t e = 0; e < cs->nEffects && col < n; ++e) {
              int32_t eff = cs->effects[e];
              int32_t width = (rm && eff >= 0 && eff < nEffects) ? rm->effects[eff].columnCount : 0;
              int32_t end = col + width < n ? col + width : n;
              int32_t found;
              const int32_t b0 = lead.start, w = lead.width;
              if (w == 0 || end <= b0) {
                // The rows before the block: the copy's, or the record's.
                found = factorRows(ctx, fixedRows, col, end, diag);
              } else if (col == b0 && width == w) {
                // rank([.. Zk]) - rank([.. Zk-1]), Zk taken first.
                found = lead.blockRank + factorRows(ctx, lead.rest, 0, b0, lead.restDiag.data(), lead.restCap) - before;
              } else if (col < b0 + w) {
                // A block over its structure's subjects: counted at its first column.
                found = col == b0 ? lead.blockRank + factorRows(ctx, lead.rest, 0, b0, lead.restDiag.data(), lead.restCap) -
                                        before
                                  : 0;
              } else {
                found = factorRows(ctx, lead.rest, col - w, end - w, lead.restDiag.data(), lead.restCap);
              }
              before += found;
              ctx->residDf -= found;
              if (eff >= 0 && eff < nEffects) ctx->effectRankCounts[eff] += found;
              col = end;
            }
        }
    }
  }
  if (ctx->residDf < 0) ctx->residDf = 0;
  return 0;
}
