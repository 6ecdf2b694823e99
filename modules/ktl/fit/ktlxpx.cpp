// X'X of a pattern and its sweep in model order: the crossproducts of the
// design columns and the dependents (the dependents centred by the first
// observation, so that large means cost no digits), ABSORB groups, the
// singularity tolerances, the Type I sums of squares and the XPX, InvXPX and
// Tolerances tables.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "estimates/ktl_estimates.h"
#include "export/ktl_export.h"
#include "fit/ktl_accumulate.h"
#include "fit/ktl_fit.h"
#include "fit/ktl_sweep_puddle.h"
#include "hypotheses/ktl_hypotheses.h"
#include "pass/ktl_pass.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"
#include "tables/ktlname.h"

namespace {

// Relative bound: a column counts as constant when its corrected sum of squares is no more than
// this share of the part due to its mean.
const double kConstantTol = 2.220446049250314e-13;  // 1000 times the double epsilon

// Zero-filled storage from the pattern's pool. A count of 0 still gets one element, and the fit
// relies on the zero fill: the degrees of freedom count up from it and the copied column names end
// in it.
template <typename T>
T* take(KtlContext* ctx, int64_t count) {
  const int64_t bytes = (int64_t)sizeof(T) * (count > 0 ? count : 1);
  T* p = static_cast<T*>(vmalcp_handler(ctx->patternPool, bytes, 0));
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)bytes);
  return p;
}

// The live residual SSCP of the dependents, lower triangle by rows.
void residualSSCP(KtlContext* ctx, double* out) {
  // Only the upper triangle is held, so the smaller index b picks the row. Each pivot swept takes
  // its column's share out of this block, so the result depends on when it is called.
  const int32_t p = ctx->pass.p;
  for (int32_t a = 0; a < ctx->n; a++)
    for (int32_t b = 0; b <= a; b++) out[ktlLower(a, b)] = ctx->rows[p + b][p + a];
}

void checkSizes(KtlContext* ctx) {
  double count = 0, bytes = 0;
  // The counts are worked out in double, so a size too large for an integer is caught before any
  // allocation uses it.
  const int32_t which = ktlSizeCheck(ctx->n, ctx->m, ctx->pass.p, ctx->pass.classCount, &count, &bytes);
  if (which == 0) return;
  if (ctx->procFlags & KTL_PROC_DEBUG)
    xpslog("INTTOOBIG(%d) i=%12g:%12g, s=%12g:%12g", which, count, 9007199254740992.0, bytes, 18446744073709551616.0);
  xpmlog(172, 405);
  xexit(QOR_RC_ERROR, 0);
}

}  // namespace

int32_t ktlSizeCheck(double n, double m, double p, int32_t classCount, double* count, double* bytes) {
  // With n = 2, p = 3, m = 5 and one CLASS variable the counts are 3, 23, 19 and 9; with any other
  // number of CLASS variables the second is 0 and cannot fail.
  const double counts[4] = {n * (n + 1) / 2, classCount == 1 ? (n + p - 1) * p + (p - 1) * (m - 1) + p : 0,
                            n * n + m * (m + 1) / 2, p * p};
  for (int i = 0; i < 4; i++) {
    const double b = 8 * counts[i];
    if (counts[i] > 9007199254740992.0 || b > 18446744073709551616.0) {
      *count = counts[i];
      *bytes = b;
      return i + 1;
    }
  }
  return 0;
}

namespace {

// Names of the design columns for the matrix tables.
void columnNames(KtlContext* ctx) {
  const int32_t p = ctx->pass.p;
  // The design names are copied into pool storage one byte longer than the text, which leaves the
  // terminating zero. The dependents' entries only point at the pass's own names.
  ctx->columnNames = take<char*>(ctx, ctx->m);
  std::vector<char> names((size_t)(p > 0 ? p : 1) * KTL_COLUMN_NAME);
  std::vector<int32_t> widths((size_t)ctx->pass.lastEffect + 1);
  ktlname(ctx, names.data(), widths.data());
  for (int32_t j = 0; j < p; j++) {
    const char* slot = &names[(size_t)j * KTL_COLUMN_NAME];
    const int32_t len = wzstrip(slot, KTL_COLUMN_NAME);
    ctx->columnNames[j] = take<char>(ctx, (int64_t)len + 1);
    std::memcpy(ctx->columnNames[j], slot, (size_t)len);
  }
  const KtlPattern& pat = ctx->pass.patterns[ctx->pass.currentPattern - 1];
  for (int32_t k = 0; k < ctx->n; k++) ctx->columnNames[ctx->pass.p + k] = ctx->pass.dependentNames[pat.dependents[k]];
}

// The XPX (kind 'X') and InvXPX (kind 'I') tables.
void matout(KtlContext* ctx, char kind, int32_t title) {
  // The table is given the addresses of label and cells once, and each row is then written into
  // the same buffers before ktltput. Neither may be resized after that. The X'X form has to be
  // printed before the sweep, which works in place on the same rows.
  KtlTableRec* rec = ctx->tables;
  const int32_t m = ctx->m, p = ctx->pass.p;
  std::vector<double> cells((size_t)m);
  int32_t width = 8;
  for (int32_t j = 0; j < m; j++) width = std::max<int32_t>(width, (int32_t)std::strlen(ctx->columnNames[j]));
  std::string label((size_t)width + 1, ' ');
  ktltsu(rec, kind == 'X' ? "XPX" : "InvXPX", kind == 'X' ? 379 : 380);
  ktltdynm(rec, "Title", title, nullptr);
  ktltas(rec, width, &label[0], "Parameter");
  for (int32_t j = 0; j < m; j++) ktltad(rec, &cells[(size_t)j], ctx->columnNames[j]);
  ktltini(rec);
  ktltout(rec, "Anvo.KTL.XPX");
  const bool centred = ctx->center && ctx->pass.absorbCount == 0;
  for (int32_t i = 0; i < m; i++) {
    std::memset(&label[0], ' ', label.size());
    std::memcpy(&label[0], ctx->columnNames[i], std::strlen(ctx->columnNames[i]));
    for (int32_t j = 0; j < m; j++) {
      // The full square is printed from the upper triangle, so the pair is ordered first.
      const int32_t a = std::min(i, j), b = std::max(i, j);
      double v = ctx->rows[a][b];
      if (kind == 'X') {
        // Undoes the centring for display. For one dependent with values 10 and 12, centre 10 and
        // unit weights, the stored square is 4, the column sum 2 and the total weight 2: 4 + 2*10
        // + (2*10 + 2)*10 = 244, which is 100 + 144.
        if (centred && a < p && b >= p) v += ctx->colSum[a] * ctx->center[b - p];
        if (centred && a >= p) {
          const double ca = ctx->center[a - p], cb = ctx->center[b - p];
          v += ctx->colSum[b] * ca + (ctx->totalWeight * ca + ctx->colSum[a]) * cb;
        }
      } else {
        // A singular column has a zero row, but its elements in the rows above may remain; its
        // zero flag blanks them. The dependents' flags must already be 1 here, or their columns
        // would print as zeros.
        v *= ctx->swept[b];
      }
      cells[(size_t)j] = v;
    }
    ktltput(rec);
  }
  ktltcls(rec);
}

void tolerancesTable(KtlContext* ctx) {
  KtlTableRec* rec = ctx->tables;
  const int32_t p = ctx->pass.p;
  char name[14];
  double t1 = 0, t2 = 0;
  ktltsu(rec, "Tolerances", 378);
  if (ctx->n == 1) {
    ktltdynm(rec, "hdep", 135, ctx->columnNames[p]);
  } else {
    std::string text = vepgstr(vepmsg(172, 247));
    for (int32_t k = 0; k < ctx->n; k++) text += std::string(" ") + ctx->columnNames[p + k];
    ktltdyn(rec, "hdep", text.c_str());
  }
  ktltas(rec, 13, name, "Variable");
  ktltad(rec, &t1, "TypeITolerance");
  ktltad(rec, &t2, "TypeIITolerance");
  ktltini(rec);
  ktltout(rec, "ANVO.KTL.Tolerances");
  for (int32_t j = 0; j < p; j++) {
    std::snprintf(name, sizeof name, "%-13.13s", ctx->columnNames[j]);
    const double diag = ctx->rows[j][j];
    t1 = ctx->type1Diag[j];
    t2 = diag != 0 && ctx->swept[j] ? 1.0 / diag : 0.0;
    if (ctx->corrected[j] > 0) {
      t1 /= ctx->corrected[j];
      t2 /= ctx->corrected[j];
    }
    ktltput(rec);
  }
  ktltcls(rec);
}

// Sums that overflowed (values near the largest double, or a huge weight)
// would give tables of infinities and zeros: the step ends with an error that
// names the variable whose values are too large.
void checkFiniteSums(KtlContext* ctx) {
  const ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p, m = ctx->m;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  const char* name = nullptr;
  if (!std::isfinite(ctx->totalWeight))
    name = pass->haveWeight && ctx->weightName ? ctx->weightName : ctx->freqName;
  // A column's own sums first: a crossproduct overflows with the larger of
  // its two columns.
  auto columnName = [&](int32_t j) -> const char* {
    if (j >= p) return pass->dependentNames[pattern.dependents[j - p]];
    const int32_t e = ctx->colEffect[j] - pass->firstEffect;
    return e >= 0 ? pass->model->effects[e].name : "Intercept";
  };
  for (int32_t j = 0; j < m && !name; j++) {
    bool finite = std::isfinite(ctx->colSum[j]) && std::isfinite(ctx->colSumSq[j]) && std::isfinite(ctx->rows[j][j]);
    if (j >= p) finite = finite && std::isfinite(ctx->depSum[j - p]);
    if (!finite) name = columnName(j);
  }
  // Reached only when each column's own sums are finite; the column with the larger absolute value
  // is named, the earlier one on a tie.
  for (int32_t j = 0; j < m && !name; j++)
    for (int32_t k = j + 1; k < m && !name; k++)
      if (!std::isfinite(ctx->rows[j][k])) name = columnName(ctx->maxAbs[k] > ctx->maxAbs[j] ? k : j);
  const int64_t tri = (int64_t)ctx->n * (ctx->n + 1) / 2;
  for (int64_t t = 0; t < tri && !name; t++)
    if (!std::isfinite(ctx->uncorrectedYY[t])) name = pass->dependentNames[pattern.dependents[0]];
  if (!name) return;
  // This compares pointers, which works because name was set from weightName itself. If the
  // weights alone overflowed only they are named, otherwise the variable and the weight both are.
  if (pass->haveWeight && ctx->weightName && name != ctx->weightName) xpmlog(172, 167, name, ctx->weightName);
  else xpmlog(172, 165, name);
  ktlterm(QOR_RC_ERROR);
}

}  // namespace

// The matrix [4 2; 2 3] swept on pivot 0 (d = 4) becomes 0.25, 0.5 and 3 - 2*0.5 = 2: the inverse,
// the coefficient and the residual. Sweeping pivot 1 (d = 2) then gives the inverse 0.375, -0.25,
// 0.5. d must not be zero.
void ktlxswp(KtlContext* ctx, int32_t e, const int32_t* v, double d) {
  const int32_t m = ctx->m;
  double** a = ctx->rows;
  const double x = 1.0 / d;
  // s and o are copies because the pivot's row and column are overwritten before the other rows
  // are updated from them.
  std::vector<double> s((size_t)m), o((size_t)m);
  for (int32_t i = 0; i < e; i++) s[(size_t)i] = a[i][e];
  for (int32_t j = e + 1; j < m; j++) s[(size_t)j] = a[e][j];
  for (int32_t j = e + 1; j < m; j++) o[(size_t)j] = x * a[e][j];
  if (v) {
    for (int32_t j = e + 1; j < m; j++) s[(size_t)j] *= (double)(v[e] * v[j]);
    for (int32_t i = 0; i < e; i++) o[(size_t)i] = (double)(v[e] * v[i]) * x * s[(size_t)i];
  } else {
    // Without signs every column before e counts as swept and none after it, so the element
    // mirrored across the diagonal has the opposite sign. An earlier singular column does no harm:
    // its row is zero, so its s is 0.
    for (int32_t i = 0; i < e; i++) o[(size_t)i] = -x * s[(size_t)i];
  }
  o[(size_t)e] = x;
  // Clearing the column lets the general update below write its new value, 0 - s_i x, with no
  // special case.
  for (int32_t i = 0; i < e; i++) a[i][e] = 0;
  a[e][e] = x;
  for (int32_t j = e + 1; j < m; j++) a[e][j] = o[(size_t)j];
  if (ctx->sweepPuddle) {
    // The workers read the local vectors s and o, which stay alive because the dispatch returns
    // only when all items are done.
    sweepdispatch(ctx->sweepPuddle, e, o.data(), s.data());
    return;
  }
  for (int32_t i = 0; i < m; i++) {
    if (i == e) continue;
    const double si = s[(size_t)i];
    if (si == 0) continue;
    double* row = a[i];
    for (int32_t j = i; j < m; j++) row[j] -= si * o[(size_t)j];
  }
}

// The order is fixed: sizes are checked before storage is taken, and sums are checked for overflow
// before tolerances are derived from them. The matrix is left unswept, as both ktlxpx and ktlanov
// need it.
void ktlFitStart(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p, n = ctx->n, m = ctx->m;
  checkSizes(ctx);
  // The crossproduct matrix: upper triangle by rows with row pointers.
  ctx->xpx = take<double>(ctx, (int64_t)m * (m + 1) / 2);
  ctx->rows = take<double*>(ctx, m);
  int64_t at = 0;
  for (int32_t i = 0; i < m; i++) {
    // The pointer is shifted back by i so that rows[i][j] takes the true column number. For m = 3
    // the rows start at 0, 3 and 5, and rows[1][1] is xpx[3]. An index j < i would reach into
    // another row.
    ctx->rows[i] = ctx->xpx + at - i;
    at += m - i;
  }
  ctx->colSum = take<double>(ctx, m);
  ctx->colSumSq = take<double>(ctx, m);
  ctx->corrected = take<double>(ctx, m);
  ctx->minAbs = take<double>(ctx, m);
  ctx->maxAbs = take<double>(ctx, m);
  ctx->tolerance = take<double>(ctx, m);
  ctx->type1Diag = take<double>(ctx, m);
  ctx->swept = take<int32_t>(ctx, m);
  ctx->colEffect = take<int32_t>(ctx, m);
  const int32_t effects = pass->lastEffect + 1;
  ctx->type1Df = take<int32_t>(ctx, effects);
  ctx->type2Df = take<int32_t>(ctx, effects);
  const int64_t tri = (int64_t)n * (n + 1) / 2;
  ctx->type1SS = take<double>(ctx, tri * effects);
  ctx->type2SS = take<double>(ctx, tri * effects);
  ctx->errorSSCP = take<double>(ctx, tri);
  ctx->uncorrectedYY = take<double>(ctx, tri);
  ctx->depSum = take<double>(ctx, n);
  ctx->notUnique = take<int32_t>(ctx, p);
  for (int32_t j = 0; j < m; j++) ctx->minAbs[j] = HUGE_VAL;
  const LevelizeModel* model = pass->model;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    const LevelizeEffect& eff = model->effects[e - pass->firstEffect];
    for (int32_t c = 0; c < eff.columnCount; c++) ctx->colEffect[eff.firstColumn + c] = e;
  }
  // Each dependent gets a number of its own past the last effect, so it never shares one with a
  // design column.
  for (int32_t k = 0; k < n; k++) ctx->colEffect[p + k] = pass->lastEffect + 1 + k;

  // Accumulation.
  const double started = zdattim();
  // Subtracting a constant from the dependents alters only the intercept's results, which ktlxpx
  // puts right afterwards; without an intercept it would change the fit.
  const bool centring = !pass->noInt && pass->effectCount > 1 && !ktlFlag(ctx->model, 21);
  ktlAccumulate(ctx, centring);
  ctx->timing.accumulation += zdattim() - started;
  checkFiniteSums(ctx);
  ktlExportXpx(ctx);

  // Tolerances.
  const double W = ctx->totalWeight, singular = ctx->singular;
  for (int32_t j = 0; j < m; j++) {
    double& Q = ctx->colSumSq[j];
    if (pass->noInt && pass->absorbCount == 0) {
      ctx->tolerance[j] = Q == 0 ? singular : Q * singular;
      ctx->corrected[j] = Q;
      continue;
    }
    // D is the part of the sum of squares due to the mean. Values 1, 2, 3 with unit weights give Q
    // = 14 and D = 12, so 2 is corrected and the tolerance is 14 times singular. A column of ones
    // gives Q = D = 3 and takes singular itself as an absolute tolerance.
    const double D = W > 0 ? ctx->colSum[j] * ctx->colSum[j] / W : 0;
    if (W == 0 || Q - D <= kConstantTol * D) {
      ctx->tolerance[j] = singular;
      ctx->corrected[j] = 0;
    } else {
      Q = std::max(Q, 0.0);
      ctx->tolerance[j] = Q == 0 ? singular : Q * singular;
      ctx->corrected[j] = Q - D;
    }
  }
  // Columns that vary but are constant to within rounding.
  if (W > 0) {
    int32_t reported = 0;
    for (int32_t j = 0; j < p; j++) {
      const int32_t e = ctx->colEffect[j];
      // Effects come in ascending order, so this reports each at most once and never effect 0.
      // Columns whose absolute values are all equal are passed over.
      if (e <= reported || ctx->maxAbs[j] == ctx->minAbs[j]) continue;
      const double S = ctx->colSum[j];
      if (ctx->corrected[j] < kConstantTol * S * (S / W)) {
        xpmlog(172, 105, model->effects[e - pass->firstEffect].name);
        reported = e;
      }
    }
  }
}

void ktlxpx(KtlContext* ctx) {
  ZktPass* pass = &ctx->pass;
  const int32_t p = pass->p, n = ctx->n, m = ctx->m;
  const int64_t tri = (int64_t)n * (n + 1) / 2;
  ktlFitStart(ctx);
  const double W = ctx->totalWeight;
  const ParsedStatement* mst = ctx->model;
  const bool print = !(ctx->procFlags & KTL_PROC_NOPRINT);
  if (ktlFlag(mst, 13) || ktlFlag(mst, 18) || ktlFlag(mst, 19)) columnNames(ctx);
  // Must come before the sweep, which replaces X'X in place.
  if (print && ktlFlag(mst, 13)) matout(ctx, 'X', pass->haveWeight ? 123 : 122);

  // The sequential sweep.
  const double sweepStart = zdattim();
  std::vector<double> previous((size_t)tri);
  residualSSCP(ctx, previous.data());
  ktlTypeOneStart(ctx);
  ktlSweepThreadsStart(ctx);
  for (int32_t j = 0; j < p; j++) {
    const double d = ctx->rows[j][j];
    ctx->type1Diag[j] = d;
    ctx->swept[j] = 0;
    // The test d > 0 still protects the division in ktlxswp when the tolerance is 0.
    if (d >= ctx->tolerance[j] && d > 0) {
      // Row j is handed over before ktlxswp overwrites it.
      ktlTypeOneRow(ctx, j, d);
      // Only swept columns count. A three-level CLASS effect after the intercept has a last column
      // that depends on the others, so it gets 2 degrees of freedom.
      ctx->type1Df[ctx->colEffect[j]]++;
      ctx->swept[j] = 1;
      ctx->rank++;
      ktlxswp(ctx, j, nullptr, d);
    } else {
      // A singular column: its row goes, and so do the elements of the swept
      // columns before it that are only rounding.
      for (int32_t k = j; k < m; k++) ctx->rows[j][k] = 0;
      for (int32_t k = 0; k < j; k++)
        if (ctx->swept[k] && ctx->rows[k][k] != 0 &&
            ctx->rows[k][j] * ctx->rows[k][j] / ctx->rows[k][k] < ctx->tolerance[j])
          ctx->rows[k][j] = 0;
    }
    if (j + 1 == p || ctx->colEffect[j + 1] != ctx->colEffect[j]) {
      const int32_t e = ctx->colEffect[j];
      double* ss = ctx->type1SS + tri * e;
      std::vector<double> live((size_t)tri);
      residualSSCP(ctx, live.data());
      // A residual that falls from 100 to 60 over the effect's columns gives it 40; an effect with
      // no swept column gets 0.
      for (int64_t t = 0; t < tri; t++) ss[t] = previous[(size_t)t] - live[(size_t)t];
      // The sweep saw centred dependents, so the intercept's drop lacks the centre's share. For
      // values 10 and 12 with centre 10 the drop is 2*2/2 = 2; adding (22 - 2*10)*10 + 10*22 = 240
      // gives 242, which is 22*22/2.
      if (e == 0 && j == 0 && pass->absorbCount == 0 && ctx->center) {
        for (int32_t a = 0; a < n; a++)
          for (int32_t b = 0; b <= a; b++) {
            const double ca = ctx->center[a], cb = ctx->center[b];
            const double Ta = ctx->depSum[a], Tb = ctx->depSum[b];
            ss[ktlLower(a, b)] += (Ta - W * ca) * cb + ca * Tb;
          }
      }
      previous = live;
    }
  }
  ktlSweepThreadsEnd(ctx);
  // Puts the intercept's coefficient back on the original scale: for 10 and 12 it is 1 + 10 = 11.
  // The other coefficients do not depend on the centre.
  if (ctx->center && pass->absorbCount == 0 && p > 0 && ctx->swept[0])
    for (int32_t k = 0; k < n; k++) ctx->rows[0][p + k] += ctx->center[k];
  for (int32_t k = 0; k < n; k++) ctx->swept[p + k] = 1;
  ctx->timing.sweep += zdattim() - sweepStart;
  if (print && ktlFlag(mst, 19)) {
    const bool full = ctx->rank == p;
    matout(ctx, 'I', pass->haveWeight ? (full ? 124 : 126) : (full ? 125 : 127));
  }
  if (print && ktlFlag(mst, 18)) tolerancesTable(ctx);
  // These calls come after the intercept is shifted back and the dependents are flagged as swept,
  // so they find the finished solution in the context.
  ktlSaveFit(ctx);
  ktlKeepFit(ctx);
  ktlxpxu(ctx);
  ktlExportMeans(ctx);
}
