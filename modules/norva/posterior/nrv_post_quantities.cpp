// The per-sample statistics of the PRIOR statement's sample data set: the
// coefficient matrices that the tests, CONTRAST, ESTIMATE and LSMEANS of the
// BY group kept for the sampler, with (L L')^- formed once per test.
#include "posterior/nrv_post_quantities.h"

#include <cstdio>
#include <cstring>

#include "inference/nrv_tests.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_range.h"
#include "qor/status.h"
#include "state/lsm_stored_rows.h"
#include "state/nrv_context.h"
#include "state/nrv_kept_coef.h"

namespace {

// Gathers the coefficient matrices kept by the fit into one ordered list, then evaluates that list
// at each drawn effect vector. Names and values both follow the list order, so name i belongs to
// out[i]. The inverse needed by the quadratic forms is computed once here, not per sample. Items
// hold only a pointer to L, so the matrices must outlive the list.
void add(NrvPostQuantities* q, int32_t kind, int32_t rows, int32_t cols, const double* L) {
  NrvPostQuantity x;
  x.kind = kind;
  // A missing L becomes zero rows: the item keeps its place and its variable, and evaluates to 0.
  x.rows = rows > 0 && L ? rows : 0;
  x.cols = cols;
  x.L = L;
  // Relies on the enum order: kinds up to nrvQContrast are quadratic forms, later ones linear.
  if (kind <= nrvQContrast && x.rows > 0) {
    // Packed triangle: 3 rows take 3 * 4 / 2 = 6 values.
    x.W.assign((size_t)x.rows * (x.rows + 1) / 2, 0.0);
    zmxrrt(L, x.rows, cols, x.W.data());
    std::vector<char> status(x.rows);
    std::vector<double> work(2 * (size_t)x.rows);
    zsweepr(x.W.data(), 0, x.rows - 1, x.rows, status.data(), work.data(), 0.000000000001, work.data() + x.rows,
            nullptr, "zd0", nullptr, 0);
  }
  q->items.push_back(std::move(x));
  q->counts[kind] += 1;
}

}  // namespace

void nrvPostCollectQuantities(NrvContext* ctx, int32_t p, NrvPostQuantities* q) {
  q->items.clear();
  for (int32_t& c : q->counts) c = 0;
  const LevelizeModel* fm = ctx->levelizer.model;
  const int32_t nEffects = fm ? fm->effectCount : 0;
  const int32_t wanted[3] = {ctx->numType1Tests, ctx->numType2Tests, ctx->numType3Tests};
  for (int32_t t = 0; t < 3; ++t) {
    int32_t made = 0;
    for (int32_t e = 0; e < nEffects && made < wanted[t]; ++e) {
      if (nrvIsIntercept(ctx, e)) continue;
      const LMatrix* L = nrvHypothesis(ctx, t + 1, e);
      // A null hypothesis still adds an item and counts towards wanted[t], so later tests keep
      // their numbers.
      add(q, nrvQType1 + t, L ? L->rows : 0, p, L ? L->values : nullptr);
      ++made;
    }
  }
  const auto* slices = static_cast<NrvLsmStoredRows* const*>(ctx->lsmSliceRecords);
  // A null slice record adds no item, so the slf numbers count only the slices present.
  for (int32_t k = 0; slices && k < ctx->lsmSliceRowCount; ++k)
    if (slices[k]) add(q, nrvQSlice, slices[k]->count, p, slices[k]->rows);
  const auto* contrasts = static_cast<NrvKeptCoef* const*>(ctx->priorContrasts);
  // A contrast can have its own column count, above p when it has a random-effect part.
  for (int32_t k = 0; contrasts && k < ctx->priorContrastCount; ++k)
    add(q, nrvQContrast, contrasts[k]->rows, ctx->priorContrastCols ? ctx->priorContrastCols[k] : p,
        contrasts[k]->values);
  const auto* estimates = static_cast<NrvKeptCoef* const*>(ctx->priorEstimates);
  for (int32_t k = 0; estimates && k < ctx->priorEstimateCount; ++k)
    add(q, nrvQEstimate, 1, ctx->priorEstimateCols ? ctx->priorEstimateCols[k] : p, estimates[k]->values);
  const auto* lsm = static_cast<const LMatrix* const*>(ctx->lsmMatrices);
  // Each LS-mean row becomes its own linear form; with p = 4, row 2 starts at value 8.
  for (int32_t k = 0; lsm && k < ctx->lsmEffectCount; ++k)
    for (int32_t r = 0; lsm[k] && r < lsm[k]->rows; ++r) add(q, nrvQLsmean, 1, p, lsm[k]->values + (size_t)r * p);
  const auto* diffs = static_cast<NrvLsmStoredRows* const*>(ctx->lsmDiffRecords);
  for (int32_t k = 0; diffs && k < ctx->lsmDiffEffectCount; ++k)
    for (int32_t r = 0; diffs[k] && r < diffs[k]->count; ++r)
      add(q, nrvQDiff, 1, p, diffs[k]->rows + (size_t)r * p);
}

void nrvPostQuantityNames(const NrvPostQuantities& q, std::vector<std::string>* names) {
  static const char* const kFormat[nrvQKinds] = {"t1f%d", "t2f%d", "t3f%d", "slf%d",
                                                 "con%d", "est%d", "lsm%d", "dif%d"};
  int32_t seen[nrvQKinds] = {0};
  for (const NrvPostQuantity& x : q.items) {
    char b[16];
    // Numbering restarts at 1 for each kind, and the size 9 keeps names to 8 characters plus the
    // terminator.
    std::snprintf(b, 9, kFormat[x.kind], ++seen[x.kind]);
    names->emplace_back(b);
  }
}

void nrvPostEvaluateQuantities(const NrvPostQuantities& q, const double* b, int32_t bLen, double* out) {
  std::vector<double> Lb;
  for (size_t i = 0; i < q.items.size(); ++i) {
    const NrvPostQuantity& x = q.items[i];
    if (x.rows == 0) {
      out[i] = 0.0;
      continue;
    }
    // Tested before the product, which would otherwise read past the end of b.
    if (x.cols > bLen) {
      out[i] = qorMissing();
      continue;
    }
    Lb.assign(x.rows, 0.0);
    zmxrr(x.L, b, Lb.data(), x.rows, x.cols, 1);
    // With L = (1, -1) and b = (5, 2), Lb is 3 and W is 1/2, so a one-row contrast gives 9 / 2 / 1
    // = 4.5, while an estimate gives 3.
    out[i] = x.kind <= nrvQContrast ? zmxq1(Lb.data(), x.W.data(), x.rows, 1) / x.rows : Lb[0];
  }
}
