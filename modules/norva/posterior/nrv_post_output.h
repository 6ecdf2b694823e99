// Output data sets of the posterior sampler (OUT=, OUTG=, OUTGT=).
#pragma once
#include <cstdint>

struct NrvContext;
struct QorDataSet;
struct QorPutGroup;

// Opens the data set and defines the BY variables of the input followed by
// count numeric variables bound to buffer[0..count); null on failure.
QorPutGroup* nrvPostDefineOutput(NrvContext* ctx, QorDataSet* out, int32_t count, const char* const* names,
                                 double* buffer);
// Writes the current observation; a failure goes to the host's report.
void nrvPostWriteRow(QorPutGroup* group, QorDataSet* out);
