// Estimability of coefficient rows (L = L H within a tolerance) and the
// agreement of two effects' levels on the CLASS variables they share.
//
// Level tables: an effect with constructed components keeps its levels in
// columnTable (columnTableWidth ints per level: one per component, then one
// per CLASS variable); otherwise levelTable holds one int per CLASS variable.
// The constructed part of a level is the level divided by classColumnCount.
// Component level maps: a multimember reads inverseMaps (row m per CLASS
// member, levelCount entries), a collection columnLevels (row m,
// levelCount - contCount entries, past the continuous members).
#include "qor/hypotheses/estimability.h"

#include <cmath>

#include "qor/effects/item_lists.h"
#include "qor/effects/levelize_model.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/numeric_buffers.h"

namespace {

int32_t ClassLevelAt(const LevelizeEffect* x, int32_t l, int32_t k) {
  if (x->columnTable && x->columnTableWidth > 0)
    return x->columnTable[(int64_t)l * x->columnTableWidth + x->eftCount + k];
  return x->levelTable ? x->levelTable[(int64_t)l * x->classCount + k] : -1;
}

int32_t ConstructedPart(const LevelizeEffect* x, int32_t l) {
  return x->classCount > 0 && x->classColumnCount != 0 ? l / x->classColumnCount : l;
}

const LevelizeEft* Component(const LevelizeEffect* x, int32_t i) {
  const LevelizeModel* m = x->eftTable ? x->eftTable : x->model;
  return m && m->efts ? &m->efts[x->efts[i]] : nullptr;
}

bool Has(const int32_t* list, int32_t n, int32_t v) { return n > 0 && zlstmem(list, n, &v, 4) < n; }

// Step 1.3 and step 2: the CLASS variables of `plain` against the components of `other`.
bool AgreesWithComponents(const LevelizeEffect* plain, int32_t e, const LevelizeEffect* other, int32_t g) {
  for (int32_t i = 0; i < plain->classCount; i++) {
    const int32_t v = plain->classVars[i];
    for (int32_t c = 0; c < other->eftCount; c++) {
      const LevelizeEft* C = Component(other, c);
      if (!C || C->classCount == 0 || C->type == QOR_EFT_LAG || !Has(C->classVars, C->classCount, v)) continue;
      const int32_t k = zlevEftClassLevel(C, g, v, 1);
      if (k != -1 && k != ClassLevelAt(plain, e, i)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

int32_t zlevcke(const LMatrix* L, const EstimabilityH* hRecord, int32_t* flags, double tolerance) {
  const int32_t p = L->model ? L->model->columnCount : 0;
  const int32_t n = L->rows;
  if (!hRecord) {
    for (int32_t i = 0; i < n; i++) flags[i] = 1;
    return n;
  }
  const double* H = hRecord->H;
  int32_t count = 0;
  for (int32_t i = 0; i < n; i++) {
    const double* r = L->values + (int64_t)i * p;
    int32_t flag = 0;
    if (p > 0 && wzmisn(r, p)) {
      flag = 1;
    } else {
      double scale = p > 0 ? zvamx(r, p) : 1.0;
      if (scale == 0.0) scale = 1.0;
      const double limit = scale * tolerance;
      for (int32_t j = 0; j < p && !flag; j++) {
        const double d = r[j] - zvdotj1(H + j, p, r, j + 1);
        if (std::fabs(d) > limit) flag = 1;
      }
    }
    flags[i] = flag;
    count += flag;
  }
  return count;
}

int32_t zlevEftClassLevel(const LevelizeEft* c, int32_t l, int32_t v, int32_t byVariable) {
  if (c->type == QOR_EFT_LAG) return l;
  if (c->type != QOR_EFT_MULTIMEMBER && c->type != QOR_EFT_COLLECTION) return -1;
  int32_t m = v;
  if (byVariable) {
    m = c->classCount > 0 ? zlstmem(c->classVars, c->classCount, &v, 4) : 0;
    if (m >= c->classCount) return -1;
  }
  if (c->type == QOR_EFT_MULTIMEMBER) {
    if (!c->inverseMaps || l < 0 || l >= c->levelCount) return -1;
    return c->inverseMaps[(int64_t)m * c->levelCount + l];
  }
  const int32_t first = c->contCount;
  const int32_t width = c->levelCount - first;
  if (l < first || !c->columnLevels || l - first >= width) return -1;
  return c->columnLevels[(int64_t)m * width + (l - first)];
}

int32_t zlevCompatible(const LevelizeEffect* p, int32_t e, const LevelizeEffect* q, int32_t f) {
  if (p->classCount > 0) {
    if (q->classCount > 0) {
      for (int32_t i = 0; i < p->classCount; i++) {
        const int32_t k = zlstmem(q->classVars, q->classCount, &p->classVars[i], 4);
        if (k < q->classCount && ClassLevelAt(p, e, i) != ClassLevelAt(q, f, k)) return 0;
      }
    }
    if (!AgreesWithComponents(p, e, q, ConstructedPart(q, f))) return 0;
  } else if (q->classCount > 0) {
    if (!AgreesWithComponents(q, f, p, e)) return 0;
  }
  if (p->eftCount > 0 && q->eftCount > 0) return zlevEftCompatible(p, e, q, f);
  return 1;
}

int32_t zlevEftCompatible(const LevelizeEffect* p, int32_t e, const LevelizeEffect* q, int32_t f) {
  for (int32_t i = 0; i < p->eftCount; i++) {
    const LevelizeEft* A = Component(p, i);
    if (!A || A->classCount == 0) continue;
    const int32_t a = ConstructedPart(p, e);
    for (int32_t j = 0; j < q->eftCount; j++) {
      const LevelizeEft* B = Component(q, j);
      if (!B || B->classCount == 0 || (A->type == QOR_EFT_LAG) != (B->type == QOR_EFT_LAG)) continue;
      const int32_t b = ConstructedPart(q, f);
      for (int32_t k = 0; k < A->classCount; k++) {
        const int32_t u = zlstmem(B->classVars, B->classCount, &A->classVars[k], 4);
        if (u >= B->classCount) continue;
        const int32_t la = zlevEftClassLevel(A, a, k, 0), lb = zlevEftClassLevel(B, b, u, 0);
        bool differ;
        if (A == B) {
          if (A->type == QOR_EFT_MULTIMEMBER || A->type == QOR_EFT_LAG) differ = la != lb;
          else if (A->type == QOR_EFT_COLLECTION) differ = la != -1 && lb != -1 && la != lb;
          else differ = false;
        } else {
          differ = la != -1 && lb != -1 && la != lb;
        }
        if (differ) return 0;
      }
    }
  }
  return 1;
}

}  // extern "C"
