// The state of one REPEATED statement shared by its stages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "repeated/ktl_repeated.h"

// The univariate sums of squares of one within-subject effect.
struct UnivariateEffectRecord {
  double gg;                 // Greenhouse-Geisser epsilon
  double sse;                // error sum of squares
  std::string label;
  int32_t p;
  std::vector<double> slots; // model effects first..last, then CONTRAST statements without E=
};

// The SUMMARY data of one within-subject effect.
struct SummaryEffectRecord {
  uint32_t mask;
  int32_t p;
  std::vector<std::string> names;
  std::vector<double> values;   // records of p: the error, then the hypotheses in test order
  std::vector<int32_t> rowKinds; // per hypothesis record: 0 model effect, 1 CONTRAST
  std::vector<std::string> rowNames;
  std::vector<double> rowDf;
};

struct KtlRepeated {
  KtlContext* ctx;
  ParsedStatement* s;
  bool print;
  int32_t nd;
  std::vector<RepeatedFactor> factors;
  std::vector<std::string> depNames;
  int32_t depWidth;
  int32_t htype;
  uint32_t mask;             // the current within-subject effect
  std::string label;         // its label
  int32_t labelWidth;        // the longest label of the statement
  std::vector<UnivariateEffectRecord> univariate;
  std::vector<SummaryEffectRecord> summary;
  std::vector<double> totalCov; // CANONICAL: the dependents' total covariance
};

// The tests of one within-subject effect.
void WithinSubjTests(KtlRepeated* r, const std::vector<double>& M, int32_t p, const std::vector<std::string>& names);
// The univariate tests of every within-subject effect.
void ktlutst(KtlRepeated* r, int32_t epsilonCode, double nu);
// The between-subject tests of the averaged response.
void ktlRepBetween(KtlRepeated* r);
// The per-variable tables of the SUMMARY option.
void ktlRepSummaryTables(KtlRepeated* r);
// The means of the repeated levels.
void ktlrmn(KtlRepeated* r);
