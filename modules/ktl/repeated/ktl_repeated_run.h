// The state of one REPEATED statement shared by its stages.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "multivariate/ktl_manova_summary.h"
#include "multivariate/ktl_multivariate.h"
#include "repeated/ktl_repeated.h"

// The univariate sums of squares of one within-subject effect.
struct UnivariateEffectRecord {
  double gg;                 // Greenhouse-Geisser epsilon
  double sse;                // error sum of squares
  std::string label;
  int32_t p;
  std::vector<double> slots; // model effects first..last, then CONTRAST statements without E=
  // Per TEST statement its error sum of squares, then one per H= effect.
  std::vector<std::vector<double>> testSlots;
  // Per CONTRAST statement with E= (statement order) its error and hypothesis sums of squares.
  std::vector<std::pair<double, double>> altSlots;
};

// The rows of a table of tests against another error term.
struct KtlAltErrorRow {
  std::string label;
  double df, ss;
};
struct KtlAltErrorTable {
  bool tests;                // AltErrTests, else AltErrContrasts
  int32_t hypothesisType, errorType, errorEffect;
  double errorDf, errorSS;
  std::vector<KtlAltErrorRow> rows;
};
struct KtlRepeated;
// The AltErrTests and AltErrContrasts tables, each row completed against its
// table's error; `prefix` goes before the Source texts.
void ktlRepAltErrorTables(KtlRepeated* r, const std::vector<KtlAltErrorTable>& tables, const std::string& prefix);

// The SUMMARY data of one within-subject effect.
struct SummaryEffectRecord {
  uint32_t mask;
  int32_t p;
  std::vector<std::string> names;
  std::vector<double> values;   // records of p: the error, then the hypotheses in test order
  std::vector<KtlManovaSummaryRow> rows;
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
