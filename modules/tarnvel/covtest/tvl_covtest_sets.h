// The restricted sets of the COVTEST statements (the kinds of test, their
// values, held flags and constraint rows).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "covtest/tvl_covtest.h"

struct TvlProcState;
struct TvlCovTest;
struct TvlCovParm;
struct QorDataSet;

// One restricted set: values and held flags over the n parameters.
struct CovSet {
  std::vector<double> values;
  std::vector<int16_t> held;
  int16_t constrained = 0;   // refitted under the constraint rows
  CovTestConstraints constraints;
};

// A parameter of an R-side structure (or the residual).
bool tvlCovResidualSide(const TvlCovParm* p);
// The set of a statement of kind 2 to 9 from the fitted theta; false when
// the statement has nothing to test. single: no constraint row combines
// parameters.
bool tvlCovBuildSet(const TvlProcState* s, const TvlCovTest* t, int32_t kind, int32_t n, CovSet* set, int16_t* single);
// The row label of a test data set: its library and member joined by a dot.
std::string tvlCovDataSetName(QorDataSet* d);
// The sets of a TESTDATA= data set in the current BY group; false when it
// gives none (or cannot be used: the statement is skipped).
bool tvlCovTestDataSets(TvlProcState* s, QorDataSet* d, int32_t n, std::vector<CovSet>* sets);
