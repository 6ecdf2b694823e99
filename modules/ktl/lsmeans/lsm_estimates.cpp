// LS-means of the fit: the model view that zlsmean forms the coefficient rows
// through, the estimability of the rows against the general form, the
// LS-means with their variance factors and covariances, and level texts.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "lsmeans/ktl_lsmeans.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/lsmeans_view.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

namespace {

// Links the current pass to the shared LS-means code and does the arithmetic on the coefficient
// rows. ktlLsmView fills a view whose callbacks read the context when called. CheckEstim flags the
// rows that are not estimable, and ComputeLSMean takes flags of that form, turning the remaining
// rows into LS-means and, through QProd, variance factors. These factors are not yet multiplied by
// the error variance. ClassString works apart from this, on level texts alone.
const double kAbsoluteBound = 1.110223024625157e-13;

int32_t efNumberOf(LsmEffectView* v, int32_t what) {
  if (what == 0) return v->effect->levelCount;
  if (what == 1) return v->effect->firstColumn;
  return 0;
}

int32_t modOption(LsmModelView* view, int32_t what) {
  const KtlContext* ctx = static_cast<const KtlContext*>(view->data);
  return what == 2 && ctx->pass.firstEffect != 0 ? 1 : 0;
}

// Gives the same count as ktlLsmView when firstEffect is 0 or 1: effects 0 to 3 give 3 + 1 = 4,
// effects 1 to 3 give 3 + 0 = 3.
int32_t modNumberOf(LsmModelView* view, int32_t what) {
  const KtlContext* ctx = static_cast<const KtlContext*>(view->data);
  if (what == 0) return ctx->pass.lastEffect + (view->ModOption(view, 2) == 1 ? 0 : 1);
  if (what == 1) return ctx->pass.p;
  return 0;
}

}  // namespace

// The caller supplies lastEffect - firstEffect + 1 entries. The view keeps pointers to them and to
// the context, so both must outlive it.
void ktlLsmView(KtlContext* ctx, LsmModelView* view, LsmEffectView* entries) {
  const ZktPass* pass = &ctx->pass;
  const int32_t count = pass->lastEffect - pass->firstEffect + 1;
  for (int32_t k = 0; k < count; k++) {
    entries[k].EfNumberOf = efNumberOf;
    entries[k].NextNestGroup = NextNestGroup;
    entries[k].ScaleCoeffs = nullptr;
    entries[k].effect = &pass->model->effects[k];
    entries[k].model = pass->model;
    entries[k].keepGroups = 0;
  }
  view->effects = entries;
  view->ModNumberOf = modNumberOf;
  view->ModOption = modOption;
  view->data = ctx;
}

// A row L is estimable when L times the general form gives L back. Testing stops at a row's first
// failing column, and the result is the number of flagged rows.
int32_t CheckEstim(const LSMeansWork* w, const double* rows, int32_t count, int32_t* flags, double tolerance) {
  const int32_t p = w->p;
  int32_t flagged = 0;
  for (int32_t i = 0; i < count; i++) {
    const double* L = rows + (int64_t)i * p;
    flags[i] = 0;
    for (int32_t j = 0; j < p && !flags[i]; j++) {
      double h = 0;
      // Only rows up to j are read, as the form is upper triangular; a null row adds nothing.
      for (int32_t k = 0; k <= j; k++)
        if (w->hermite[k]) h += L[k] * w->hermite[k][j];
      // A zero coefficient has no size of its own, so it is measured against 1. With tolerance
      // 1e-4, L[j] = 2 allows 2e-4 and L[j] = 0 allows 1e-4.
      const double a = L[j] == 0 ? 1.0 : std::fabs(L[j]);
      if (std::fabs(L[j] - h) > std::max(kAbsoluteBound, tolerance * a)) flags[i] = 1;
    }
    flagged += flags[i];
  }
  return flagged;
}

// Forms x'Gy from the packed upper triangle of G, which has rows only for columns with nonzero
// status; r and c count in that compact numbering. With G = (2 1; 1 3) and x = y = (1, 2) the
// steps add 6 and 12, giving 18.
double QProd(const LSMeansWork* w, const double* x, const double* y) {
  const int32_t p = w->p, m = w->m;
  const double* G = w->ginv;
  double s = 0;
  int32_t r = 0;
  for (int32_t i = 0; i < p; i++) {
    if (!w->columnStatus[i]) continue;
    const double* row = G + lsmUpper(r, r, m);
    double sx = 0, sy = 0;
    int32_t c = 1;
    for (int32_t j = i + 1; j < p; j++) {
      if (!w->columnStatus[j]) continue;
      sx += row[c] * x[j];
      sy += row[c] * y[j];
      c++;
    }
    // The same pointer, not equal contents, selects the quadratic form.
    if (x == y) s += x[i] * (row[0] * x[i] + 2 * sx);
    else s += x[i] * row[0] * y[i] + x[i] * sy + y[i] * sx;
    r++;
  }
  // Rounding can push a quadratic form just below zero, which would spoil a later square root.
  if (x == y && s < 0) s = 0;
  return s;
}

// Returns the largest variance factor, or 0 when none are computed. Rows flagged in notEstimable
// keep missing LS-means.
double ComputeLSMean(LSMeansWork* w, const int32_t* notEstimable, bool varianceWanted) {
  const int32_t k = w->level_count, p = w->p, ny = w->ny, m = w->m;
  for (int64_t i = 0; i < (int64_t)k * ny; i++) w->lsmeans[i] = qorMissing();
  for (int32_t i = 0; i < k; i++) {
    if (notEstimable[i]) continue;
    const double* L = w->coef + (int64_t)i * p;
    for (int32_t d = 0; d < ny; d++) {
      const double* b = w->estimates + (int64_t)d * m;
      double s = 0;
      for (int32_t c = 0; c < p; c++)
        if (w->columnStatus[c]) s += L[c] * b[w->compact[c]];
      w->lsmeans[(int64_t)i * ny + d] = s;
    }
  }
  // Covariances bring the variances with them whatever varianceWanted says, so lsmean_var must be
  // allocated too.
  if (w->lsmean_cov) {
    std::fill(w->lsmean_cov, w->lsmean_cov + (int64_t)k * (k + 1) / 2, 0.0);
    std::fill(w->lsmean_var, w->lsmean_var + k, 0.0);
    double largest = 0;
    for (int32_t i = 0; i < k; i++) {
      if (notEstimable[i]) continue;
      for (int32_t j = i; j < k; j++) {
        if (notEstimable[j]) continue;
        const double c = QProd(w, w->coef + (int64_t)i * p, w->coef + (int64_t)j * p);
        w->lsmean_cov[lsmUpper(i, j, k)] = c;
        if (i == j) w->lsmean_var[i] = c;
      }
      largest = std::max(largest, w->lsmean_var[i]);
    }
    return largest;
  }
  if (varianceWanted && w->lsmean_var) {
    double largest = 0;
    for (int32_t i = 0; i < k; i++) {
      const double* L = w->coef + (int64_t)i * p;
      // A row that is not estimable gets 0 here, not missing; readers have to test the LS-mean
      // first.
      w->lsmean_var[i] = notEstimable[i] ? 0.0 : QProd(w, L, L);
      largest = std::max(largest, w->lsmean_var[i]);
    }
    return largest;
  }
  return 0;
}

// Call it with a null buffer to measure, then again to write. Each value is followed by sep, the
// last included, and no terminator is added: "  A" and "10 " give "A 10 " and 5.
int32_t ClassString(const KtlContext* ctx, const LevelizeEffect* effect, int32_t level, char* buffer, char sep) {
  const LevelizeModel* model = ctx->pass.model;
  int32_t length = 0;
  for (int32_t i = 0; i < effect->classCount; i++) {
    const LevelizeClassVar& v = model->classVars[effect->classVars[i]];
    const char* text = v.levelTexts[effect->levelTable[(int64_t)level * effect->classCount + i]];
    int32_t a = 0, b = v.formatWidth;
    while (a < b && text[a] == ' ') a++;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\0')) b--;
    if (buffer) {
      std::memcpy(buffer + length, text + a, (size_t)(b - a));
      buffer[length + b - a] = sep;
    }
    length += b - a + 1;
  }
  return length;
}
