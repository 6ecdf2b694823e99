// Fixed-order Gauss quadrature: Laguerre (weight e^-x on the half line), Legendre
// (weight 1 on an interval) and Hermite (weight e^(-x^2) on the real line) rules
// for 2 to 100 points, looked up from static tables, and the driver zintqud that
// integrates m functions sharing their evaluation points.
#pragma once
#include <cstdint>

struct GaussRuleRecord;

// Stores the m integrand values at x in the record's value array; 0 = success.
typedef int32_t (*GaussRuleIntegrand)(GaussRuleRecord* rule, double x);

enum { GAUSS_LAGUERRE = 1, GAUSS_LEGENDRE = 2, GAUSS_HERMITE = 3 };

struct GaussRuleRecord {
  int32_t rule;                  // GAUSS_LAGUERRE, GAUSS_LEGENDRE or GAUSS_HERMITE
  int32_t points;                // n, 2..100
  const double* logWeights;      // Laguerre, Hermite: log-weight table
  const double* weights;         // Legendre table, or weightBuffer
  const double* nodes;           // node table
  int32_t symmetric;             // 1: only the non-negative nodes are listed
  GaussRuleIntegrand valueIntegrand;
  GaussRuleIntegrand logValueIntegrand;  // log form; never integrated by zintqud
  int32_t storedCount;           // entries filled in weightBuffer
  int32_t m;                     // number of integrands
  double* result;                // m results
  double* values;                // m values written by valueIntegrand
  double* logValues;             // m log values, or null
  double abscissa;               // point being evaluated
  double lower;                  // a (Legendre)
  double upper;                  // b (Legendre)
  double centre;                 // c (Hermite)
  double shift;                  // s (Laguerre)
  double reserved;
  double weightBuffer[100];
};

// Result codes of zintqud beyond 0 and the integrand's own codes.
enum {
  GAUSS_BAD_RULE = 1,
  GAUSS_BAD_POINTS = 2,
  GAUSS_NO_TABLE = 1000,
  GAUSS_BOTH_FORMS = -1000,
  GAUSS_MIXED_FORMS = -1001,
};

int32_t zintqud(GaussRuleRecord* rule);
int32_t GaussLaguerreCoefficients(GaussRuleRecord* rule);
int32_t GaussLegendreCoefficients(GaussRuleRecord* rule);
int32_t GaussHermiteCoefficients(GaussRuleRecord* rule);
