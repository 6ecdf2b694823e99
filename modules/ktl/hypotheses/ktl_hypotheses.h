// The hypotheses of a Ktl fit: the general-form estimable functions, the
// Type III and IV hypotheses of every effect, their sums of squares, and the
// coefficient rows and results of the CONTRAST, ESTIMATE and TEST statements.
//
// Coefficient rows are dense over the p design columns. Design column j of a
// fit is swept when fitRows[j][j] holds its inverse diagonal; the general form
// has row j = e_j + the swept row's elements over the unswept columns after j.
#pragma once
#include <cstdint>

#include "qor/parsed_statement.h"

struct KtlContext;
struct EffectSpec;

// The rows of one hypothesis: row i belongs to design column rowOf[i].
struct KtlHypothesis {
  int32_t rows;
  int32_t* rowOf;
  double* L;  // rows x p
};

// An accepted CONTRAST statement.
struct KtlContrastResult {
  const ParsedStatement* statement;
  const char* label;
  int32_t number;        // 1-based among the pattern's contrasts
  int32_t rows;
  double* L;             // rows x p, the coefficients as stored
  double df;
  double* ss;            // n(n+1)/2, lower by rows
  int32_t errorKind;     // ETYPE=, checked
  int32_t errorEffect;   // the E= effect, -1 none
};

// An accepted ESTIMATE statement: l'G l and l'b of each dependent.
struct KtlEstimateResult {
  const ParsedStatement* statement;
  const char* label;
  double* L;             // p
  double variance;       // l'G l
  double* estimate;      // n
};

// A TEST statement: its hypothesis effects and its error effect.
struct KtlTestRequest {
  int32_t hypothesisKind;
  int32_t errorKind;
  int32_t errorEffect;   // -1 when no E= effect is in the model
  int32_t effectCount;
  int32_t* effects;      // Ktl effect numbers
};

// Clears the hypothesis state when a pattern's pool is made.
void ktlHypothesesReset(KtlContext* ctx);
// Keeps the swept matrix of the Type I sweep (before the Type II sweeps).
void ktlSaveFit(KtlContext* ctx);
// The Type I rows, kept during the sequential sweep when the E1 table is
// asked for: row j is the row of column j before its pivot, over its diagonal.
void ktlTypeOneStart(KtlContext* ctx);
void ktlTypeOneRow(KtlContext* ctx, int32_t j, double d);
// The Type II row of column l of effect M, kept during its Type II sweep when
// the E2 table is asked for: the row over the unswept columns (state 1) before
// l's pivot, over its diagonal d.
void ktlTypeTwoRow(KtlContext* ctx, int32_t M, int32_t l, double d, const int32_t* state);
// Whether design column j was swept.
bool ktlSwept(const KtlContext* ctx, int32_t j);
// The general-form rows into L (p x p, cleared first) and their flags.
void ktlGeneralForm(KtlContext* ctx, double** L, int32_t* active);
// The design column of the effect whose name fits a parsed effect, as a Ktl
// effect number; -1 when the model has no such effect.
int32_t ktlEffectOfParsed(KtlContext* ctx, const EffectSpec* parsed);
bool ktlNamesIntercept(const EffectSpec* parsed);

// Type IV rows of effect e from L as zss left it; writes into out.
void type4(KtlContext* ctx, double** L, int32_t* active, double** saved, const int32_t* savedActive, int32_t e,
              KtlHypothesis* out);

// The products of a hypothesis of `rows` dense rows: l'G l (rows x rows) and
// l'b (rows x n), and when ss is given the hypothesis SSCP with the degrees of
// freedom of the rows that are independent.
int32_t ComputeLpGL(KtlContext* ctx, const double* L, int32_t rows, double* ss, double* lgl, double* lb);

// The SS records (n(n+1)/2 per effect) and degrees of freedom of kind k (1
// to 4, 6 the ANOVA kind), or null when the kind was not computed.
const double* ktlKindSS(KtlContext* ctx, int32_t k);
const int32_t* ktlKindDf(KtlContext* ctx, int32_t k);

// The E, E1 to E4 and ALIASING tables of the fit.
void ktlEstimableTables(KtlContext* ctx);
// Coefficient text of column j over the flagged rows of L ("L3-0.5*L5").
void ktlCoefText(KtlContext* ctx, double** L, const int32_t* active, int32_t rowCount, int32_t j, char* out,
                 int32_t size);

// The CONTRAST, ESTIMATE and TEST tables of dependent d not shown yet.
struct KtlAnovaRow;
void ktlResultTables(KtlContext* ctx, int32_t d, uint8_t bits, KtlAnovaRow* error, bool print);
// After every dependent: the results are shown.
void ktlResultsShown(KtlContext* ctx, uint8_t bits);
// A TEST statement into the pattern's list.
void ktlAddTest(KtlContext* ctx, const ParsedStatement* s);

// Zeroed memory of the pattern's pool (the step ends when there is none).
void* ktlHypAllocBytes(KtlContext* ctx, int64_t bytes);
template <typename T>
T* ktlHypAlloc(KtlContext* ctx, int64_t count) {
  return static_cast<T*>(ktlHypAllocBytes(ctx, (int64_t)sizeof(T) * (count > 0 ? count : 1)));
}
// p row pointers into one zeroed block of rows x p doubles.
double** ktlHypRows(KtlContext* ctx, int32_t rows, int32_t p);
