// zlevlsmEftAtVars: the means of spline, polynomial and collection effects
// evaluated at AT values of the covariates instead of over the data. The
// components' columns are recomputed from the AT values through the handle;
// the handle's current values and levels are put back afterwards, since the
// caller may still be positioned on an observation.
#include <cstring>

#include "qor/effects/effect_columns.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/hypotheses/constructed_means.h"
#include "step_pool.h"

namespace {

// The component entry of column k: the constructed table's, or k itself.
int32_t ComponentLevel(const LevelizeEffect& x, int32_t k, int32_t c) {
  if (x.columnTable && x.columnTableWidth > c) return x.columnTable[(int64_t)k * x.columnTableWidth + c];
  return k;
}

}  // namespace

extern "C" int32_t zlevlsmEftAtVars(LevelizeHandle* h, const double* at) {
  LevelizeModel* m = h->model;
  if (!m) return 0;
  if (!at) return m->effectCount;
  MemPool* pool = qorHypStepPool();
  const int32_t nc = m->contCount, nl = m->classCount;
  double* savedValues = h->contValues && nc > 0 ? qorHypAlloc<double>(pool, nc) : nullptr;
  int32_t* savedLevels = h->levels && nl > 0 ? qorHypAlloc<int32_t>(pool, nl) : nullptr;
  if (savedValues) std::memcpy(savedValues, h->contValues, sizeof(double) * (size_t)nc);
  if (savedLevels) std::memcpy(savedLevels, h->levels, sizeof(int32_t) * (size_t)nl);
  for (int32_t k = 0; k < m->eftCount; k++) m->efts[k].computed = 0;
  // Every component reads its variables from the handle: all AT values at once
  // also serve polynomials that share their variables.
  if (h->contValues)
    for (int32_t i = 0; i < nc; i++) h->contValues[i] = at[i];
  for (int32_t e = 0; e < m->effectCount; e++) {
    LevelizeEffect& x = m->effects[e];
    if (x.eftCount == 0 || !x.means || x.columnCount <= 0) continue;
    const LevelizeModel* em = x.eftTable ? x.eftTable : m;
    const int32_t n = x.columnCount;
    bool folded = false;
    for (int32_t c = 0; c < x.eftCount; c++) {
      LevelizeEft& f = em->efts[x.efts[c]];
      if (f.type != QOR_EFT_SPLINE && f.type != QOR_EFT_POLYNOMIAL && f.type != QOR_EFT_COLLECTION) continue;
      if (f.type == QOR_EFT_COLLECTION && h->levels)
        for (int32_t j = 0; j < nl; j++) h->levels[j] = 0;
      zlevGetEftVarCols(h, &f);
      if (!f.columns) continue;
      if (f.type == QOR_EFT_COLLECTION) {
        // Its CLASS columns count fully; its covariates at the AT values.
        for (int32_t k = f.contCount; k < f.columnCount; k++) f.columns[k] = 1.0;
        const int32_t cc = f.contCount, v = f.classCount;
        if (x.classCount > 0) {
          const int32_t block = x.classColumnCount > 0 ? x.classColumnCount : 1;
          int32_t from = 0;
          for (int32_t i = 0; i < cc && from < n; i++, from += block)
            for (int32_t k = from; k < from + block && k < n; k++) x.means[k] = f.columns[i];
          for (int32_t j = 0; j < v && from < n; j++) {
            const int32_t size = m->classVars[f.classVars[j]].levelCount * block;
            for (int32_t k = from; k < from + size && k < n; k++) x.means[k] = 1.0;
            from += size;
          }
        } else {
          for (int32_t k = 0; k < n && k < f.columnCount; k++) x.means[k] = f.columns[k];
        }
        for (int32_t k = 0; k < n; k++) x.means[k] *= (double)(cc + v);
      } else {
        if (!folded)
          for (int32_t k = 0; k < n; k++) x.means[k] = 1.0;
        for (int32_t k = 0; k < n; k++) {
          const int32_t level = ComponentLevel(x, k, c);
          if (level >= 0 && level < f.columnCount) x.means[k] *= f.columns[level];
        }
      }
      folded = true;
    }
    if (folded)
      for (int32_t i = 0; i < x.contCount; i++)
        for (int32_t k = 0; k < n; k++) x.means[k] *= at[x.contVars[i]];
  }
  if (savedValues) std::memcpy(h->contValues, savedValues, sizeof(double) * (size_t)nc);
  if (savedLevels) std::memcpy(h->levels, savedLevels, sizeof(int32_t) * (size_t)nl);
  for (int32_t k = 0; k < m->eftCount; k++) m->efts[k].computed = 0;
  qorHypFree(pool, savedValues, nc);
  qorHypFree(pool, savedLevels, nl);
  return m->effectCount;
}
