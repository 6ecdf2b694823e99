// What the LSMEANS passes share: the options of each statement, the three
// tables with the cells their columns are bound to, and the inference record
// every row goes through. The LS-means rows, the differences with their
// adjustment and the slice tests are separate files over this state.
#pragma once
#include <cstdint>
#include <vector>

#include "names/nrv_names.h"
#include "state/linference_rec.h"
#include "tables/nrv_table_rec.h"

struct NrvContext;
struct ParsedStatement;
struct LMatrix;
struct LevelizeModel;
struct QorDataSet;

// Difference-type codes (first entry of DIFF=) and adjustment codes (ADJUST=).
enum : int32_t {
  NRV_LSM_ALL_PAIRS = -1, NRV_LSM_CONTROL = -2, NRV_LSM_CONTROL_UPPER = -3, NRV_LSM_CONTROL_LOWER = -4,
  NRV_LSM_NO_ADJUST = 1, NRV_LSM_EXACT = 0, NRV_LSM_DUNNETT = -6, NRV_LSM_SIMULATE = -5,
};

struct LsmStatement {
  ParsedStatement* stmt;
  int32_t skip;           // left out of every pass (202, 203)
  int32_t atValid;        // AT values are used
  int32_t om, byLevel, e, cov, corr, adjdfeRow;
  int32_t cl;             // limits of the rows: CL or ALPHA=
  int32_t limitColumns;   // CL, or ALPHA= strictly between 0 and 1
  int32_t clOption;       // CL itself (the adjusted limits)
  int32_t diffs;          // DIFF or ADJUST=
  int32_t adjustGiven;
  int32_t givenDiffType;  // 0 when DIFF= names none
  int32_t givenAdjust;    // NRV_LSM_NO_ADJUST without ADJUST=
  int32_t diffType;       // after the mapping
  int32_t adjust;
  QorDataSet* margins;    // OM= or the input data set, with OM or BYLEVEL
  int32_t sliceFirst;     // its slice effects in the slice model
  int32_t sliceCount;
  int32_t effectFailed;   // an effect got no coefficients: no slices
  double alpha;           // missing when ALPHA= is not given
  double df;              // missing when DF= is not given
  double singular;
};

// One row's values as the differences save and restore them.
enum : int32_t { NRV_LINE_VALUES = 9 };

struct LsmRun {
  NrvContext* ctx = nullptr;
  LInferenceRec rec{};
  std::vector<double> estimateOut, varianceOut, sweepWork;
  std::vector<LsmStatement> statements;
  LevelizeModel* sliceModel = nullptr;

  // Tables and what they show.
  NrvTableRec lsmTable{}, diffTable{}, sliceTable{};
  bool haveDiffTable = false, haveSliceTable = false;
  bool marginsColumn = false, byLevelColumn = false, atColumns = false, limits = false;
  bool adjustColumns = false, tailsColumn = false;
  int32_t covColumns = 0, corrColumns = 0;
  int32_t effectWidth = 1, sliceEffectWidth = 1, marginsWidth = 1;
  int32_t firstDiffTails = 0;  // tails of the first statement with differences

  // Bound cells.
  std::vector<char> effectText, sliceEffectText, marginsText, byLevelText, tailsText, adjustText;
  std::vector<int32_t> classWidths, sliceClassWidths;
  std::vector<char> secondText;  // the "_" class columns of Diffs
  std::vector<int32_t> secondLength;
  std::vector<double> secondNumber;
  std::vector<double> atCells, covCells, corrCells;
  double adjp = 0, adjLower = 0, adjUpper = 0;

  // The current statement.
  std::vector<double> atVector;   // per continuous variable of the model
  std::vector<double> products;   // per model effect
  std::vector<int32_t> contColumn;  // per continuous variable: its own fixed-effect column, or -1
  bool anyAtUsable = false;

  // Counts of what was written.
  int32_t lsmRows = 0, diffRows = 0, sliceRows = 0;
  int32_t storedMatrices = 0, storedDiffEffects = 0, storedSlices = 0;
};

// The class columns of the fixed model with other text and number cells.
NrvClassColumns nrvLsmColumns(LsmRun* run, char* text, int32_t* length, double* number);
// Sets the record for one t-tested row of the statement and runs it;
// oneSided makes it upper-tailed with only the lower limit.
void nrvLsmTestRow(LsmRun* run, const LsmStatement& st, const double* row, double df, bool oneSided);
// Every statistic of the record's row missing.
void nrvLsmMissingRow(LsmRun* run);
// The Margins, ByLevel and AtVar cells of a row of the statement; coefficients
// of the row (or null) for the AtVar cells with observed margins.
void nrvLsmStatementCells(LsmRun* run, const LsmStatement& st, const double* row);
// Default df of the statement's rows for a model effect.
double nrvLsmDf(LsmRun* run, const LsmStatement& st, int32_t modelEffect);

// The differences of one effect's LS-means with their adjustment (Diffs rows).
void nrvLsmDiffs(LsmRun* run, LsmStatement& st, int32_t modelEffect, int32_t position, const LMatrix* L,
                 const int32_t* notEstimable, const std::vector<char>& missingRow);
// The slice tests of a statement after its last effect (Slices rows).
void nrvLsmSlices(LsmRun* run, LsmStatement& st, const std::vector<const LMatrix*>& matrices,
                  const std::vector<int32_t>& effects, const std::vector<std::vector<int32_t>>& flags);

extern "C" {
// Parks the nine result values of the record's row in slot index of store
// (save nonzero), or brings them back, with the estimate written through
// estimateOut (save 0).
void SaveRestoreNrvLine(LInferenceRec* rec, double* store, int32_t index, int32_t stride, int32_t save);
}
