// What the block set-up uses beyond the covariance header: the refused
// structures, the LDATA= matrices of LIN(q), and the checks on the data.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRandomEffect;

// The message of a structure without an element formula (catalog 839).
const int32_t kTvlRefusedStructureMessage = 840;
// The TYPE= keyword of a structure that has no element formula, or null.
const char* tvlRefusedStructure(const TvlRandomEffect* b);
// The parameters of one group level of a block whose dimension, order and
// variance flag are set (FA: q is clipped to the dimension; UN, UNR, CHOL:
// the band).
int32_t tvlParmsPerLevel(TvlRandomEffect* b);
// Reads the order coefficient matrices of order t of a LIN(q) block from its
// LDATA= data set into the block's LIN record; 0, or 2 for a missing Parm,
// Row or Col value (message 812). Other faults end the step.
int32_t tvlReadLinData(TvlProcState* s, TvlRandomEffect* b, int32_t t);
// Some observations were excluded by the data pass.
bool tvlExcludedObservations(const TvlProcState* s);
// The block's GROUP= effect is the variable that selects each observation's
// distribution.
bool tvlGroupIsDistributionVariable(const TvlProcState* s, const TvlRandomEffect* b);
