// The univariate summary of a MANOVA statement: per analysed variable the
// diagonal elements of the SSCP matrices the tests used.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct KtlContext;

struct KtlManovaSummaryRow {
  int32_t kind;       // 0 a hypothesis, 1 a CONTRAST statement against the statement's error,
                      // 2 one with its own error effect, 3 an H= effect of a TEST statement
  std::string name;
  double df;
  int32_t record;     // index of its record of `order` values
  // Kinds 2 and 3: the record of its error, the error's degrees of freedom, type and effect.
  int32_t errorRecord = -1;
  double errorDf = 0;
  int32_t errorKind = 0;
  std::string errorName{};
  int32_t hypothesisType = 0;  // kind 3
};

struct KtlManovaSummary {
  int32_t order;                    // analysed variables
  std::vector<std::string> names;
  const double* values;             // the records, `order` values each
  int32_t errorRecord;              // the error of the statement
  int32_t residualRecord;           // the residual when E= was given, else -1
  double errorDf;
  int32_t hypothesisType;
  bool all;                         // H=_ALL_
  std::vector<KtlManovaSummaryRow> rows;
};

// The Summary group of tables (nothing under NOPRINT).
void ktltab1Manova(KtlContext* ctx, const KtlManovaSummary& summary);
