// Sums of squares of hypotheses: SS = (Lb)' (L G L')^- (Lb) over the
// dependents with the rank of L G L' as degrees of freedom, for the Type III
// and IV hypotheses of every effect and for each CONTRAST; for an ESTIMATE
// only l'G l and l'b.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "hypotheses/ktl_hypotheses.h"
#include "hypotheses/ktl_product_puddle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

// The augmented rows of one hypothesis, from the pattern's pool. Without
// memory the step ends with 1016, the code of every out-of-memory end here.
struct WorkArea {
  KtlContext* ctx;
  double* data;
  int64_t bytes;
  WorkArea(KtlContext* c, int64_t count) : ctx(c), bytes(8 * (count > 0 ? count : 1)) {
    data = static_cast<double*>(vmalcp_handler(ctx->patternPool, bytes, 0));
    if (!data) {
      xmemmsg(nullptr);
      xexit(QOR_RC_NO_MEMORY, 701);
    }
    std::memset(data, 0, (size_t)bytes);
  }
  ~WorkArea() { vmfree_handler(ctx->patternPool, data, bytes, 0); }
};

// The SS of each effect's rows of one kind.
void effectSums(KtlContext* ctx, const KtlHypothesis* hyps, const int32_t* df, double* ss) {
  const int64_t tri = (int64_t)ctx->n * (ctx->n + 1) / 2;
  for (int32_t e = ctx->pass.firstEffect; e <= ctx->pass.lastEffect; e++) {
    if (df[e] < 1 || hyps[e].rows < 1) continue;
    ComputeLpGL(ctx, hyps[e].L, hyps[e].rows, ss + tri * e, nullptr, nullptr);
  }
}

}  // namespace

int32_t ComputeLpGL(KtlContext* ctx, const double* L, int32_t rows, double* ss, double* lgl, double* lb) {
  const double started = zdattim();
  const int32_t p = ctx->pass.p, n = ctx->n;
  // The swept columns, and the band where L has coefficients.
  std::vector<int32_t> cols;
  for (int32_t j = 0; j < p; j++)
    if (ktlSwept(ctx, j)) cols.push_back(j);
  const int32_t r = (int32_t)cols.size();
  std::vector<double> Lc((size_t)rows * (size_t)std::max(r, 1));
  int32_t c0 = r, c1 = 0;
  for (int32_t i = 0; i < rows; i++)
    for (int32_t k = 0; k < r; k++) {
      const double v = L[(int64_t)i * p + cols[(size_t)k]];
      Lc[(size_t)i * r + k] = v;
      if (std::fabs(v) > 1e-30) {
        c0 = std::min(c0, k);
        c1 = std::max(c1, k + 1);
      }
    }
  if (c0 >= c1) c0 = c1 = 0;
  // G and the estimates over the band, dense.
  const int32_t band = c1 - c0;
  std::vector<double> Gd((size_t)std::max(band * band, 1)), Bd((size_t)std::max(band * n, 1));
  for (int32_t a = 0; a < band; a++) {
    for (int32_t k = 0; k < band; k++) {
      const int32_t x = cols[(size_t)(c0 + std::min(a, k))], y = cols[(size_t)(c0 + std::max(a, k))];
      Gd[(size_t)a * band + k] = ctx->fitRows[x][y];
    }
    for (int32_t d = 0; d < n; d++) Bd[(size_t)d * band + a] = ctx->fitRows[cols[(size_t)(c0 + a)]][p + d];
  }
  // The augmented rows: (L G L')(i, i ..) followed by (L b)(i, .).
  const int32_t width = rows + n;
  WorkArea area(ctx, (int64_t)rows * width);
  KtlProductShared shared{Gd.data(), Bd.data(), Lc.data(), area.data, rows, n, r, c0, c1, width};
  const KtlPerfSettings& perf = ctx->perf;
  if (perf.threadsOn && perf.threadCount > 1 && band > 0 && (rows >= perf.ssCutoff || perf.force)) {
    KtlProductPuddle puddle{};
    ssqpudi(&puddle, perf.threadCount, &shared);
    ssqdispatch(&puddle);
    ssqpudt(&puddle);
  } else {
    KtlProductItem all{0, rows, nullptr, &shared};
    std::vector<double> w((size_t)std::max(band, 1));
    all.work = w.data();
    processrows(&all);
  }
  double* A = area.data;
  for (int32_t i = 0; i < rows; i++)
    for (int32_t j = 0; j < i; j++) A[(size_t)i * width + j] = A[(size_t)j * width + i];
  if (lgl)
    for (int32_t i = 0; i < rows; i++)
      for (int32_t j = 0; j < rows; j++) lgl[(size_t)i * rows + j] = A[(size_t)i * width + j];
  if (lb)
    for (int32_t i = 0; i < rows; i++)
      for (int32_t d = 0; d < n; d++) lb[(size_t)i * n + d] = A[(size_t)i * width + rows + d];
  int32_t df = 0;
  if (ss) {
    const int64_t tri = (int64_t)n * (n + 1) / 2;
    std::fill(ss, ss + tri, 0.0);
    std::vector<double> tol((size_t)rows);
    for (int32_t i = 0; i < rows; i++) tol[(size_t)i] = A[(size_t)i * width + i] * ctx->singular;
    for (int32_t i = 0; i < rows; i++) {
      double* ai = &A[(size_t)i * width];
      const double m = ai[i];
      if (!(tol[(size_t)i] == tol[(size_t)i]) || !(m > tol[(size_t)i])) continue;
      df++;
      const double* u = ai + rows;
      for (int32_t a = 0; a < n; a++)
        for (int32_t b = 0; b <= a; b++) ss[ktlLower(a, b)] += u[a] * u[b] / m;
      for (int32_t j = i + 1; j < rows; j++) {
        double* aj = &A[(size_t)j * width];
        const double f = aj[i] / m;
        if (f == 0) continue;
        for (int32_t c = i; c < width; c++) aj[c] -= f * ai[c];
      }
    }
  }
  ctx->timing.hypothesis += zdattim() - started;
  return df;
}

int32_t ktlss(int32_t mode) {
  KtlContext* ctx = ktlContext();
  if (!ctx->fitRows) return 0;
  const int32_t n = ctx->n;
  const int64_t tri = (int64_t)n * (n + 1) / 2;
  const int32_t effects = ctx->pass.lastEffect + 1;
  if (mode == 0) {
    if (ctx->ssTypeBits & ktlSsBit(3)) {
      ctx->type3SS = ktlHypAlloc<double>(ctx, tri * effects);
      effectSums(ctx, ctx->type3Rows, ctx->type3Df, ctx->type3SS);
    }
    if (ctx->ssTypeBits & ktlSsBit(4)) {
      ctx->type4SS = ktlHypAlloc<double>(ctx, tri * effects);
      effectSums(ctx, ctx->type4Rows, ctx->type4Df, ctx->type4SS);
    }
  } else if (mode == 1 && ctx->contrastListCount > 0) {
    KtlContrastResult* c = ctx->contrastList[ctx->contrastListCount - 1];
    c->ss = ktlHypAlloc<double>(ctx, tri);
    c->df = c->rows > 0 ? ComputeLpGL(ctx, c->L, c->rows, c->ss, nullptr, nullptr) : 0;
  } else if (mode == 2 && ctx->estimateListCount > 0) {
    KtlEstimateResult* r = ctx->estimateList[ctx->estimateListCount - 1];
    r->estimate = ktlHypAlloc<double>(ctx, n);
    ComputeLpGL(ctx, r->L, 1, nullptr, &r->variance, r->estimate);
  }
  return 0;
}
