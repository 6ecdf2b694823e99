// Design columns of constructed components (multimember, collection, spline,
// polynomial, lag) for the observation in hand, and the columns of an effect
// or of a run of effect copies: the CLASS part crossed with each component.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "constructed_internal.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/effects/effect_columns.h"
#include "qor/effects/lag_designs.h"
#include "qor/effects/poly_control.h"
#include "qor/effects/spline_control.h"
#include "qor/effects/spline_knots.h"
#include "qor/status.h"

namespace {

// Computes the values of constructed components for the current observation and crosses them with
// the CLASS part of an effect to fill its stretch of the design row. zlevGetEfCols handles one
// effect, zlevGetEfNosepCols a run of copies. Both first compute the components into their own
// buffers, then zero the target columns, then let EffectColumns multiply. The component routines
// add to or partly fill buffers that zlevGetEftVarCols has cleared. Pieces of a split component
// share the first piece's buffer, and its computed flag, reset by the two entry points, spares
// repeated work.
bool Missing(double d) { return d != d; }

double Power(double base, int32_t exponent) {
  int32_t status = 0;
  return zpower(&status, base, (double)exponent);
}

bool Fixed(const LevelizeModel* m) { return (m->flags & QOR_LEV_FIXED_LEVELS) != 0; }

// The weights of a CLASS variable over its levels into a block: one per level,
// or under fixed levels the weighted sum of the levels' coding rows.
void WeightedBlock(LevelizeHandle* h, const LevelizeClassVar& v, const double* w, double* block, int32_t n) {
  // Without fixed levels n must equal the level count, as the weights are copied as they are.
  if (!Fixed(h->model)) {
    for (int32_t l = 0; l < n; l++) block[l] = w[l];
    return;
  }
  for (int32_t k = 0; k < n; k++) block[k] = 0.0;
  for (int32_t l = 0; l < v.levelCount; l++) {
    zlevflr(&v, h->scratch, l, n, 1.0);
    // Each level's coding row passes through h->scratch, which needs n entries. Weights 0.25 and
    // 0.75 on one-column rows 1 and -1 give -0.5.
    for (int32_t k = 0; k < n; k++) block[k] += w[l] * h->scratch[k];
  }
}

void MultimemberColumns(LevelizeHandle* h, LevelizeEft* g) {
  double sum = 0;
  for (int32_t j = 0; j < g->classCount; j++) {
    const int32_t level = h->levels[g->classVars[j]];
    if (level < 0 || !g->memberMaps || !g->memberMaps[j]) continue;
    // With fewer weight variables than members, the last one serves the remaining members; with
    // none, each member counts 1.
    const double d = g->contCount > 0 ? h->contValues[g->contVars[j < g->contCount ? j : g->contCount - 1]] : 1.0;
    // Added rather than assigned, because two members may be at the same combined level: with
    // weights 1 and 1 that column holds 2.
    g->columns[g->memberMaps[j][level]] += d;
    sum += d;
  }
  g->memberWeightSum = sum;
  // The stored sum is the one before scaling. Weights 1 and 3 become 0.25 and 0.75; a sum of
  // exactly 0 leaves the columns as added.
  if (!g->normalizeWeights || sum == 0) return;
  // A total that is zero but for rounding gives no usable weights.
  const double scale = std::fabs(sum) > 1.110223024625157e-12 ? 1.0 / sum : 0.0;
  for (int32_t c = 0; c < g->columnCount; c++) g->columns[c] *= scale;
}

void CollectionColumns(LevelizeHandle* h, LevelizeEft* g) {
  const LevelizeModel* m = h->model;
  // Continuous members come first, then one block per CLASS member. zlevefti sizes the buffer and
  // zlevMapEftLevInverse labels it in the same order.
  int32_t at = 0;
  for (int32_t i = 0; i < g->contCount; i++) g->columns[at++] = h->contValues[g->contVars[i]];
  for (int32_t j = 0; j < g->classCount; j++) {
    const int32_t var = g->classVars[j];
    const LevelizeClassVar& v = m->classVars[var];
    const int32_t n = Fixed(m) ? v.levelCount - 1 : v.levelCount;
    double* block = g->columns + at;
    const double* w = h->levelWeights ? h->levelWeights[var] : nullptr;
    if (w) {
      WeightedBlock(h, v, w, block, n);
    } else {
      const int32_t level = h->levels[var];
      if (level >= 0) {
        if (Fixed(m)) zlevflr(&v, block, level, n, 1.0);
        else block[level] = 1.0;
      }
    }
    // Advances even when the level is missing, so that later members keep their places and this
    // block stays 0.
    at += n;
  }
}

// Truncated-power columns of one variable; natural cubic splines take the
// differences of the truncated cubes that keep the fit linear beyond the
// outer knots.
void TPFBlock(const SplineControl* s, const double* t, int32_t m, double x, double* block) {
  // Writes, in order, the constant if p is at least 2, the powers of x if p is at least 1, and one
  // column per knot, or m - 2 knot columns for a natural spline.
  const int32_t d = s->degree;
  const int32_t p = s->polynomialPart;
  int32_t c = 0;
  if (p >= 2) block[c++] = 1.0;
  if (s->natural) {
    if (p >= 1) block[c++] = x;
    // Two inner differences need at least three knots; with fewer, the spline is its polynomial
    // part.
    if (m < 3) return;
    auto P = [x](double knot, int32_t e) { return x > knot ? Power(x - knot, e) : 0.0; };
    const double last = t[m - 1];
    const double D = P(last, 3);
    // The same quotient for the next-to-last knot; subtracting it cancels the square and cube
    // beyond the last knot. Knots 0, 1 and 2 give 6 at x = 3, 9 at x = 4 and 12 at x = 5, a
    // straight line.
    const double C = (P(t[m - 2], 3) - D) / (last - t[m - 2]);
    double previous = DBL_MAX;
    int32_t e = 3;
    for (int32_t j = 0; j <= m - 3; j++) {
      // A repeated knot lowers the power by one, down to 0, so that its columns differ: knots 1,
      // 1, 1 use the powers 3, 2, 1.
      e = t[j] != previous ? 3 : (e > 0 ? e - 1 : 0);
      previous = t[j];
      block[c++] = (P(t[j], e) - D) / (last - t[j]) - C;
    }
    return;
  }
  if (p >= 1)
    for (int32_t e = 1; e <= d; e++) block[c++] = Power(x, e);
  // A start value no ordinary knot has, so that the first knot gets the full degree.
  double previous = DBL_MAX;
  int32_t e = d;
  for (int32_t j = 0; j < m; j++) {
    e = t[j] != previous ? d : (e > 0 ? e - 1 : 0);
    previous = t[j];
    block[c++] = x > t[j] ? Power(x - t[j], e) : 0.0;
  }
}

void SplineColumns(LevelizeHandle* h, LevelizeEft* g) {
  SplineControl* s = g->spline;
  const int32_t per = s->columnsPerVariable;
  const int32_t d = s->degree;
  // The second condition keeps a block from running past the buffer.
  for (int32_t v = 0; v < g->contCount && (v + 1) * per <= g->columnCount; v++) {
    const double x = h->contValues[g->contVars[v]];
    double* block = g->columns + (int64_t)v * per;
    const double* knots = s->knots[v];
    const int32_t K = s->knotCounts[v];
    if (s->basis == QOR_BASIS_BSPLINE) {
      int32_t position = d;
      zmaopb(d, K, &position, knots, s->basisValues, s->basisWork, x, s->basisWork ? s->basisWork + d : nullptr);
      for (int32_t i = 0; i <= d; i++) {
        // The d + 1 values end at column position: degree 3 with position 5 fills columns 2 to 5.
        // Those falling outside the block are dropped.
        const int32_t c = position - d + i;
        if (c >= 0 && c < per) block[c] = s->basisValues[i];
      }
    } else {
      TPFBlock(s, knots, K, x, block);
    }
  }
}

void PolynomialColumns(LevelizeHandle* h, LevelizeEft* g) {
  const LevelizeModel* m = h->model;
  PolyControl* pc = g->poly;
  const int32_t N = pc->variableCount;
  // Takes the variable's position within the polynomial, not in the model. Centering comes before
  // scaling, and an unknown variable counts as missing.
  auto standardized = [&](int32_t j) {
    const int32_t var = zlevPolyVariable(m, g, j);
    double x = var >= 0 ? h->contValues[var] : qorMissing();
    if (Missing(x)) return x;
    const uint8_t form = pc->standardizeForm;
    if ((form & QOR_STD_CENTER) && pc->centers) x -= pc->centers[j];
    if ((form & QOR_STD_SCALE) && pc->scales) x /= pc->scales[j];
    return x;
  };
  double* z = pc->standardizedValues;
  if (z)
    for (int32_t j = 0; j < N; j++) z[j] = standardized(j);
  // Without a buffer for the standardized values, each use computes them again.
  auto value = [&](int32_t j) { return z ? z[j] : standardized(j); };
  // Each term is its first variable times the rest of the term, as the
  // terms of one degree are made from those of the degree below.
  const int32_t* vars = pc->termVars;
  int32_t offset = 0;
  int32_t t = 0;
  for (int32_t k = 1; k <= pc->degree; k++) {
    const int32_t terms = pc->termsPerDegree[k - 1];
    // A term of degree k takes k entries of termVars. Two variables at degree 2 are listed as 0,
    // 1, 00, 01, 11, so the terms start at offsets 0, 1, 2, 4 and 6.
    for (int32_t i = 0; i < terms; i++, t++, offset += k) {
      double v = value(vars[offset + k - 1]);
      // Multiplies from the last variable to the first, x1 * (x2 * x3). Another order could change
      // the last bits of the result, and a missing factor makes the whole term missing.
      for (int32_t q = k - 2; q >= 0 && !Missing(v); q--) {
        const double f = value(vars[offset + q]);
        v = Missing(f) ? qorMissing() : f * v;
      }
      g->columns[t] = v;
    }
  }
}

void LagColumns(LevelizeHandle* h, LevelizeEft* g) {
  const LevelizeModel* m = h->model;
  LagControl* L = g->lag;
  // -1 means that the row has not been looked up for this observation.
  if (L->currentLevel == -1) zlevLagRow(h, L);
  const int32_t r = L->currentLevel;
  const LevelizeClassVar& v = m->classVars[L->laggedVar];
  const int32_t n = g->levelCount;
  const double* w = h->levelWeights ? h->levelWeights[L->laggedVar] : nullptr;
  // Level weights take precedence over whatever the lookup found.
  if (w) {
    WeightedBlock(h, v, w, g->columns, n);
  } else if (r != -2) {  // before the first lagged period the columns stay zero
    // Any negative result other than -2 makes the whole block missing.
    if (r < 0) {
      for (int32_t c = 0; c < n; c++) g->columns[c] = qorMissing();
    } else if (Fixed(m)) {
      zlevflr(&v, g->columns, r, n, 1.0);
    } else if (r < n) {
      g->columns[r] = 1.0;
    }
  }
  // Forces a new lookup next time; otherwise the next observation would reuse this one's level.
  L->currentLevel = -1;
}

// Columns an effect's CLASS part and its components fill, at part.
void EffectColumns(LevelizeHandle* h, int32_t e, double* part) {
  LevelizeModel* m = h->model;
  const LevelizeEffect& eff = m->effects[e];
  int32_t b;
  int32_t rest = eff.eftCount;
  if (eff.contCount > 0 || eff.classCount > 0 || eff.eftCount == 0) {
    zlevpar(h, e, part);
    b = eff.classColumnCount;
  } else {
    // With neither a CLASS nor a continuous part, the last component serves as the starting block
    // and is left out of the crossing below.
    const LevelizeEft& x = m->efts[eff.efts[eff.eftCount - 1]];
    for (int32_t i = 0; i < x.levelCount; i++) part[i] = x.columns ? x.columns[i] : 0.0;
    b = x.levelCount;
    rest = eff.eftCount - 1;
  }
  // Works from the last component to the first, so the first varies slowest, as in the tables of
  // zlevLevelsAllOne. With 4 CLASS columns and components of 2 and 3 levels, b grows from 4 to 12
  // to 24, and part must have room for the final width.
  for (int32_t k = rest - 1; k >= 0; k--) {
    const LevelizeEft& x = m->efts[eff.efts[k]];
    zlevEffCrossMultiply(part, b, x.columns, x.levelCount);
    b *= x.levelCount;
  }
}

void ComputeComponents(LevelizeHandle* h, const LevelizeEffect& eff) {
  LevelizeModel* m = h->model;
  for (int32_t k = 0; k < eff.eftCount; k++) zlevGetEftVarCols(h, &m->efts[eff.efts[k]]);
}

}  // namespace

extern "C" {

int32_t zlevPolyVariable(const LevelizeModel* m, const LevelizeEft* g, int32_t j) {
  const int32_t N = g->poly ? g->poly->variableCount : g->contCount;
  // A whole polynomial lists its variables itself. For pieces, g must be the first one in m->efts
  // with the others right behind it.
  if (g->contCount >= N) return g->contVars[j];
  // Pieces list one term each; the first N pieces are the degree-1 terms.
  const LevelizeEft* piece = g + j;
  if (piece < m->efts + m->eftCount && piece->contCount > 0) return piece->contVars[0];
  return -1;
}

void zlevGetEftVarCols(LevelizeHandle* h, LevelizeEft* f) {
  LevelizeModel* m = h->model;
  LevelizeEft* g = f;
  if (f->isContinuation) {
    g = &m->efts[f->groupFirstEft];
    // The first piece's buffer already holds the whole group. Only continuations test and set this
    // flag, so it has to be cleared for a new observation or old columns would stay.
    if (g->computed) return;
  }
  // PolynomialColumns writes one value per term, so the term count decides how much is cleared.
  const int32_t n = g->type == QOR_EFT_POLYNOMIAL && g->poly ? g->poly->termCount : g->columnCount;
  if (g->columns)
    for (int32_t c = 0; c < n; c++) g->columns[c] = 0.0;
  if (g->columns) {
    switch (g->type) {
      case QOR_EFT_MULTIMEMBER: MultimemberColumns(h, g); break;
      case QOR_EFT_COLLECTION: CollectionColumns(h, g); break;
      case QOR_EFT_SPLINE: if (g->spline) SplineColumns(h, g); break;
      case QOR_EFT_POLYNOMIAL: if (g->poly) PolynomialColumns(h, g); break;
      case QOR_EFT_LAG: if (g->lag) LagColumns(h, g); break;
      default: break;
    }
  }
  if (f->isContinuation) g->computed = 1;
}

void zlevEffectColumns(LevelizeHandle* h, int32_t e, double* part) { EffectColumns(h, e, part); }

void zlevGetEfCols(LevelizeHandle* h, int32_t e, double* row) {
  LevelizeModel* m = h->model;
  const LevelizeEffect& eff = m->effects[e];
  for (int32_t k = 0; k < eff.eftCount; k++) {
    LevelizeEft& x = m->efts[eff.efts[k]];
    (x.isContinuation ? m->efts[x.groupFirstEft] : x).computed = 0;
  }
  ComputeComponents(h, eff);
  double* part = row + eff.firstColumn;
  for (int32_t c = 0; c < eff.columnCount; c++) part[c] = 0.0;
  EffectColumns(h, e, part);
}

int32_t zlevGetEfNosepCols(LevelizeHandle* h, int32_t e, int32_t count, double* row) {
  LevelizeModel* m = h->model;
  int32_t run = count;
  // A count of 0 or less means finding the run: the copies directly after e with the same number
  // of components.
  if (run <= 0) {
    run = 1;
    while (e + run < m->effectCount && m->effects[e + run].isCopy &&
           m->effects[e + run].eftCount == m->effects[e].eftCount)
      run++;
  }
  for (int32_t k = 0; k < m->eftCount; k++) m->efts[k].computed = 0;
  for (int32_t k = 0; k < run; k++) ComputeComponents(h, m->effects[e + k]);
  int32_t n = 0;
  for (int32_t k = 0; k < run; k++) n += m->effects[e + k].columnCount;
  // The columns of the run are cleared as one stretch from the first effect's position, which
  // relies on the copies' columns following one another.
  double* start = row + m->effects[e].firstColumn;
  for (int32_t c = 0; c < n; c++) start[c] = 0.0;
  for (int32_t k = 0; k < run; k++) {
    EffectColumns(h, e + k, row + m->effects[e + k].firstColumn);
    // Every copy carries the level and value of the first.
    if (k + 1 < run) m->effectValues[e + k + 1] = m->effectValues[e];
  }
  return n;
}

}  // extern "C"
