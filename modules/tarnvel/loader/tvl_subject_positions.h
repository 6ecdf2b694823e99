// Where the loader finds a subject's observations: the UTOBS record of each
// observation with the level indexes of its sub-subject key counted on the
// fly, and the sub-subject counts of a subject.
#pragma once
#include <cstdint>

struct TvlProcState;

// The UTDATA record number of observation i of subject, or -1 when UTOBS
// cannot be positioned or read. Records the observation number and counts
// the sub-subject level indexes into the first half of the subject index
// record's scratch cells (the previous key in the second half).
int64_t tvloind(TvlProcState* s, int64_t i, int64_t subject);
// The sub-subjects of subject: their used-observation counts and frequency
// sums (null where there are none) and their number; for G-side random
// effects only, the subject's observation count with both null.
int64_t tvlssn(TvlProcState* s, const int32_t** counts, const double** freqsums, int64_t subject);
