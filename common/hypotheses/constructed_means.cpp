// zlevEfMeans fills each constructed effect's means vector (LevelizeEffect
// means) from the model's column means. The spline basis flag and the
// polynomial flag byte sit in the settings records of the constructed-effect
// set-up; this build reads them as clear.
#include "qor/hypotheses/constructed_means.h"

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "qor/effects/levelize_handle.h"
#include "qor/status.h"
#include "step_pool.h"

namespace {

// Derives means for model effects from a vector of column means, and looks up covariates by name.
// zlevEfMeans gives each effect one scaled total, then builds a per-column means vector for those
// with spline, polynomial or collection components and stores it on the effect, replacing the
// previous one. Component resolves a component through the effect's own table when it has one,
// else through the model's, and both entry points rely on it. The name search walks components
// before plain covariates and stops at the first match.
const LevelizeEft* Component(const LevelizeModel* m, const LevelizeEffect* x, int32_t i) {
  return &(x->eftTable ? x->eftTable : m)->efts[x->efts[i]];
}

// Gives every column of the block the same number, factor times the block's sum, not its average:
// 0.2 and 0.3 with factor 1 become 0.5 and 0.5.
void FillBlock(double* out, const double* in, int32_t from, int32_t size, double factor) {
  double s = 0.0;
  for (int32_t k = 0; k < size; k++) s += in[from + k];
  for (int32_t k = 0; k < size; k++) out[from + k] = factor * s;
}

size_t Trimmed(const char* s, size_t n) {
  while (n > 0 && s[n - 1] == ' ') n--;
  return n;
}

bool SameName(const char* a, size_t na, const char* b, size_t nb) {
  na = Trimmed(a, na);
  nb = Trimmed(b, nb);
  if (na != nb) return false;
  for (size_t k = 0; k < na; k++)
    if (std::toupper((unsigned char)a[k]) != std::toupper((unsigned char)b[k])) return false;
  return true;
}

}  // namespace

extern "C" {

void zlevEfMeans(LevelizeHandle* h, const double* cv, double* effectMeans, const double* divisors, double scale) {
  if (!cv || !effectMeans) return;
  LevelizeModel* m = h->model;
  MemPool* pool = h->source && h->source->pool ? h->source->pool : qorHypStepPool();
  for (int32_t e = 0; e < m->effectCount; e++) {
    LevelizeEffect& x = m->effects[e];
    const int32_t n = x.columnCount;
    const double* col = x.firstColumn >= 0 ? cv + x.firstColumn : cv;
    double sum = 0.0;
    for (int32_t k = 0; k < n && x.firstColumn >= 0; k++) sum += col[k];
    double mean = scale * sum;
    // A missing or zero divisor leaves the scaled sum undivided.
    if (divisors && !qorIsMissing(divisors[e]) && divisors[e] != 0.0) mean /= divisors[e];
    effectMeans[e] = mean;
    int32_t splines = 0, polys = 0, collections = 0;
    for (int32_t i = 0; i < x.eftCount; i++) {
      const LevelizeEft* c = Component(m, &x, i);
      splines += c->type == QOR_EFT_SPLINE;
      polys += c->type == QOR_EFT_POLYNOMIAL;
      collections += c->type == QOR_EFT_COLLECTION && c->contCount > 0;
    }
    // Effects skipped here keep the means vector they already had.
    if ((splines | polys | collections) == 0 || n <= 0 || x.firstColumn < 0) continue;
    double* out = qorHypAlloc<double>(pool, n);
    if (!out) continue;
    const int32_t block = x.classColumnCount > 0 ? x.classColumnCount : 1;
    if (polys > 0) {
      if (x.classCount == 0) {
        for (int32_t k = 0; k < n; k++) out[k] = scale * col[k];
      } else {
        // The last block is clipped to the effect's columns. With more than one CLASS variable the
        // sums are then divided by the block size, which makes them averages.
        for (int32_t from = 0; from < n; from += block) FillBlock(out, col, from, std::min(block, n - from), scale);
        if (x.classCount > 1)
          for (int32_t k = 0; k < n; k++) out[k] /= block;
      }
    }
    if (splines > 0) {
      if (x.eftCount == 1 && x.classCount == 0) {
        for (int32_t k = 0; k < n; k++) out[k] = scale * col[k];
      } else {
        // Columns that agree on every spline component's entry form a class.
        for (int32_t k = 0; k < n; k++) {
          // For a spline crossed with a two-level CLASS variable, the two columns of one spline
          // entry with means 0.1 and 0.3 both get 0.2 times scale. Column k matches itself, so
          // count is at least 1.
          double s = 0.0;
          int32_t count = 0;
          for (int32_t g = 0; g < n; g++) {
            bool same = true;
            for (int32_t i = 0; i < x.eftCount && same && x.columnTable; i++)
              if (Component(m, &x, i)->type == QOR_EFT_SPLINE)
                same = x.columnTable[(int64_t)k * x.columnTableWidth + i] == x.columnTable[(int64_t)g * x.columnTableWidth + i];
            if (same) {
              s += col[g];
              count++;
            }
          }
          out[k] = scale * s / count;
        }
      }
    } else if (collections > 0 && x.eftCount == 1) {
      const LevelizeEft* c = Component(m, &x, 0);
      const int32_t cc = c->contCount, v = c->classCount;
      // Columns run covariates first, then the levels of each CLASS variable. The factor counts
      // the members, as zlevlsmEftAtVars does for AT values.
      const double factor = scale * (cc + v);
      if (x.classCount > 0) {
        int32_t from = 0;
        for (int32_t i = 0; i < cc && from < n; i++, from += block) FillBlock(out, col, from, std::min(block, n - from), 1.0);
        for (int32_t j = 0; j < v && from < n; j++) {
          const int32_t size = m->classVars[c->classVars[j]].levelCount * block;
          FillBlock(out, col, from, std::min(size, n - from), 1.0);
          from += size;
        }
        for (int32_t k = 0; k < n; k++) out[k] *= factor;
      } else {
        // CLASS columns get the plain member count, without scale: two covariates and one CLASS
        // variable give 3.
        for (int32_t k = 0; k < n; k++) out[k] = k < cc ? col[k] * factor : (v != 0 ? (double)(cc + v) : out[k]);
      }
    }
    // The old vector is released with the current column count as its size, so that count must not
    // change between calls, nor the pool it came from.
    if (x.means) qorHypFree(pool, x.means, n);
    x.means = out;
  }
}

// Returns a positive variable number on a match, -1 if names were compared without success, and 0
// if the name is blank or nothing could be compared. The position is written only on a match.
int32_t zlevFindContVarInModel(const LevelizeModel* m, const LsmNameRecord* name, int32_t* position) {
  if (!name || name->length <= 0 || Trimmed(name->text, (size_t)name->length) == 0) return 0;
  bool compared = false;
  auto match = [&](int32_t v) -> int32_t {
    const QorVarDesc* d = m->contVars[v].hostVar;
    if (!d) return 0;
    compared = true;
    if (!SameName(d->name, (size_t)d->nameLength, name->text, (size_t)name->length)) return 0;
    if (position) *position = v;
    // The sign is dropped and 0 becomes 1, so a match cannot be mistaken for either failure code:
    // -4 gives 4.
    return d->number > 0 ? d->number : (d->number < 0 ? -d->number : 1);
  };
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    for (int32_t i = 0; i < x.eftCount; i++) {
      const LevelizeEft* c = Component(m, &x, i);
      for (int32_t k = 0; k < c->contCount; k++)
        if (int32_t r = match(c->contVars[k])) return r;
    }
    for (int32_t k = 0; k < x.contCount; k++)
      if (int32_t r = match(x.contVars[k])) return r;
  }
  return compared ? -1 : 0;
}

}  // extern "C"
