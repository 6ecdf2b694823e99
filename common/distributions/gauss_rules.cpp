// Gauss rule lookups and the fixed-order quadrature driver.
#include "qor/distributions/gauss_rules.h"

#include <cmath>

#include "distributions/gauss_rule_tables.h"

namespace {

// Guards the index into tables of 101 entries; both ends are valid, so 2 and 100 pass while 1 and
// 101 fail.
bool PointsInRange(const GaussRuleRecord* r) {
  return r->points >= kGaussRuleMinPoints && r->points <= kGaussRuleMaxPoints;
}

void ClearTables(GaussRuleRecord* r) {
  r->nodes = nullptr;
  r->weights = nullptr;
  r->logWeights = nullptr;
}

// Laguerre and Hermite tables hold log weights; the plain weights go to the
// record's own buffer.
void FillWeightBuffer(GaussRuleRecord* r, const double* logWeights, int32_t count) {
  r->logWeights = logWeights;
  r->storedCount = count;
  for (int32_t i = 0; i < count; i++) r->weightBuffer[i] = std::exp(logWeights[i]);
  r->weights = r->weightBuffer;
}

// Keeps the point in the record, where the integrand can also read it; a nonzero return makes
// zintqud stop with that code.
int32_t Evaluate(GaussRuleRecord* r, double x) {
  r->abscissa = x;
  return r->valueIntegrand(r, x);
}

// Uses whatever the last Evaluate left in values, so each call must directly follow a successful
// one.
void Accumulate(GaussRuleRecord* r, double w) {
  for (int32_t j = 0; j < r->m; j++) r->result[j] += w * r->values[j];
}

}  // namespace

int32_t GaussLaguerreCoefficients(GaussRuleRecord* r) {
  r->symmetric = 0;
  if (!PointsInRange(r)) {
    ClearTables(r);
    return GAUSS_BAD_POINTS;
  }
  r->nodes = kGaussLaguerreKnots[r->points];
  FillWeightBuffer(r, kLogGaussLaguerreWeights[r->points], r->points);
  return 0;
}

int32_t GaussLegendreCoefficients(GaussRuleRecord* r) {
  r->symmetric = 1;
  if (!PointsInRange(r)) {
    ClearTables(r);
    return GAUSS_BAD_POINTS;
  }
  r->nodes = kGaussLegendreKnots[r->points];
  r->weights = kGaussLegendreWeights[r->points];
  return 0;
}

int32_t GaussHermiteCoefficients(GaussRuleRecord* r) {
  r->symmetric = 1;
  if (!PointsInRange(r)) {
    ClearTables(r);
    return GAUSS_BAD_POINTS;
  }
  r->nodes = kGaussHermiteKnots[r->points];
  // Only non-negative nodes are listed: 5 points fill 3 entries, 4 points fill 2.
  FillWeightBuffer(r, kLogGaussHermiteWeights[r->points], (r->points + 1) / 2);
  return 0;
}

int32_t zintqud(GaussRuleRecord* r) {
  if ((r->valueIntegrand && r->logValueIntegrand) || (r->values && r->logValues))
    return GAUSS_BOTH_FORMS;
  if ((r->valueIntegrand && r->logValues) || (r->logValueIntegrand && r->values))
    return GAUSS_MIXED_FORMS;

  int32_t rc;
  switch (r->rule) {
    case GAUSS_LAGUERRE: rc = GaussLaguerreCoefficients(r); break;
    case GAUSS_LEGENDRE: rc = GaussLegendreCoefficients(r); break;
    case GAUSS_HERMITE: rc = GaussHermiteCoefficients(r); break;
    default: return GAUSS_BAD_RULE;
  }
  if (rc != 0) return rc;
  if (!r->nodes || !r->weights) return GAUSS_NO_TABLE;
  // Rule lookup only.
  if (!r->values || !r->result || !r->valueIntegrand || r->m <= 0) return 0;

  // Accumulate only adds, so the sums start from 0. A failing integrand leaves partial sums here,
  // for Legendre not yet multiplied by h.
  for (int32_t j = 0; j < r->m; j++) r->result[j] = 0.0;
  const int32_t n = r->points;
  const int32_t half = (n + 1) / 2;
  const double* node = r->nodes;
  const double* w = r->weights;

  if (r->rule == GAUSS_LAGUERRE) {
    for (int32_t i = 0; i < n; i++) {
      // Substituting t = x + s, the sum approximates the integral of e^(-(x+s)) f(x) from x = -s
      // upwards.
      if ((rc = Evaluate(r, node[i] - r->shift)) != 0) return rc;
      Accumulate(r, w[i]);
    }
  } else if (r->rule == GAUSS_LEGENDRE) {
    // Maps [-1, 1] onto [lower, upper]: for 2 and 6, h is 2 and mid is 4, so node 0.5 is evaluated
    // at 5 and 3.
    const double h = (r->upper - r->lower) * 0.5;
    const double mid = (r->upper + r->lower) * 0.5;
    for (int32_t i = 0; i < half; i++) {
      if ((rc = Evaluate(r, mid + node[i] * h)) != 0) return rc;
      Accumulate(r, w[i]);
      // An odd rule has a node at 0, its own mirror image; evaluating it twice would double its
      // weight.
      if (node[i] != 0.0) {
        if ((rc = Evaluate(r, mid - node[i] * h)) != 0) return rc;
        Accumulate(r, w[i]);
      }
    }
    for (int32_t j = 0; j < r->m; j++) r->result[j] *= h;
  } else {
    for (int32_t i = 0; i < half; i++) {
      // Approximates the integral of e^(-(x-c)^2) f(x) over the real line, so no scale factor
      // follows.
      if ((rc = Evaluate(r, r->centre + node[i])) != 0) return rc;
      Accumulate(r, w[i]);
      if (node[i] != 0.0) {
        if ((rc = Evaluate(r, r->centre - node[i])) != 0) return rc;
        Accumulate(r, w[i]);
      }
    }
  }
  return 0;
}
