// The columns of a multinomial model: widened over the response levels while
// the statements build coefficient rows, and narrowed back afterwards; and two
// small helpers of the statements (packed Cholesky, blank-insensitive compare).
#include <cmath>
#include <cstring>
#include <vector>

#include "core/osk_model_state.h"
#include "inference/osk_links.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/factorizations.h"
#include "qor/runtime/byte_strings.h"

namespace {

// Widening edits the model in place, so code that runs between the adjust and the reset sees the
// wider columns. The two calls must be paired with the same k, layout and save record, since the
// reset undoes the arithmetic instead of restoring a copy of the columns. The cumulative layout
// widens just the first effect without class, continuous or eft parts, while the generalized logit
// layout widens every effect.
bool isIntercept(const LevelizeEffect& e) { return e.classCount == 0 && e.contCount == 0 && e.eftCount == 0; }

int32_t interceptIndex(const LevelizeModel* m) {
  for (int32_t e = 0; e < m->effectCount; e++)
    if (isIntercept(m->effects[e])) return e;
  return -1;
}

}  // namespace

int32_t zlmutilAdjustMulti(LevelizeModel* m, int32_t k, int32_t layout, OskMultiSave* save) {
  const int32_t before = m->columnCount;
  if (layout == OSK_RESPONSE_CUMULATIVE) {
    // The flags are saved before the intercept search, because the reset restores them even when
    // there is no intercept.
    save->flags = m->flags;
    save->flags2 = m->flags2;
    const int32_t i = interceptIndex(m);
    if (i < 0) return before;
    m->effects[i].columnCount = k;
    m->effects[i].levelCount = k;
    // With k = 3 an effect that started at column 1 now starts at 3.
    for (int32_t e = i + 1; e < m->effectCount; e++) m->effects[e].firstColumn += k - 1;
    m->flags |= QOR_LEV_NO_INTERCEPT;
    m->columnCount += k - 1;
  } else if (layout == OSK_RESPONSE_GENERALIZED_LOGIT && k > 0) {
    for (int32_t e = 0; e < m->effectCount; e++) {
      LevelizeEffect& x = m->effects[e];
      x.columnCount *= k;
      x.levelCount *= k;
      // Starts are rebuilt from the already widened predecessor, so effects must be stored in
      // column order: for k = 2, widths 1, 3, 2 become 2, 6, 4 with starts 0, 2, 8.
      x.firstColumn = e == 0 ? x.firstColumn * k : m->effects[e - 1].firstColumn + m->effects[e - 1].columnCount;
    }
    m->columnCount *= k;
  }
  return before;
}

int32_t zlmutilResetMulti(LevelizeModel* m, int32_t k, int32_t layout, const OskMultiSave* save) {
  if (layout == OSK_RESPONSE_CUMULATIVE) {
    m->flags = save->flags;
    m->flags2 = save->flags2;
    const int32_t i = interceptIndex(m);
    if (i < 0) return m->columnCount;
    m->effects[i].columnCount = 1;
    m->effects[i].levelCount = 1;
    for (int32_t e = i + 1; e < m->effectCount; e++) m->effects[e].firstColumn -= k - 1;
    m->columnCount -= k - 1;
  } else if (layout == OSK_RESPONSE_GENERALIZED_LOGIT && k > 0) {
    for (int32_t e = 0; e < m->effectCount; e++) {
      LevelizeEffect& x = m->effects[e];
      x.columnCount /= k;
      x.levelCount /= k;
      x.firstColumn /= k;
    }
    m->columnCount /= k;
  }
  return m->columnCount;
}

int32_t zlmutilchol(double* packed, int32_t n, double* diag, double* logDet, int32_t inPlace, double tol) {
  if (n <= 0) {
    if (logDet) *logDet = 0;
    return 0;
  }
  const size_t m = (size_t)n * (n + 1) / 2;
  std::vector<double> copy;
  double* a = packed;
  if (!inPlace) {
    copy.assign(packed, packed + m);
    a = copy.data();
  }
  // The original diagonal is kept because factoring overwrites it, and each pivot's tolerance is
  // relative to it.
  for (int32_t k = 0; k < n; k++) diag[k] = a[(size_t)k * (k + 1) / 2 + k];
  int32_t count = 0;
  double sum = 0;
  for (int32_t k = 0; k < n; k++) {
    const double d = std::fabs(diag[k]);
    zchol(k, a, d != 0 ? tol * d : tol);
    const double l = a[(size_t)k * (k + 1) / 2 + k];
    if (l > tol) count++;
    if (std::fabs(l) > tol) sum += std::log(std::fabs(l));
  }
  // Pivots L_kk of 2 and 3 give 2 (log 2 + log 3) = log 36.
  if (logDet) *logDet = 2 * sum;
  return count;
}

int32_t zlmutilstrjscmp(const char* a, int32_t la, const char* b, int32_t lb) {
  auto trim = [](const char*& s, int32_t& n) {
    // A null text compares as an empty one, whatever its length says.
    if (!s) {
      n = 0;
      return;
    }
    while (n > 0 && *s == ' ') {
      s++;
      n--;
    }
    while (n > 0 && s[n - 1] == ' ') n--;
  };
  trim(a, la);
  trim(b, lb);
  return wzstcom(a, la, b, lb);
}
