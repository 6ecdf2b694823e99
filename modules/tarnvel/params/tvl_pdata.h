// The variables of a PDATA= (or TESTDATA=) data set of starting values.
#pragma once
#include <cstdint>

struct TvlProcState;
struct QorDataSet;

// A numeric variable's number, or 0 when it does not exist; one that is not
// numeric ends the step (839/90).
int32_t tvlPdataVariable(TvlProcState* state, QorDataSet* data, const char* name);
